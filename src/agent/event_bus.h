#pragma once
// The event bus: hands the agent's events to the caller's callback on a
// thread of its own, so that no agent thread ever waits for a slow callback
// or is stopped by a failing one.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/events.h"
#include "base/log.h"

namespace halvarin::agent {

/// The callback that receives events (`Options.OnEvent`).
using EventCallback = std::function<void(const Event&)>;

/// Bounded event queue with one delivering thread. `emit` and `close` may be
/// called from any thread; the callback runs only on the bus's own thread,
/// one event at a time, in the order the events were accepted.
///
/// The callback may close or destroy the bus it runs on (for instance by
/// dropping the last reference to the agent): the delivering thread keeps
/// what it uses alive by itself and is let go instead of joined.
class eventBus {
public:
    /// Capacity of the queue; events beyond it are dropped, never waited for.
    static constexpr std::size_t kCapacity = 1024;

    eventBus(EventCallback fn, base::Logger logger);
    /// Closes the bus (delivering what was accepted) if that has not happened.
    ~eventBus();
    eventBus(const eventBus&) = delete;
    eventBus& operator=(const eventBus&) = delete;

    /// Queues ev without waiting. A full queue drops the event and counts it;
    /// after `close` the event is discarded.
    void emit(Event ev);
    /// Stops accepting events and returns once every accepted event has been
    /// delivered. Safe to call more than once.
    void close();
    /// Events dropped because the queue was full, since the bus was made.
    std::int64_t dropped() const;
    /// True once `close` has begun.
    bool closed() const;

    /// Called from inside a callback that is about to wait for something
    /// that may itself be closing this bus (the agent's destructor waiting
    /// for its run to end): every `close` waiting for the delivery to finish
    /// returns at once instead of waiting for the callback that waits for it.
    /// Does nothing on any other thread.
    static void releaseCloseWaiters();

private:
    // What the delivering thread uses; it holds a reference of its own.
    struct state {
        EventCallback fn;
        base::Logger logger;
        // One lock covers the flags and the queue: an emit holds it only for
        // a non-waiting insert, and close can never race an insert.
        mutable std::mutex mu;
        std::condition_variable ready;     // an event arrived or the bus closed
        std::condition_variable finished;  // delivery ended or close waits were released
        bool closed = false;
        bool done = false;      // the delivering loop has ended
        bool released = false;  // releaseCloseWaiters was called from the callback
        std::deque<Event> ch;
        std::atomic<std::int64_t> dropped{0};
    };
    static void deliver(const std::shared_ptr<state>& s);

    std::shared_ptr<state> s_;
    std::thread thread_;
};

/// A bus for fn, or none when fn is empty: then every event is discarded
/// without cost.
std::shared_ptr<eventBus> newEventBus(EventCallback fn, base::Logger logger);

}  // namespace halvarin::agent
