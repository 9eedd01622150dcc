#pragma once
// Cancellation contexts: a cause, an optional deadline, children that end
// with their parent, callbacks on cancellation, and an awaitable wait.
//
// A Context is a cheap handle; copies share one state. Every member is safe to
// call from any thread. Callbacks run on the thread that cancels, outside any
// lock, exactly once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace halvarin::base {

/// Text "context canceled": the error of a context cancelled without a deadline.
extern const Error ErrCanceled;
/// Text "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

class Context;
class Registration;

namespace detail {

/// One cancellation callback, linked into its context's list. Two owners hold
/// it: the context (until it runs or the context goes) and the Registration.
class CancelNode {
public:
    CancelNode() = default;
    CancelNode(const CancelNode&) = delete;
    CancelNode& operator=(const CancelNode&) = delete;
    virtual void fire() = 0;
    void unref() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // The context's list links; guarded by the owning context's lock.
    CancelNode* prev_ = nullptr;
    CancelNode* next_ = nullptr;
    bool linked_ = false;

protected:
    virtual ~CancelNode() = default;

private:
    std::atomic<int> refs_{2};
};

template <class F>
class CancelFn final : public CancelNode {
public:
    explicit CancelFn(F fn) : fn_(std::move(fn)) {}
    void fire() override { fn_(); }

private:
    F fn_;
};

}  // namespace detail

/// Keeps a cancellation callback registered; dropping it removes the callback.
class Registration {
public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), node_(std::exchange(o.node_, nullptr)) {}
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    /// Removes the callback now; true when it had not run and never will.
    bool release();

private:
    friend class Context;
    Registration(std::weak_ptr<void> state, detail::CancelNode* node) : state_(std::move(state)), node_(node) {}
    std::weak_ptr<void> state_;
    detail::CancelNode* node_ = nullptr;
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
    /// Should callbacks throw, the others still run and every child is still
    /// cancelled; the first exception is then rethrown here.
    void cancel(Error cause = Error()) const;
    /// True once cancelled.
    bool done() const;
    /// ErrCanceled or ErrDeadlineExceeded once done; none before.
    Error err() const;
    /// The cause given to cancel (or err() when none was given); none before.
    Error cause() const;

    /// Runs fn once when the context is cancelled (at once, on this thread, when it already is).
    /// One allocation: the callback is stored as it is, without a std::function.
    template <class F>
    [[nodiscard]] Registration onCancel(F&& fn) const {
        return attach(new detail::CancelFn<std::decay_t<F>>(std::forward<F>(fn)));
    }

    /// Completes when the context is cancelled. Meant to be raced with `||`;
    /// when the waiting coroutine itself is cancelled first it throws operation_aborted.
    boost::asio::awaitable<void> wait() const;

private:
    friend class Registration;
    struct State;
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void cancelWith(Error err, Error cause) const;
    Registration attach(detail::CancelNode* node) const;
    std::shared_ptr<State> s_;
};

}  // namespace halvarin::base
