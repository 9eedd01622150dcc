// The event bus: ordered delivery on its own thread, drops instead of
// blocking, containment of failing callbacks, and a close that delivers
// everything it accepted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/event_bus.h"
#include "support/log.h"
#include "support/sync.h"

namespace halvarin::agent {
namespace {

using testsupport::CapturedLog;
using testsupport::Gate;
using namespace std::chrono_literals;

// Builds an Error event whose text is "e" followed by the index, so delivery order can be checked
// by comparing texts; errorEvent(7) carries "e7".
Event errorEvent(int i) {
    Event ev;
    ev.Type = EventType::Error;
    ev.Err = base::Error::msg("e" + std::to_string(i));
    return ev;
}

// Thread-safe list of what the callback received.
struct Received {
    std::mutex mu;
    std::vector<std::string> items;
    // Runs on the bus thread while the test thread may call get, so both sides take the mutex.
    void add(const Event& ev) {
        std::lock_guard lk(mu);
        items.push_back(ev.Err.text());
    }
    // Returns a copy taken under the lock, a snapshot the caller can inspect while delivery goes
    // on.
    std::vector<std::string> get() {
        std::lock_guard lk(mu);
        return items;
    }
};

// A bus needs a callback: a null pointer and an empty EventCallback both make newEventBus return
// nullptr.
TEST(EventBus, NoCallbackNoBus) {
    EXPECT_EQ(newEventBus(nullptr, base::Logger()), nullptr);
    EXPECT_EQ(newEventBus(EventCallback(), base::Logger()), nullptr);
}

TEST(EventBus, CloseDeliversEverythingAcceptedAndDiscardsLaterEvents) {
    Gate gate;
    Received got;
    // Starts true and is cleared if any delivery runs on the test's own thread, which would mean
    // callbacks are not on the bus thread.
    std::atomic<bool> onBusThread{true};
    const auto mainThread = std::this_thread::get_id();
    auto bus = newEventBus(
        [&](const Event& ev) {
            if (std::this_thread::get_id() == mainThread) onBusThread = false;
            gate.pass();
            got.add(ev);
        },
        base::Logger());
    ASSERT_NE(bus, nullptr);
    // The gate holds the first callback, so all 100 emits are queued behind it rather than
    // delivered at once.
    for (int i = 0; i < 100; ++i) bus->emit(errorEvent(i));

    std::size_t deliveredAtClose = 0;
    // close runs on a thread of its own because it blocks until the held callback is released and
    // the queue is drained; deliveredAtClose records how many had arrived when it returned.
    std::thread closer([&] {
        bus->close();
        deliveredAtClose = got.get().size();
    });
    // The closer cannot return while the callback is held; wait until it has
    // marked the bus closed, then emit into the closed bus.
    while (!bus->closed()) std::this_thread::yield();
    // Emitted after closed() turned true, so it must be discarded: never delivered and not counted
    // in dropped().
    bus->emit(errorEvent(1000));
    gate.open();
    closer.join();

    // close returned only after every one of the 100 accepted events had been delivered, and they
    // arrived in emit order.
    EXPECT_EQ(deliveredAtClose, 100u);
    auto items = got.get();
    ASSERT_EQ(items.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(items[i], "e" + std::to_string(i));
    EXPECT_TRUE(onBusThread);
    EXPECT_EQ(bus->dropped(), 0);
    bus->close();  // a second close is harmless
}

TEST(EventBus, BlockedCallbackCausesDropsWithRateLimitedWarnings) {
    CapturedLog log;
    Gate gate;
    Received got;
    auto bus = newEventBus(
        [&](const Event& ev) {
            gate.pass();
            got.add(ev);
        },
        log.logger());
    bus->emit(errorEvent(0));
    // e0 is off the queue and held in the callback, so the queue is empty and can take exactly
    // kCapacity more events.
    gate.waitEntered(1);  // the first event is out of the queue and held

    const int queued = static_cast<int>(eventBus::kCapacity);
    const int extra = 2500;
    // Emits kCapacity + 2500 events without waiting: the first kCapacity fill the queue and each
    // of the last 2500 is dropped instead of blocking the emitter.
    for (int i = 1; i <= queued + extra; ++i) bus->emit(errorEvent(i));
    EXPECT_EQ(bus->dropped(), extra);

    // Warnings are rate-limited: one at the 1st drop, then at the 1000th and the 2000th, so 2500
    // drops give three lines, each carrying the running drop count.
    auto warnings = log.withMsg("event consumer is too slow; dropping events");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("\"level\":\"WARN\""), std::string::npos);
    EXPECT_NE(warnings[0].find("\"dropped\":1}"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("\"dropped\":1000}"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("\"dropped\":2000}"), std::string::npos) << warnings[2];

    gate.open();
    bus->close();
    auto items = got.get();
    // After release the callback sees the held e0 plus the kCapacity queued events, e1 through
    // e{kCapacity}; none of the dropped ones appear.
    ASSERT_EQ(items.size(), static_cast<std::size_t>(queued + 1));
    EXPECT_EQ(items.front(), "e0");
    EXPECT_EQ(items.back(), "e" + std::to_string(queued));
}

TEST(EventBus, ThrowingCallbackKeepsReceiving) {
    CapturedLog log;
    Received got;
    auto bus = newEventBus(
        [&](const Event& ev) {
            got.add(ev);
            // The callback records before it throws, so the texts prove every event reached it
            // even when a call failed.
            if (ev.Type == EventType::Error && ev.Err.text() == "e1") throw std::runtime_error("boom");
            if (ev.Type == EventType::TunnelDown) throw 42;
        },
        log.logger());
    bus->emit(errorEvent(0));
    bus->emit(errorEvent(1));
    Event down;
    down.Type = EventType::TunnelDown;
    down.Err = base::Error::msg("down");
    bus->emit(down);
    bus->emit(errorEvent(3));
    bus->close();

    // Both exceptions were caught and logged by the bus, and delivery went on with e3.
    EXPECT_EQ(got.get(), (std::vector<std::string>{"e0", "e1", "down", "e3"}));
    auto panics = log.withMsg("event callback panicked");
    ASSERT_EQ(panics.size(), 2u);
    EXPECT_NE(panics[0].find("\"level\":\"ERROR\""), std::string::npos);
    // For a std::exception the what() text is logged as the panic value, and the event type under
    // its snake_case name.
    EXPECT_NE(panics[0].find("\"event\":\"error\",\"panic\":\"boom\""), std::string::npos) << panics[0];
    // A thrown value that is not a std::exception (the int 42) is logged as "unknown exception".
    EXPECT_NE(panics[1].find("\"event\":\"tunnel_down\",\"panic\":\"unknown exception\""), std::string::npos)
        << panics[1];
}

TEST(EventBus, ManyEmittersOneCallbackAtATime) {
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<int> count{0};
    auto bus = newEventBus(
        [&](const Event&) {
            // inside counts callbacks running right now; a nonzero value before this increment
            // means two deliveries overlapped.
            if (inside.fetch_add(1) != 0) overlap++;
            count++;
            inside.fetch_sub(1);
        },
        base::Logger());
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
        // Four threads emit 200 events each at the same time, 800 in all.
        emitters.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) bus->emit(errorEvent(t * 1000 + i));
        });
    }
    for (auto& th : emitters) th.join();
    bus->close();
    EXPECT_EQ(overlap.load(), 0);
    // Each of the 800 events was either delivered or counted as dropped; none vanished without a
    // count.
    EXPECT_EQ(count.load() + bus->dropped(), 800);
}

