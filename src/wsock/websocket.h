#pragma once
// A WebSocket connection carried as one continuous byte stream: every write
// is one binary message, and the payloads of received binary messages are
// read back to back with their boundaries ignored.

#include <boost/system/error_code.hpp>

#include <memory>

#include "base/byte_stream.h"
#include "base/context.h"
#include "wsock/tls.h"

namespace halvarin::wsock {

/// The error category of the WebSocket byte stream ("websocket"). Its values
/// are kTextMessage or the close status the connection ended with.
const boost::system::error_category& websocketCategory();

/// A text message arrived; the stream answered with close status 1003.
inline constexpr int kTextMessage = 1;
/// Status 1005: a close frame without a status.
inline constexpr int kNoStatusReceived = 1005;
/// Status 1006: the connection ended without a close frame.
inline constexpr int kAbnormalClosure = 1006;

/// An error code of websocketCategory().
boost::system::error_code makeWebSocketError(int value);

/// The close status in `ec` when it belongs to websocketCategory() and is not
/// kTextMessage; 0 otherwise.
int closeStatusOf(const boost::system::error_code& ec);

/// One client or server WebSocket as a byte stream (base::ByteStream):
/// - readSome returns message payload bytes; a close with status 1000 or 1001
///   is a clean end of stream (asio::error::eof); any other close status, a
///   connection lost without a close frame, or a text message (which is
///   answered with close status 1003) is an error of websocketCategory();
/// - write sends all the buffers as one binary message in one frame;
/// - close sends close status 1000, waits a bounded time for the peer's
///   answer and closes the connection; a concurrent read then ends cleanly;
/// - abort drops the connection without a close handshake.
/// Pings are answered while a read is pending, so the owner keeps one read
/// pending for as long as it uses the stream. Hold it by shared_ptr; its
/// operations keep it alive while they run. Call everything on executor(),
/// except abort, which is safe from any thread.
class WebSocket : public base::ByteStream {
public:
    /// Ties the stream to `ctx`: cancelling it aborts the connection. Call at most once.
    virtual void bindContext(const base::Context& ctx) = 0;
    /// The TLS state for a connection over TLS; null otherwise.
    virtual std::shared_ptr<const TlsState> tlsState() const = 0;
};

}  // namespace halvarin::wsock
