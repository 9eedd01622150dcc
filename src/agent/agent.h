#pragma once
// The tunnel agent: built by New from Options, started with Run, observed
// through events and Status snapshots.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/events.h"
#include "agent/forward.h"
#include "agent/options.h"
#include "agent/tunnel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "proto/messages.h"

namespace halvarin::agent {

class eventBus;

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

/// The tunnel agent. Built only by New; neither copied nor moved.
class Agent {
public:
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    /// A snapshot of the state, account, tunnels and counters; callable from
    /// any thread at any time.
    agent::Status Status() const;

private:
    friend base::Result<std::unique_ptr<Agent>> New(Options opts);
    friend struct AgentTestPeer;

    Agent() = default;

    /// Stores s and emits a "state" event when it differs from the current state.
    void setState(State s);
    /// Hands ev to the current run's event bus; without one it is dropped.
    void emit(Event ev);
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
};

/// Checks the options and builds an agent ready to run. Does no network
/// activity; the first failure is returned and nothing is kept.
base::Result<std::unique_ptr<Agent>> New(Options opts);

}  // namespace halvarin::agent
