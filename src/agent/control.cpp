// Tunnel requests and the control loop: what the agent asks the server for,
// and what it does with the answers, closures and notices.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "agent/agent.h"
#include "agent/backoff.h"
#include "agent/errors.h"
#include "agent/session.h"
#include "base/text.h"
#include "mux/errors.h"
#include "proto/io.h"

namespace halvarin::agent {

namespace asio = boost::asio;
using base::Error;
using namespace std::chrono_literals;

namespace {

// Makes awaited operations report their error code instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Failure codes after which a tunnel is not retried; once every tunnel has one, the session fails.
constexpr std::array<std::string_view, 5> kPermanentCodes = {
    "invalid_request", "tcp_not_allowed", "domain_not_allowed", "domain_not_verified", "subdomain_not_reserved"};
// Codes that end the whole session at once, whatever state the other tunnels are in.
constexpr std::array<std::string_view, 3> kFatalCodes = {"auth_failed", "protocol_version", "account_suspended"};

bool oneOf(std::string_view code, const auto& set) { return std::find(set.begin(), set.end(), code) != set.end(); }

// Copies the tunnel's state while the caller holds the lock, so the event can be emitted after the
// lock is released.
TunnelStatus snapshot(const tunnel& t) {
    return TunnelStatus{t.spec.Name, t.spec.Proto, t.publicURL, t.display, t.up, t.err, t.server.ID, t.server.Name};
}

Event tunnelEvent(EventType type, TunnelStatus st) {
    Event ev;
    ev.Type = type;
    ev.Tunnel = std::make_shared<const TunnelStatus>(std::move(st));
    return ev;
}

// Whether a read failure of the control stream means the connection is gone.
bool connectionGone(const Error& err) {
    // EOF and the mux shutdown, stream-closed and reset errors all count as a lost connection,
    // whether they come as an IOError code or as errors of their own. Any other read error is
    // reported as a control stream failure.
    if (err.is(proto::ErrEOF)) return true;
    if (const auto* io = err.as<proto::IOError>()) {
        return io->ec == mux::make_error_code(mux::Errc::session_shutdown) ||
               io->ec == mux::make_error_code(mux::Errc::stream_closed) ||
               io->ec == mux::make_error_code(mux::Errc::connection_reset);
    }
    return err.is(mux::ErrSessionShutdown) || err.is(mux::ErrStreamClosed) || err.is(mux::ErrConnectionReset);
}

}  // namespace

// The caller holds mu_. Returns no error while any tunnel is still retryable. Otherwise it uses
// the first tunnel's code and message, prefixed with its quoted name only when there is more than
// one tunnel.
Error Agent::allPermanentLocked() const {
    for (const auto& t : tunnels_) {
        if (!t.permanent) return {};
    }
    const tunnel& first = tunnels_.front();
    std::string message =
        tunnels_.size() == 1 ? first.err : fmt::format("tunnel {}: {}", base::quote(first.spec.Name), first.err);
    return fatalError(first.failCode, std::move(message));
}

// Read under the lock because markUp writes these fields.
std::pair<std::string, int> Agent::reclaimHints(const tunnel& t) const {
    std::lock_guard lk(mu_);
    return {t.reclaimHost, t.reclaimPort};
}

TunnelStatus Agent::markUp(tunnel& t, const proto::TunnelResp& resp, const serverInfo& server) {
    std::lock_guard lk(mu_);
    t.up = true;
    t.err.clear();
    t.failCode.clear();
    t.publicURL = resp.PublicURL;
    t.server = server;
    // Keeps the last non-empty hostname and non-zero port, so a reply without them does not erase
    // what the next request can ask to reclaim.
    if (!resp.Hostname.empty()) t.reclaimHost = resp.Hostname;
    if (resp.RemotePort != 0) t.reclaimPort = resp.RemotePort;
    return snapshot(t);
}

sessionHost::failure Agent::markFailed(tunnel& t, const std::string& code, const std::string& message,
                                       bool permanent) {
    failure f;
    std::lock_guard lk(mu_);
    // Compared before err is overwritten; tunnelFailed logs a repeated message at debug level
    // instead of warn.
    f.repeated = t.err == message;
    t.up = false;
    t.publicURL.clear();
    t.err = message;
    t.failCode = code;
    t.permanent = permanent;
    f.status = snapshot(t);
    // Computed under the same lock, right after this tunnel's permanent flag is set.
    f.allPermanent = allPermanentLocked();
    return f;
}

TunnelStatus Agent::markClosed(tunnel& t, const std::string& why) {
    std::lock_guard lk(mu_);
    t.up = false;
    t.err = "closed by the server: " + why;
    t.failCode.clear();
    return snapshot(t);
}

asio::awaitable<Error> session::send(std::string_view type, const proto::TunnelReq& payload) {
    // Keeps the session alive across the suspensions below.
    auto self = shared_from_this();
    // The lock lets only one writer use the control stream at a time, so messages never
    // interleave. A 15-second write deadline bounds a stuck write and is cleared afterwards.
    co_await ctrlMu.lock();
    ctrl.setWriteDeadline(mux::Clock::now() + 15s);
    auto r = co_await proto::WriteMsg(ctrl, type, payload);
    ctrl.setWriteDeadline(mux::kNoDeadline);
    ctrlMu.unlock();
    co_return base::errorOf(r);
}

asio::awaitable<void> session::requestTunnel(tunnel& t) {
    auto self = shared_from_this();
    proto::TunnelReq req;
    req.ReqID = a.nextReqID();
    req.Name = t.spec.Name;
    req.Proto = t.spec.Proto;
    req.LocalAddr = t.display;
    req.Subdomain = t.spec.Subdomain;
    req.Hostname = t.spec.Hostname;
    req.RemotePort = t.spec.RemotePort;
    req.BasicAuth = t.spec.BasicAuth;
    {
        auto [host, port] = a.reclaimHints(t);
        // Reclaim hints are sent only when the user fixed no name or port. An http tunnel with no
        // subdomain or hostname asks for its previous hostname, and a tcp tunnel with port 0 asks
        // for its previous port.
        if (t.spec.Proto == "http" && t.spec.Subdomain.empty() && t.spec.Hostname.empty()) {
            req.ReclaimHostname = std::move(host);
        }
        if (t.spec.Proto == "tcp" && t.spec.RemotePort == 0) req.ReclaimPort = port;
    }
    {
        std::lock_guard lk(mu);
        // Skipped while closing or when the tunnel already has a route. The request is recorded as
        // pending before it is sent, so a fast answer finds it.
        if (closing || byTunnel.contains(&t)) co_return;
        pending[req.ReqID] = &t;
        notifyLocked();
    }
    // A failed send fails the whole session, not only this tunnel.
    if (Error err = co_await send(proto::kMsgTunnelReq, req)) {
        fail(Error::wrapPrefix("send tunnel request", friendlyNetErr(err)));
    }
}

asio::awaitable<void> session::controlLoop() {
    for (;;) {
        auto env = co_await proto::ReadMsg(ctrl);
        if (!env) {
            // Every read failure fails the session and ends the loop.
            if (connectionGone(env.error())) {
                fail(errConnectionLost);
            } else {
                fail(Error::wrapPrefix("control stream", friendlyNetErr(env.error())));
            }
            co_return;
        }
        // A payload that does not decode is a protocol error that fails the session.
        auto decodeInto = [&](auto& rec) {
            if (auto d = env->Decode(rec); !d) {
                fail(Error::wrapPrefix("protocol error", d.error()));
                return false;
            }
            return true;
        };
        if (env->Type == proto::kMsgTunnelResp) {
            proto::TunnelResp resp;
            if (!decodeInto(resp)) co_return;
            handleTunnelResp(resp);
        } else if (env->Type == proto::kMsgTunnelClosed) {
            proto::TunnelClosed tc;
            if (!decodeInto(tc)) co_return;
            handleTunnelClosed(tc.TunnelID, tc.Reason);
        } else if (env->Type == proto::kMsgNotice) {
            proto::Notice n;
            if (!decodeInto(n)) co_return;
            handleNotice(n);
        } else {
            // Unknown message types are logged and skipped, and the loop keeps reading.
            a.logger().debug("ignoring unknown control message", {{"type", env->Type}});
        }
    }
}

void session::handleTunnelResp(const proto::TunnelResp& resp) {
    tunnel* t = nullptr;
    {
        std::lock_guard lk(mu);
        // The entry is removed on the first answer, so a second answer with the same ReqID is
        // ignored as unknown.
        if (auto it = pending.find(resp.ReqID); it != pending.end()) {
            t = it->second;
            pending.erase(it);
            notifyLocked();
        }
    }
    if (t == nullptr) {
        a.logger().debug("ignoring tunnel response for unknown request", {{"req_id", resp.ReqID}});
        return;
    }
    // A reply with an error code or text, or with no tunnel id, is a failure. A missing id with no
    // error becomes code "internal". The server's text takes precedence over the generic message
    // for its code.
    if (!resp.ErrorCode.empty() || !resp.Error.empty() || resp.TunnelID.empty()) {
        std::string code = resp.ErrorCode;
        std::string message;
        if (resp.ErrorCode.empty() && resp.Error.empty()) {
            code = "internal";
            message = "the server did not return a tunnel id";
        } else {
            message = !resp.Error.empty() ? resp.Error : codeMessage(resp.ErrorCode);
        }
        tunnelFailed(*t, code, message);
        return;
    }
    tunnelUp(*t, resp);
}

void session::tunnelUp(tunnel& t, const proto::TunnelResp& resp) {
    // http tunnels get a route server, built before the lock is taken.
    auto r = std::make_shared<route>(t, resp.TunnelID);
    if (t.spec.Proto == "http") r->srv = newRouteServer(*this, r);
    {
        std::unique_lock lk(mu);
        // If the session is closing or the id is already routed, the new route is closed outside
        // the lock and nothing is recorded.
        if (closing) {
            lk.unlock();
            r->close();
            return;
        }
        if (routes.contains(resp.TunnelID)) {
            lk.unlock();
            r->close();
            a.logger().warn("server reused an active tunnel id", {{"tunnel_id", resp.TunnelID}});
            return;
        }
        routes[resp.TunnelID] = r;
        byTunnel[&t] = r;
        // Coming up cancels any pending retry and drops its backoff, so a later failure starts
        // again at the first delay.
        if (auto it = retries.find(&t); it != retries.end()) {
            if (it->second.timer) it->second.timer->cancel();
            retries.erase(it);
        }
        notifyLocked();
    }
    // The route server starts only after its route is registered.
    if (r->srv) spawn(wg, serveRoute(r));
    TunnelStatus st = a.markUp(t, resp, target.server);
    a.logger().info("tunnel online", {{"tunnel", t.spec.Name}, {"url", st.PublicURL}, {"local", t.display}});
    a.emit(tunnelEvent(EventType::TunnelUp, std::move(st)));
}

void session::tunnelFailed(tunnel& t, const std::string& code, const std::string& message) {
    // Fatal codes skip the tunnel's own state and fail the session right away.
    if (oneOf(code, kFatalCodes)) {
        fail(fatalError(code, message));
        return;
    }
    bool permanent = oneOf(code, kPermanentCodes);
    auto f = a.markFailed(t, code, message, permanent);
    a.logger().log(f.repeated ? base::Level::Debug : base::Level::Warn, "tunnel request failed",
                   {{"tunnel", t.spec.Name}, {"code", code}, {"err", message}, {"permanent", permanent}});
    a.emit(tunnelEvent(EventType::TunnelDown, std::move(f.status)));
    // When every tunnel is now permanent, the session fails with the combined error. A permanent
    // failure while others are still retryable just leaves this tunnel down.
    if (f.allPermanent) {
        fail(f.allPermanent);
    } else if (!permanent) {
        scheduleRetry(t);
    }
}

void session::scheduleRetry(tunnel& t) {
    auto timer = std::make_shared<asio::steady_timer>(ex);
    base::Duration wait;
    {
        std::lock_guard lk(mu);
        if (closing) return;
        // Backoff is kept per tunnel. It starts at 5 s, or at the cap if that is lower, and
        // doubles up to the cap: with a 60 s cap the bases run 5, 10, 20, 40, 60, 60, and each is
        // jittered.
        auto [it, fresh] = retries.try_emplace(&t);
        retry& r = it->second;
        if (fresh) r.delay = std::min<base::Duration>(5s, a.retryCap());
        // Cancelling the earlier timer makes its retryAfter return, so only one retry per tunnel
        // is pending.
        if (r.timer) r.timer->cancel();
        wait = jitter(r.delay);
        r.delay = std::min(r.delay * 2, a.retryCap());
        // The timer runs for whatever tuning().actualWait gives for the jittered wait; the log
        // line below shows the jittered wait.
        timer->expires_after(a.tuning().actualWait("tunnel_retry", wait));
        r.timer = timer;
    }
    spawn(wg, retryAfter(timer, &t));
    a.logger().debug("retrying tunnel request",
                    {{"tunnel", t.spec.Name}, {"in", std::chrono::round<std::chrono::milliseconds>(wait)}});
}

asio::awaitable<void> session::retryAfter(std::shared_ptr<asio::steady_timer> timer, tunnel* t) {
    auto [ec] = co_await timer->async_wait(kAwait);
    if (ec) co_return;  // stopped: replaced, the tunnel came up, or the session is closing
    co_await requestTunnel(*t);
}

asio::awaitable<void> session::serveRoute(std::shared_ptr<route> r) {
    Error err = co_await r->srv->serve();
    if (err) a.logger().debug("tunnel server stopped", {{"tunnel", r->t.spec.Name}, {"err", err}});
}

void session::handleTunnelClosed(const std::string& tunnelID, const std::string& reason) {
    std::shared_ptr<route> r;
    {
        std::lock_guard lk(mu);
        if (auto it = routes.find(tunnelID); it != routes.end()) {
            r = it->second;
            routes.erase(it);
            // byTunnel is erased only if it still maps to this same route, so a newer route for
            // the tunnel is not dropped.
            if (auto bt = byTunnel.find(&r->t); bt != byTunnel.end() && bt->second == r) byTunnel.erase(bt);
            notifyLocked();
        }
    }
    if (!r) {
        a.logger().debug("ignoring tunnel_closed for unknown tunnel", {{"tunnel_id", tunnelID}});
        return;
    }
    // Closed outside the lock. No retry is scheduled, so the tunnel stays down.
    r->close();
    std::string why = reason.empty() ? "no reason given" : reason;
    tunnel& t = r->t;
    TunnelStatus st = a.markClosed(t, why);
    a.logger().warn("tunnel closed by the server", {{"tunnel", t.spec.Name}, {"reason", why}});
    a.emit(tunnelEvent(EventType::TunnelDown, std::move(st)));
}

void session::handleNotice(const proto::Notice& n) {
    // Any level other than "warn" or "error", an empty one included, is logged as info.
    base::Level level = n.Level == "warn" ? base::Level::Warn : n.Level == "error" ? base::Level::Error : base::Level::Info;
    a.logger().log(level, "server notice", {{"code", n.Code}, {"message", n.Message}});
    Event ev;
    ev.Type = EventType::Notice;
    // The notice is copied into a shared, read-only object that every event consumer shares.
    ev.Notice = std::make_shared<const proto::Notice>(n);
    a.emit(std::move(ev));
}

}  // namespace halvarin::agent
