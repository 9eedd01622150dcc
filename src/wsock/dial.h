#pragma once
// Dialing the tunnel server: TCP (optionally through an HTTP proxy), TLS for
// wss, and the WebSocket upgrade, all under one overall time limit.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "wsock/client_dial.h"
#include "wsock/conn_set.h"
#include "wsock/proxy.h"
#include "wsock/tls.h"
#include "wsock/websocket.h"

namespace halvarin::wsock {

/// Settings of one dial: the connection steps' (verification, roots, the
/// connect, keep-alive and TLS handshake times) and the upgrade's own. The
/// defaults are the agent's; tests shorten the times.
struct DialOptions : ClientSettings {
    /// Sent as "User-Agent: halvarin/<clientVersion>".
    std::string clientVersion;
    /// Proxy settings; none means read the environment when the dial starts.
    std::optional<ProxyEnv> proxy;
    /// The set that records the dial's raw connections; none means a fresh one.
    std::shared_ptr<ConnSet> conns;

    base::Duration limit = std::chrono::seconds(15);                  ///< the whole upgrade
    base::Duration responseHeaderTimeout = std::chrono::seconds(15);  ///< upgrade request and answer
    base::Duration closeTimeout = std::chrono::seconds(5);            ///< close handshake of the stream
};

/// What a successful dial hands over.
struct DialResult {
    /// The WebSocket, already in binary mode without a message size limit.
    std::shared_ptr<WebSocket> ws;
    /// The raw TCP connections of this dial; closeAll tears the connection down.
    std::shared_ptr<ConnSet> conns;
    /// The TLS state of the upgrade; null for ws.
    std::shared_ptr<const TlsState> tls;
};

/// Opens a WebSocket to `url` (ws, wss, http or https). Failures, first match wins:
/// - the run context `ctx` has ended: its error;
/// - the server answered with a status other than 101 (redirects are not followed):
///   "server %s refused the tunnel connection (HTTP %s)%s" with the URL, the status
///   text ("404 Not Found") and "; check the server URL" for 400, 404, 405 and 426;
/// - the overall limit expired: "connect to %s: timed out after %s" (such as 15s);
/// - otherwise "connect to %s: %w".
/// On failure every connection of the dial is closed. Runs on the caller's
/// executor, which must not run handlers concurrently (one thread or a strand).
boost::asio::awaitable<base::Result<DialResult>> dial(base::Context ctx, std::string url, DialOptions opts);

}  // namespace halvarin::wsock
