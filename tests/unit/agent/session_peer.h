#pragma once
// Reaches the run-time parts of an agent for the session, broker and
// supervisor tests: its tuning, its broker exchange and its resume state.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/broker.h"
#include "agent/session.h"
#include "support/run.h"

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
    // ---- a session's insides, for tests that play its tunnel server ----
    static std::shared_ptr<session> makeSession(Agent& a, boost::asio::any_io_executor ex, base::Context runCtx) {
        return std::make_shared<session>(static_cast<sessionHost&>(a), std::move(ex), std::move(runCtx));
    }
    static mux::Session& mux(session& s) { return s.ys; }
    static void startAcceptLoop(session& s) { s.spawn(s.wg, s.acceptLoop()); }
    static void tunnelUp(session& s, tunnel& t, const proto::TunnelResp& r) { s.tunnelUp(t, r); }
    static void handleTunnelResp(session& s, const proto::TunnelResp& r) { s.handleTunnelResp(r); }
    /// Registers a pending tunnel request, as requestTunnel does.
    static void addPending(session& s, std::string reqID, tunnel& t) {
        std::lock_guard lk(s.mu);
        s.pending[std::move(reqID)] = &t;
        s.notifyLocked();
    }
    static std::shared_ptr<agent::route> routeOf(session& s, const std::string& tunnelID) {
        std::lock_guard lk(s.mu);
        return s.routes.at(tunnelID);
    }
    /// Ends the session and closes its routes the way teardown starts, leaving the transport to the test.
    static void closeRoutes(session& s) {
        s.fail(errSessionEnded);
        std::vector<std::shared_ptr<agent::route>> live;
        {
            std::lock_guard lk(s.mu);
            s.closing = true;
            for (auto& [id, r] : s.routes) live.push_back(r);
            s.routes.clear();
            s.notifyLocked();
        }
        for (auto& r : live) r->close();
    }
    /// Runs close as a stop during the handshake does.
    static void closeOnStop(session& s, boost::asio::awaitable<void> close) { s.closeOnStop(std::move(close)); }
    /// Marks the transport's close as under way, as closeTransport does first.
    static void beginClose(session& s) {
        s.closeStarted_ = true;
        s.closeDone_ = std::make_shared<oneShot>(s.ex);
    }
    /// Closes the transport; while a close is under way, waits for it (as the teardown does).
    static boost::asio::awaitable<void> closeTransport(session& s) { return s.closeTransport(); }
    static waitGroup& tasks(session& s) { return s.wg; }
    static waitGroup& dataTasks(session& s) { return s.dataWG; }

    /// True while a run's event bus is published (a run takes it down as it closes it).
    static bool busPublished(const Agent& a) { return a.currentBus() != nullptr; }

    /// Runs resolve on a fresh executor (the run must have been started).
    static base::Result<dialTarget> resolve(Agent& a, base::Context ctx = {}) {
        boost::asio::io_context io;
        return testsupport::runCo(io, a.resolve(ctx));
    }
};

}  // namespace halvarin::agent
