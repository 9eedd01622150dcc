#pragma once
// Running coroutines in tests: to completion on this thread, as peers whose
// failures fail the test, and a one-shot event to wait for between them.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/coro.h"

namespace halvarin::testsupport {

/// Runs `body` on a fresh io_context on this thread until it finishes; a test
/// failure when it has not finished after `limit` or ends with an exception.
void runCo(const std::function<boost::asio::awaitable<void>()>& body,
           std::chrono::milliseconds limit = std::chrono::seconds(20));

namespace detail {
/// Runs io (restarted first) until it runs out of work, or for at most
/// `limit` when one is given.
void runIo(boost::asio::io_context& io, std::optional<std::chrono::milliseconds> limit);
/// Throws: aw has not finished within its limit.
[[noreturn]] void unfinished();
}  // namespace detail

/// Runs `aw` on `io` (restarted first) until io runs out of work, or for at
/// most `limit` when one is given; aw's value, or its exception rethrown. An
/// aw that has not finished by then is an exception too.
template <class T>
T runCo(boost::asio::io_context& io, boost::asio::awaitable<T> aw,
        std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) out.emplace(std::move(v));
    });
    detail::runIo(io, limit);
    if (failure) std::rethrow_exception(failure);
    if (!out) detail::unfinished();
    return std::move(*out);
}

/// The same for a coroutine without a value.
void runCo(boost::asio::io_context& io, boost::asio::awaitable<void> aw,
           std::optional<std::chrono::milliseconds> limit = std::nullopt);

/// The same for a function that makes the coroutine, such as a lambda with
/// captures: it lives until the run has ended.
template <class F>
    requires std::is_invocable_v<F&>
auto runCo(boost::asio::io_context& io, F make, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    return runCo(io, make(), limit);
}

/// Starts a peer coroutine; an exception escaping it fails the test.
template <class Executor>
void spawnPeer(const Executor& ex, boost::asio::awaitable<void> peer) {
    base::spawn(ex, std::move(peer), [](const std::string& what) { ADD_FAILURE() << "peer failed: " << what; });
}

/// A one-shot event that coroutines on one executor can wait for: once
/// fired, every wait (also a later one) completes.
class Signal {
public:
    explicit Signal(const boost::asio::any_io_executor& ex) : wake_(ex) {}
    void fire() {
        fired_ = true;
        wake_.notify();
    }
    bool fired() const { return fired_; }
    boost::asio::awaitable<void> wait() {
        while (!fired_) co_await wake_.wait();
    }

private:
    base::Signal wake_;
    bool fired_ = false;
};

}  // namespace halvarin::testsupport
