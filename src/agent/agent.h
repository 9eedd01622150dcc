#pragma once
// The tunnel agent: built by New from Options, started with Run, observed
// through events and Status snapshots.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "agent/forward.h"
#include "agent/options.h"
#include "agent/session_host.h"
#include "agent/tunnel.h"
#include "agent/tuning.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "proto/messages.h"
#include "wsock/dial.h"

struct evp_pkey_st;

namespace halvarin::agent {

class eventBus;
class brokerHTTPClient;
class session;
struct httpFailure;
struct httpReply;
struct dialTarget;
struct resumeCred;

/// A snapshot of the agent; shares nothing with it.
struct Status {
    agent::State State = agent::State::Connecting;
    proto::AccountInfo Account;        ///< Of the current or most recent session.
    std::vector<TunnelStatus> Tunnels;  ///< One per tunnel, in configuration order.
    std::int64_t ConnsOpen = 0;         ///< Forwarded connections open now.
    std::int64_t ConnsTotal = 0;        ///< Forwarded connections since the agent was built.
    base::Duration Latency{0};          ///< Last round trip; zero when not measured in this session.
    std::string ServerVersion;
    std::string ServerID;
    std::string ServerName;
    std::string ServerRegion;
};

/// Default upper bound of the reconnect delay.
inline constexpr base::Duration kDefaultMaxBackoff = std::chrono::seconds(30);

/// The tunnel agent. Built only by New; neither copied nor moved. Its
/// sessions reach it only through sessionHost.
class Agent : private sessionHost {
public:
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    /// A snapshot of the state, account, tunnels and counters; callable from
    /// any thread at any time.
    agent::Status Status() const;

    /// Runs sessions one after another, with back-off between them, until ctx
    /// is cancelled (returns ctx's error) or a FatalError ends the run (returns
    /// it). Blocks the calling thread, which runs the agent's I/O; one Run at a
    /// time ("agent: Run is already active"). The agent can run again afterwards.
    base::Error Run(base::Context ctx);

private:
    friend base::Result<std::unique_ptr<Agent>> New(Options opts);
    friend struct AgentTestPeer;
    friend struct SessionTestPeer;

    // ---- the run loop (run.cpp) ----
    /// The loop of Run on the run's executor: runCtx ends when callerCtx does.
    boost::asio::awaitable<base::Error> superviseLoop(base::Context runCtx, base::Context callerCtx);
    /// Clears the run-time fields of every tunnel (reclaim hints and server stay) and the latency.
    void resetRun();
    /// "req-1", "req-2", ...; never reset.
    std::string nextReqID() override;
    base::Duration retryBase() const;
    base::Duration retryCap() const override { return maxBackoff_; }

    // ---- broker exchange and resume credential (broker.cpp) ----
    /// Makes the run's client key and broker client and clears the resume credential.
    base::Error startRun();
    /// Undoes startRun.
    void endRun();
    /// The API-key rules for this agent.
    base::Error checkKeySafety() const;
    /// Where the next session connects.
    boost::asio::awaitable<base::Result<dialTarget>> resolve(base::Context ctx);
    boost::asio::awaitable<base::Result<dialTarget>> callBroker(base::Context ctx);
    base::Result<dialTarget> acceptBrokerAnswer(std::string_view body, const std::string& brokerHost);
    /// The error of a broker call that got no usable answer.
    base::Error brokerSendFailure(const httpFailure& f, const std::string& brokerHost) const;
    /// The error for a broker answer other than 200, by status and code.
    base::Error brokerRefusal(const httpReply& reply, const std::string& brokerHost) const;
    proto::BrokerRequest brokerRequest();
    std::optional<dialTarget> resumeTarget();
    /// Forgets the resume credential.
    void dropResume() override;

    // ---- sessions (session.cpp, control.cpp) ----
    /// One whole session; returns how long it was online and why it ended.
    boost::asio::awaitable<std::pair<base::Duration, base::Error>> runSession(base::Context ctx);
    /// Opens the WebSocket to the session's server.
    boost::asio::awaitable<base::Result<wsock::DialResult>> dialServer(base::Context runCtx, const dialTarget& target);
    /// The authentication message for the server, with a resume proof bound
    /// to this connection when the target carries a resume credential.
    base::Result<proto::Auth> authFor(const dialTarget& target, const wsock::DialResult& dialed);
    /// Stores the session's account, server version and server; sets the state "online".
    void setOnline(const proto::AuthResp& resp, const dialTarget* target);
    /// A FatalError when every tunnel has failed for good; none otherwise. mu_ held.
    base::Error allPermanentLocked() const;

