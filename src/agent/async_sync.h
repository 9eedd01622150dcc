#pragma once
// Small coroutine primitives of a session: a one-shot broadcast signal, a
// wait group with a bounded wait, an asynchronous lock, and a sleep that ends
// early when a context is cancelled. All of them live on one executor and
// are used from its thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace halvarin::agent {

/// A one-shot broadcast signal: every waiter, present or later, wakes once it has fired.
class oneShot {
public:
    explicit oneShot(boost::asio::any_io_executor ex);
    /// Wakes every waiter; later calls do nothing.
    void fire();
    bool fired() const { return fired_; }
    /// Completes once fired, or when limit has passed; true when fired.
    boost::asio::awaitable<bool> wait(base::Duration limit = base::Duration::max());

private:
    boost::asio::any_io_executor ex_;
    bool fired_ = false;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

/// Counts running tasks; wait() completes when the count is zero.
class waitGroup {
public:
    explicit waitGroup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    void add(int n = 1);
    void done();
    int count() const { return count_; }
    /// True once the count is zero, false when limit passed first. The tasks
    /// waited for are not disturbed either way.
    boost::asio::awaitable<bool> wait(base::Duration limit = base::Duration::max());

private:
    boost::asio::any_io_executor ex_;
    int count_ = 0;
    std::shared_ptr<oneShot> zero_;
};

/// A lock that can be held across suspension points; waiters get it in order.
class asyncMutex {
public:
    explicit asyncMutex(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    boost::asio::awaitable<void> lock();
    void unlock();

private:
    boost::asio::any_io_executor ex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<oneShot>> waiters_;
};

/// Sleeps for d, or less when ctx is cancelled; true when the full time passed.
boost::asio::awaitable<bool> sleepFor(base::Context ctx, base::Duration d);

}  // namespace halvarin::agent
