#pragma once
// Waiting between threads in tests: a gate that holds callers until opened,
// and a count to wait on instead of polling.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvarin::testsupport {

/// A one-way gate: pass() blocks until open(); entered() tells how many have arrived.
class Gate {
public:
    void pass() {
        std::unique_lock lk(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lk, [this] { return open_; });
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void waitEntered(int n) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return entered_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int entered_ = 0;
};

/// A count that other threads raise and the test waits on, instead of polling.
class Counter {
public:
    void add() {
        std::lock_guard lk(mu_);
        ++n_;
        cv_.notify_all();
    }
    int value() const {
        std::lock_guard lk(mu_);
        return n_;
    }
    /// True once the count reached n; false when limit passed first.
    bool waitFor(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return n_ >= n; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace halvarin::testsupport
