// Connection time limits kept in one list per length: re-arming moves a limit
// (later on the same list, sooner on a shorter one), disarming forgets it,
// limits fall due in order, and owners and lists may go while the timer
// still runs. And the hooks a stop or a tunnel's end runs.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/conn_lists.h"

namespace halvarin::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Deadline, RearmingMovesTheLimitEitherWayAndDisarmingForgetsIt) {
    struct Case {
        const char* name;
        std::chrono::milliseconds first;
        std::chrono::milliseconds second;  // 0: disarmed instead
        const char* fired;
    };
    const Case cases[] = {
        {"pushed further out", 10ms, 60ms, "second"},
        {"brought forward", 2000ms, 20ms, "second"},
        {"disarmed", 10ms, 0ms, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        TimeoutList firstList(io.get_executor(), c.first);
        std::optional<TimeoutList> secondList;
        if (c.second > 0ms) secondList.emplace(io.get_executor(), c.second);
        Timeout d;
        std::string fired;
        auto start = Clock::now();
        Clock::time_point firedAt{};
        d.arm(firstList, [&] { fired += "first"; });
        if (secondList) {
            d.arm(*secondList, [&] {
                fired += "second";
                firedAt = Clock::now();
            });
        } else {
            d.disarm();
        }
        EXPECT_EQ(d.armed(), c.second > 0ms);
        // Runs until the timers stop for good: a disarmed limit still lets
        // its list's timer reach its expiry, then nothing is left.
        io.run();
        EXPECT_EQ(fired, c.fired);
        EXPECT_FALSE(d.armed());
        if (c.second > 0ms) {
            EXPECT_GE(firedAt - start, c.second);
            EXPECT_LT(firedAt - start, c.first > c.second ? c.first : 10s) << "waited for the old expiry";
        }
    }
}

TEST(Deadline, LimitsOfOneLengthFallDueInOrderOnOneTimer) {
    boost::asio::io_context io;
    TimeoutList list(io.get_executor(), 5ms);
    std::string fired;
    Timeout a, b, c, late;
    a.arm(list, [&] {
        fired += "a";
        // Armed from another's action: due a full length later, still run.
        late.arm(list, [&] { fired += "late"; });
    });
    b.arm(list, [&] { fired += "b"; });
    c.arm(list, [&] { fired += "c"; });
    b.disarm();
    io.run();
    EXPECT_EQ(fired, "aclate");
}

TEST(Deadline, ArmedAgainFromItsOwnActionAndSafeToDestroyWhileRunning) {
    boost::asio::io_context io;
    TimeoutList list(io.get_executor(), 1ms);
    int fired = 0;
    Timeout d;
    std::function<void()> again = [&] {
        if (++fired < 3) d.arm(list, again);
    };
    d.arm(list, again);
    io.run();
    EXPECT_EQ(fired, 3);

    // Gone while the timer waits: the expiry finds nothing to run.
    bool ran = false;
    auto owned = std::make_unique<Timeout>();
    owned->arm(list, [&] { ran = true; });
    owned.reset();
    // A list gone with limits armed and its timer waiting: they are
    // forgotten, and the cancelled wait touches nothing of it.
    auto gone = std::make_unique<TimeoutList>(io.get_executor(), 1ms);
    Timeout orphan;
    orphan.arm(*gone, [&] { ran = true; });
    gone.reset();
    EXPECT_FALSE(orphan.armed());
    io.restart();
    io.run();
    EXPECT_FALSE(ran);
}

TEST(Hooks, RunAllRunsEachLiveHookOnceAndForgetsThem) {
    HookList list;
    std::string ran;
    Hook a, c, gone, added;
    auto b = std::make_unique<Hook>();
    a.add(list, [&] {
        ran += "a";
        b.reset();  // an action may end another connection's hook
        added.add(list, [&] { ran += "+"; });
    });
    b->add(list, [&] { ran += "b"; });
    c.add(list, [&] { ran += "c"; });
    {
        Hook shortLived;
        shortLived.add(list, [&] { ran += "x"; });
    }
    gone.add(list, [&] { ran += "g"; });
    gone.remove();
    list.runAll();
    EXPECT_EQ(ran, "ac+");
    EXPECT_TRUE(list.empty());

    // Forgotten without running, and removing a hook afterwards is harmless.
    a.add(list, [&] { ran += "!"; });
    list.detachAll();
    list.runAll();
    a.remove();
    EXPECT_EQ(ran, "ac+");
}

}  // namespace
}  // namespace halvarin::server
