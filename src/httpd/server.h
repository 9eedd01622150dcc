#pragma once
// An HTTP/1.1 server that serves a Handler on accepted TCP connections or on
// any stream handed to it: keep-alive, chunked bodies both ways, trailers,
// 100-continue, header-read and idle timeouts, hijacking and graceful shutdown.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpd/handler.h"
#include "httpd/stream.h"

namespace halvarin::httpd {

/// Settings of a Server. Zero durations mean "no limit".
struct ServerOptions {
    /// Time allowed to read a request's head, from its first byte (and for
    /// the first request of a connection, from the start).
    std::chrono::nanoseconds readHeaderTimeout{0};
    /// Time a kept-alive connection may wait for its next request; zero uses readHeaderTimeout.
    std::chrono::nanoseconds idleTimeout{0};
    /// Largest request head accepted; larger ones get 431.
    std::size_t maxHeaderBytes = 1 << 20;
    /// Parent of every request's context.
    base::Context baseContext;
    /// The server's own error lines ("http server: handler failed serving ...", bad requests); may be empty.
    std::function<void(std::string_view)> errorLog;
};

/// The server. Its operations run on the executor given at construction;
/// connections served on other executors must belong to the same thread.
class Server {
public:
    Server(asio::any_io_executor ex, Handler handler, ServerOptions opts = {});
    /// Closes every connection and listener still open.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Accepts connections on the listener (which it owns from now on) and
    /// serves each on its own task, until shutdown or close; then returns ErrServerClosed.
    asio::awaitable<base::Error> serve(asio::ip::tcp::acceptor listener);

    /// Serves one connection on stream until the peer closes it, it times out,
    /// it is hijacked, or the server shuts down. remoteAddr is what requests
    /// report as their peer.
    asio::awaitable<void> serveStream(std::unique_ptr<Stream> stream, std::string remoteAddr, bool tls = false);

    /// serveStream without a waiting task: starts serving stream and returns;
    /// onEnd (if any) runs once the connection has ended or been hijacked.
    void startStream(std::unique_ptr<Stream> stream, std::string remoteAddr, bool tls = false,
                     std::function<void()> onEnd = {});

    /// serveStream for any Asio AsyncStream (a socket, a multiplexer stream).
    template <class S>
    asio::awaitable<void> serveConnection(S stream, std::string remoteAddr, bool tls = false) {
        return serveStream(makeStream(std::move(stream)), std::move(remoteAddr), tls);
    }

    /// Graceful shutdown: stops the listeners, closes idle connections,
    /// lets requests in flight finish (their connections close afterwards),
    /// and waits until every connection is gone or the timeout passes; then
    /// returns base::ErrDeadlineExceeded and leaves the rest to close().
    asio::awaitable<base::Error> shutdown(std::chrono::nanoseconds timeout);

    /// Closes every listener and connection now. Hijacked connections are not the server's any more.
    void close();

    /// Connections currently served (not counting hijacked ones).
    std::size_t connections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvarin::httpd
