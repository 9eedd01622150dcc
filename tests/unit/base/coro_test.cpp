/*
 * Exercises the coroutine helpers of base/coro.h on Boost.Asio io_contexts. base::Signal is a
 * wake-all notice that keeps no memory of earlier notifies. base::spawn reports an escaped
 * exception through a callback before an optional done callback. base::untilDone races an
 * awaitable against a base::Context's cancellation, and base::runsOnOneThread is also checked.
 * Most tests step the loop by hand with poll() or runUntil, and use io.stopped() after a poll to
 * prove no wait is still parked as outstanding work.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/coro.h"

using namespace halvarin;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Runs the io_context until `done` holds or two seconds pass.
template <class Pred>
void runUntil(asio::io_context& io, Pred done) {
    // The two-second cap keeps a broken test from hanging. run_one_for returns after at most one
    // handler or 10ms, so `done` is rechecked often.
    auto limit = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
        io.run_one_for(10ms);
    }
}

// Parks on a Signal of its own frame that nobody notifies.
asio::awaitable<void> waitOnOwnSignal(std::shared_ptr<int> keep) {
    // The Signal lives in the coroutine frame itself. `keep` pins a counter whose expiry shows the
    // frame was freed.
    base::Signal own(co_await asio::this_coro::executor);
    co_await own.wait();
    ADD_FAILURE() << "nobody notifies this signal " << *keep;
}

}  // namespace

TEST(Signal, NotifyWakesCurrentWaitersOnlyAndWaitersRecheck) {
    asio::io_context io;
    // The work guard stops poll() from stopping the context when nothing is ready. Without it,
    // later polls would run nothing.
    auto busy = asio::make_work_guard(io);
    base::Signal sig(io.get_executor());
    int ready = 0;
    std::vector<int> seen;
    // Each waiter loops until `ready` reaches its own need, so a wake with the condition still
    // unmet just parks it again.
    auto waiter = [&](int need) -> asio::awaitable<void> {
        while (ready < need) co_await sig.wait();
        seen.push_back(need);
    };
    asio::co_spawn(io, waiter(1), asio::detached);
    asio::co_spawn(io, waiter(1), asio::detached);
    asio::co_spawn(io, waiter(2), asio::detached);
    io.poll();
    EXPECT_TRUE(seen.empty());

    // A notify with nothing changed: every waiter wakes, re-checks, parks again.
    sig.notify();
    io.poll();
    EXPECT_TRUE(seen.empty());

    ready = 1;
    sig.notify();
    io.poll();
    // With ready at 1 the two need-1 waiters finish, while the need-2 waiter re-checks and parks
    // again.
    EXPECT_EQ(seen, (std::vector<int>{1, 1}));

    // A notify before a wait starts is not remembered; the condition is.
    ready = 2;
    sig.notify();
    io.poll();
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 2}));
    // This waiter starts after the last notify, so it must stay parked until the next one.
    bool late = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await sig.wait();
        late = true;
    }, asio::detached);
    io.poll();
    EXPECT_FALSE(late);
    sig.notify();
    io.poll();
    EXPECT_TRUE(late);
}

TEST(Signal, WaitCanBeRacedAndMovedWhileIdle) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    base::Signal first(io.get_executor());
    base::Signal moved(std::move(first));
    int winner = -1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 10ms);
        // The || race yields a variant whose index is 1 when the timer wins. The losing wait is
        // then cancelled.
        auto r = co_await (moved.wait() || t.async_wait(asio::use_awaitable));
        winner = static_cast<int>(r.index());
    }, asio::detached);
    runUntil(io, [&] { return winner >= 0; });
    EXPECT_EQ(winner, 1);  // nobody notified: the timer won and the wait was cancelled
    io.poll();
    // No work guard here, so the context stops only if the cancelled wait left nothing parked on
    // the signal.
    EXPECT_TRUE(io.stopped());  // nothing left parked on the signal
}

TEST(Signal, CancelledWhileParkedEndsOnceAndLeavesNothingBehind) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    base::Signal sig(io.get_executor()), other(io.get_executor());
    int ends = 0;
    int winner = -1;
    sig.notify();  // nobody waits yet: nothing is remembered
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Index 1 in the result means `other` completed first.
        auto r = co_await (sig.wait() || other.wait());
        winner = static_cast<int>(r.index());
        ++ends;
    }, asio::detached);
    io.poll();
    EXPECT_FALSE(io.stopped());  // both waits are parked and count as work
    other.notify();              // `other` wins; the parked `sig` wait is cancelled
    io.poll();
    EXPECT_EQ(winner, 1);
    EXPECT_EQ(ends, 1);
    sig.notify();  // must find no stale waiter to complete a second time
    io.poll();
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(io.stopped());
}

TEST(Signal, DestroyWakesWaitersAndShutdownDropsParkedOnes) {
    {
        asio::io_context io;
        auto sig = std::make_unique<base::Signal>(io.get_executor());
        int woke = 0;
        for (int i = 0; i < 2; ++i) {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                co_await sig->wait();
                ++woke;
            }, asio::detached);
        }
        io.poll();
        // Destroying the Signal must complete both parked waits so each coroutine resumes once.
        sig.reset();
        io.poll();
        EXPECT_EQ(woke, 2);
        EXPECT_TRUE(io.stopped());
    }
    // A waiter whose coroutine owns its Signal, never notified: ending the
    // io_context must free the coroutine and the Signal (the sanitizer
    // builds report the leak otherwise).
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    {
        asio::io_context io;
        // The coroutine holds the only owner of the counter. Destroying the io_context must
        // destroy the parked frame and so release it.
        asio::co_spawn(io, waitOnOwnSignal(std::move(alive)), asio::detached);
        io.poll();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(Signal, UntilDoneEndsAParkedWaitWhenTheContextEnds) {
    asio::io_context io;
    base::Signal sig(io.get_executor());
    base::Context ctx;
    std::optional<bool> completed;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // untilDone yields true when the wrapped operation finishes and false when the context
        // ends first.
        completed = co_await base::untilDone(ctx, sig.wait());
    }, asio::detached);
    io.poll();
    EXPECT_FALSE(completed.has_value());
    ctx.cancel();
    runUntil(io, [&] { return completed.has_value(); });
    ASSERT_TRUE(completed.has_value());
    EXPECT_FALSE(*completed);
    // After cancellation no waiter may remain, so this notify finds nothing and the context stops.
    sig.notify();
    io.poll();
    EXPECT_TRUE(io.stopped());
}

TEST(Spawn, EscapedExceptionsAreReportedAndDoneAlwaysRuns) {
    struct notStd {};
    struct row {
        const char* name;
        std::function<asio::awaitable<void>()> task;
        // A std::exception is reported by its what() text, and any other thrown type as "unknown
        // exception".
        std::string failure;  // empty: the task ends normally
    };
    std::vector<row> rows = {
        {"normal end", []() -> asio::awaitable<void> { co_return; }, ""},
        {"std exception", []() -> asio::awaitable<void> {
             co_await asio::post(asio::use_awaitable);
             throw std::runtime_error("disk on fire");
         }, "disk on fire"},
        {"other exception", []() -> asio::awaitable<void> {
             // The throw happens on the coroutine's first resumption, before any suspension point.
             throw notStd{};
             co_return;
         }, "unknown exception"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        asio::io_context io;
        std::vector<std::string> failures;
        int done = 0;
        base::spawn(io, r.task(), [&](std::string text) { failures.push_back(std::move(text)); },
                    [&] {
                        // Checked inside `done`, this proves the failure report happens before the
                        // done callback runs.
                        EXPECT_EQ(failures.size(), r.failure.empty() ? 0u : 1u);  // reported before done
                        ++done;
                    });
        // An exception from the task must never escape io.run().
        EXPECT_NO_THROW(io.run());
        EXPECT_EQ(done, 1);
        if (r.failure.empty()) {
            EXPECT_TRUE(failures.empty());
        } else {
            EXPECT_EQ(failures, std::vector<std::string>{r.failure});
        }
    }
}

TEST(Spawn, AReportThatThrowsIsLoggedAndTheLoopGoesOn) {
    asio::io_context io;
    int done = 0;
    bool later = false;
    ::testing::internal::CaptureStderr();
    base::spawn(
        io,
        []() -> asio::awaitable<void> {
            co_await asio::post(asio::use_awaitable);
            throw std::runtime_error("disk on fire");
        }(),
        [](std::string) { throw std::runtime_error("log sink broke"); }, [&] { ++done; });
    // A task queued behind it still runs: the failure stayed inside the loop.
    base::spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::post(asio::use_awaitable);
            // Suspending twice keeps this task in flight while the first task's failure is
            // handled. This second spawn passes no done callback.
            co_await asio::post(asio::use_awaitable);
            later = true;
        }(),
        [](std::string) {});
    EXPECT_NO_THROW(io.run());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(later);
    EXPECT_NE(err.find("level=ERROR msg=\"task failed and reporting it failed too\" err=\"disk on fire\" "
                       "report_err=\"log sink broke\""),
              std::string::npos)
        << err;
}

TEST(UntilDone, OperationOrContextWinsAndTheLoserIsCancelled) {
    asio::io_context io;
    auto busy = asio::make_work_guard(io);

    // The operation completes first: its value comes back, the context is untouched.
    base::Context calm;
    std::optional<std::tuple<boost::system::error_code, int>> value;
    bool valueDone = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        value = co_await base::untilDone(calm, [&]() -> asio::awaitable<std::tuple<boost::system::error_code, int>> {
            asio::steady_timer t(io, 5ms);
            co_await t.async_wait(asio::use_awaitable);
            co_return std::tuple{boost::system::error_code(), 42};
        }());
        valueDone = true;
    }, asio::detached);
    runUntil(io, [&] { return valueDone; });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(std::get<1>(*value), 42);
    // A winning operation leaves the context as it was.
    EXPECT_FALSE(calm.done());

    // The context is cancelled from another thread: the operation is cancelled.
    base::Context ctx;
    boost::system::error_code opSaw;
    std::optional<bool> finished;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        finished = co_await base::untilDone(ctx, [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io, 10s);
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            opSaw = ec;
        }());
    }, asio::detached);
    io.poll();
    // Cancelling from another thread checks that untilDone notices a cross-thread cancel and
    // aborts the ten-second timer.
    std::thread canceller([&] { ctx.cancel(); });
    canceller.join();
    runUntil(io, [&] { return finished.has_value(); });
    ASSERT_TRUE(finished.has_value());
    EXPECT_FALSE(*finished);
    EXPECT_EQ(opSaw, asio::error::operation_aborted);

    // A context already done does not start the operation at all.
    bool started = false;
    std::optional<bool> already;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // `ctx` is already cancelled here, so the operation must never start and the result is
        // false.
        already = co_await base::untilDone(ctx, [&]() -> asio::awaitable<void> {
            started = true;
            co_return;
        }());
    }, asio::detached);
    runUntil(io, [&] { return already.has_value(); });
    ASSERT_TRUE(already.has_value());
    EXPECT_FALSE(*already);
    EXPECT_FALSE(started);

    // An exception from the winning operation reaches the caller.
    base::Context fresh;
    std::string caught;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        try {
            // Both an int-returning and a void awaitable are checked for passing their exception
            // through untilDone.
            co_await base::untilDone(fresh, []() -> asio::awaitable<int> {
                throw std::runtime_error("broken op");
                co_return 0;
            }());
        } catch (const std::exception& e) {
            caught = e.what();
        }
    }, asio::detached);
    runUntil(io, [&] { return !caught.empty(); });
    EXPECT_EQ(caught, "broken op");
    std::string caughtVoid;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        try {
            co_await base::untilDone(fresh, []() -> asio::awaitable<void> {
                throw std::runtime_error("broken void op");
                co_return;
            }());
        } catch (const std::exception& e) {
            caughtVoid = e.what();
        }
    }, asio::detached);
    runUntil(io, [&] { return !caughtVoid.empty(); });
    EXPECT_EQ(caughtVoid, "broken void op");
}

// Only an io_context whose owner promised one thread (a hint of 1) counts as
// run by one thread; anything else may run handlers side by side.
TEST(RunsOnOneThread, OnlyAnIoContextMadeForOneThread) {
    // The constructor argument is the concurrency hint. A default-constructed io_context does not
    // count as one-threaded.
    asio::io_context single{1}, plain, two{2};
    struct Case {
        const char* what;
        asio::any_io_executor ex;
        bool one;
    };
    const Case cases[] = {
        {"hint 1", single.get_executor(), true},
        {"default hint", plain.get_executor(), false},
        {"hint 2", two.get_executor(), false},
        {"strand over hint 1", asio::make_strand(single), false},
        {"system executor", asio::system_executor(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(base::runsOnOneThread(c.ex), c.one) << c.what;
}
