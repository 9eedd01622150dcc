#include "mux/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/coro.h"

namespace halvarin::mux {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

/// A completion bound to its arguments that keeps the handler's executor. (asio::append
/// would hand any_completion_handler on as an lvalue, which that type cannot take.)
template <class Handler, class... Args>
struct BoundCompletion {
    using executor_type = asio::associated_executor_t<Handler, asio::any_io_executor>;
    Handler h;
    executor_type ex;
    std::tuple<Args...> args;

    executor_type get_executor() const noexcept { return ex; }
    void operator()() {
        std::apply([this](Args&... a) { std::move(h)(std::move(a)...); }, args);
    }
};

/// The same without an executor of its own: run where it is posted.
template <class Handler, class... Args>
struct DirectCompletion {
    Handler h;
    std::tuple<Args...> args;

    void operator()() {
        std::apply([this](Args&... a) { std::move(h)(std::move(a)...); }, args);
    }
};

/// Posts handler(args...) to the handler's executor (fallback: `ex`). Never runs it
/// inline, so it is safe under the session mutex. A `direct` handler runs on
/// `ex`'s io_context itself: one queued operation, no second hop.
template <class Handler, class... Args>
void complete(Handler h, const asio::any_io_executor& ex, bool direct, Args... args) {
    if (direct) {
        DirectCompletion<Handler, Args...> c{std::move(h), {std::move(args)...}};
        // Straight to the io_context (direct implies `ex` holds its executor):
        // no type-erased executor to build for the post.
        if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::post(*io, std::move(c));
        return asio::post(ex, std::move(c));
    }
    // Queued on `ex` first, then run on the handler's own executor.
    auto hex = asio::get_associated_executor(h, ex);
    asio::post(ex, BoundCompletion<Handler, Args...>{std::move(h), std::move(hex), {std::move(args)...}});
}

template <class Handler, class... Args>
void postResult(Handler h, const asio::any_io_executor& ex, Args... args) {
    complete(std::move(h), ex, false, std::move(args)...);
}

template <class Handler, class... Args>
void postDetached(Handler h, Args... args) {
    postResult(std::move(h), asio::any_io_executor(asio::system_executor()), std::move(args)...);
}

}  // namespace

// Boost 1.81's any_completion_handler recurses without end when move-assigned
// (its operator= copies the source as an lvalue): handlers here are only ever
// move-constructed or swapped.

/// The adapter-side state of one handed-out stream; lives as long as the caller's handles.
class StreamIo {
public:
    StreamIo(std::shared_ptr<SessionImpl> s, std::uint32_t id) : sess(std::move(s)), id(id) {}
    ~StreamIo();
    StreamIo(const StreamIo&) = delete;
    StreamIo& operator=(const StreamIo&) = delete;

    const std::shared_ptr<SessionImpl> sess;
    const std::uint32_t id;
    // Guarded by the session mutex.
    IoHandler readH, writeH;
    std::uint64_t readSeq = 0, writeSeq = 0;
    bool readDirect = false, writeDirect = false;
};

class SessionImpl final : public CoreEvents, public std::enable_shared_from_this<SessionImpl> {
    friend class StreamIo;

public:
    SessionImpl(Role role, std::shared_ptr<base::ByteStream> bs, Config cfg)
        : cfg_(std::move(cfg)),
          core_(role, cfg_, *this, Clock::now()),
          bs_(std::move(bs)),
          ex_(bs_->executor()),
          strand_(loopStrand(ex_)),
          sendWake_(strand_),
          recvWake_(strand_),
          tickTimer_(strand_),
          linger_(strand_) {
        if (base::runsOnOneThread(ex_)) oneThread_ = ex_.target<asio::io_context::executor_type>();
    }

    void run();

    // Operations (any thread).
    void read(const std::shared_ptr<StreamIo>& io, const ReadBuffers& bufs, IoHandler h, bool direct,
              bool waitOnly = false);
    void write(const std::shared_ptr<StreamIo>& io, const WriteBuffers& bufs, IoHandler h, bool direct);
    std::size_t tryRead(StreamIo& io, const ReadBuffers& bufs, error_code& ec);
    void open(StreamHandler h, bool direct);
    void accept(StreamHandler h, bool direct);
    void ping(PingHandler h);
    void waitEnded(WaitHandler h);
    void close(WaitHandler h);
    void abort();
    void goAway() {
        std::lock_guard lk(mu_);
        core_.goAway();
    }
    void releaseStream(StreamIo& io);
    void cancelRead(StreamIo& io, std::uint64_t seq);
    void cancelWrite(StreamIo& io, std::uint64_t seq);
    void cancelOp(OpId op);
    void cancelWait(OpId op);

