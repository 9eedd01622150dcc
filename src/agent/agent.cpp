/*
 * Builds an Agent from options and holds the state that status queries and event delivery read.
 * New rejects a bad token, server URL or tunnel list, derives the broker endpoint and backoff, and
 * normalizes each tunnel spec. For http tunnels it also builds a local transport and proxy
 * handler, wrapped by optional middleware and a request logger whose records become events. Events
 * pass through a bus held under busMu_ that openBus installs and closeBus detaches; emit does
 * nothing while no bus is set. Status fields are read and written under mu_, and connection
 * counters are atomics.
 */
#include "agent/agent.h"

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "agent/server_url.h"
#include "agent/tunnel_spec.h"
#include "base/text.h"
#include "version/build_info.h"

namespace halvarin::agent {

using base::Error;
using base::fail;

Agent::~Agent() {
    // An event callback may drop the last reference to the agent: then this
    // runs on the bus's own thread, possibly while the run is closing that
    // bus and waiting for the callback. Release that wait, stop the run and
    // wait for it to leave the agent.
    eventBus::releaseCloseWaiters();
    closeBus();
    dying_.cancel();
    std::unique_lock lk(runMu_);
    // The predicate is rechecked on every wakeup, so the destructor returns only once running_
    // reads false under runMu_.
    runEnded_.wait(lk, [this] { return !running_.load(); });
}

base::Result<std::unique_ptr<Agent>> New(Options opts) {
    // The token is trimmed first, so surrounding whitespace is accepted, while spaces or control
    // characters inside it are rejected.
    std::string token(base::trimSpace(opts.AuthToken));
    if (token.empty()) return fail("agent: an authtoken is required");
    if (hasSpaceOrControl(token)) return fail("agent: the authtoken must not contain spaces");
    auto serverURL = checkServerURL(opts.ServerURL);
    if (!serverURL) return fail(serverURL.error());
    if (opts.Tunnels.empty()) return fail("agent: no tunnels to start");

    std::unique_ptr<Agent> a(new Agent());
    a->token_ = std::move(token);
    a->serverURL_ = std::move(*serverURL);
    a->logger_ = opts.Logger;
    a->errLog_ = LineLogger(a->logger_);
    std::string_view prefix = version::kAuthtokenPrefix;
    // platformKey_ is true when the token is shorter than 4 characters or does not start with the
    // authtoken prefix.
    a->platformKey_ = a->token_.size() < 4 || !a->token_.starts_with(prefix);
    // A zero or negative MaxBackoff falls back to kDefaultMaxBackoff.
    a->maxBackoff_ = opts.MaxBackoff > base::Duration::zero() ? opts.MaxBackoff : kDefaultMaxBackoff;
    a->state_ = State::Connecting;
    if (!opts.DisableBroker) {
        brokerEndpoint b = brokerURLFor(a->serverURL_);
        a->brokerURL_ = std::move(b.url);
        a->brokerHTTP_ = b.plainHTTP;
    }

    // The tunnels are moved out before opts is stored, so opts_ does not keep a second copy of the
    // specs.
    std::vector<TunnelSpec> specs = std::move(opts.Tunnels);
    opts.Tunnels.clear();
    a->opts_ = std::move(opts);
    a->tunnels_.reserve(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // Errors are labelled by the trimmed name, or by 1-based position when the name is blank;
        // a third unnamed spec shows as "#3".
        auto norm = normalizeSpec(i, specs[i]);
        if (!norm) {
            std::string label(base::trimSpace(specs[i].Name));
            if (label.empty()) label = fmt::format("#{}", i + 1);
            return fail(Error::wrapPrefix("agent: tunnel " + label, norm.error()));
        }
        // Compares the normalized name against every tunnel accepted so far; the first repeat
        // fails New.
        for (const auto& t : a->tunnels_) {
            if (t.spec.Name == norm->spec.Name) {
                return fail(fmt::format("agent: duplicate tunnel name {}", base::quote(norm->spec.Name)));
            }
        }
        tunnel t;
        t.spec = std::move(norm->spec);
        t.target = std::move(norm->tgt);
        t.display = t.target.display(t.spec.Proto);
        if (t.spec.Proto == "http") {
            t.transport = newLocalTransport(t.spec.VerifyUpstreamTLS);
            Handler h = newProxy(t, a->logger_, a->errLog_);
            // Middleware applies only when the tunnel inspects traffic and a hook is set. A hook
            // that returns an empty handler makes New fail.
            if (t.spec.Inspect && a->opts_.HTTPMiddleware) {
                h = a->opts_.HTTPMiddleware(t.spec, std::move(h));
                if (!h) {
                    return fail(fmt::format("agent: tunnel {}: HTTPMiddleware returned a nil handler", t.spec.Name));
                }
            }
            // The sink captures a raw Agent pointer and takes no ownership of the agent.
            Agent* ag = a.get();
            // Without an event callback the events go nowhere: no record is made for them.
            requestSink sink;
            if (a->opts_.OnEvent) {
                sink = [ag](const RequestLog& rec) {
                    Event ev;
                    ev.Type = EventType::Request;
                    // Each record is copied once into a shared const RequestLog, so the event can
                    // be passed on without copying the record again.
                    ev.Request = std::make_shared<const RequestLog>(rec);
                    ag->emit(std::move(ev));
                };
            }
            t.handler = requestLogger(t.spec.Name, std::move(h), a->logger_, std::move(sink));
        }
        a->tunnels_.push_back(std::move(t));
    }
    return a;
}

agent::Status Agent::Status() const {
    agent::Status st;
    std::lock_guard lk(mu_);
    st.State = state_;
    st.Account = account_;
    st.Latency = latency_;
    st.ServerVersion = serverVersion_;
    st.ServerID = server_.ID;
    st.ServerName = server_.Name;
    st.ServerRegion = server_.Region;
    st.ConnsOpen = connsOpen_.load();
    st.ConnsTotal = connsTotal_.load();
    st.Tunnels.reserve(tunnels_.size());
    for (const auto& t : tunnels_) {
        st.Tunnels.push_back(TunnelStatus{t.spec.Name, t.spec.Proto, t.publicURL, t.display, t.up, t.err,
                                          t.server.ID, t.server.Name});
    }
    return st;
}

void Agent::setState(State s) {
    bool changed;
    {
        std::lock_guard lk(mu_);
        // The event is emitted only on an actual change, and only after mu_ is released, so no
        // event delivery runs while mu_ is held.
        changed = state_ != s;
        state_ = s;
    }
    if (changed) {
        Event ev;
        ev.Type = EventType::StateChanged;
        ev.State = s;
        emit(std::move(ev));
    }
}

// Returns a copy of the shared pointer, so callers use the bus outside busMu_ even if closeBus
// detaches it meanwhile.
std::shared_ptr<eventBus> Agent::currentBus() const {
    std::lock_guard lk(busMu_);
    return bus_;
}

void Agent::emit(Event ev) {
    if (auto bus = currentBus()) bus->emit(std::move(ev));
}

void Agent::openBus() {
    // The bus is built before busMu_ is taken. Assigning it replaces any earlier bus without
    // closing that one.
    auto bus = newEventBus(opts_.OnEvent, logger_);
    std::lock_guard lk(busMu_);
    bus_ = std::move(bus);
}

void Agent::closeBus() {
    std::shared_ptr<eventBus> bus;
    {
        std::lock_guard lk(busMu_);
        // The swap detaches the bus under the lock, and close() runs after unlocking. A second
        // closeBus finds null and does nothing.
        bus.swap(bus_);
    }
    if (bus) bus->close();
}

}  // namespace halvarin::agent
