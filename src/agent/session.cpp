// Establishing a session (resolve, dial, handshake, online), its latency
// ping, and its teardown in a fixed order with bounded waits.

#include "agent/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/errors.h"
#include "base/coro.h"
#include "base/text.h"
#include "mux/errors.h"
#include "proto/io.h"
#include "proto/resume_proof.h"
#include "version/build_info.h"
#include "version/version.h"
#include "wsock/dial.h"

namespace halvarin::agent {

namespace asio = boost::asio;
using base::Error;
using base::fail;
using namespace std::chrono_literals;

// Sentinels: friendlyNetErr maps end-of-connection errors to errConnectionLost, and teardown
// cancels the session context with errSessionEnded.
const Error errConnectionLost = Error::sentinel("connection to the server was lost");
const Error errSessionEnded = Error::sentinel("session ended");

namespace {

// Awaited operations return (error_code, value) tuples instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The error code of the first stream error in err's chain, if any.
boost::system::error_code ioCodeOf(const Error& err) {
    // An error with no IOError gives an empty code, which matches none of the callers'
    // comparisons.
    if (const auto* io = err.as<proto::IOError>()) return io->ec;
    return {};
}

}  // namespace

// A deadline, a multiplexer timeout or an IOError whose code is a timeout all count; a null error
// never does. handshake uses this to word the message for a missing answer.
bool isTimeout(const Error& err) {
    if (!err) return false;
    if (err.is(base::ErrDeadlineExceeded) || mux::isTimeout(err)) return true;
    auto ec = ioCodeOf(err);
    return ec && (mux::isTimeout(ec) || ec == boost::system::errc::timed_out || ec == asio::error::timed_out);
}

// Folds a lost connection, whether a sentinel in the chain or an IOError code, into
// errConnectionLost; any other error, and a null one, is returned unchanged.
Error friendlyNetErr(const Error& err) {
    if (!err) return err;
    if (err.is(mux::ErrSessionShutdown) || err.is(mux::ErrStreamClosed) || err.is(mux::ErrConnectionReset) ||
        err.is(proto::ErrEOF) || err.is(proto::ErrUnexpectedEOF)) {
        return errConnectionLost;
    }
    auto ec = ioCodeOf(err);
    if (ec == mux::make_error_code(mux::Errc::session_shutdown) ||
        ec == mux::make_error_code(mux::Errc::stream_closed) ||
        ec == mux::make_error_code(mux::Errc::connection_reset) || ec == asio::error::eof) {
        return errConnectionLost;
    }
    return err;
}

// ---------------------------------------------------------------------------
// The session record.

session::session(sessionHost& host, asio::any_io_executor executor, base::Context runCtx)
    : a(host),
      ex(std::move(executor)),
      runCtx_(runCtx),
      ctx(runCtx.child()),
      ctrlMu(ex),
      changed(std::make_shared<oneShot>(ex)),
      wg(ex),
      dataWG(ex) {}

// The error becomes ctx's cause, which waitForEnd reports when ctx ends first.
void session::fail(Error err) { ctx.cancel(std::move(err)); }

// Fires the current oneShot, then installs a fresh one, so a waiter must fetch changed again after
// each wake. teardown calls it with mu held.
void session::notifyLocked() {
    changed->fire();
    changed = std::make_shared<oneShot>(ex);
}

// Adds to g before spawning so a later g.wait counts the task; g is captured by reference and must
// outlive it.
void session::spawn(waitGroup& g, asio::awaitable<void> task) {
    g.add();
    auto self = shared_from_this();
    base::spawn(
        ex, std::move(task),
        [self](std::string err) { self->a.logger().error("session task failed", {{"err", std::move(err)}}); },
        [self, &g] { g.done(); });
}

// ---------------------------------------------------------------------------
// Establishment.

asio::awaitable<std::pair<base::Duration, Error>> Agent::runSession(base::Context runCtx) {
    using Out = std::pair<base::Duration, Error>;
    // The session runs on the caller's executor, the run's single-threaded io_context.
    auto ex = co_await asio::this_coro::executor;

    // Each early return reports zero online time, which superviseLoop treats as a failed attempt
    // without resetting its back-off.
    auto target = co_await resolve(runCtx);
    if (!target) co_return Out{{}, target.error()};
    auto dialed = co_await dialServer(runCtx, *target);
    if (!dialed) co_return Out{{}, dialed.error()};
    auto auth = authFor(*target, *dialed);
    if (!auth) co_return Out{{}, auth.error()};
    auto s = session::start(*this, ex, runCtx, std::move(*dialed), std::move(*target), tuning_.mux);
    // A failed start has already closed the dialed connection itself.
    if (!s) co_return Out{{}, s.error()};
    co_return co_await (*s)->run(std::move(*auth));
}

asio::awaitable<base::Result<wsock::DialResult>> Agent::dialServer(base::Context runCtx, const dialTarget& target) {
    wsock::DialOptions dopts;
    dopts.clientVersion = std::string(version::kVersion);
    dopts.insecureSkipVerify = opts_.InsecureSkipVerify;
    dopts.rootCAsPEM = tuning_.rootCAsPEM;
    co_return co_await wsock::dial(runCtx, target.url, std::move(dopts));
}

base::Result<proto::Auth> Agent::authFor(const dialTarget& target, const wsock::DialResult& dialed) {
    proto::Auth auth;
    auth.Token = target.token;
    auth.ClientVersion = std::string(version::kVersion);
    auth.ProtocolVersion = proto::kProtocolVersion;
    auth.OS = std::string(version::goos());
    auth.Arch = std::string(version::goarch());
    // Without a resume credential the token alone authenticates.
    if (!target.resume) return auth;
    // A resume credential is only good with a proof bound to this connection.
    auto km = tlsExporter(dialed.tls.get());
    base::Result<std::string> proof = fail("no client key");
    std::int64_t proofTime =
        std::chrono::duration_cast<std::chrono::seconds>(tuning_.clock().time_since_epoch()).count();
    if (km && clientKey_) proof = proto::SignResumeProof(clientKey_.get(), target.audience, proofTime, *km);
    if (!proof) {
        // The dialed connection is closed and the resume credential dropped before the error is
        // returned.
        dialed.ws->abort();
        dialed.conns->closeAll();
        dropResume();
        return fail(Error::msg("the resume credential cannot be bound to this connection; asking the "
                               "control server again"));
    }
    auth.ProofTime = proofTime;
    auth.Proof = std::move(*proof);
    return auth;
}

base::Result<std::shared_ptr<session>> session::start(sessionHost& host, asio::any_io_executor ex,
                                                      base::Context runCtx, wsock::DialResult dialed,
                                                      dialTarget target, const mux::Settings& muxSettings) {
    // netCtx is bound to the WebSocket and cancelled on every close path: here when the
    // multiplexer cannot start, later in closeTransport.
    base::Context netCtx;
    dialed.ws->bindContext(netCtx);
    mux::Config muxConfig;
    // Only the Settings base is copied; the config's other fields keep their defaults.
    static_cast<mux::Settings&>(muxConfig) = muxSettings;
    auto ys = mux::Session::start(mux::Role::Client, dialed.ws, muxConfig);
    // No session exists yet to tear the connection down, so it is closed here.
    if (!ys) {
        netCtx.cancel();
        dialed.ws->abort();
        dialed.conns->closeAll();
        return base::fail(Error::wrapPrefix("start multiplexer", ys.error()));
    }
    auto s = std::make_shared<session>(host, std::move(ex), std::move(runCtx));
    s->ws = std::move(dialed.ws);
    s->ys = std::move(*ys);
    s->raw = std::move(dialed.conns);
    s->netCtx = netCtx;
    s->target = std::move(target);
    return s;
}

// Returns how long the session was online and why it ended; a failed handshake reports zero time,
// or the run's own error if the run was stopped. Teardown follows every path, and an exception is
// rethrown only after it.
asio::awaitable<std::pair<base::Duration, Error>> session::run(proto::Auth auth) {
    using Out = std::pair<base::Duration, Error>;
    auto self = shared_from_this();
    // From here on the teardown runs on every way out.
    Out out;
    // Stored because co_await cannot appear inside a catch handler.
    std::exception_ptr crash;
    try {
        auto resp = co_await handshakeOrStop(std::move(auth));
        if (!resp) {
            out = Out{{}, runCtx_.done() ? runCtx_.err() : resp.error()};
        } else {
            auto start = a.tuning().steadyClock();
            goOnline(*resp);
            co_await requestTunnels();
            Error err = co_await waitForEnd();
            out = Out{std::chrono::duration_cast<base::Duration>(a.tuning().steadyClock() - start), err};
        }
    } catch (...) {
        crash = std::current_exception();
    }
    co_await teardown();
    if (crash) std::rethrow_exception(crash);
    co_return out;
}

// While the handshake is pending, stopping the run posts a transport close onto the session's
// executor so the blocked read ends; after the handshake returns the registration is released and
// waitForEnd handles stops.
asio::awaitable<base::Result<proto::AuthResp>> session::handshakeOrStop(proto::Auth auth) {
    auto self = shared_from_this();
    base::Registration stopHandshake = runCtx_.onCancel([self] {
        asio::post(self->ex, [self] { self->closeOnStop(self->closeTransport()); });
    });
    auto resp = co_await handshake(std::move(auth));
    stopHandshake.release();
    co_return resp;
}

void session::closeOnStop(asio::awaitable<void> close) {
    // The handlers hold the session until the close has ended.
    auto self = shared_from_this();
    base::spawn(
        ex, std::move(close),
        [self](std::string err) { self->a.logger().error("session task failed", {{"err", std::move(err)}}); },
        [self] {
            // A close that failed half-way must not leave the teardown waiting for it.
            if (!self->closeDone_) self->closeDone_ = std::make_shared<oneShot>(self->ex);
            self->closeDone_->fire();
        });
}

// Publishes the account and the online state before starting the control, accept and ping loops in
// wg, which teardown waits on.
void session::goOnline(const proto::AuthResp& resp) {
    a.online(resp, target);
    a.logger().info("connected to Halvarin", {{"account", resp.Account.Email},
                                              {"plan", resp.Account.Plan},
                                              {"server_version", resp.ServerVersion},
                                              {"session", resp.SessionID},
                                              {"server_id", target.server.ID},
                                              {"mode", target.mode}});
    spawn(wg, controlLoop());
    spawn(wg, acceptLoop());
    spawn(wg, pingLoop());
}

asio::awaitable<void> session::requestTunnels() {
    // Tunnels are requested one at a time in configured order; permanent ones are skipped and a
    // done ctx stops the loop between requests.
    for (auto& t : a.tunnels()) {
        if (ctx.done()) break;
        if (!a.permanent(t)) co_await requestTunnel(t);
    }
}

asio::awaitable<Error> session::waitForEnd() {
    using namespace asio::experimental::awaitable_operators;
    auto transportEnded = std::make_shared<oneShot>(ex);
    // Only a clean end fires; on an error code the other two branches must end the wait.
    ys.async_wait_ended([transportEnded](boost::system::error_code ec) {
        if (!ec) transportEnded->fire();
    });
    auto first = co_await (transportEnded->wait() || ctx.wait() || runCtx_.wait());
    Error err;
    if (first.index() == 0) {
        err = errConnectionLost;
    } else if (first.index() == 1) {
        err = ctx.cause();
    } else {
        err = runCtx_.err();
    }
    // Unless the run is stopping, a FatalError cause on ctx beats whichever event came first.
    // Example: the transport ends while ctx holds a FatalError, so err becomes that FatalError and
    // superviseLoop gives up instead of reconnecting.
    if (!runCtx_.done()) {
        if (auto cause = ctx.cause(); cause && cause.as<FatalError>()) err = cause;
    }
    co_return err;
}

asio::awaitable<base::Result<proto::AuthResp>> session::handshake(proto::Auth auth) {
    // The first stream opened is the control stream.
    auto [oec, stream] = co_await ys.async_open(kAwait);
    if (oec) co_return base::fail(Error::wrapPrefix("open control stream", mux::toError(oec)));
    ctrl = stream;

    base::Duration limit = a.tuning().handshakeTimeout;
    // The deadline covers the write and the read; it is cleared after a reply so later reads on
    // ctrl do not time out.
    ctrl.setDeadline(mux::Clock::now() + limit);
    auto sent = co_await proto::WriteMsg(ctrl, proto::kMsgAuth, auth);
    if (!sent) co_return base::fail(Error::wrapPrefix("send authentication", friendlyNetErr(sent.error())));
    auto env = co_await proto::ReadMsg(ctrl);
    if (!env) {
        if (isTimeout(env.error())) {
            co_return base::fail(Error::wrap(fmt::format("the server did not answer the authentication request within {}",
                                                   base::formatDuration(limit)),
                                       env.error()));
        }
        co_return base::fail(Error::wrapPrefix("read authentication response", friendlyNetErr(env.error())));
    }
    ctrl.setDeadline(mux::kNoDeadline);

    if (env->Type != proto::kMsgAuthResp) {
        co_return base::fail(fmt::format("protocol error: expected {}, got {}", proto::kMsgAuthResp, base::quote(env->Type)));
    }
    proto::AuthResp resp;
    if (auto d = env->Decode(resp); !d) co_return base::fail(Error::wrapPrefix("protocol error", d.error()));
    if (resp.OK) co_return resp;

    // The server's text wins; codeMessage supplies one from the code when it is empty.
    std::string message = !resp.Error.empty() ? resp.Error : codeMessage(resp.ErrorCode);
    const std::string& code = resp.ErrorCode;
    // These three codes are fatal and end the run; any other refusal leads to a reconnect with
    // back-off.
    if (code == "auth_failed" || code == "protocol_version" || code == "account_suspended") {
        co_return base::fail(fatalError(code, message));
    }
    Error refused = Error::msg("the server refused the session: " + message);
    // An invalid ticket drops the resume credential if one was used, and the refusal carries a
    // retry hint.
    if (code == "ticket_invalid") {
        if (target.resume) a.dropResume();
        co_return base::fail(withRetryHint(refused, {}, 1s, {}));
    }
    co_return base::fail(refused);
}

void Agent::setOnline(const proto::AuthResp& resp, const dialTarget* target) {
    proto::AccountInfo account = resp.Account;
    // The target's account wins when it names an email or name. Example: email set but Plan and
    // PlanSlug empty, so it keeps the email and takes Plan, PlanSlug and Limits from resp.
    if (target && target->account && (!target->account->Email.empty() || !target->account->Name.empty())) {
        account = *target->account;
        if (account.Plan.empty() && account.PlanSlug.empty()) {
            account.Plan = resp.Account.Plan;
            account.PlanSlug = resp.Account.PlanSlug;
            account.Limits = resp.Account.Limits;
        }
    }
    {
        std::lock_guard lk(mu_);
        account_ = std::move(account);
        serverVersion_ = resp.ServerVersion;
        // A null target clears the server info.
        server_ = target ? target->server : serverInfo{};
    }
    setState(State::Online);
}

asio::awaitable<void> session::pingLoop() {
    for (;;) {
        auto [ec, rtt] = co_await ys.async_ping(kAwait);
        // A failed ping keeps the last latency; a reading is stored as at least 1 µs, so zero
        // stays the value sessionDown and resetRun set.
        if (!ec) a.setLatency(std::max<base::Duration>(rtt, 1us));
        // The loop ends only when the sleep on ctx is cut short.
        if (!co_await sleepFor(ctx, a.tuning().pingInterval)) co_return;
    }
}

// ---------------------------------------------------------------------------
// Teardown.

asio::awaitable<void> session::closeTransport() {
    auto self = shared_from_this();
    // A second caller, such as teardown after a close started on stop, waits for the first close
    // instead of starting another.
    if (closeStarted_) {
        co_await closeDone_->wait();
        co_return;
    }
    closeStarted_ = true;
    closeDone_ = std::make_shared<oneShot>(ex);

    // Closing the multiplexer closes every stream and then the WebSocket politely.
    auto muxClosed = std::make_shared<oneShot>(ex);
    ys.async_close([muxClosed](boost::system::error_code) { muxClosed->fire(); });
    // The polite close gets transportCloseWait at first, then unlimited time once the raw
    // connections are closed.
    if (!co_await muxClosed->wait(a.tuning().transportCloseWait)) {
        raw->closeAll();  // unblocks a close stuck on a dead connection
        co_await muxClosed->wait();
    }
    // These run on both paths, so the WebSocket and raw connections end even after a clean
    // multiplexer close.
    netCtx.cancel();
    ws->abort();
    raw->closeAll();
    closeDone_->fire();
}

asio::awaitable<void> session::teardown() {
    auto self = shared_from_this();
    fail(errSessionEnded);

    std::vector<std::shared_ptr<route>> live;
    {
        std::lock_guard lk(mu);
        // The routes are taken out, the maps emptied and closing set in one step; retry timers are
        // cancelled and waiters on changed are woken.
        closing = true;
        for (auto& [id, r] : routes) live.push_back(r);
        routes.clear();
        byTunnel.clear();
        for (auto& [t, r] : retries) {
            if (r.timer) r.timer->cancel();
        }
        notifyLocked();
    }

    // Order: transport, then the taken routes' servers and connections, then the session tasks,
    // then a bounded wait for data streams.
    co_await closeTransport();
    for (auto& r : live) r->close();
    co_await wg.wait();
    if (!co_await dataWG.wait(a.tuning().dataDrainWait)) {
        a.logger().debug("some data streams were still closing at session end");
    }

    // TunnelDown events go out only after every session task has stopped.
    std::vector<TunnelStatus> down = a.sessionDown();
    for (auto& st : down) {
        Event ev;
        ev.Type = EventType::TunnelDown;
        ev.Tunnel = std::make_shared<const TunnelStatus>(std::move(st));
        a.emit(std::move(ev));
    }
}

// ---------------------------------------------------------------------------
// What the agent gives its sessions.

const base::Logger& Agent::logger() const { return logger_; }

LineLogger Agent::httpErrorLog() const { return errLog_; }

const runTuning& Agent::tuning() const { return tuning_; }

void Agent::connOpened() {
    // connsTotal_ counts every opened connection, connsOpen_ only those not yet closed.
    connsTotal_.fetch_add(1);
    connsOpen_.fetch_add(1);
}

void Agent::connClosed() { connsOpen_.fetch_sub(1); }

void Agent::setLatency(base::Duration rtt) {
    std::lock_guard lk(mu_);
    latency_ = rtt;
}

// The span views tunnels_ directly and stays valid only while that vector is not resized.
std::span<tunnel> Agent::tunnels() { return tunnels_; }

void Agent::online(const proto::AuthResp& resp, const dialTarget& target) { setOnline(resp, &target); }

bool Agent::permanent(const tunnel& t) const {
    std::lock_guard lk(mu_);
    return t.permanent;
}

// Marks each up tunnel down with a fixed error and returns its status for the caller to emit;
// tunnels already down are skipped, and the latency is reset to zero.
std::vector<TunnelStatus> Agent::sessionDown() {
    std::vector<TunnelStatus> down;
    std::lock_guard lk(mu_);
    latency_ = base::Duration::zero();
    for (auto& t : tunnels_) {
        if (!t.up) continue;
        t.up = false;
        t.err = "disconnected from the server";
        down.push_back(TunnelStatus{t.spec.Name, t.spec.Proto, t.publicURL, t.display, false, t.err, t.server.ID,
                                    t.server.Name});
    }
    return down;
}

}  // namespace halvarin::agent
