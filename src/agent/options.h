#pragma once
// What the caller gives the agent: the credential, the server URL and the
// tunnels to run, plus hooks for the request inspector and the views.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/events.h"
#include "base/duration.h"
#include "base/log.h"
#include "httpd/handler.h"

namespace halvarin::agent {

/// Serves the HTTP requests of one tunnel: the HTTP layer's handler. The
/// agent's HTTP forwarding and the request inspector implement and wrap it.
using HTTPHandler = httpd::Handler;

/// An HTTP handler; an empty one means none.
using Handler = HTTPHandler;

/// One tunnel as the caller asks for it.
struct TunnelSpec {
    std::string Name;
    std::string Proto;      ///< "http" or "tcp".
    std::string LocalAddr;  ///< 3000, :8080, host:port, [v6]:port or an http(s) URL.
    std::string Subdomain;
    std::string Hostname;  ///< A custom domain.
    int RemotePort = 0;    ///< Requested public TCP port; 0 means any.
    std::vector<std::string> BasicAuth;  ///< "user:password" entries.
    std::string HostHeader;              ///< A Host header value, or "rewrite".
    bool Inspect = false;                ///< Capture requests in the inspector.
    bool VerifyUpstreamTLS = false;      ///< Verify the local server's certificate for https targets.
};

/// Wraps the handler of an inspected HTTP tunnel; must not return null.
using HTTPMiddleware = std::function<Handler(const TunnelSpec&, Handler)>;

/// Receives the agent's events, one at a time, on the event thread.
using EventHandler = std::function<void(const Event&)>;

/// Everything New needs; copied into the agent.
struct Options {
    std::string ServerURL;  ///< Empty means the built-in default.
    std::string AuthToken;  ///< An authtoken or an API key.
    bool DisableBroker = false;
    std::string KeyHost;  ///< Host an API key is bound to; empty means the default server's host.
    bool TrustServer = false;
    std::vector<TunnelSpec> Tunnels;
    base::Logger Logger;                  ///< Discards everything by default.
    agent::HTTPMiddleware HTTPMiddleware;  ///< May be empty.
    EventHandler OnEvent;                 ///< May be empty.
    bool InsecureSkipVerify = false;
    base::Duration MaxBackoff{0};  ///< Upper bound of the reconnect delay; zero or less means 30 s.
};

}  // namespace halvarin::agent
