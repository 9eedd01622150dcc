#pragma once
// The buffered connection under both the server and the client side: one
// read buffer, reads that can outlive a waiter (so a read deadline or a
// cancelled waiter never loses bytes), a background read that notices when
// the peer goes away, serialised writes and deadlines. Private to httpd.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/coro.h"
#include "httpd/handler.h"
#include "httpd/stream.h"

namespace halvarin::httpd::detail {

class ParkedReaders;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
    static constexpr std::size_t kInitialBuffer = 4096;
    static constexpr std::size_t kMaxReadChunk = 64 * 1024;

    ConnCore(std::unique_ptr<Stream> s, std::string remoteAddr, std::size_t maxBuffer);
    ~ConnCore();
    ConnCore(const ConnCore&) = delete;
    ConnCore& operator=(const ConnCore&) = delete;

    asio::any_io_executor executor() const { return ex_; }
    const std::string& remoteAddr() const { return remote_; }

    // ---- reading
    /// Bytes received and not yet consumed.
    std::string_view buffered() const { return {buf_.get() + rpos_, wpos_ - rpos_}; }
    void consume(std::size_t n) { rpos_ += n; }
    /// Waits until more bytes than now are buffered, making room for `want`
    /// more where the buffer may grow. Errors: the read's error (eof, reset),
    /// timed_out at the read deadline, operation_aborted when cancelled.
    asio::awaitable<error_code> fill(std::size_t want = 0);
    /// Reads into dst: buffered bytes first; otherwise, with `direct`, no read
    /// pending and no read deadline, straight from the stream into dst.
    asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer dst, bool direct);
    /// Takes bytes into dst without waiting: buffered ones first; otherwise,
    /// from a stream that buffers what arrives itself (a multiplexer stream,
    /// where looking costs no system call) with no read pending and no read
    /// deadline, what it holds. 0 when nothing can be had so; an end or error
    /// met is kept for the next read to report.
    std::size_t readNow(asio::mutable_buffer dst);
    /// Starts a read in the background when none is pending and nothing is
    /// buffered; onError runs if that read fails (not on data). Replaces any
    /// earlier callback; an empty function removes it.
    void watch(std::function<void(error_code)> onError);
    void unwatch() { onError_ = nullptr; }
    /// Calls f once, with no coroutine waiting meanwhile: when bytes arrive
    /// (no error), when the read fails (its error), or when the connection is
    /// closed first (operation_aborted, posted). Starts the read when none is
    /// pending. Only while nothing is buffered.
    void awaitData(std::function<void(error_code)> f);
    bool readPending() const { return reading_; }
    /// The sticky error of the last failed read.
    error_code readError() const { return rerr_; }
    void setReadDeadline(Deadline t);

    // ---- writing
    /// Writes all of bufs; writes are serialised.
    asio::awaitable<error_code> write(std::span<const asio::const_buffer> bufs) { return writeBufs(bufs, {}); }
    asio::awaitable<error_code> write(std::string_view s) {
        return writeBufs({}, asio::const_buffer(s.data(), s.size()));
    }
    void setWriteDeadline(Deadline t);
    error_code writeError() const { return werr_; }

    void shutdownSend();
    /// Closes the stream; pending operations fail. Idempotent.
    void close();
    bool closed() const { return closed_; }

private:
    // The one coroutine behind both writes (a single frame per write): bufs,
    // or when that is empty the single buffer `one`.
    asio::awaitable<error_code> writeBufs(std::span<const asio::const_buffer> bufs, asio::const_buffer one);
    // Starts the read (or, on an idle wait or where waiting is free, the
    // wait) that more bytes come in by.
    void startRead(std::size_t want, bool idle = false);
    void onRead(error_code ec, std::size_t n);
    void onReadable(error_code ec);
    // Makes room in the buffer for a read of `want` bytes; false when it is full.
    bool makeRoom(std::size_t want);
    // Wakes whoever waits in fill(): the reader without a deadline is resumed
    // here when `resumeHere` (from a completion, with nothing else on the
    // stack), else through the executor.
    void wakeReaders(bool resumeHere = false);
    // Keeps the handler of a reader in fill() that waits without a deadline.
    void parkReader(asio::any_completion_handler<void(error_code)> h);
    void armWriteTimer();

    std::unique_ptr<Stream> stream_;
    asio::any_io_executor ex_;
    std::string remote_;
    std::size_t maxBuf_;

    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0, rpos_ = 0, wpos_ = 0;
    bool reading_ = false;
    bool readable_ = false;  // a wait found bytes: the next read takes a buffer
    std::size_t wantAfterWait_ = 0;
    bool directReading_ = false;
    error_code rerr_;
    std::uint64_t readSeq_ = 0;
    // A reader in fill() waits on readSignal_ while it has a deadline, and
    // without one as readWaiter_, which a read's completion resumes at once
    // (no round through the event loop).
    asio::steady_timer readSignal_;
    bool readSignalled_ = false;
    bool timerWaiting_ = false;
    std::optional<asio::any_completion_handler<void(error_code)>> readWaiter_;
    // While a reader is parked, the connection is on its io_context's list
    // of them (which drops them when it shuts down; see ParkedReaders).
    friend class ParkedReaders;
    ParkedReaders* parkedList_ = nullptr;
    ConnCore* parkedPrev_ = nullptr;
    ConnCore* parkedNext_ = nullptr;
    bool parked_ = false;
    // Takes the parked reader's handler out (and the connection off the list).
    asio::any_completion_handler<void(error_code)> takeReader();
    Deadline readDeadline_{};
    std::function<void(error_code)> onError_;
    std::function<void(error_code)> onData_;

    bool writing_ = false;
    // Made on first use: most connections never wait for a write turn or set a write deadline.
    std::unique_ptr<base::Signal> writeFree_;
    std::unique_ptr<asio::steady_timer> writeTimer_;
    Deadline writeDeadline_{};
    bool writeTimedOut_ = false;
    error_code werr_;

    bool closed_ = false;
};

/// A Conn over a ConnCore (what hijack hands out, and the client side of an upgrade).
class CoreConn final : public Conn {
public:
    explicit CoreConn(std::shared_ptr<ConnCore> c) : c_(std::move(c)) {}
    ~CoreConn() override { c_->close(); }
    asio::any_io_executor executor() override { return c_->executor(); }
    asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer buf) override {
        return c_->readSome(buf, false);
    }
    asio::awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override { return c_->write(bufs); }
    error_code setReadDeadline(Deadline t) override {
        c_->setReadDeadline(t);
        return {};
    }
    error_code setWriteDeadline(Deadline t) override {
        c_->setWriteDeadline(t);
        return {};
    }
    void shutdownSend() override { c_->shutdownSend(); }
    void close() override { c_->close(); }
    std::string remoteAddr() const override { return c_->remoteAddr(); }
    const std::shared_ptr<ConnCore>& core() const { return c_; }

private:
    std::shared_ptr<ConnCore> c_;
};

}  // namespace halvarin::httpd::detail
