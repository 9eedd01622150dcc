// The per-request time limit: re-arming moves it either way, disarming
// forgets it, and its owner may go away while the timer is still running.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "server/watchdog.h"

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
        Deadline d(io.get_executor());
        std::string fired;
        auto start = Clock::now();
        d.arm(c.first, [&] { fired += "first"; });
        if (c.second > 0ms) {
            d.arm(c.second, [&] { fired += "second"; });
        } else {
            d.disarm();
        }
        // Runs until the timer stops for good: a disarmed limit still lets
        // the timer reach its expiry, then nothing is left.
        io.run();
        EXPECT_EQ(fired, c.fired);
        if (c.second > 0ms) {
            EXPECT_GE(Clock::now() - start, c.second);
            EXPECT_LT(Clock::now() - start, c.first > c.second ? c.first : 10s) << "waited for the old expiry";
        }
    }
}

TEST(Deadline, ArmedAgainFromItsOwnActionAndSafeToDestroyWhileRunning) {
    boost::asio::io_context io;
    int fired = 0;
    Deadline d(io.get_executor());
    std::function<void()> again = [&] {
        if (++fired < 3) d.arm(1ms, again);
    };
    d.arm(1ms, again);
    io.run();
    EXPECT_EQ(fired, 3);

    // Gone while its timer waits: the expiry finds nothing to run.
    bool ran = false;
    auto owned = std::make_unique<Deadline>(io.get_executor());
    owned->arm(5ms, [&] { ran = true; });
    owned->disarm();
    owned->arm(5ms, [&] { ran = true; });
    owned.reset();
    io.restart();
    io.run();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace halvarin::server
