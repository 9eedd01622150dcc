#pragma once
// The time limits and waits of a run in one place, so that tests can observe
// every computed wait and shorten the long ones instead of sleeping through
// them. The defaults are the agent's real values.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "mux/settings.h"

namespace halvarin::agent {

/// Time limits and wait hooks of a run; set before Run, read by the run.
struct runTuning {
    /// Called with every computed wait before it starts: "backoff" (between
    /// sessions) or "tunnel_retry" (a failed tunnel's next request). Returns
    /// the time actually waited; unset means the computed wait.
    std::function<base::Duration(std::string_view what, base::Duration computed)> wait;
    /// The wall clock (broker Retry-After dates, resume expiry, proof time).
    std::function<std::chrono::system_clock::time_point()> now;
    /// The monotonic clock that measures how long a session stayed online.
    std::function<std::chrono::steady_clock::time_point()> steadyNow;
    /// How long the handshake waits for "auth_resp".
    base::Duration handshakeTimeout = std::chrono::seconds(15);
    /// Period of the latency ping.
    base::Duration pingInterval = std::chrono::seconds(30);
    /// How long closing the transport waits for the multiplexer before closing the raw connections.
    base::Duration transportCloseWait = std::chrono::seconds(2);
    /// How long a teardown waits for data streams to finish.
    base::Duration dataDrainWait = std::chrono::seconds(5);
    /// The multiplexer's settings for each session (keep-alive, write timeout,
    /// windows); tests shorten the keep-alive to see a dead link sooner.
    mux::Settings mux;
    /// Extra trusted root certificates (PEM) for the broker and the tunnel server.
    std::string rootCAsPEM;

    std::chrono::system_clock::time_point clock() const { return now ? now() : std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyClock() const {
        return steadyNow ? steadyNow() : std::chrono::steady_clock::now();
    }
    base::Duration actualWait(std::string_view what, base::Duration computed) const {
        return wait ? wait(what, computed) : computed;
    }
};

}  // namespace halvarin::agent
