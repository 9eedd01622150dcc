#pragma once
// Coroutine building blocks shared by every module:
//  - Signal: wakes the coroutines waiting on it; they re-check their condition.
//  - spawn: starts a task whose escaped exception is reported, never lost.
//  - untilDone: runs an operation until it completes or a Context ends,
//    whichever comes first; the loser is cancelled through Asio's
//    per-operation cancellation. This is the normal way to make a wait
//    obey a Context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/context.h"

namespace halvarin::base {

namespace detail {
class SignalRegistry;
}

/// True when `ex` is a plain executor of an io_context whose owner made it
/// with a concurrency hint of 1, the promise that one thread runs it (other
/// threads may still post to it). Handlers on such an executor never run
/// concurrently, so serialising them through a strand buys nothing.
bool runsOnOneThread(const boost::asio::any_io_executor& ex);

/// A wake-up for coroutines on one executor: notify() wakes every coroutine
/// waiting at that moment. It holds no state of its own, so a waiter checks
/// its condition before waiting and again after every wake-up:
///
///     while (!ready) co_await sig.wait();
///
/// Used from the executor's thread only. A wait can be raced with `||` (it
/// supports per-operation cancellation); destroying the Signal wakes waiters.
/// No timer and no system call: a waiter is a parked handler, and a wake-up
/// is one post to the waiter's executor. A parked waiter counts as work of
/// its io_context, and one still parked when the io_context shuts down is
/// dropped with it.
class Signal {
public:
    explicit Signal(const boost::asio::any_io_executor& ex);
    Signal(Signal&& other) noexcept;
    Signal& operator=(Signal&&) = delete;
    ~Signal();

    /// Wakes every current waiter; waits started later park until the next call.
    void notify();
    /// Completes at the next notify(), or when cancelled or destroyed.
    boost::asio::awaitable<void> wait();

    // A parked wait (the handler lives in the derived node; see coro.cpp).
    struct Waiter {
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
        Signal* owner = nullptr;
        // Takes the handler out and frees the node; `run` posts the handler,
        // otherwise it is dropped (shutdown).
        void (*finish)(Waiter*, bool run) = nullptr;
    };
    // Takes a parked wait off the list (its cancellation does this).
    void unlink(Waiter* w);

private:
    friend class detail::SignalRegistry;
    template <class Handler>
    void park(Handler h);

    detail::SignalRegistry* registry_;
    boost::asio::io_context* io_;  // counts parked waiters as work; null on other contexts
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    // The registry's list of live signals (guarded by its mutex).
    Signal* prevLive_ = nullptr;
    Signal* nextLive_ = nullptr;
};

/// The text of an exception that escaped a task: its what(), or "unknown exception".
std::string exceptionText(const std::exception_ptr& e);

/// Does nothing; the default `done` of spawn.
struct NoDone {
    void operator()() const {}
};

namespace detail {
/// The last word on a task whose onFailure threw: one line on standard error
/// with both texts. Never throws.
void reportLost(const std::string& failure, const std::exception_ptr& reportErr) noexcept;
}  // namespace detail

/// Starts `task` on `ex` (an executor or an execution context). An exception
/// escaping the task is handed to `onFailure` as text and goes no further;
/// `done` runs after the task has ended either way. Both run on the task's
/// executor. Should `onFailure` itself throw, both failures are written to
/// standard error and the event loop goes on.
template <class ExecutorOrContext, class OnFailure, class Done = NoDone>
void spawn(ExecutorOrContext&& ex, boost::asio::awaitable<void> task, OnFailure onFailure, Done done = {}) {
    boost::asio::co_spawn(std::forward<ExecutorOrContext>(ex), std::move(task),
                          [onFailure = std::move(onFailure), done = std::move(done)](std::exception_ptr e) mutable {
                              if (e) {
                                  std::string text = exceptionText(e);
                                  try {
                                      onFailure(std::string(text));
                                  } catch (...) {
                                      detail::reportLost(text, std::current_exception());
                                  }
                              }
                              done();
                          });
}

namespace detail {
// Asio's `||` waits for the first operation that ends *without* an exception,
// so an operation that throws would be waited past. Catching it here makes
// every ending of op a win.
template <class T>
boost::asio::awaitable<std::pair<std::exception_ptr, std::optional<T>>> captured(boost::asio::awaitable<T> op) {
    try {
        co_return std::pair<std::exception_ptr, std::optional<T>>{nullptr, co_await std::move(op)};
    } catch (...) {
        co_return std::pair<std::exception_ptr, std::optional<T>>{std::current_exception(), std::nullopt};
    }
}
boost::asio::awaitable<std::exception_ptr> captured(boost::asio::awaitable<void> op);
}  // namespace detail

/// Runs `op` until it completes or `ctx` is cancelled, whichever is first.
/// Gives op's result, or nothing when ctx ended first (op is then cancelled
/// and its outcome dropped). A ctx that is already done does not start op.
/// An exception op ends with propagates.
template <class T>
boost::asio::awaitable<std::optional<T>> untilDone(Context ctx, boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (ctx.done()) co_return std::nullopt;
    auto r = co_await (detail::captured(std::move(op)) || ctx.wait());
    if (r.index() != 0) co_return std::nullopt;
    auto& [e, value] = std::get<0>(r);
    if (e) std::rethrow_exception(e);
    co_return std::move(value);
}

/// For operations without a result: true when op completed, false when ctx ended first.
boost::asio::awaitable<bool> untilDone(Context ctx, boost::asio::awaitable<void> op);

}  // namespace halvarin::base