    Agent() = default;

    /// Stores s and emits a "state" event when it differs from the current state.
    void setState(State s);
    /// Hands ev to the current run's event bus; without one it is dropped.
    void emit(Event ev) override;

    // ---- what sessions are given (session.cpp, control.cpp) ----
    const base::Logger& logger() const override;
    LineLogger httpErrorLog() const override;
    const runTuning& tuning() const override;
    void connOpened() override;
    void connClosed() override;
    void setLatency(base::Duration rtt) override;
    std::span<tunnel> tunnels() override;
    void online(const proto::AuthResp& resp, const dialTarget& target) override;
    bool permanent(const tunnel& t) const override;
    std::pair<std::string, int> reclaimHints(const tunnel& t) const override;
    TunnelStatus markUp(tunnel& t, const proto::TunnelResp& resp, const serverInfo& server) override;
    failure markFailed(tunnel& t, const std::string& code, const std::string& message, bool permanent) override;
    TunnelStatus markClosed(tunnel& t, const std::string& why) override;
    std::vector<TunnelStatus> sessionDown() override;
    /// The current run's event bus, or null.
    std::shared_ptr<eventBus> currentBus() const;
    /// Makes the event bus of a run from Options.OnEvent and publishes it.
    void openBus();
    /// Unpublishes the run's event bus, then closes it (delivering what it accepted).
    void closeBus();

    Options opts_;  ///< Copy of the options, Tunnels cleared.
    std::string token_;
    std::string serverURL_;
    base::Logger logger_;
    LineLogger errLog_;
    base::Duration maxBackoff_{kDefaultMaxBackoff};
    std::vector<tunnel> tunnels_;

    std::atomic<bool> running_{false};
    // A run ends by clearing running_ under runMu_ and notifying runEnded_;
    // the destructor cancels dying_ (which stops a run) and waits for that.
    std::mutex runMu_;
    std::condition_variable runEnded_;
    base::Context dying_;
    // The current run's event bus, published under busMu_ (held only to copy
    // or swap the pointer, never while emitting). An emitter keeps its copy
    // alive, so a bus closed meanwhile just discards the event. (libstdc++ 12's
    // atomic<shared_ptr> releases its internal lock with relaxed order after a
    // load, which is a data race against a later store.)
    mutable std::mutex busMu_;
    std::shared_ptr<eventBus> bus_;
    std::atomic<std::uint64_t> reqSeq_{0};
    std::atomic<std::int64_t> connsOpen_{0};
    std::atomic<std::int64_t> connsTotal_{0};

    bool platformKey_ = false;  ///< The credential is an API key.
    std::string brokerURL_;     ///< Empty: dial the server URL directly.
    bool brokerHTTP_ = false;

    // mu_ guards everything below and the run-time fields of every tunnel.
    mutable std::mutex mu_;
    agent::State state_ = agent::State::Connecting;
    proto::AccountInfo account_;
    std::string serverVersion_;
    base::Duration latency_{0};
    serverInfo server_;
    std::string lastServerID_;
    std::shared_ptr<resumeCred> resume_;

    // Per run, set by startRun and cleared by endRun; used on the run's thread only.
    std::shared_ptr<brokerHTTPClient> httpc_;
    std::shared_ptr<evp_pkey_st> clientKey_;
    runTuning tuning_;  ///< Real values unless a test changed them before Run.
};

/// The API-key rules without building an agent (for the command line): an
/// empty credential passes; an invalid server URL gives checkServerURL's error.
base::Error CheckKeySafety(const Options& opts);

/// Checks the options and builds an agent ready to run. Does no network
/// activity; the first failure is returned and nothing is kept.
base::Result<std::unique_ptr<Agent>> New(Options opts);

}  // namespace halvarin::agent
