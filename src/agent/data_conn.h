#pragma once
// The connections a route forwards: a data stream seen as a network
// connection (dataConn), a connection to the local TCP service (localConn),
// the in-memory listener an HTTP route's server accepts from, and the copy
// loop of TCP tunnels. Everything here runs on the session's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/async_sync.h"
#include "agent/route.h"
#include "base/error.h"
#include "mux/session.h"

namespace halvarin::agent {

/// A network address: the name of its network and its text.
struct netAddr {
    std::string network;  ///< "tcp" or "halvarin"
    std::string text;     ///< "203.0.113.7:52100", "tunnel/tn_1"
};

/// The listener address of a route: network "halvarin", text "tunnel/" + id.
netAddr tunnelAddr(std::string_view tunnelID);
/// An address known only as text: network "tcp".
netAddr stringAddr(std::string text);
/// The public client's address from a stream header: ip:port (IPv6 in
/// brackets, with an optional zone) as a TCP address; any other text cleaned
/// and cut to 128 bytes, or "unknown" when nothing is left.
netAddr remoteAddr(std::string_view text);

/// Ends a stream that was never handed on: its deadline in the past, then closed.
void abortStream(mux::Stream& s);

/// A data stream seen as a network connection. Shared by the route (which
/// may abort it) and the task that serves it.
class dataConn final : public aborter {
public:
    dataConn(mux::Stream s, netAddr remote);
    ~dataConn() override;

    /// Reads and writes go straight to the stream.
    mux::Stream& stream() { return stream_; }
    const netAddr& RemoteAddr() const { return remote_; }
    /// Runs once, when the connection closes (set before the connection is shared).
    std::function<void()> onClose;

    /// Sends FIN, then runs onClose once.
    void Close();
    /// Deadlines of the stream; once aborted they fail with "use of closed
    /// network connection" and change nothing.
    boost::system::error_code SetDeadline(mux::TimePoint t);
    boost::system::error_code SetReadDeadline(mux::TimePoint t);
    boost::system::error_code SetWriteDeadline(mux::TimePoint t);
    /// Fails every pending and later read and write for good, then Close.
    void abort() override;
    bool aborted() const;

private:
    void closed();

    mux::Stream stream_;
    netAddr remote_;
    std::atomic<bool> once_{false};
    std::atomic<bool> aborted_{false};
};

/// A connection to the local TCP service; abort closes it.
class localConn final : public aborter {
public:
    explicit localConn(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}
    boost::asio::ip::tcp::socket& socket() { return sock_; }
    /// Half-close: no more writes to the local service.
    void closeWrite();
    void close();
    /// Closes with a reset: the local service must not take a connection cut
    /// by a failure for one that ended cleanly.
    void abort() override;

private:
    boost::asio::ip::tcp::socket sock_;
};

/// An in-memory listener: dataConns are handed over one at a time, the sender
/// waiting until an acceptor takes its connection. Used on one executor.
class chanListener {
public:
    chanListener(boost::asio::any_io_executor ex, std::string_view tunnelID);

    /// The next connection; "use of closed network connection" once closed.
    boost::asio::awaitable<base::Result<std::shared_ptr<dataConn>>> Accept();
    /// Closes the listener: waiting and later Accepts and hand-overs fail. Idempotent.
    base::Error Close();
    const netAddr& Addr() const { return addr_; }
    /// Hands c to an acceptor; true once taken, false when the listener closed first.
    boost::asio::awaitable<bool> handOver(std::shared_ptr<dataConn> c);
    /// A receiver that takes every connection at once, without an Accept: give()
    /// hands to it while the listener is open. An empty function removes it.
    void setReceiver(std::function<void(std::shared_ptr<dataConn>)> f) { receiver_ = std::move(f); }
    /// Hands c to the receiver; false (c untouched) when there is none or the
    /// listener is closed, and handOver is the way.
    bool give(std::shared_ptr<dataConn>& c);
    bool closed() const { return done_; }

private:
    struct offer {
        std::shared_ptr<dataConn> conn;
        std::shared_ptr<oneShot> settled;
        bool taken = false;
    };
    boost::asio::any_io_executor ex_;
    netAddr addr_;
    bool done_ = false;
    std::deque<std::shared_ptr<offer>> offers_;
    std::shared_ptr<oneShot> arrived_;  // fired when an offer arrives or the listener closes
    std::function<void(std::shared_ptr<dataConn>)> receiver_;
};

/// Size of the large copy buffers pipe takes while data flows.
inline constexpr std::size_t kPipeBuffer = 64 * 1024;

/// Copies both ways between a data stream and a local connection until both
/// directions have ended, passing a half-close through each way; an error on
/// either side aborts both. Closes both connections at the end.
boost::asio::awaitable<void> pipe(std::shared_ptr<dataConn> c, std::shared_ptr<localConn> local);
/// The same without a waiting task: starts the copy and returns; onEnd runs
/// once both directions have ended and both connections are closed.
/// Its handlers run on ex.
void startPipe(boost::asio::any_io_executor ex, std::shared_ptr<dataConn> c, std::shared_ptr<localConn> local,
               std::function<void()> onEnd);

}  // namespace halvarin::agent
