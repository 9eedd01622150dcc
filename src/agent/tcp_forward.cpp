// TCP tunnels: each data stream is connected to the local TCP service and
// the bytes are copied both ways, with half-close passed through.

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/data_conn.h"
#include "agent/session.h"
#include "httpd/dial.h"

namespace halvarin::agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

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

// Allocates at the size asked. Asio takes std::allocator to mean "use its
// per-thread cache", so an allocator of another type is what opts out of it.
template <class T>
struct exactAllocator {
    using value_type = T;
    exactAllocator() = default;
    template <class U>
    exactAllocator(const exactAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    friend bool operator==(exactAllocator, exactAllocator) noexcept { return true; }
};

// The copy loop of one TCP connection, driven by completion handlers rather
// than coroutines: an idle connection costs this object and one pending wait
// on each side, no coroutine frames. Each direction waits for bytes without a
// buffer, reads, writes everything it read, and goes round again; the pending
// operations' handlers keep the object alive. Every handler runs on the
// executor given (the session's), whichever side completes.
class tcpPipe : public std::enable_shared_from_this<tcpPipe> {
public:
    tcpPipe(asio::any_io_executor ex, std::shared_ptr<dataConn> c, std::shared_ptr<localConn> local,
            std::function<void()> onEnd)
        : ex_(std::move(ex)), c_(std::move(c)), local_(std::move(local)), onEnd_(std::move(onEnd)) {}

    void start() {
        waitUp();
        waitDown();
    }

private:
    using error_code = boost::system::error_code;

    template <class F>
    auto bound(F f) {
        return asio::bind_executor(ex_, std::move(f));
    }
    // The handler of a wait, which may stay pending for as long as the
    // connection is idle: allocated at its own size rather than in a block of
    // Asio's per-thread handler cache, which may be one sized for a far larger
    // operation.
    template <class F>
    auto boundWait(F f) {
        return asio::bind_allocator(exactAllocator<void>(), asio::bind_executor(ex_, std::move(f)));
    }

    // Public side to local service. The public side's FIN becomes a
    // half-close of the local connection.
    void waitUp() {
        if (up_.held()) return readUp();
        c_->stream().async_wait_read(boundWait([self = shared_from_this()](error_code ec, std::size_t) {
            if (ec == asio::error::eof) return self->afterUp(ec);  // no buffer just to read the end
            if (ec) return self->fail();
            self->readUp();
        }));
    }
    void readUp() {
        // After a wait the bytes already sit in the multiplexer's buffer: take them at once.
        error_code ec;
        std::size_t n = c_->stream().tryReadSome(up_.space(), ec);
        if (ec != asio::error::would_block) return upRead(ec, n);
        c_->stream().async_read_some(up_.space(), bound([self = shared_from_this()](error_code ec, std::size_t n) {
            self->upRead(ec, n);
        }));
    }
    void upRead(error_code ec, std::size_t n) {
        if (n == 0) {
            up_.used(0);
            return afterUp(ec);
        }
        asio::async_write(local_->socket(), asio::buffer(up_.data(), n),
                          bound([self = shared_from_this(), ec, n](error_code wec, std::size_t) {
                              if (wec) return self->fail();
                              self->up_.used(n);
                              self->afterUp(ec);
                          }));
    }
    void afterUp(error_code ec) {
        if (!ec) return waitUp();
        if (ec != asio::error::eof) return fail();
        local_->closeWrite();
        ended();
    }

    // Local service to public side. The local service's FIN becomes the
    // stream's FIN while the other direction keeps running.
    void waitDown() {
        if (down_.held()) return readDown();
        local_->socket().async_wait(asio::socket_base::wait_read, boundWait([self = shared_from_this()](error_code ec) {
            if (ec) return self->fail();
            self->readDown();
        }));
    }
    void readDown() {
        local_->socket().async_read_some(down_.space(), bound([self = shared_from_this()](error_code ec, std::size_t n) {
            if (n == 0) {
                self->down_.used(0);
                return self->afterDown(ec);
            }
            asio::async_write(self->c_->stream(), asio::buffer(self->down_.data(), n),
                              self->bound([self, ec, n](error_code wec, std::size_t) {
                                  if (wec) return self->fail();
                                  self->down_.used(n);
                                  self->afterDown(ec);
                              }));
        }));
    }
    void afterDown(error_code ec) {
        if (!ec) return waitDown();
        if (ec != asio::error::eof) return fail();
        c_->stream().close();
        ended();
    }

    // A failure on either side aborts both: the other direction's pending
    // operation fails in turn and ends it.
    void fail() {
        if (!aborted_) {
            aborted_ = true;
            c_->abort();
            local_->abort();
        }
        ended();
    }
    void ended() {
        if (--live_ > 0) return;
        local_->close();
        c_->Close();
        if (onEnd_) std::exchange(onEnd_, nullptr)();
    }

    asio::any_io_executor ex_;
    std::shared_ptr<dataConn> c_;
    std::shared_ptr<localConn> local_;
    std::function<void()> onEnd_;
    copyBuffer up_, down_;
    int live_ = 2;  // directions still running
    bool aborted_ = false;
};

}  // namespace

void startPipe(asio::any_io_executor ex, std::shared_ptr<dataConn> c, std::shared_ptr<localConn> local,
               std::function<void()> onEnd) {
    std::make_shared<tcpPipe>(std::move(ex), std::move(c), std::move(local), std::move(onEnd))->start();
}

asio::awaitable<void> pipe(std::shared_ptr<dataConn> c, std::shared_ptr<localConn> local) {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<oneShot>(ex);
    startPipe(ex, std::move(c), std::move(local), [done] { done->fire(); });
    co_await done->wait();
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
    // The copy loop runs on its own and this task ends here, so an idle
    // connection keeps no coroutine frame; it counts among the data streams
    // being handled until both directions have ended, as the task did.
    auto ex = co_await asio::this_coro::executor;
    dataWG.add();
    startPipe(std::move(ex), std::move(c), local, [self, r, local] {
        r->untrack(local);
        self->dataWG.done();
    });
}

}  // namespace halvarin::agent
