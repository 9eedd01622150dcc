#pragma once
// Cancellation contexts: a cause, an optional deadline, children that end
// with their parent, callbacks on cancellation, and an awaitable wait.
//
// A Context is a cheap handle; copies share one state. Every member is safe to
// call from any thread. Callbacks run on the thread that cancels, outside any
// lock, exactly once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace halvarin::base {

/// Text "context canceled": the error of a context cancelled without a deadline.
extern const Error ErrCanceled;
/// Text "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

/// Keeps a cancellation callback registered; dropping it removes the callback.
class Registration {
public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    /// Removes the callback now; true when it had not run and never will.
    bool release();

private:
    friend class Context;
    Registration(std::weak_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<void> state_;
    std::uint64_t id_ = 0;
};

/// A cancellation context.
class Context {
public:
    /// A context that is never cancelled unless `cancel` is called on it.
    Context();

    /// A child: cancelled (with the parent's cause) when the parent is.
    Context child() const;
    /// A child that is also cancelled with ErrDeadlineExceeded after `d`.
    /// The timer runs on `ex`; the context must be released on that executor's thread.
    Context withTimeout(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds d) const;

    /// Cancels with a cause (the first cause wins). The default cause is ErrCanceled.
    void cancel(Error cause = Error()) const;
    /// True once cancelled.
    bool done() const;
    /// ErrCanceled or ErrDeadlineExceeded once done; none before.
    Error err() const;
    /// The cause given to cancel (or err() when none was given); none before.
    Error cause() const;

    /// Runs fn once when the context is cancelled (at once, on this thread, when it already is).
    [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

    /// Completes when the context is cancelled. Meant to be raced with `||`;
    /// when the waiting coroutine itself is cancelled first it throws operation_aborted.
    boost::asio::awaitable<void> wait() const;

private:
    friend class Registration;
    struct State;
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void cancelWith(Error err, Error cause) const;
    std::shared_ptr<State> s_;
};

}  // namespace halvarin::base
