#pragma once
// Reaches the run-time parts of an agent for the session, broker and
// supervisor tests: its tuning, its broker exchange and its resume state.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/broker.h"

namespace halvarin::agent {

struct SessionTestPeer {
    static runTuning& tuning(Agent& a) { return a.tuning_; }
    static base::Error startRun(Agent& a) { return a.startRun(); }
    static void endRun(Agent& a) { a.endRun(); }
    static base::Error checkKeySafety(const Agent& a) { return a.checkKeySafety(); }
    static proto::BrokerRequest brokerRequest(Agent& a) { return a.brokerRequest(); }
    static std::optional<dialTarget> resumeTarget(Agent& a) { return a.resumeTarget(); }
    static std::string lastServerID(Agent& a) {
        std::lock_guard lk(a.mu_);
        return a.lastServerID_;
    }
    static void setLastServerID(Agent& a, std::string id) {
        std::lock_guard lk(a.mu_);
        a.lastServerID_ = std::move(id);
    }
    static std::shared_ptr<resumeCred> resume(Agent& a) {
        std::lock_guard lk(a.mu_);
        return a.resume_;
    }
    static void setResume(Agent& a, resumeCred c) {
        std::lock_guard lk(a.mu_);
        a.resume_ = std::make_shared<resumeCred>(std::move(c));
    }
    static void setTunnelRuntime(Agent& a, std::size_t i, bool permanent, std::string reclaimHost, int reclaimPort) {
        std::lock_guard lk(a.mu_);
        a.tunnels_[i].permanent = permanent;
        a.tunnels_[i].reclaimHost = std::move(reclaimHost);
        a.tunnels_[i].reclaimPort = reclaimPort;
    }
    static std::string nextReqID(Agent& a) { return a.nextReqID(); }
    static void setOnline(Agent& a, const proto::AuthResp& r, const dialTarget* t) { a.setOnline(r, t); }
    static void openBus(Agent& a) { a.openBus(); }
    static void closeBus(Agent& a) { a.closeBus(); }
    /// True while a run's event bus is published (a run takes it down as it closes it).
    static bool busPublished(const Agent& a) { return a.currentBus() != nullptr; }

    /// Runs resolve on a fresh executor (the run must have been started).
    static base::Result<dialTarget> resolve(Agent& a, base::Context ctx = {}) {
        boost::asio::io_context io;
        std::optional<base::Result<dialTarget>> out;
        boost::asio::co_spawn(io, a.resolve(ctx), [&](std::exception_ptr e, base::Result<dialTarget> r) {
            if (e) std::rethrow_exception(e);
            out = std::move(r);
        });
        io.run();
        return std::move(*out);
    }
};

}  // namespace halvarin::agent
