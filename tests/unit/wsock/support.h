#pragma once
// Test helpers: run a coroutine to completion, spawn peers whose failures
// are reported, and make self-signed certificates.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace halvarin::wsock::wstest {

/// Runs `body` on a fresh io_context until it finishes (a failure after `limit`).
void runCo(const std::function<boost::asio::awaitable<void>()>& body,
           std::chrono::milliseconds limit = std::chrono::seconds(20));

/// Starts a peer coroutine; an exception escaping it fails the test.
template <class Executor>
void spawnPeer(const Executor& ex, boost::asio::awaitable<void> peer) {
    boost::asio::co_spawn(ex, std::move(peer), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            ADD_FAILURE() << "peer failed: " << ex.what();
        }
    });
}

/// A one-shot event that coroutines on one executor can wait for.
class Signal {
public:
    explicit Signal(const boost::asio::any_io_executor& ex)
        : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
    void fire() {
        fired_ = true;
        timer_.expires_at(boost::asio::steady_timer::time_point::min());
    }
    bool fired() const { return fired_; }
    boost::asio::awaitable<void> wait() {
        while (!fired_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    boost::asio::steady_timer timer_;
    bool fired_ = false;
};

/// A self-signed P-256 certificate and its key, both PEM.
struct TestCert {
    std::string certPem;
    std::string keyPem;
};

/// `san` is an OpenSSL subjectAltName value such as "IP:127.0.0.1".
TestCert makeSelfSignedCert(const std::string& san);

}  // namespace halvarin::wsock::wstest
