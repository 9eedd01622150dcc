#pragma once
// The HTTP pieces New assembles for each HTTP tunnel: the client transport to
// the local server, the reverse proxy that uses it (behind the CONNECT
// guard), and the request logger around the tunnel's handler chain.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/events.h"
#include "agent/options.h"
#include "agent/target.h"
#include "base/log.h"
#include "httpd/handler.h"
#include "httpd/proxy.h"

namespace halvarin::agent {

struct tunnel;

/// The error log of the HTTP machinery: each line goes to the agent's logger at debug level.
class LineLogger {
public:
    LineLogger() = default;
    explicit LineLogger(base::Logger logger) : logger_(std::move(logger)) {}
    /// Logs one line (a trailing newline is dropped).
    void write(std::string_view line) const;

private:
    base::Logger logger_;
};

/// The client side of the connections to one tunnel's local HTTP server: no
/// proxy, HTTP/1.1 only, a keep-alive pool. Shared by every request of the
/// tunnel, across sessions; used on the run's thread only.
class LocalTransport final : public httpd::Transport {
public:
    explicit LocalTransport(bool verifyTLS);
    /// Whether the local server's certificate is verified for https targets.
    bool verifyTLS() const { return options().verifyTLS; }
};

/// A transport to a local server; verify turns on certificate verification.
std::shared_ptr<LocalTransport> newLocalTransport(bool verify);

/// The handler newProxy makes: the CONNECT guard in front of the reverse proxy
/// to the tunnel's local server. Copies share one state.
class localProxy {
public:
    localProxy(const tunnel& t, base::Logger logger, LineLogger errLog);
    const agent::target& target() const;
    /// The host-header rule: empty (keep), "rewrite", or a fixed value.
    const std::string& hostHeader() const;
    const std::shared_ptr<LocalTransport>& transport() const;
    boost::asio::awaitable<void> operator()(httpd::ResponseWriter& w, httpd::Request& r) const;

    struct state;

private:
    std::shared_ptr<const state> s_;
};

/// The CONNECT guard and reverse proxy for t, over t's transport; failures to
/// reach the local server are logged to logger and answered with the local error page.
Handler newProxy(const tunnel& t, base::Logger logger, LineLogger errLog);

/// Receives the record of every finished request (the agent emits it as a "request" event).
using requestSink = std::function<void(const RequestLog&)>;

/// The handler requestLogger makes: logs each request that next handled,
/// exactly once. Copies share one state.
class requestLogHandler {
public:
    requestLogHandler(std::string tunnelName, Handler next, base::Logger logger, requestSink sink);
    const std::string& tunnelName() const;
    const Handler& next() const;
    boost::asio::awaitable<void> operator()(httpd::ResponseWriter& w, httpd::Request& r) const;

    struct state;

private:
    std::shared_ptr<const state> s_;
};

/// Wraps next with the request logger of tunnel name: "http request" at info
/// level on logger and one record to sink per request.
Handler requestLogger(std::string name, Handler next, base::Logger logger, requestSink sink);

}  // namespace halvarin::agent
