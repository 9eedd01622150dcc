// Run: the agent's life from start to the end of its last session, with
// back-off between sessions.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/async_sync.h"
#include "agent/backoff.h"
#include "agent/errors.h"
#include "agent/forward.h"
#include "agent/session.h"

namespace halvarin::agent {

namespace asio = boost::asio;
using base::Error;
using namespace std::chrono_literals;

namespace {

// How long the end of a run waits for stray work on its executor before it
// gives up on it.
constexpr base::Duration kDrainLimit = 5s;

// The FatalError node of err's chain as an error value of its own.
Error fatalOf(const Error& err) {
    for (Error e = err; e; e = e.unwrap()) {
        if (dynamic_cast<const FatalError*>(e.rep())) return e;
    }
    return {};
}

// Posts the caller's cancellation into the run's executor for as long as
// that executor exists.
struct cancelBridge {
    std::mutex mu;
    asio::io_context* io = nullptr;
};

}  // namespace

std::string Agent::nextReqID() { return "req-" + std::to_string(reqSeq_.fetch_add(1) + 1); }

base::Duration Agent::retryBase() const { return std::min<base::Duration>(1s, maxBackoff_); }

void Agent::resetRun() {
    std::lock_guard lk(mu_);
    for (auto& t : tunnels_) {
        t.up = false;
        t.publicURL.clear();
        t.err.clear();
        t.permanent = false;
        t.failCode.clear();
    }
    latency_ = base::Duration::zero();
}

Error Agent::Run(base::Context ctx) {
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true)) return Error::msg("agent: Run is already active");

    openBus();
    Error result = startRun();
    bool started = !result;
    if (started) {
        asio::io_context io{1};  // run by this thread alone (other threads only post)
        // The run's own context is cancelled on the run's thread only, so every
        // callback registered on it runs there too.
        base::Context runCtx;
        auto bridge = std::make_shared<cancelBridge>();
        bridge->io = &io;
        if (ctx.done()) runCtx.cancel();
        auto stop = [bridge, runCtx] {
            std::lock_guard lk(bridge->mu);
            if (bridge->io) asio::post(*bridge->io, [runCtx] { runCtx.cancel(); });
        };
        base::Registration reg = ctx.onCancel(stop);
        // Destroying the agent stops its run as the caller would.
        base::Registration regDying = dying_.onCancel(stop);

        bool finished = false;
        asio::co_spawn(io, superviseLoop(runCtx, ctx), [&](std::exception_ptr e, Error r) {
            finished = true;
            result = r;
            if (e) {
                std::string what = "unknown exception";
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    what = x.what();
                } catch (...) {
                }
                logger_.error("agent run failed", {{"err", what}});
                result = Error::msg("agent: internal error: " + what);
                setState(State::Closed);
            }
        });
        while (!finished && io.run_one() > 0) {
        }
        endRun();
        // Every session task has ended by now. The local transports' pooled
        // connections belong to this executor, so they close while it lives;
        // any last completions get a bounded time, so that a stray one can
        // never hold the caller.
        auto drainEnd = std::chrono::steady_clock::now() + kDrainLimit;
        do {
            for (auto& t : tunnels_) {
                if (t.transport) t.transport->closeIdleConnections();
            }
            io.run_for(std::chrono::milliseconds(50));
        } while (!io.stopped() && std::chrono::steady_clock::now() < drainEnd);
        if (!io.stopped()) logger_.debug("tasks still running at the end of the run");
        io.stop();
        reg.release();
        regDying.release();
        {
            std::lock_guard lk(bridge->mu);
            bridge->io = nullptr;
        }
    }

    closeBus();
    {
        // The last touch of the agent: a destructor waiting for this run may
        // free it as soon as the lock is released.
        std::lock_guard lk(runMu_);
        running_ = false;
        runEnded_.notify_all();
    }
    return result;
}

asio::awaitable<Error> Agent::superviseLoop(base::Context runCtx, base::Context callerCtx) {
    // The caller's context says why the run was stopped (cancelled or past its deadline).
    auto stopped = [&] {
        Error e = callerCtx.err();
        return e ? e : base::ErrCanceled;
    };
    resetRun();
    {
        std::lock_guard lk(mu_);
        state_ = State::Connecting;
    }
    Event start;
    start.Type = EventType::StateChanged;
    start.State = State::Connecting;
    emit(std::move(start));

    base::Duration delay = retryBase();
    std::uint64_t attempt = 1;
    for (;;) {
        if (runCtx.done()) {
            setState(State::Closed);
            co_return stopped();
        }
        logger_.info("connecting to Halvarin", {{"server", serverURL_}, {"attempt", attempt}});
        auto [online, err] = co_await runSession(runCtx);
        if (runCtx.done()) {
            logger_.info("agent stopped");
            setState(State::Closed);
            co_return stopped();
        }
        if (Error fatal = fatalOf(err)) {
            const auto* f = fatal.as<FatalError>();
            logger_.error("giving up", {{"code", f->Code}, {"err", fatal.text()}});
            Event ev;
            ev.Type = EventType::Error;
            ev.Err = fatal;
            emit(std::move(ev));
            setState(State::Closed);
            co_return fatal;
        }
        if (!err) err = errConnectionLost;
        if (online >= 30s) delay = retryBase();
        backoffWait plan = planBackoff(delay, err, maxBackoff_);
        setState(State::Reconnecting);
        logger_.warn("tunnel session unavailable; reconnecting",
                     {{"err", err.text()}, {"retry_in", std::chrono::round<std::chrono::milliseconds>(plan.wait)}});
        Event ev;
        ev.Type = EventType::Error;
        ev.Err = err;
        emit(std::move(ev));
        if (!co_await sleepFor(runCtx, tuning_.actualWait("backoff", plan.wait))) {
            logger_.info("agent stopped");
            setState(State::Closed);
            co_return stopped();
        }
        delay = std::min(delay * 2, plan.cap);
        ++attempt;
    }
}

}  // namespace halvarin::agent