    // Stream controls.
    error_code setDeadline(std::uint32_t id, TimePoint t, bool rd, bool wr) {
        std::lock_guard lk(mu_);
        auto now = Clock::now();
        if (rd) {
            if (auto ec = core_.setReadDeadline(id, t, now)) return ec;
        }
        if (wr) return core_.setWriteDeadline(id, t, now);
        return {};
    }
    void closeStream(std::uint32_t id) {
        std::lock_guard lk(mu_);
        core_.closeStream(id, Clock::now());
    }
    void resetStream(std::uint32_t id) {
        std::lock_guard lk(mu_);
        core_.resetStream(id);
    }
    void abortStream(std::uint32_t id) {
        std::lock_guard lk(mu_);
        core_.abortStream(id, Clock::now());
    }
    StreamState state(std::uint32_t id) const {
        std::lock_guard lk(mu_);
        auto i = core_.info(id);
        return i ? i->state : StreamState::Closed;
    }
    bool ended() const {
        std::lock_guard lk(mu_);
        return core_.ended();
    }
    error_code reason() const {
        std::lock_guard lk(mu_);
        return core_.endReason();
    }
    std::size_t numStreams() const {
        std::lock_guard lk(mu_);
        return core_.numStreams();
    }

    const asio::any_io_executor& executor() const { return ex_; }

    // CoreEvents (called with mu_ held).
    void readDone(std::uint32_t id, IoResult r) override;
    void writeDone(std::uint32_t id, IoResult r) override;
    void openDone(OpId op, OpenResult r) override;
    void acceptDone(OpId op, OpenResult r) override;
    void pingDone(OpId op, error_code ec, std::chrono::nanoseconds rtt) override;
    void outputReady() override;
    void timerChanged(TimePoint next) override;
    void sessionEnded(error_code reason) override;
    void backlogExceeded(std::uint32_t id) override;

private:
    asio::awaitable<void> sendLoop(std::shared_ptr<base::ByteStream> bs);
    asio::awaitable<void> recvLoop(std::shared_ptr<base::ByteStream> bs);
    asio::awaitable<void> tickLoop();
    void loopDone(std::exception_ptr e);
    void completeStream(StreamHandler h, bool direct, OpenResult r);
    // Completes a stream's read or write: queued on the io_context, or, while a
    // task gathers (see runReady), kept to run once that task has let go of mu_.
    void completeIo(IoHandler h, bool direct, IoResult r);
    // Runs the completions gathered under mu_ on the task thread, outside the
    // lock: a reader or writer of this io_context then goes on in the same turn
    // as the frame that finished its operation, without a round through the
    // queue. Called by a task after its work under mu_, with mu_ free.
    void runReady();
    static asio::any_io_executor loopStrand(const asio::any_io_executor& ex) {
        // On an io_context that only one thread runs the tasks cannot overlap:
        // a strand would add a lock and a queue to every handler and nothing else.
        if (base::runsOnOneThread(ex)) return ex;
        if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
        return asio::make_strand(ex);
    }
    // On the one thread that runs the tasks, the timer is cancelled at once
    // (a cancel only posts the waiter, so this is safe under mu_); from
    // anywhere else the cancel is posted there first.
    bool onTaskThread() const { return oneThread_ && oneThread_->running_in_this_thread(); }
    // A task about to call into the core whose completions it will run itself.
    void startGathering() { gather_ = onTaskThread(); }
    void wake(asio::steady_timer& t) {
        if (onTaskThread()) return void(t.cancel());
        asio::post(strand_, [self = shared_from_this(), &t] { t.cancel(); });
    }
    // A loop's wake-up is two trips through the queue (this post, then the
    // notify's): the send loop then finds the frames queued by handlers that
    // were already waiting (a new stream's first write after its SYN) and
    // sends them in one write. Waking it in one trip for every frame cost a
    // socket write per round trip more than it saved under load. A stream's
    // data written on the task thread while at most two streams are handed
    // out wakes it in one trip (`soon`): one exchange at a time, nothing
    // else to wait for, and the peer waits for this answer. With more streams
    // the two trips gather their frames.
    void wake(base::Signal& s, bool soon = false) {
        if (soon && onTaskThread()) return s.notify();
        asio::post(strand_, [self = shared_from_this(), &s] { s.notify(); });
    }

