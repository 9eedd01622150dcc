/*
 * Implements the buffered core of one connection over a Stream for coroutine callers. Reads land
 * in a growable buffer between rpos_ and wpos_; writes go out in batches of at most 16 buffers;
 * both try a non-blocking call before waiting on the event loop. startRead begins a read and
 * onRead finishes it, bumping readSeq_, reporting to onError_ and onData_, then resuming the
 * parked reader. fill waits for that bump, parked through ParkedReaders or on a deadline timer.
 * Writers are serialized by writing_ and a Signal, and close wakes every waiter.
 */
#include "httpd/detail/conn_core.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace halvarin::httpd::detail {

namespace {

// Completion token that hands the error code back in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Clears a flag and wakes the writers waiting for their turn, if any, on every way out.
struct WriteGuard {
    bool& flag;
    std::unique_ptr<base::Signal>& free;
    ~WriteGuard() {
        flag = false;
        if (free) free->notify();
    }
};

// Read buffers of the initial size, kept for reuse on this thread: a
// connection gives its buffer back whenever it waits with nothing buffered.
class BufferCache {
public:
    std::unique_ptr<char[]> get() {
        // Only buffers of exactly kInitialBuffer bytes pass through the cache; a miss allocates
        // one without zeroing it.
        if (free_.empty()) return std::make_unique_for_overwrite<char[]>(ConnCore::kInitialBuffer);
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void put(std::unique_ptr<char[]> b) {
        // Past kKeep buffers, the returned buffer is freed.
        if (free_.size() < kKeep) free_.push_back(std::move(b));
    }

private:
    static constexpr std::size_t kKeep = 64;
    std::vector<std::unique_ptr<char[]>> free_;
};

BufferCache& bufferCache() {
    // thread_local, so each thread has its own list and no locking is needed.
    thread_local BufferCache c;
    return c;
}

}  // namespace

// A parked reader's handler is held by its connection, and the reader's
// coroutine may hold that same connection: the readers still parked when
// their io_context shuts down are dropped then, as its pending operations
// are, so that neither keeps the other alive. Used from the io_context's
// thread, and by shutdown() once nothing runs there any more.
class ParkedReaders final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit ParkedReaders(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // Pushes c at the front of a doubly linked list threaded through the connections' own fields.
    void link(ConnCore& c) {
        c.parkedPrev_ = nullptr;
        c.parkedNext_ = head_;
        if (head_) head_->parkedPrev_ = &c;
        head_ = &c;
        c.parked_ = true;
    }
    // Does nothing for a connection that is not parked; otherwise c's predecessor, or head_ when c
    // is first, is pointed past c.
    void unlink(ConnCore& c) {
        if (!c.parked_) return;
        (c.parkedPrev_ ? c.parkedPrev_->parkedNext_ : head_) = c.parkedNext_;
        if (c.parkedNext_) c.parkedNext_->parkedPrev_ = c.parkedPrev_;
        c.parkedPrev_ = c.parkedNext_ = nullptr;
        c.parked_ = false;
    }

private:
    void shutdown() override {
        // Dropping a handler may end other connections on the list (they
        // leave it as they go): take one at a time from the front.
        while (head_) {
            // takeReader unlinks the front connection, and the handler it returns is destroyed at
            // the end of each pass, which can end that connection and others.
            auto h = head_->takeReader();
        }
    }

    ConnCore* head_ = nullptr;
};

asio::execution_context::id ParkedReaders::id;

// Unlinks first, then moves the handler out and clears readWaiter_; callers check readWaiter_
// before calling, since it is dereferenced unconditionally.
asio::any_completion_handler<void(error_code)> ConnCore::takeReader() {
    if (parkedList_) parkedList_->unlink(*this);
    asio::any_completion_handler<void(error_code)> h(std::move(*readWaiter_));
    readWaiter_.reset();
    return h;
}

// One non-blocking recv: returns the bytes read, or 0 with eof when the peer closed, would_block
// when nothing is waiting, or the errno. Interrupted calls retry. An empty buffer returns 0 with
// no error and no syscall, so it is never mistaken for eof.
std::size_t tcpTryRead(int fd, asio::mutable_buffer buf, error_code& ec) {
    ec = {};
    if (buf.size() == 0) return 0;
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) ec = asio::error::would_block;
        else ec = error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

// Gathers up to 16 non-empty buffers into one sendmsg; later buffers wait for another call, and
// the count sent may be partial. MSG_NOSIGNAL makes a closed peer come back as an error code
// instead of SIGPIPE.
std::size_t tcpTryWrite(int fd, std::span<const asio::const_buffer> bufs, error_code& ec) {
    ec = {};
    constexpr std::size_t kMaxIov = 16;
    std::array<iovec, kMaxIov> iov{};
    std::size_t cnt = 0;
    for (const auto& b : bufs) {
        if (cnt == kMaxIov) break;
        if (b.size() == 0) continue;
        iov[cnt].iov_base = const_cast<void*>(b.data());
        iov[cnt].iov_len = b.size();
        ++cnt;
    }
    if (cnt == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = cnt;
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) ec = asio::error::would_block;
        else ec = error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

// maxBuf_ is raised to at least kInitialBuffer, so the first buffer always fits the limit.
ConnCore::ConnCore(std::unique_ptr<Stream> s, std::string remoteAddr, std::size_t maxBuffer)
    : stream_(std::move(s)),
      ex_(stream_->executor()),
      remote_(std::move(remoteAddr)),
      maxBuf_(std::max(maxBuffer, kInitialBuffer)),
      readSignal_(ex_) {}

ConnCore::~ConnCore() {
    // Leaves the parked list so ParkedReaders keeps no pointer to this object.
    if (parkedList_) parkedList_->unlink(*this);
    if (!closed_) stream_->close();
}

// Starts one read unless one is running, the connection is closed or a read error is stored. With
// nothing buffered the offsets reset to 0. If the stream can wait for readiness, and the read is
// idle or waiting is free, it waits without a buffer; otherwise it reads into room from makeRoom.
// readable_ records that a wait already saw readiness, so the next call reads at once.
void ConnCore::startRead(std::size_t want, bool idle) {
    if (reading_ || closed_ || rerr_) return;
    if (rpos_ == wpos_) {
        rpos_ = wpos_ = 0;
        if (!readable_ && stream_->canWaitRead() && (idle || stream_->waitReadIsFree())) {
            // Nothing buffered: wait for bytes without holding a buffer, so an
            // idle connection keeps none and no read is spent finding nothing.
            if (buf_ && cap_ == kInitialBuffer) bufferCache().put(std::move(buf_));
            buf_.reset();
            cap_ = 0;
            reading_ = true;
            wantAfterWait_ = want;
            // The handler holds a shared_ptr, keeping the connection alive until the wait
            // completes.
            stream_->asyncWaitRead([self = shared_from_this()](error_code ec, std::size_t) { self->onReadable(ec); });
            return;
        }
    }
    readable_ = false;
    if (!makeRoom(want)) return;  // full: the caller reports it
    reading_ = true;
    stream_->asyncReadSome(asio::buffer(buf_.get() + wpos_, cap_ - wpos_),
                           [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

// Makes room for a read of want bytes, clamped to 1..kMaxReadChunk. It allocates a first buffer
// within [kInitialBuffer, maxBuf_], slides unread bytes to the front, then grows to the larger of
// twice the capacity and wpos_ + need, capped at maxBuf_. With cap_ 4096, wpos_ 4000 and need 1000
// that is max(8192, 5000) = 8192. It returns false only when the buffer is full at its limit.
bool ConnCore::makeRoom(std::size_t want) {
    std::size_t need = std::clamp<std::size_t>(want, 1, kMaxReadChunk);
    if (!buf_) {
        cap_ = std::clamp(need, kInitialBuffer, maxBuf_);
        buf_ = cap_ == kInitialBuffer ? bufferCache().get() : std::make_unique_for_overwrite<char[]>(cap_);
    }
    if (cap_ - wpos_ < need && rpos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + rpos_, wpos_ - rpos_);
        wpos_ -= rpos_;
        rpos_ = 0;
    }
    if (cap_ - wpos_ < need && cap_ < maxBuf_) {
        std::size_t ncap = std::min(maxBuf_, std::max(cap_ * 2, wpos_ + need));
        auto nb = std::make_unique_for_overwrite<char[]>(ncap);
        std::memcpy(nb.get(), buf_.get(), wpos_);
        buf_ = std::move(nb);
        cap_ = ncap;
    }
    return cap_ > wpos_;
}

// Completion of the readiness wait. A would_block from the direct read means readiness was
// spurious, so readable_ is set and a normal read is started. Every path that leaves no read
// pending ends in onRead, with operation_aborted when there was no error but nothing could be
// read.
void ConnCore::onReadable(error_code ec) {
    reading_ = false;
    if (!ec && !closed_ && !rerr_) {
        if (makeRoom(wantAfterWait_)) {
            // The bytes the wait saw are usually there to take at once: no
            // second trip through the stream.
            error_code rec;
            std::size_t n = stream_->tryReadSome(asio::buffer(buf_.get() + wpos_, cap_ - wpos_), rec);
            if (rec != asio::error::would_block) return onRead(rec, n);
            readable_ = true;
            startRead(wantAfterWait_);
            if (reading_) return;
        }
    }
    onRead(ec ? ec : error_code(asio::error::operation_aborted), 0);
}

// Completion of every buffered read. It records the bytes and the first error, then bumps readSeq_
// so fill sees progress. onError_ and onData_ are each moved out before being called, so they may
// set themselves again.
void ConnCore::onRead(error_code ec, std::size_t n) {
    reading_ = false;
    wpos_ += n;
    if (ec && !rerr_) rerr_ = ec;
    ++readSeq_;
    if (ec && onError_) {
        auto f = std::move(onError_);
        onError_ = nullptr;
        f(ec);
    }
    if (onData_) {
        auto f = std::move(onData_);
        onData_ = nullptr;
        // Buffered bytes count as success even when this read failed; the stored error shows once
        // they are used up.
        f(!buffered().empty() ? error_code{} : rerr_ ? rerr_ : error_code(asio::error::operation_aborted));
    }
    // Last: the reader resumed here runs on until its next wait.
    wakeReaders(true);
}

// Sets a one-shot callback for data or an error, starting an idle read that may wait without a
// buffer. If no read is running afterwards, f is posted with the stored error or
// operation_aborted, never called inline.
void ConnCore::awaitData(std::function<void(error_code)> f) {
    onData_ = std::move(f);
    if (!reading_) startRead(0, true);
    if (reading_) return;
    // No read could start: the connection has failed or closed already.
    error_code ec = rerr_ ? rerr_ : error_code(asio::error::operation_aborted);
    asio::post(ex_, [f = std::move(onData_), ec]() mutable { f(ec); });
    onData_ = nullptr;
}

// Marks the wakeup for fill, cancels its timer wait, and resumes the parked reader inline when
// resumeHere is set, or else posted on the executor.
void ConnCore::wakeReaders(bool resumeHere) {
    readSignalled_ = true;
    // readSignalled_ lets fill tell this cancellation apart from one the caller made.
    if (timerWaiting_) readSignal_.cancel();
    if (!readWaiter_) return;
    auto h = takeReader();
    if (resumeHere) return std::move(h)(error_code{});
    asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
}

// Stores the reader's handler and links the connection into the executor context's ParkedReaders,
// so the service can drop it at shutdown.
void ConnCore::parkReader(asio::any_completion_handler<void(error_code)> h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
        // A cancelled reader gets operation_aborted, as a cancelled timer wait gives.
        slot.assign([this](asio::cancellation_type) {
            if (!readWaiter_) return;
            auto w = takeReader();
            asio::post(ex_, [w = std::move(w)]() mutable { std::move(w)(error_code(asio::error::operation_aborted)); });
        });
    }
    readWaiter_.emplace(std::move(h));
    // The service is looked up once per connection and kept in parkedList_.
    if (!parkedList_) parkedList_ = &asio::use_service<ParkedReaders>(asio::query(ex_, asio::execution::context));
    parkedList_->link(*this);
}

// Waits until a read completes in any way, counted by readSeq_, starting one if needed. It parks
// without a deadline and waits on readSignal_ with one. no_buffer_space means no read could start,
// such as when the buffer is full at its limit. It returns success when new bytes arrived or no
// error is stored, else the stored error.
asio::awaitable<error_code> ConnCore::fill(std::size_t want) {
    if (rerr_) co_return rerr_;
    if (closed_) co_return asio::error::bad_descriptor;
    const std::uint64_t seq = readSeq_;
    const std::size_t before = wpos_ - rpos_;
    if (!reading_) {
        startRead(want);
        if (!reading_) co_return asio::error::no_buffer_space;
    }
    // Loops while no read has completed; a wakeup from setReadDeadline only makes it wait again
    // under the new deadline.
    while (readSeq_ == seq) {
        if (readDeadline_ != Deadline{} && Clock::now() >= readDeadline_) co_return asio::error::timed_out;
        readSignalled_ = false;
        if (readDeadline_ == Deadline{}) {
            auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
                [this](auto h) { parkReader(std::move(h)); }, kTuple);
            if (readSeq_ != seq) break;
            if (closed_) co_return asio::error::operation_aborted;
            if (ec) co_return ec;
            continue;  // woken without bytes: the deadline may have changed
        }
        readSignal_.expires_at(readDeadline_);
        timerWaiting_ = true;
        auto [ec] = co_await readSignal_.async_wait(kTuple);
        timerWaiting_ = false;
        if (readSeq_ != seq) break;
        if (closed_) co_return asio::error::operation_aborted;
        // A cancel not made by wakeReaders came from the caller; a plain expiry loops back, where
        // the deadline check returns timed_out.
        if (ec == asio::error::operation_aborted && !readSignalled_) co_return asio::error::operation_aborted;
    }
    if (wpos_ - rpos_ > before || !rerr_) co_return error_code{};
    co_return rerr_;
}

// Read that never suspends. It copies buffered bytes, or tries the stream directly only when no
// read is pending, no deadline is set and waiting is free. It returns 0 both when nothing is
// available and on error; an error is stored, wakes readers and goes to onError_.
std::size_t ConnCore::readNow(asio::mutable_buffer dst) {
    if (auto have = buffered(); !have.empty()) {
        std::size_t n = std::min(have.size(), dst.size());
        std::memcpy(dst.data(), have.data(), n);
        consume(n);
        return n;
    }
    if (dst.size() == 0 || rerr_ || closed_ || reading_ || readDeadline_ != Deadline{} || !stream_->waitReadIsFree())
        return 0;
    error_code ec;
    std::size_t n = stream_->tryReadSome(dst, ec);
    if (ec == asio::error::would_block) return 0;
    ++readSeq_;
    if (ec) {
        if (!rerr_) rerr_ = ec;
        wakeReaders();
        if (onError_) {
            auto f = std::move(onError_);
            onError_ = nullptr;
            f(ec);
        }
    }
    return n;
}

// Copies buffered bytes first. With direct set, no read running and no deadline, it reads straight
// into dst, waiting on the stream itself when nothing is ready; otherwise it fills the buffer
// through fill and loops. An error is returned only once nothing is buffered.
asio::awaitable<std::tuple<error_code, std::size_t>> ConnCore::readSome(asio::mutable_buffer dst, bool direct) {
    if (dst.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
    for (;;) {
        auto have = buffered();
        if (!have.empty()) {
            std::size_t n = std::min(have.size(), dst.size());
            std::memcpy(dst.data(), have.data(), n);
            consume(n);
            co_return std::tuple{error_code{}, n};
        }
        if (rerr_) co_return std::tuple{rerr_, std::size_t{0}};
        if (closed_) co_return std::tuple{error_code(asio::error::bad_descriptor), std::size_t{0}};
        if (direct && !reading_ && readDeadline_ == Deadline{}) {
            error_code ec;
            std::size_t n = stream_->tryReadSome(dst, ec);
            if (ec == asio::error::would_block) {
                // reading_ stays set across the wait so startRead and readNow start no second read
                // meanwhile.
                reading_ = true;
                std::tie(ec, n) = co_await asio::async_initiate<decltype(kTuple), void(error_code, std::size_t)>(
                    [this, dst](auto h) { stream_->asyncReadSome(dst, std::move(h)); }, kTuple);
                reading_ = false;
            }
            if (ec && !rerr_) rerr_ = ec;
            ++readSeq_;
            wakeReaders();
            if (ec && onError_) {
                auto f = std::move(onError_);
                onError_ = nullptr;
                f(ec);
            }
            if (n > 0) co_return std::tuple{error_code{}, n};
            if (ec) co_return std::tuple{ec, std::size_t{0}};
            continue;
        }
        auto ec = co_await fill(dst.size());
        if (ec && buffered().empty()) co_return std::tuple{ec, std::size_t{0}};
    }
}

// Sets the error callback and reports an already stored error at once. Otherwise it starts a read
// when nothing is buffered or in flight, so a failing stream is noticed while idle.
void ConnCore::watch(std::function<void(error_code)> onError) {
    onError_ = std::move(onError);
    if (!onError_) return;
    if (rerr_) {
        auto f = std::move(onError_);
        onError_ = nullptr;
        f(rerr_);
        return;
    }
    if (!reading_ && buffered().empty()) startRead(0);
}

void ConnCore::setReadDeadline(Deadline t) {
    readDeadline_ = t;
    // A waiter waits again, under the new deadline.
    wakeReaders();
}

// A zero deadline cancels the timer. The callback holds only a weak_ptr, so a pending timer does
// not keep the connection alive, and it acts only while a write is still running.
void ConnCore::armWriteTimer() {
    if (writeDeadline_ == Deadline{}) {
        if (writeTimer_) writeTimer_->cancel();
        return;
    }
    if (!writeTimer_) writeTimer_ = std::make_unique<asio::steady_timer>(ex_);
    writeTimer_->expires_at(writeDeadline_);
    writeTimer_->async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self || !self->writing_) return;
        // A write that stalls past its deadline leaves the stream in an
        // unknown state: the connection cannot be used any more.
        self->writeTimedOut_ = true;
        self->close();
    });
}

