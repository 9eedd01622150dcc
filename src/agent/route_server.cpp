// The HTTP server of a live HTTP route: it takes the data streams handed to
// the route's in-memory listener and serves the tunnel's handler chain on
// each of them.

#include <boost/asio/bind_executor.hpp>

#include "agent/agent.h"
#include "agent/data_conn.h"
#include "agent/session.h"
#include "httpd/server.h"

namespace halvarin::agent {

namespace asio = boost::asio;
using base::Error;
using namespace std::chrono_literals;

namespace {

// How long a closed route's server waits for its requests to unwind before
// it empties the tunnel's idle connection pool.
constexpr auto kUnwindLimit = 1s;

// A data connection as the HTTP server's byte stream. Closing it ends the
// connection at once (pending reads and writes fail) and sends FIN.
class dataConnStream final : public httpd::Stream {
public:
    explicit dataConnStream(std::shared_ptr<dataConn> c) : c_(std::move(c)) {}
    ~dataConnStream() override { c_->abort(); }
    asio::any_io_executor executor() override { return c_->stream().get_executor(); }
    // Each handler is bound to the stream's own executor: the multiplexer then
    // completes it from its session's queue in one step, where a handler with a
    // type-erased executor takes a second dispatch through that executor.
    void asyncReadSome(asio::mutable_buffer buf, httpd::IoHandler h) override {
        c_->stream().async_read_some(buf, asio::bind_executor(executor(), std::move(h)));
    }
    void asyncWriteSome(std::span<const asio::const_buffer> bufs, httpd::IoHandler h) override {
        c_->stream().async_write_some(bufs, asio::bind_executor(executor(), std::move(h)));
    }
    // An idle connection waits for its next request without a read buffer.
    bool canWaitRead() const override { return true; }
    bool waitReadIsFree() const override { return true; }
    void asyncWaitRead(httpd::IoHandler h) override {
        c_->stream().async_wait_read(asio::bind_executor(executor(), std::move(h)));
    }
    // After a wait the bytes already sit in the multiplexer's buffer.
    std::size_t tryReadSome(asio::mutable_buffer buf, boost::system::error_code& ec) override {
        return c_->stream().tryReadSome(buf, ec);
    }
    void shutdownSend() override { c_->stream().close(); }
    void close() override { c_->abort(); }

private:
    std::shared_ptr<dataConn> c_;
};

class httpRouteServer final : public routeServer, public std::enable_shared_from_this<httpRouteServer> {
public:
    httpRouteServer(session& s, tunnel& t, std::shared_ptr<chanListener> ln)
        : ex_(s.executor()),
          ln_(std::move(ln)),
          transport_(t.transport),
          server_(std::make_shared<httpd::Server>(s.executor(), t.handler, serverOptions(s))) {}

    asio::awaitable<Error> serve() override {
        auto self = shared_from_this();
        // Connections go to the server as they arrive, without a round through
        // this task; the Accept loop below takes any handed over the slow way.
        ln_->setReceiver([server = server_](std::shared_ptr<dataConn> c) {
            std::string remote = c->RemoteAddr().text;
            server->startStream(std::make_unique<dataConnStream>(std::move(c)), std::move(remote));
        });
        struct Unset {
            chanListener& ln;
            ~Unset() { ln.setReceiver(nullptr); }
        } unset{*ln_};
        for (;;) {
            auto c = co_await ln_->Accept();
            if (!c) break;
            std::string remote = (*c)->RemoteAddr().text;
            // No task waits on the connection: between requests it costs no coroutine.
            server_->startStream(std::make_unique<dataConnStream>(std::move(*c)), std::move(remote));
        }
        // The listener only fails once the route is closed. Requests still
        // unwinding may give connections back to the pool, whose connections
        // belong to this run's executor: empty it once they are done.
        co_await server_->shutdown(kUnwindLimit);
        if (transport_) transport_->closeIdleConnections();
        co_return Error();
    }

    void close() override {
        server_->close();
        ln_->Close();
    }

private:
    httpd::ServerOptions serverOptions(session& s) const {
        httpd::ServerOptions o;
        o.readHeaderTimeout = 30s;
        o.idleTimeout = 600s;
        o.baseContext = s.context();
        o.errorLog = [log = s.httpErrorLog()](std::string_view line) { log.write(line); };
        return o;
    }

    asio::any_io_executor ex_;
    std::shared_ptr<chanListener> ln_;
    std::shared_ptr<LocalTransport> transport_;
    std::shared_ptr<httpd::Server> server_;
};

}  // namespace

LineLogger session::httpErrorLog() const { return a.httpErrorLog(); }

std::shared_ptr<routeServer> newRouteServer(session& s, const std::shared_ptr<route>& r) {
    if (!r->t.handler) return nullptr;
    auto ln = std::make_shared<chanListener>(s.executor(), r->id);
    r->ln = ln;
    return std::make_shared<httpRouteServer>(s, r->t, std::move(ln));
}

}  // namespace halvarin::agent
