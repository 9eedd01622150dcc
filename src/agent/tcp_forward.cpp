// TCP tunnels: each data stream is connected to the local TCP service and
// the bytes are copied both ways, with half-close passed through.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <vector>

#include "agent/agent.h"
#include "agent/data_conn.h"
#include "agent/session.h"
#include "httpd/dial.h"

namespace halvarin::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Large copy buffers, kept for reuse on the run's thread.
class bufferPool {
public:
    std::unique_ptr<char[]> get() {
        if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kPipeBuffer);
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void put(std::unique_ptr<char[]> b) {
        if (free_.size() < 32) free_.push_back(std::move(b));
    }

private:
    std::vector<std::unique_ptr<char[]>> free_;
};

bufferPool& pool() {
    thread_local bufferPool p;
    return p;
}

// The buffer of one copy direction. An idle connection holds none: it waits
// for bytes first and takes a large pooled buffer only to move them, keeping
// it while reads come back full (data is flowing) and giving it back after a
// short one.
class copyBuffer {
public:
    ~copyBuffer() {
        if (big_) pool().put(std::move(big_));
    }
    bool held() const { return big_ != nullptr; }
    asio::mutable_buffer space() {
        if (!big_) big_ = pool().get();
        return asio::buffer(big_.get(), kPipeBuffer);
    }
    const char* data() const { return big_.get(); }
    /// Adapts the buffer to a read of n bytes, after its bytes were used.
    void used(std::size_t n) {
        if (big_ && n < kPipeBuffer / 4) pool().put(std::move(big_));
    }

private:
    std::unique_ptr<char[]> big_;
};

}  // namespace

asio::awaitable<void> pipe(std::shared_ptr<dataConn> c, std::shared_ptr<localConn> local) {
    bool abortedBoth = false;
    auto abortBoth = [&] {
        if (abortedBoth) return;
        abortedBoth = true;
        c->abort();
        local->abort();
    };
    // Public side to local service. The public side's FIN becomes a
    // half-close of the local connection.
    auto up = [&]() -> asio::awaitable<void> {
        copyBuffer buf;
        for (;;) {
            if (!buf.held()) {
                auto [wec, wn] = co_await c->stream().async_wait_read(kAwait);
                (void)wn;
                if (wec && wec != asio::error::eof) {
                    abortBoth();
                    co_return;
                }
            }
            auto [ec, n] = co_await c->stream().async_read_some(buf.space(), kAwait);
            if (n > 0) {
                auto [wec, wn] = co_await asio::async_write(local->socket(), asio::buffer(buf.data(), n), kAwait);
                if (wec) {
                    abortBoth();
                    co_return;
                }
                buf.used(n);
            }
            if (ec == asio::error::eof) {
                local->closeWrite();
                co_return;
            }
            if (ec) {
                abortBoth();
                co_return;
            }
        }
    };
    // Local service to public side. The local service's FIN becomes the
    // stream's FIN while the other direction keeps running.
    auto down = [&]() -> asio::awaitable<void> {
        copyBuffer buf;
        for (;;) {
            if (!buf.held()) {
                auto [wec] = co_await local->socket().async_wait(asio::socket_base::wait_read, kAwait);
                if (wec) {
                    abortBoth();
                    co_return;
                }
            }
            auto [ec, n] = co_await local->socket().async_read_some(buf.space(), kAwait);
            if (n > 0) {
                auto [wec, wn] = co_await asio::async_write(c->stream(), asio::buffer(buf.data(), n), kAwait);
                if (wec) {
                    abortBoth();
                    co_return;
                }
                buf.used(n);
            }
            if (ec == asio::error::eof) {
                c->stream().close();
                co_return;
            }
            if (ec) {
                abortBoth();
                co_return;
            }
        }
    };
    co_await (up() && down());
    local->close();
    c->Close();
}

asio::awaitable<void> session::serveTCP(std::shared_ptr<route> r, std::shared_ptr<dataConn> c) {
    auto self = shared_from_this();
    const tunnel& t = r->t;
    httpd::TransportOptions o;
    o.connectTimeout = 10s;
    o.keepAlivePeriod = 30s;
    o.fallbackDelay = 50ms;
    std::string hostport = t.target.hostport();
    auto sock = co_await httpd::dialTCP(std::move(hostport), ctx, o);
    if (!sock) {
        if (!ctx.done()) {
            a.logger().warn("local service unreachable",
                           {{"tunnel", t.spec.Name}, {"local", t.display}, {"err", sock.error()}});
        }
        c->abort();
        co_return;
    }
    auto local = std::make_shared<localConn>(std::move(*sock));
    if (!r->track(local)) {
        local->close();
        c->abort();
        co_return;
    }
    co_await pipe(c, local);
    r->untrack(local);
}

}  // namespace halvarin::agent