void ConnCore::setWriteDeadline(Deadline t) {
    writeDeadline_ = t;
    if (writing_) armWriteTimer();
}

// Sends bufs, or the single buffer one when bufs is empty, as one serialized write. Waiting
// writers queue on writeFree_, which WriteGuard notifies when the running write ends. Up to 16
// non-empty buffers go per batch, each tried without waiting and then awaited if the stream would
// block. Any error is kept in werr_, so later writes fail at once.
asio::awaitable<error_code> ConnCore::writeBufs(std::span<const asio::const_buffer> bufs, asio::const_buffer one) {
    if (bufs.empty()) bufs = std::span<const asio::const_buffer>(&one, 1);
    while (writing_) {
        if (!writeFree_) writeFree_ = std::make_unique<base::Signal>(ex_);
        co_await writeFree_->wait();
        if (writing_) {
            // Woken though the writer is still busy: our own wait was cancelled.
            co_return asio::error::operation_aborted;
        }
    }
    if (werr_) co_return werr_;
    if (closed_) co_return asio::error::bad_descriptor;
    if (writeDeadline_ != Deadline{} && Clock::now() >= writeDeadline_) co_return asio::error::timed_out;
    writing_ = true;
    // The guard clears writing_ and wakes a waiting writer on every way out of the coroutine.
    WriteGuard guard{writing_, writeFree_};
    armWriteTimer();

    constexpr std::size_t kMax = 16;
    std::array<asio::const_buffer, kMax> arr;
    std::size_t next = 0;
    error_code result;
    while (next < bufs.size() && !result) {
        std::size_t cnt = 0;
        while (cnt < kMax && next < bufs.size()) {
            if (bufs[next].size() > 0) arr[cnt++] = bufs[next];
            ++next;
        }
        std::size_t first = 0;
        while (first < cnt) {
            // What the stream takes at once needs no trip through the event loop.
            error_code ec;
            std::size_t n = stream_->tryWriteSome(std::span<const asio::const_buffer>(arr.data() + first, cnt - first), ec);
            if (ec == asio::error::would_block) {
                // arr lives in the coroutine frame, so the reference the operation holds stays
                // valid until it completes.
                std::tie(ec, n) = co_await asio::async_initiate<decltype(kTuple), void(error_code, std::size_t)>(
                    [this, &arr, first, cnt](auto h) {
                        stream_->asyncWriteSome(std::span<const asio::const_buffer>(arr.data() + first, cnt - first),
                                                std::move(h));
                    },
                    kTuple);
            }
            if (ec) {
                result = ec;
                break;
            }
            // Drops fully sent buffers and advances a partly sent one; with sizes 10 and 20 and n
            // = 15, the first is dropped and the second starts 5 bytes in.
            while (n > 0 && first < cnt) {
                if (n >= arr[first].size()) {
                    n -= arr[first].size();
                    ++first;
                } else {
                    arr[first] += n;
                    n = 0;
                }
            }
        }
    }
    if (writeDeadline_ != Deadline{} && writeTimer_) writeTimer_->cancel();
    // The timer closed the stream, so whatever error the write saw is reported as timed_out.
    if (writeTimedOut_) result = asio::error::timed_out;
    if (result) werr_ = result;
    co_return result;
}

void ConnCore::shutdownSend() {
    if (!closed_) stream_->shutdownSend();
}

// Runs once. It drops onError_ without calling it, posts onData_ with operation_aborted, closes
// the stream, stops the write timer and wakes readers.
void ConnCore::close() {
    if (closed_) return;
    closed_ = true;
    onError_ = nullptr;
    if (onData_) {
        // Posted: whoever closes may be walking the connections the callback ends.
        asio::post(ex_, [f = std::move(onData_)]() mutable { f(asio::error::operation_aborted); });
        onData_ = nullptr;
    }
    stream_->close();
    if (writeTimer_) writeTimer_->cancel();
    // Waiters should not depend on the stream failing its pending read.
    wakeReaders();
}

}  // namespace halvarin::httpd::detail
