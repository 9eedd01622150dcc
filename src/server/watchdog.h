#pragma once
// A timer that runs an action unless it is disarmed first, safe against the
// owner going away while the expiry is already on its way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>

#include "base/duration.h"

namespace halvarin::server {

/// Runs an action when a time limit passes. Used on one thread.
class Watchdog {
public:
    explicit Watchdog(const boost::asio::any_io_executor& ex) : timer_(ex) {}
    ~Watchdog() { disarm(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    /// Runs fn after d unless disarmed (or re-armed) before.
    void arm(base::Duration d, std::function<void()> fn) {
        disarm();
        state_ = std::make_shared<std::function<void()>>(std::move(fn));
        timer_.expires_after(d);
        timer_.async_wait([st = state_](boost::system::error_code ec) {
            if (ec || !*st) return;
            auto f = std::move(*st);
            *st = nullptr;
            f();
        });
    }
    void disarm() {
        if (state_) {
            *state_ = nullptr;
            state_.reset();
            timer_.cancel();
        }
    }

private:
    boost::asio::steady_timer timer_;
    std::shared_ptr<std::function<void()>> state_;
};

/// The same for a limit that is armed and disarmed many times a second (one
/// per request): the timer is not cancelled and restarted each time. It keeps
/// running towards its expiry; a disarmed limit is forgotten when it fires,
/// one pushed further out waits again. Only a limit that must come sooner
/// than the running expiry restarts it. Used on one thread.
class Deadline {
public:
    explicit Deadline(const boost::asio::any_io_executor& ex) : timer_(ex), alive_(std::make_shared<bool>(true)) {}
    ~Deadline() {
        *alive_ = false;
        timer_.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    /// Runs fn after d unless disarmed (or re-armed) before.
    void arm(base::Duration d, std::function<void()> fn) {
        fn_ = std::move(fn);
        due_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
        if (!waiting_) {
            wait();
        } else if (due_ < expiry_) {
            timer_.cancel();  // the handler waits again, for the sooner time
        }
    }
    void disarm() { fn_ = nullptr; }

private:
    using Clock = boost::asio::steady_timer::clock_type;

    void wait() {
        waiting_ = true;
        expiry_ = due_;
        timer_.expires_at(expiry_);
        timer_.async_wait([this, alive = alive_](boost::system::error_code) {
            if (!*alive) return;
            waiting_ = false;
            if (!fn_) return;
            if (Clock::now() < due_) {
                wait();
                return;
            }
            auto f = std::move(fn_);
            fn_ = nullptr;
            f();
        });
    }

    boost::asio::steady_timer timer_;
    std::shared_ptr<bool> alive_;
    std::function<void()> fn_;
    Clock::time_point due_{};
    Clock::time_point expiry_{};
    bool waiting_ = false;
};

}  // namespace halvarin::server
