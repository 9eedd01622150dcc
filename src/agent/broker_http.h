#pragma once
// The HTTP client that talks to the control server's broker: one POST per
// call, proxy from the environment, TLS 1.2 or later, explicit time limits
// and no redirect following. Beast stays inside broker_http.cpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "wsock/proxy.h"

namespace halvarin::agent {

/// Settings of the broker client; the defaults are the agent's.
struct brokerHTTPSettings {
    bool insecureSkipVerify = false;
    std::string rootCAsPEM;  ///< Extra trusted roots (tests); the system's are always loaded.
    wsock::ProxyEnv proxy;   ///< Taken from the environment by the agent at the start of a run.
    base::Duration connectTimeout = std::chrono::seconds(15);
    base::Duration keepAlive = std::chrono::seconds(30);
    base::Duration tlsHandshakeTimeout = std::chrono::seconds(15);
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

/// The broker's HTTP client. Every call uses a connection of its own that is
/// closed afterwards, so there are never idle connections to keep or close.
/// Use from the run's executor.
class brokerHTTPClient {
public:
    explicit brokerHTTPClient(brokerHTTPSettings s) : settings_(std::move(s)) {}

    /// POSTs body to url. A body longer than bodyLimit fails with Stage::Oversized.
    /// Cancelling ctx aborts the exchange at once (the failure's error is then ctx's).
    boost::asio::awaitable<std::expected<httpReply, httpFailure>> post(
        base::Context ctx, std::string url, std::vector<std::pair<std::string, std::string>> headers,
        std::string body, std::size_t bodyLimit);

    /// Closes idle connections; a no-op, as calls keep none.
    void closeIdleConnections() {}

    const brokerHTTPSettings& settings() const { return settings_; }

private:
    brokerHTTPSettings settings_;
};

}  // namespace halvarin::agent