// The callback drops the last reference to its own bus: the bus is closed
// and destroyed on its own thread, delivers what it had accepted, and ends.
TEST(EventBus, CallbackDestroyingItsOwnBus) {
    Gate gate;
    Received got;
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<eventBus> bus;
    bool destroyed = false;
    bus = newEventBus(
        [&](const Event& ev) {
            got.add(ev);
            // Only e0 triggers the self-destruction; later events are just recorded.
            if (ev.Err.text() != "e0") return;
            // Holding here lets the test queue e1 and e2 while e0 is still being delivered.
            gate.pass();
            std::shared_ptr<eventBus> last;
            {
                std::lock_guard lk(mu);
                // The swap under mu takes the test's own reference, so the reset below releases
                // the last one while the bus thread is still inside the callback.
                last.swap(bus);
            }
            last.reset();  // ~eventBus on the delivering thread
            std::lock_guard lk(mu);
            destroyed = true;
            cv.notify_all();
        },
        base::Logger());
    ASSERT_NE(bus, nullptr);
    bus->emit(errorEvent(0));
    // e0 is now held in the callback, so e1 and e2 are accepted onto the queue before the bus is
    // destroyed.
    gate.waitEntered(1);
    bus->emit(errorEvent(1));
    bus->emit(errorEvent(2));
    gate.open();
    {
        std::unique_lock lk(mu);
        // The five-second limit turns a hang during self-destruction into a failure instead of a
        // stuck test.
        ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return destroyed; }));
    }
    // Accepted before the close, so still delivered after it.
    auto limit = std::chrono::steady_clock::now() + 5s;
    while (got.get().size() < 3 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // The poll above gives the bus thread time to deliver e1 and e2 after destroying its bus; they
    // must come in emit order.
    EXPECT_EQ(got.get(), (std::vector<std::string>{"e0", "e1", "e2"}));
}

}  // namespace
}  // namespace halvarin::agent
