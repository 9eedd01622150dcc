#pragma once
// The transport's pool and dialer, shared with the proxy. Private to httpd.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpd/detail/conn_core.h"
#include "httpd/proxy.h"

namespace halvarin::httpd::detail {

/// One upstream connection.
struct ClientConn {
    std::shared_ptr<ConnCore> core;
    std::string key;     // "scheme://host:port"
    bool reused = false;
};

}  // namespace halvarin::httpd::detail

namespace halvarin::httpd {

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
    using Clock = std::chrono::steady_clock;

    explicit Impl(TransportOptions o);
    ~Impl();

    /// An idle pooled connection for scheme and host, or a new one.
    asio::awaitable<base::Result<std::shared_ptr<detail::ClientConn>>> get(const std::string& scheme,
                                                                           const std::string& host,
                                                                           const base::Context& ctx);
    /// The most recently pooled idle connection for scheme and host, taken
    /// out of the pool; null when there is none.
    std::shared_ptr<detail::ClientConn> take(std::string_view scheme, std::string_view host);
    /// Gives a connection whose last exchange completed back to the pool.
    void put(std::shared_ptr<detail::ClientConn> c);
    /// A taken connection does not come back (closed instead): an empty pool
    /// lets its timer go.
    void settle() {
        if (idle.empty()) armSweep();
    }
    void closeIdle();

    TransportOptions opts;
    std::uint64_t dialCount = 0;
    std::function<void(std::size_t)> idleChanged;

    // The pool keeps no timer per connection: entries are in the order they
    // were pooled, so their idle deadlines are too, and one timer waits for
    // the oldest. The vector keeps its room, so pooling allocates nothing.
    struct Idle {
        std::shared_ptr<detail::ClientConn> conn;
        Clock::time_point expires;
    };
    std::vector<Idle> idle;  // oldest first

    struct Tls;
    std::unique_ptr<Tls> tls;

private:
    asio::awaitable<base::Result<std::shared_ptr<detail::ClientConn>>> dial(const std::string& scheme,
                                                                            const std::string& host,
                                                                            const base::Context& ctx);
    void remove(detail::ClientConn* c);
    void erase(std::size_t i);
    void expire();
    void armSweep();
    void changed() {
        if (idleChanged) idleChanged(idle.size());
    }

    // Exists while the pool holds connections, or lends one out for an exchange.
    std::optional<asio::steady_timer> sweep_;
    bool sweepArmed_ = false;
};

}  // namespace halvarin::httpd