    Config cfg_;
    mutable std::mutex mu_;
    Core core_;
    std::shared_ptr<base::ByteStream> bs_;
    asio::any_io_executor ex_;
    // The tasks' strand, or the byte stream's executor itself when one thread
    // runs its io_context. Over an io_context the strand is made on the
    // io_context's own executor: small enough for any_io_executor to hold
    // without an allocation each time a completion is tracked or dispatched
    // through it.
    asio::any_io_executor strand_;
    // ex_'s io_context executor when one thread runs it (then strand_ == ex_).
    const asio::io_context::executor_type* oneThread_ = nullptr;
    // Used on strand_ only.
    base::Signal sendWake_, recvWake_;
    asio::steady_timer tickTimer_, linger_;

    // Guarded by mu_.
    bool started_ = false;
    bool sendIdle_ = false;
    bool recvIdle_ = false;
    bool polite_ = false;
    bool finished_ = false;
    bool gather_ = false;      // completions of direct handlers go to ready_ (task thread only)
    bool dataQueued_ = false;  // a write is queueing a stream's data frame
    int loops_ = 0;
    TimePoint tickArmed_ = kNoDeadline;
    OpId nextOp_ = 1;
    using IoMap = std::unordered_map<std::uint32_t, StreamIo*>;
    IoMap ios_;
    std::vector<IoMap::node_type> spareIos_;  // map nodes of dropped streams, for the next ones
    std::unordered_map<std::uint32_t, IoHandler> orphanWrites_;
    std::unordered_map<OpId, std::pair<StreamHandler, bool>> streamOps_;  // handler, direct
    struct Ready {
        IoHandler h;
        IoResult r;
    };
    std::vector<Ready> ready_;
    std::vector<Ready> readySpare_;  // the emptied list, kept for its capacity
    std::unordered_map<OpId, PingHandler> pingOps_;
    std::unordered_map<OpId, WaitHandler> endWaiters_;
    std::vector<WaitHandler> closeWaiters_;
};

StreamIo::~StreamIo() {
    std::lock_guard lk(sess->mu_);
    if (auto node = sess->ios_.extract(id); node && sess->spareIos_.size() < 64) {
        sess->spareIos_.push_back(std::move(node));
    }
    // A caller that drops its stream with an operation pending gets it aborted,
    // except a write whose frame is being written from its buffers: that one
    // completes when the byte stream is done with them.
    if (readH) {
        sess->core_.cancelRead(id);
        postResult(std::move(readH), sess->ex_, error_code(asio::error::operation_aborted), std::size_t(0));
    }
    if (writeH) {
        if (sess->core_.cancelWrite(id)) {
            postResult(std::move(writeH), sess->ex_, error_code(asio::error::operation_aborted), std::size_t(0));
        } else {
            sess->orphanWrites_.try_emplace(id, std::move(writeH));
        }
    }
    sess->core_.release(id, Clock::now());
}

// ---------------------------------------------------------------- tasks

void SessionImpl::run() {
    auto self = shared_from_this();
    std::shared_ptr<base::ByteStream> bs;
    {
        std::lock_guard lk(mu_);
        started_ = true;
        loops_ = 3;
        bs = bs_;
    }
    auto done = [self](std::exception_ptr e) { self->loopDone(e); };
    asio::co_spawn(strand_, sendLoop(bs), done);
    asio::co_spawn(strand_, recvLoop(bs), done);
    asio::co_spawn(strand_, tickLoop(), done);
}

