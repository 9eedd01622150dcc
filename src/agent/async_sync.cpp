/*
 * Coroutine sync primitives built on steady_timer: a waiter parks on a timer that expires at its
 * limit, and firing a signal cancels every parked timer so the waiter resumes early and reads the
 * fired flag. waitGroup and asyncMutex are both built on oneShot: the group fires a fresh signal
 * each time its count drops to zero, and the lock hands itself to the next queued waiter by firing
 * that waiter's own signal. None of this state is locked, so every call must come from the
 * executor's thread.
 */
#include "agent/async_sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/coro.h"

namespace halvarin::agent {

namespace asio = boost::asio;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// A timer's expiry for a limit, saturating instead of overflowing.
asio::steady_timer::time_point deadlineAfter(base::Duration limit) {
    auto now = asio::steady_timer::clock_type::now();
    // Checking against max minus now keeps the addition from overflowing, so the default limit of
    // Duration::max() gives a timer that only ends when cancelled.
    if (limit >= asio::steady_timer::time_point::max() - now) return asio::steady_timer::time_point::max();
    return now + std::chrono::duration_cast<asio::steady_timer::duration>(limit);
}

}  // namespace

oneShot::oneShot(asio::any_io_executor ex) : ex_(std::move(ex)) {}

void oneShot::fire() {
    if (fired_) return;
    fired_ = true;
    // Taken out before cancelling, so a waiter that resumes and waits again cannot land in the
    // list being walked.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) {
        // Waiters whose wait already ended have let their timer go, so their weak pointer no
        // longer locks and they are skipped.
        if (auto t = w.lock()) t->cancel();
    }
}

asio::awaitable<bool> oneShot::wait(base::Duration limit) {
    if (fired_) co_return true;
    auto t = std::make_shared<asio::steady_timer>(ex_, deadlineAfter(limit));
    waiters_.push_back(t);
    co_await t->async_wait(kAwait);
    // Cancellation by fire() and plain expiry both resume here; fired_ tells them apart.
    co_return fired_;
}

void waitGroup::add(int n) {
    count_ += n;
    // A new signal is made when the count turns positive and the old one has already fired, so a
    // later wait does not return at once on a stale zero.
    if (count_ > 0 && (!zero_ || zero_->fired())) zero_ = std::make_shared<oneShot>(ex_);
}

void waitGroup::done() {
    if (--count_ == 0 && zero_) zero_->fire();
}

asio::awaitable<bool> waitGroup::wait(base::Duration limit) {
    if (count_ <= 0) co_return true;
    // Copied so the signal stays alive for the whole wait even if add() replaces zero_ meanwhile.
    auto z = zero_;
    co_await z->wait(limit);
    // Rechecked because the wait may end by its limit, or add() may raise the count again before
    // this resumes.
    co_return count_ <= 0;
}

asio::awaitable<void> asyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return;
    }
    auto turn = std::make_shared<oneShot>(ex_);
    waiters_.push_back(turn);
    // unlock() hands the lock over by firing this waiter's signal.
    while (!turn->fired()) co_await turn->wait();
}

void asyncMutex::unlock() {
    // With waiters queued, locked_ stays true and ownership passes straight to the front waiter,
    // so no other caller can take the lock in between.
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->fire();
}

asio::awaitable<bool> sleepFor(base::Context ctx, base::Duration d) {
    if (ctx.done()) co_return false;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, deadlineAfter(d));
    // untilDone gives no value when ctx ends before the timer does.
    bool slept = (co_await base::untilDone(ctx, t.async_wait(kAwait))).has_value();
    co_return slept && !ctx.done();
}

}  // namespace halvarin::agent
