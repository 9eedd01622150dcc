#pragma once
// The multiplexer's error kinds. Operations complete with error codes of
// category(); toError turns them into base::Error values whose kinds can be
// recognised with `is` through any depth of wrapping.

#include <boost/system/error_code.hpp>

#include <type_traits>

#include "base/error.h"

namespace halvarin::mux {

/// Error codes of the multiplexer; message() gives the texts below.
enum class Errc {
    session_shutdown = 1,  ///< "session shutdown"
    stream_closed,         ///< "stream closed"
    connection_reset,      ///< "connection reset"
    timeout,               ///< "i/o deadline reached" (a timeout)
    write_timeout,         ///< "connection write timeout" (a timeout)
    keepalive_timeout,     ///< "keepalive timeout"
    remote_go_away,        ///< "remote end is not accepting connections"
    streams_exhausted,     ///< "streams exhausted"
    invalid_version,       ///< "invalid protocol version"
    invalid_msg_type,      ///< "invalid msg type"
    unexpected_flag,       ///< "unexpected flag"
    recv_window_exceeded,  ///< "recv window exceeded"
    duplicate_stream,      ///< "duplicate stream initiated"
    invalid_stream_id,     ///< "invalid stream id"
    peer_protocol_error,   ///< "remote end reported a protocol error"
    peer_internal_error,   ///< "remote end reported an internal error"
    unexpected_go_away,    ///< "unexpected go away received"
    closed_connection,     ///< "use of closed network connection"
    invalid_config,        ///< "invalid multiplexer configuration"
};

/// The category of Errc ("mux"). timeout and write_timeout compare equal to std::errc::timed_out.
const boost::system::error_category& category() noexcept;
/// Makes an error_code of category().
boost::system::error_code make_error_code(Errc e) noexcept;

/// Sentinels with the texts of the kinds the session tells apart.
extern const base::Error ErrSessionShutdown;
extern const base::Error ErrStreamClosed;
extern const base::Error ErrConnectionReset;
extern const base::Error ErrTimeout;
extern const base::Error ErrConnectionWriteTimeout;
extern const base::Error ErrKeepAliveTimeout;
extern const base::Error ErrRemoteGoAway;
extern const base::Error ErrStreamsExhausted;
extern const base::Error ErrClosedConnection;

/// The error value of a code: the sentinel for the kinds above, a plain error
/// with the code's message otherwise, none for success.
base::Error toError(const boost::system::error_code& ec);
/// True for the multiplexer's timeouts (deadline, ping, connection write timeout).
bool isTimeout(const boost::system::error_code& ec);
/// True when err is or wraps ErrTimeout or ErrConnectionWriteTimeout.
bool isTimeout(const base::Error& err);

}  // namespace halvarin::mux

template <>
struct boost::system::is_error_code_enum<halvarin::mux::Errc> : std::true_type {};
