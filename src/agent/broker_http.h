#pragma once
// The HTTP client that talks to the control server's broker: POSTs over a
// small keep-alive pool, proxy from the environment, TLS 1.2 or later,
// explicit time limits and no redirect following. Beast stays inside
// broker_http.cpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "wsock/client_dial.h"
#include "wsock/proxy.h"

namespace halvarin::agent {

/// Settings of the broker client: those of its connections (TLS, connect,
/// keep-alive and handshake limits) and of its calls. The defaults are the agent's.
struct brokerHTTPSettings : wsock::ClientSettings {
    wsock::ProxyEnv proxy;  ///< Taken from the environment by the agent at the start of a run.
    base::Duration responseHeaderTimeout = std::chrono::seconds(15);
    base::Duration requestTimeout = std::chrono::seconds(15);  ///< The whole exchange, body included.
};

/// One answer as it came: status, headers and the body (at most the limit given).
struct httpReply {
    unsigned status = 0;
    std::string statusText;  ///< "404 Not Found"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first value of a header (case-insensitive name), or empty.
    std::string header(std::string_view name) const;
};

/// Why a call failed: before the answer's header arrived, while reading the
/// body, or because the body was larger than the limit.
struct httpFailure {
    enum class Stage { Send, ReadBody, Oversized } stage = Stage::Send;
    base::Error err;  ///< The network error, without any URL wrapper.
};

/// The broker's HTTP client. A connection whose answer allowed it is kept for
/// the next call: at most 2 idle connections, each closed after 90 s idle.
/// Use from the run's executor; destroy it (or close the idle connections)
/// while that executor's context still exists.
class brokerHTTPClient {
public:
    explicit brokerHTTPClient(brokerHTTPSettings s);
    ~brokerHTTPClient();
    brokerHTTPClient(const brokerHTTPClient&) = delete;
    brokerHTTPClient& operator=(const brokerHTTPClient&) = delete;

    /// POSTs body to url. A body longer than bodyLimit fails with Stage::Oversized.
    /// Cancelling ctx aborts the exchange at once (the failure's error is then ctx's).
    boost::asio::awaitable<std::expected<httpReply, httpFailure>> post(
        base::Context ctx, std::string url, std::vector<std::pair<std::string, std::string>> headers,
        std::string body, std::size_t bodyLimit);

    /// Closes the idle connections.
    void closeIdleConnections();
    /// The number of idle connections kept for the next call.
    std::size_t idleConnections() const;

    const brokerHTTPSettings& settings() const { return settings_; }

private:
    struct conn;
    struct idleList {
        std::vector<std::shared_ptr<conn>> conns;  // oldest first
    };

    struct call;

    boost::asio::awaitable<std::expected<httpReply, httpFailure>> exchange(base::Context ctx, call& c,
                                                                           std::size_t bodyLimit,
                                                                           std::shared_ptr<conn> kept, bool& retry);
    base::Result<std::shared_ptr<conn>> newConn(const boost::asio::any_io_executor& ex, const call& c);
    boost::asio::awaitable<base::Result<void>> open(wsock::ClientDial& d, conn& cn, const call& c);
    std::shared_ptr<conn> takeIdle(const std::string& key);
    void putIdle(std::shared_ptr<conn> c);

    brokerHTTPSettings settings_;
    std::shared_ptr<boost::asio::ssl::context> tlsCtx_;  // made at the first https call
    // Shared with the idle timers, which may fire after a call has ended.
    std::shared_ptr<idleList> idle_;
};

}  // namespace halvarin::agent
