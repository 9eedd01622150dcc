#pragma once
// What a session needs of the agent that runs it, and nothing more: the
// logs, the run's tuning, the counters, and the tunnels' run-time state
// (which the agent keeps under its own lock). The agent implements it; a
// session sees no other part of the agent.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "agent/forward.h"
#include "agent/tuning.h"
#include "agent/tunnel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "proto/messages.h"

namespace halvarin::agent {

struct dialTarget;

class sessionHost {
public:
    // ---- logs, tuning and ids ----
    virtual const base::Logger& logger() const = 0;
    /// The error log of the routes' HTTP servers.
    virtual LineLogger httpErrorLog() const = 0;
    virtual const runTuning& tuning() const = 0;
    /// The upper bound of the delay between requests for a failed tunnel.
    virtual base::Duration retryCap() const = 0;
    /// "req-1", "req-2", ...
    virtual std::string nextReqID() = 0;
    virtual void emit(Event ev) = 0;
    /// Forgets the resume credential (the server refused it).
    virtual void dropResume() = 0;

    // ---- counters ----
    /// A forwarded connection opened (counted in open and total).
    virtual void connOpened() = 0;
    /// A forwarded connection closed.
    virtual void connClosed() = 0;
    /// The last measured round trip to the server.
    virtual void setLatency(base::Duration rtt) = 0;

    // ---- the tunnels and their run-time state ----
    /// Every configured tunnel, in configuration order; the records live as long as the agent.
    virtual std::span<tunnel> tunnels() = 0;
    /// Stores the session's account, server version and server and goes online.
    virtual void online(const proto::AuthResp& resp, const dialTarget& target) = 0;
    /// True when t failed for good in this run.
    virtual bool permanent(const tunnel& t) const = 0;
    /// The public host and port t held before, to ask for again.
    virtual std::pair<std::string, int> reclaimHints(const tunnel& t) const = 0;
    /// Records the server's grant of t; the tunnel's status after it.
    virtual TunnelStatus markUp(tunnel& t, const proto::TunnelResp& resp, const serverInfo& server) = 0;
    struct failure {
        bool repeated = false;    ///< The same message as the tunnel's last failure.
        TunnelStatus status;      ///< The tunnel's status after it.
        base::Error allPermanent;  ///< A FatalError when every tunnel has now failed for good.
    };
    /// Records a refused tunnel request.
    virtual failure markFailed(tunnel& t, const std::string& code, const std::string& message, bool permanent) = 0;
    /// Records a tunnel closed by the server; the tunnel's status after it.
    virtual TunnelStatus markClosed(tunnel& t, const std::string& why) = 0;
    /// At a session's end: clears the latency and marks every tunnel that was
    /// up as down; the statuses of those tunnels.
    virtual std::vector<TunnelStatus> sessionDown() = 0;

protected:
    ~sessionHost() = default;
};

}  // namespace halvarin::agent