asio::awaitable<void> SessionImpl::sendLoop(std::shared_ptr<base::ByteStream> bs) {
    for (;;) {
        const OutBatch* batch = nullptr;
        bool finished = false;
        {
            std::lock_guard lk(mu_);
            batch = core_.takeBatch(Clock::now());
            if (!batch) {
                finished = core_.ended();
                sendIdle_ = !finished;
            }
        }
        if (finished) break;
        if (!batch) {
            // outputReady() posts the notify; it cannot run before this wait starts.
            co_await sendWake_.wait();
            continue;
        }
        error_code ec;
        std::size_t off = 0;
        for (std::size_t n : batch->writes) {
            ec = co_await bs->write(std::span<const asio::const_buffer>(batch->buffers.data() + off, n));
            off += n;
            if (ec) break;
        }
        {
            std::lock_guard lk(mu_);
            startGathering();
            core_.batchDone(ec, Clock::now());
            gather_ = false;
            if (recvIdle_ && core_.wantsInput()) {
                recvIdle_ = false;
                wake(recvWake_);
            }
        }
        runReady();
    }
    bool polite;
    {
        std::lock_guard lk(mu_);
        polite = polite_;
    }
    if (polite) {
        co_await bs->close();
    } else {
        bs->abort();
    }
}

asio::awaitable<void> SessionImpl::recvLoop(std::shared_ptr<base::ByteStream> bs) {
    std::vector<std::uint8_t> buf(cfg_.readBufferSize);
    // Reads go on after the session has ended, until the byte stream reports its
    // end: a WebSocket needs a pending read to finish its closing handshake.
    for (;;) {
        bool pause = false;
        {
            std::lock_guard lk(mu_);
            pause = recvIdle_ = !core_.ended() && !core_.wantsInput();
        }
        if (pause) {
            co_await recvWake_.wait();
            continue;
        }
        auto [ec, n] = co_await bs->readSome(asio::buffer(buf));
        {
            std::lock_guard lk(mu_);
            startGathering();
            if (n > 0 && !core_.ended()) core_.receive(std::span<const std::uint8_t>(buf.data(), n), Clock::now());
            if (ec) core_.transportFailed(ec);
            gather_ = false;
        }
        runReady();
        if (ec) break;
    }
}

asio::awaitable<void> SessionImpl::tickLoop() {
    for (;;) {
        TimePoint next;
        bool keep = false;
        {
            std::lock_guard lk(mu_);
            if (core_.ended()) break;
            next = core_.nextTimer();
            // Woken for an earlier deadline that is gone again (a write's
            // timeout, disarmed when the write went out): keep the earlier
            // expiry rather than move it back out. The next write's timeout
            // then lies behind it and needs no wake-up, and the timer ticks
            // idly at most once per timeout period instead of being reset
            // on every write. A wake-up cancels the wait without moving the
            // expiry, so the timer is set to the kept one unless it already
            // is: the deadline that woke the loop may be gone before the
            // loop runs (a read deadline set before its read starts), and
            // the timer must not go back to waiting for an older, later one.
            if (tickArmed_ < next && tickArmed_ > Clock::now()) {
                next = tickArmed_;
                keep = tickTimer_.expiry() == next;
            }
            tickArmed_ = next;
        }
        if (!keep) tickTimer_.expires_at(next);
        co_await tickTimer_.async_wait(kUseTuple);
        std::lock_guard lk(mu_);
        core_.tick(Clock::now());
    }
}

void SessionImpl::loopDone(std::exception_ptr e) {
    std::shared_ptr<base::ByteStream> bs;
    std::vector<WaitHandler> waiters;
    {
        std::lock_guard lk(mu_);
        if (e) {
            cfg_.logger.error("multiplexer task failed", {{"err", "unexpected exception"}});
            core_.shutdown(make_error_code(Errc::session_shutdown));
            if (bs_) bs_->abort();
        }
        if (--loops_ > 0) return;
        finished_ = true;
        waiters = std::move(closeWaiters_);
        closeWaiters_.clear();
        bs = std::move(bs_);
        bs_.reset();
        linger_.cancel();
        for (auto& h : waiters) postResult(std::move(h), ex_, error_code());
    }
    // The byte stream goes here, outside the lock.
}

// ---------------------------------------------------------------- CoreEvents

void SessionImpl::readDone(std::uint32_t id, IoResult r) {
    auto it = ios_.find(id);
    if (it == ios_.end() || !it->second->readH) return;
    completeIo(std::move(it->second->readH), it->second->readDirect, r);
}

