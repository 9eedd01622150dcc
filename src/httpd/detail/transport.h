#pragma once
// The transport's pool and dialer, shared with the proxy. Private to httpd.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <list>
#include <memory>
#include <string>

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
    explicit Impl(TransportOptions o);
    ~Impl();

    /// An idle pooled connection for scheme and host, or a new one.
    asio::awaitable<base::Result<std::shared_ptr<detail::ClientConn>>> get(const std::string& scheme,
                                                                           const std::string& host,
                                                                           const base::Context& ctx);
    /// Gives a connection whose last exchange completed back to the pool.
    void put(std::shared_ptr<detail::ClientConn> c);
    void closeIdle();

    TransportOptions opts;
    std::uint64_t dialCount = 0;

    struct Idle {
        std::shared_ptr<detail::ClientConn> conn;
        std::unique_ptr<asio::steady_timer> timer;
    };
    std::list<Idle> idle;  // oldest first

    struct Tls;
    std::unique_ptr<Tls> tls;

private:
    asio::awaitable<base::Result<std::shared_ptr<detail::ClientConn>>> dial(const std::string& scheme,
                                                                            const std::string& host,
                                                                            const base::Context& ctx);
    void remove(detail::ClientConn* c);
};

}  // namespace halvarin::httpd
