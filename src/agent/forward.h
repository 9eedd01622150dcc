#pragma once
// The HTTP pieces New assembles for each HTTP tunnel: the client transport to
// the local server, the reverse proxy that uses it, and the request logger
// around the tunnel's handler chain.

#include <memory>
#include <string>
#include <string_view>

#include "agent/options.h"
#include "agent/tunnel.h"
#include "base/log.h"

namespace halvarin::agent {

/// Client side of the connections to one tunnel's local HTTP server.
class LocalTransport {
public:
    explicit LocalTransport(bool verifyTLS) : verifyTLS_(verifyTLS) {}
    /// Whether the local server's certificate is verified for https targets.
    bool verifyTLS() const { return verifyTLS_; }

private:
    bool verifyTLS_;
};

/// A transport to a local server; verify turns on certificate verification.
std::shared_ptr<LocalTransport> newLocalTransport(bool verify);

/// The reverse proxy to the tunnel's local server.
class localProxy final : public HTTPHandler {
public:
    localProxy(agent::target tgt, std::string hostHeader, std::shared_ptr<LocalTransport> transport)
        : target_(std::move(tgt)), hostHeader_(std::move(hostHeader)), transport_(std::move(transport)) {}
    const agent::target& target() const { return target_; }
    /// The spec's host-header rule: empty (keep), "rewrite", or a fixed value.
    const std::string& hostHeader() const { return hostHeader_; }
    const std::shared_ptr<LocalTransport>& transport() const { return transport_; }

private:
    agent::target target_;
    std::string hostHeader_;
    std::shared_ptr<LocalTransport> transport_;
};

/// The reverse proxy for t, over t's transport.
Handler newProxy(const tunnel& t);

/// Reports each request that next handled, under the tunnel's name.
class requestLogHandler final : public HTTPHandler {
public:
    requestLogHandler(std::string tunnelName, Handler next) : name_(std::move(tunnelName)), next_(std::move(next)) {}
    const std::string& tunnelName() const { return name_; }
    const Handler& next() const { return next_; }

private:
    std::string name_;
    Handler next_;
};

/// Wraps next with the request logger of tunnel name.
Handler requestLogger(std::string name, Handler next);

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

}  // namespace halvarin::agent