void SessionImpl::writeDone(std::uint32_t id, IoResult r) {
    if (auto it = ios_.find(id); it != ios_.end()) {
        if (it->second->writeH) completeIo(std::move(it->second->writeH), it->second->writeDirect, r);
    } else if (auto o = orphanWrites_.find(id); o != orphanWrites_.end()) {
        IoHandler h = std::move(o->second);
        orphanWrites_.erase(o);
        postResult(std::move(h), ex_, error_code(asio::error::operation_aborted), std::size_t(0));
    }
}

void SessionImpl::completeIo(IoHandler h, bool direct, IoResult r) {
    if (!gather_ || !direct) return complete(std::move(h), ex_, direct, r.ec, r.n);
    ready_.push_back(Ready{IoHandler(std::move(h)), r});
}

void SessionImpl::runReady() {
    std::vector<Ready> run;
    {
        std::lock_guard lk(mu_);
        if (ready_.empty()) return;
        run.swap(readySpare_);
        run.swap(ready_);
    }
    std::exception_ptr failed;
    for (auto& c : run) {
        // Each may start the next operation (taking mu_), or drop its stream.
        try {
            std::move(c.h)(c.r.ec, c.r.n);
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    run.clear();
    {
        std::lock_guard lk(mu_);
        if (readySpare_.capacity() < run.capacity()) readySpare_.swap(run);
    }
    // A handler that throws leaves io_context::run, as it would from the queue.
    if (failed) asio::post(ex_, [failed] { std::rethrow_exception(failed); });
}

void SessionImpl::completeStream(StreamHandler h, bool direct, OpenResult r) {
    if (r.ec) return complete(std::move(h), ex_, direct, r.ec, Stream());
    auto io = std::make_shared<StreamIo>(shared_from_this(), r.id);
    if (spareIos_.empty()) {
        ios_[r.id] = io.get();
    } else {
        IoMap::node_type node = std::move(spareIos_.back());
        spareIos_.pop_back();
        node.key() = r.id;
        node.mapped() = io.get();
        ios_.insert(std::move(node));
    }
    complete(std::move(h), ex_, direct, error_code(), Stream(std::move(io)));
}

void SessionImpl::openDone(OpId op, OpenResult r) {
    auto it = streamOps_.find(op);
    if (it == streamOps_.end()) return;
    StreamHandler h = std::move(it->second.first);
    bool direct = it->second.second;
    streamOps_.erase(it);
    completeStream(std::move(h), direct, r);
}

void SessionImpl::acceptDone(OpId op, OpenResult r) { openDone(op, r); }

void SessionImpl::pingDone(OpId op, error_code ec, std::chrono::nanoseconds rtt) {
    auto it = pingOps_.find(op);
    if (it == pingOps_.end()) return;
    PingHandler h = std::move(it->second);
    pingOps_.erase(it);
    postResult(std::move(h), ex_, ec, rtt);
}

void SessionImpl::outputReady() {
    if (!sendIdle_) return;
    sendIdle_ = false;
    wake(sendWake_, dataQueued_ && ios_.size() <= 2);
}

void SessionImpl::timerChanged(TimePoint next) {
    if (!started_ || next >= tickArmed_) return;
    tickArmed_ = next;
    wake(tickTimer_);
}

void SessionImpl::backlogExceeded(std::uint32_t id) {
    cfg_.logger.warn("backlog exceeded, forcing stream reset", {{"stream", id}});
}

void SessionImpl::sessionEnded(error_code reason) {
    if (reason == asio::error::eof) {
        cfg_.logger.debug("multiplexer session ended", {{"err", reason.message()}});
    } else if (reason != make_error_code(Errc::session_shutdown)) {
        cfg_.logger.warn("multiplexer session ended", {{"err", reason.message()}});
    }
    for (auto& [op, h] : endWaiters_) postResult(std::move(h), ex_, error_code());
    endWaiters_.clear();
    if (!started_) return;
    // A polite close or a pending go away gets the write timeout to leave; any
    // other end drops the byte stream now, which also frees a stuck write.
    const bool linger = polite_ || core_.hasOutput();
    if (!linger && bs_) bs_->abort();
    asio::post(strand_, [self = shared_from_this(), linger] {
        self->sendWake_.notify();
        self->recvWake_.notify();
        self->tickTimer_.cancel();
        if (!linger) return;
        self->linger_.expires_after(self->cfg_.connectionWriteTimeout);
        self->linger_.async_wait([self](error_code ec) {
            if (ec) return;
            std::lock_guard lk(self->mu_);
            if (self->bs_) self->bs_->abort();
        });
    });
}

// ---------------------------------------------------------------- operations

void SessionImpl::read(const std::shared_ptr<StreamIo>& io, const ReadBuffers& bufs, IoHandler h, bool direct,
                       bool waitOnly) {
    auto slot = asio::get_associated_cancellation_slot(h);
    std::lock_guard lk(mu_);
    if (io->readH) return complete(std::move(h), ex_, direct, error_code(asio::error::in_progress), std::size_t(0));
    auto r = waitOnly ? core_.startWaitRead(io->id, Clock::now()) : core_.startRead(io->id, bufs, Clock::now());
    if (r) return complete(std::move(h), ex_, direct, r->ec, r->n);
    io->readH.swap(h);  // see IoHandler: never move-assign
    io->readDirect = direct;
    std::uint64_t seq = ++io->readSeq;
    if (slot.is_connected()) {
        slot.assign([w = std::weak_ptr<StreamIo>(io), seq](asio::cancellation_type) {
            if (auto p = w.lock()) p->sess->cancelRead(*p, seq);
        });
    }
}

std::size_t SessionImpl::tryRead(StreamIo& io, const ReadBuffers& bufs, error_code& ec) {
    std::lock_guard lk(mu_);
    if (io.readH) {
        ec = asio::error::in_progress;
        return 0;
    }
    if (auto r = core_.startRead(io.id, bufs, Clock::now())) {
        ec = r->ec;
        return r->n;
    }
    // Nothing to report yet: the read the core parked is taken back at once.
    core_.cancelRead(io.id);
    ec = asio::error::would_block;
    return 0;
}

void SessionImpl::write(const std::shared_ptr<StreamIo>& io, const WriteBuffers& bufs, IoHandler h, bool direct) {
    auto slot = asio::get_associated_cancellation_slot(h);
    std::lock_guard lk(mu_);
    if (io->writeH) return complete(std::move(h), ex_, direct, error_code(asio::error::in_progress), std::size_t(0));
    dataQueued_ = true;
    auto r = core_.startWrite(io->id, bufs, Clock::now());
    dataQueued_ = false;
    if (r) return complete(std::move(h), ex_, direct, r->ec, r->n);
    io->writeH.swap(h);
    io->writeDirect = direct;
    std::uint64_t seq = ++io->writeSeq;
    if (slot.is_connected()) {
        slot.assign([w = std::weak_ptr<StreamIo>(io), seq](asio::cancellation_type) {
            if (auto p = w.lock()) p->sess->cancelWrite(*p, seq);
        });
    }
}

void SessionImpl::cancelRead(StreamIo& io, std::uint64_t seq) {
    std::lock_guard lk(mu_);
    if (io.readSeq != seq || !io.readH || !core_.cancelRead(io.id)) return;
    postResult(std::move(io.readH), ex_, error_code(asio::error::operation_aborted), std::size_t(0));
}

void SessionImpl::cancelWrite(StreamIo& io, std::uint64_t seq) {
    std::lock_guard lk(mu_);
    // A frame already handed to the byte stream cannot be withdrawn; it completes normally.
    if (io.writeSeq != seq || !io.writeH || !core_.cancelWrite(io.id)) return;
    postResult(std::move(io.writeH), ex_, error_code(asio::error::operation_aborted), std::size_t(0));
}

void SessionImpl::open(StreamHandler h, bool direct) {
    auto slot = asio::get_associated_cancellation_slot(h);
    std::lock_guard lk(mu_);
    OpId op = nextOp_++;
    if (auto r = core_.startOpen(op, Clock::now())) return completeStream(std::move(h), direct, *r);
    streamOps_.try_emplace(op, std::move(h), direct);
    if (slot.is_connected()) {
        slot.assign([w = weak_from_this(), op](asio::cancellation_type) {
            if (auto s = w.lock()) s->cancelOp(op);
        });
    }
}

void SessionImpl::accept(StreamHandler h, bool direct) {
    auto slot = asio::get_associated_cancellation_slot(h);
    std::lock_guard lk(mu_);
    OpId op = nextOp_++;
    if (auto r = core_.startAccept(op, Clock::now())) return completeStream(std::move(h), direct, *r);
    streamOps_.try_emplace(op, std::move(h), direct);
    if (slot.is_connected()) {
        slot.assign([w = weak_from_this(), op](asio::cancellation_type) {
            if (auto s = w.lock()) s->cancelOp(op);
        });
    }
}

void SessionImpl::ping(PingHandler h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    std::lock_guard lk(mu_);
    OpId op = nextOp_++;
    if (auto ec = core_.startPing(op, Clock::now())) return postResult(std::move(h), ex_, ec, std::chrono::nanoseconds());
    pingOps_.emplace(op, std::move(h));
    if (slot.is_connected()) {
        slot.assign([w = weak_from_this(), op](asio::cancellation_type) {
            if (auto s = w.lock()) s->cancelOp(op);
        });
    }
}

void SessionImpl::cancelOp(OpId op) {
    std::lock_guard lk(mu_);
    if (!core_.cancelOp(op)) return;
    if (auto it = streamOps_.find(op); it != streamOps_.end()) {
        StreamHandler h = std::move(it->second.first);
        streamOps_.erase(it);
        postResult(std::move(h), ex_, error_code(asio::error::operation_aborted), Stream());
    } else if (auto pit = pingOps_.find(op); pit != pingOps_.end()) {
        PingHandler h = std::move(pit->second);
        pingOps_.erase(pit);
        postResult(std::move(h), ex_, error_code(asio::error::operation_aborted), std::chrono::nanoseconds());
    }
}

void SessionImpl::waitEnded(WaitHandler h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    std::lock_guard lk(mu_);
    if (core_.ended()) return postResult(std::move(h), ex_, error_code());
    OpId op = nextOp_++;
    endWaiters_.emplace(op, std::move(h));
    if (slot.is_connected()) {
        slot.assign([w = weak_from_this(), op](asio::cancellation_type) {
            if (auto s = w.lock()) s->cancelWait(op);
        });
    }
}

void SessionImpl::cancelWait(OpId op) {
    std::lock_guard lk(mu_);
    auto it = endWaiters_.find(op);
    if (it == endWaiters_.end()) return;
    WaitHandler h = std::move(it->second);
    endWaiters_.erase(it);
    postResult(std::move(h), ex_, error_code(asio::error::operation_aborted));
}

void SessionImpl::close(WaitHandler h) {
    std::lock_guard lk(mu_);
    if (finished_) return postResult(std::move(h), ex_, error_code());
    closeWaiters_.push_back(std::move(h));
    if (!core_.ended()) {
        polite_ = true;
        core_.shutdown(make_error_code(Errc::session_shutdown));
    }
}

void SessionImpl::abort() {
    std::shared_ptr<base::ByteStream> bs;
    {
        std::lock_guard lk(mu_);
        polite_ = false;
        core_.shutdown(make_error_code(Errc::session_shutdown));
        bs = bs_;
    }
    if (bs) bs->abort();
}

// ---------------------------------------------------------------- entry points

bool sameIoContext(const asio::any_io_executor& hex, const SessionImpl* s) {
    using IoEx = asio::io_context::executor_type;
    const IoEx* a = hex.target<IoEx>();
    const IoEx* b = s->executor().target<IoEx>();
    return a && b && &a->context() == &b->context();
}

const SessionImpl* sessionOf(const std::shared_ptr<StreamIo>& io) { return io ? io->sess.get() : nullptr; }

void startRead(const std::shared_ptr<StreamIo>& io, const ReadBuffers& bufs, IoHandler h, bool direct) {
    if (!io) return postDetached(std::move(h), error_code(asio::error::bad_descriptor), std::size_t(0));
    io->sess->read(io, bufs, std::move(h), direct);
}

void startWaitRead(const std::shared_ptr<StreamIo>& io, IoHandler h, bool direct) {
    if (!io) return postDetached(std::move(h), error_code(asio::error::bad_descriptor), std::size_t(0));
    io->sess->read(io, ReadBuffers{}, std::move(h), direct, true);
}

std::size_t tryRead(const std::shared_ptr<StreamIo>& io, const ReadBuffers& bufs, error_code& ec) {
    if (!io) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    return io->sess->tryRead(*io, bufs, ec);
}

void startWrite(const std::shared_ptr<StreamIo>& io, const WriteBuffers& bufs, IoHandler h, bool direct) {
    if (!io) return postDetached(std::move(h), error_code(asio::error::bad_descriptor), std::size_t(0));
    io->sess->write(io, bufs, std::move(h), direct);
}

void startOpen(const std::shared_ptr<SessionImpl>& s, StreamHandler h, bool direct) {
    if (!s) return postDetached(std::move(h), make_error_code(Errc::session_shutdown), Stream());
    s->open(std::move(h), direct);
}

void startAccept(const std::shared_ptr<SessionImpl>& s, StreamHandler h, bool direct) {
    if (!s) return postDetached(std::move(h), make_error_code(Errc::session_shutdown), Stream());
    s->accept(std::move(h), direct);
}

void startPing(const std::shared_ptr<SessionImpl>& s, PingHandler h) {
    if (!s) return postDetached(std::move(h), make_error_code(Errc::session_shutdown), std::chrono::nanoseconds());
    s->ping(std::move(h));
}

void startWaitEnded(const std::shared_ptr<SessionImpl>& s, WaitHandler h) {
    if (!s) return postDetached(std::move(h), error_code());
    s->waitEnded(std::move(h));
}

void startClose(const std::shared_ptr<SessionImpl>& s, WaitHandler h) {
    if (!s) return postDetached(std::move(h), error_code());
    s->close(std::move(h));
}

}  // namespace detail

// ---------------------------------------------------------------- Stream

Stream::executor_type Stream::get_executor() const {
    return io_ ? io_->sess->executor() : executor_type(boost::asio::system_executor());
}

std::uint32_t Stream::id() const { return io_ ? io_->id : 0; }

StreamState Stream::state() const { return io_ ? io_->sess->state(io_->id) : StreamState::Closed; }

error_code Stream::setDeadline(TimePoint t) {
    return io_ ? io_->sess->setDeadline(io_->id, t, true, true) : error_code(asio::error::bad_descriptor);
}

error_code Stream::setReadDeadline(TimePoint t) {
    return io_ ? io_->sess->setDeadline(io_->id, t, true, false) : error_code(asio::error::bad_descriptor);
}

error_code Stream::setWriteDeadline(TimePoint t) {
    return io_ ? io_->sess->setDeadline(io_->id, t, false, true) : error_code(asio::error::bad_descriptor);
}

void Stream::close() {
    if (io_) io_->sess->closeStream(io_->id);
}

void Stream::reset() {
    if (io_) io_->sess->resetStream(io_->id);
}

void Stream::abort() {
    if (io_) io_->sess->abortStream(io_->id);
}

// ---------------------------------------------------------------- Session

base::Result<Session> Session::start(Role role, std::shared_ptr<base::ByteStream> transport, Config cfg) {
    if (!transport || cfg.maxStreamWindowSize < kInitialStreamWindow || cfg.acceptBacklog == 0 ||
        cfg.sendQueueCapacity == 0 || cfg.readBufferSize == 0) {
        return base::fail(toError(make_error_code(Errc::invalid_config)));
    }
    auto impl = std::make_shared<detail::SessionImpl>(role, std::move(transport), std::move(cfg));
    impl->run();
    return Session(std::move(impl));
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->abort();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Session::~Session() {
    if (impl_) impl_->abort();
}

Session::executor_type Session::get_executor() const {
    return impl_ ? impl_->executor() : executor_type(boost::asio::system_executor());
}

void Session::goAway() {
    if (impl_) impl_->goAway();
}

void Session::abort() {
    if (impl_) impl_->abort();
}

bool Session::isClosed() const { return !impl_ || impl_->ended(); }

error_code Session::closeReason() const {
    return impl_ ? impl_->reason() : make_error_code(Errc::session_shutdown);
}

std::size_t Session::numStreams() const { return impl_ ? impl_->numStreams() : 0; }

}  // namespace halvarin::mux
