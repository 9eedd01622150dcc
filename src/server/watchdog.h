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

}  // namespace halvarin::server
