// One agent's session: the multiplexer in the server role over the accepted
// WebSocket, authentication, tunnel requests, and the scripted misbehaviour
// of the test API.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "proto/io.h"
#include "server/server_impl.h"
#include "server/watchdog.h"
#include "version/build_info.h"

namespace halvarin::server {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The completion token returns errors as part of a tuple instead of throwing, which is why results
// below are unpacked as [ec, value].
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Label for the TLS keying material exporter. The 32 bytes it produces tie a resume proof to this
// TLS connection.
constexpr std::string_view kExporterLabel = "EXPORTER-halvarin-resume-v1";
// How long a refused or misbehaving agent gets to hang up before the server does.
constexpr auto kRefusedGrace = std::chrono::seconds(5);
// Limits each control frame write. A stalled agent that stops reading ends the session instead of
// blocking the writer forever.
constexpr auto kControlWriteTimeout = std::chrono::seconds(15);

std::string serverVersion() { return "halvarin-server " + std::string(version::kVersion); }

}  // namespace

// Registers the session under a fresh key and records it for observers, then runs it to
// completion. The session is unregistered only after run() returns, and sessionGone then tears
// down its tunnels.
asio::awaitable<void> ServerImpl::runSession(std::shared_ptr<wsock::WebSocket> ws, std::string remote, bool tls) {
    auto key = nextID();
    auto s = std::make_shared<AgentSession>(*this, key, std::move(ws), remote, tls);
    sessions_[key] = s;
    observe([&] {
        ++counters_.sessions;
        SessionInfo si;
        si.remote = remote;
        si.tls = tls;
        sessionInfo_[key] = si;
    });
    co_await s->run();
    sessions_.erase(key);
    sessionGone(*s);
}

// Called once authentication succeeds. It fills in the session id and mode, which are not known
// when runSession first records the session.
void ServerImpl::sessionOnline(const std::shared_ptr<AgentSession>& s) {
    observe([&] {
        ++counters_.authOK;
        auto& si = sessionInfo_[s->key()];
        si.id = s->id();
        si.mode = s->mode();
        si.online = true;
    });
}

// Iterates a copy of the map, so the loop does not depend on s.tunnels staying unchanged while
// each tunnel is removed. The observer entry goes last.
void ServerImpl::sessionGone(AgentSession& s) {
    auto tunnels = s.tunnels;
    for (auto& [id, t] : tunnels) removeTunnel(t);
    s.tunnels.clear();
    observe([&] { sessionInfo_.erase(s.key()); });
}

std::string ServerImpl::publicHTTPURL(const std::string& host) const {
    bool https = addrs_.publicListen.port == 0 && addrs_.listen.port == 0;
    std::uint16_t port = opts_.publicPort ? opts_.publicPort : addrs_.publicHTTPPort;
    std::string url = std::string(https ? "https://" : "http://") + host;
    if (port != (https ? 443 : 80)) url += ":" + std::to_string(port);
    return url;
}

// An empty host never matches, even if some map entry were keyed by "".
std::shared_ptr<Tunnel> ServerImpl::tunnelForHost(const std::string& host) const {
    if (host.empty()) return nullptr;
    auto it = byHost_.find(host);
    return it == byHost_.end() ? nullptr : it->second;
}

// Checks the request and the plan limits, then builds a tunnel. It returns a Refusal, or nullopt
// with resp filled in. A limit of zero means unlimited. The tunnel is entered into byID_ and the
// session only after every refusal check has passed, so a refused request leaves nothing to undo.
std::optional<Refusal> ServerImpl::createTunnel(const std::shared_ptr<AgentSession>& s, const proto::TunnelReq& req,
                                                proto::TunnelResp& resp) {
    if (auto bad = checkTunnelReq(req)) return bad;
    const auto& lim = opts_.account.Limits;
    int total = static_cast<int>(s->tunnels.size());
    int tcpCount = 0;
    // Counted before the new tunnel exists. With MaxTCPTunnels 2 and two live TCP tunnels, a third
    // request is refused with tcp_limit.
    for (const auto& [id, t] : s->tunnels) tcpCount += t->proto == "tcp";
    if (lim.MaxTunnels > 0 && total >= lim.MaxTunnels) return Refusal{"tunnel_limit", ""};

    auto t = std::make_shared<Tunnel>();
    // Draws random ids until one is not in use.
    do {
        t->id = "tun_" + randomHex(8);
    } while (byID_.contains(t->id));
    t->name = req.Name;
    t->proto = req.Proto;
    t->basicAuth = req.BasicAuth;
    t->session = s;
    t->sessionID = s->id();

    if (req.Proto == "tcp") {
        if (!opts_.allowTCP) return Refusal{"tcp_not_allowed", ""};
        if (lim.MaxTCPTunnels > 0 && tcpCount >= lim.MaxTCPTunnels) return Refusal{"tcp_limit", ""};
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(opts_.tcpBind, ec);
        if (ec) return Refusal{"internal", "the server's TCP address is invalid"};
        std::vector<int> tries;
        // An explicit RemotePort is tried alone, and failing it gives port_unavailable. Otherwise
        // the reclaimed port is tried first, then port 0, which lets the OS pick a free port.
        if (req.RemotePort) {
            tries = {req.RemotePort};
        } else {
            if (req.ReclaimPort) tries.push_back(req.ReclaimPort);
            tries.push_back(0);
        }
        for (int port : tries) {
            auto a = std::make_unique<tcp::acceptor>(*ioc_);
            tcp::endpoint ep(addr, static_cast<std::uint16_t>(port));
            a->open(ep.protocol(), ec);
            if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec) a->bind(ep, ec);
            if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
            if (!ec) {
                t->port = a->local_endpoint().port();
                t->acceptor = std::move(a);
                break;
            }
        }
        if (!t->acceptor) {
            if (req.RemotePort) return Refusal{"port_unavailable", ""};
            return Refusal{"internal", "no TCP port could be opened"};
        }
        std::string host = opts_.tcpHost.empty() ? opts_.tcpBind : opts_.tcpHost;
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        t->publicURL = "tcp://" + host + ":" + std::to_string(t->port);
    } else {
        Refusal why;
        auto host = chooseHTTPHost(
            req, naming_, [&](const std::string& h) { return byHost_.contains(h); }, randomLabel, why);
        if (!host) return why;
        t->host = *host;
        t->publicURL = publicHTTPURL(*host);
        byHost_[t->host] = t;
    }
    byID_[t->id] = t;
    s->tunnels[t->id] = t;
    s->lastTunnelID = t->id;
    // The accept loop starts only after the tunnel is fully registered.
    if (t->acceptor) spawn(tcpAcceptLoop(t), "tcp tunnel");

    resp.TunnelID = t->id;
    resp.PublicURL = t->publicURL;
    resp.Hostname = t->host;
    resp.RemotePort = t->port;
    observeTunnels();
    observe([&] { sessionInfo_[s->key()].tunnelIDs.push_back(t->id); });
    log().info("tunnel online",
               {{"session", s->id()}, {"tunnel", req.Name}, {"tunnel_id", t->id}, {"url", t->publicURL}});
    return std::nullopt;
}

// Idempotent: the closed flag makes repeated calls from closeTunnel and sessionGone harmless.
void ServerImpl::removeTunnel(const std::shared_ptr<Tunnel>& t) {
    if (t->closed) return;
    t->closed = true;
    byID_.erase(t->id);
    limitBursts_.erase("tunnel " + t->id);
    if (!t->host.empty()) {
        auto it = byHost_.find(t->host);
        // The host entry is erased only if it still points to this tunnel, so a host already owned
        // by another tunnel is left alone.
        if (it != byHost_.end() && it->second == t) byHost_.erase(it);
    }
    if (t->acceptor) {
        boost::system::error_code ec;
        t->acceptor->close(ec);
    }
    t->conns.runAll();
    observeTunnels();
    log().info("tunnel closed", {{"session", t->sessionID}, {"tunnel", t->name}, {"tunnel_id", t->id}});
}

// ---------------------------------------------------------------------------

AgentSession::AgentSession(ServerImpl& srv, std::uint64_t key, std::shared_ptr<wsock::WebSocket> ws,
                           std::string remote, bool tls)
    : srv_(srv), key_(key), ws_(std::move(ws)), remote_(std::move(remote)), tls_(tls) {}

// Only the first call takes effect, so the first reason given is the one logged. Closing the
// multiplexer is skipped if it never started.
void AgentSession::end(const std::string& why) {
    if (ended_) return;
    ended_ = true;
    endReason_ = why;
    // Closing the multiplexer wakes every task of this session.
    if (muxStarted_) mux_.async_close(asio::detached);
}

// Unlike end(), this aborts the WebSocket and the multiplexer at once, even if end() was already
// called. An earlier reason is kept.
void AgentSession::drop() {
    if (!ended_) {
        ended_ = true;
        endReason_ = "dropped by the server";
    }
    if (ws_) ws_->abort();
    if (muxStarted_) mux_.abort();
}

// Closes only the control stream. The multiplexer and any data streams stay open.
void AgentSession::halfClose() {
    if (ctrl_) ctrl_.close();
}

void AgentSession::goAway() {
    if (muxStarted_) mux_.goAway();
}

// Frames are queued and written in order by one writer at a time, which writing_ guards. Frames
// sent after the session ended, or before the control stream exists, are discarded.
void AgentSession::sendFrame(std::string frame) {
    if (ended_ || !ctrl_) return;
    outq_.push_back(std::move(frame));
    if (!writing_) {
        writing_ = true;
        srv_.spawn(writer(), "control writer");
    }
}

// Holds a reference to the session so it outlives the write. Each frame gets its own deadline,
// which is cleared afterwards.
asio::awaitable<void> AgentSession::writer() {
    auto self = shared_from_this();
    while (!outq_.empty() && !ended_) {
        std::string frame = std::move(outq_.front());
        outq_.pop_front();
        ctrl_.setWriteDeadline(mux::Clock::now() + kControlWriteTimeout);
        auto r = co_await proto::detail::writeFrame(ctrl_, base::Result<std::string>(std::move(frame)));
        ctrl_.setWriteDeadline(mux::kNoDeadline);
        if (!r) {
            srv_.log().debug("control write failed", {{"session", id_}, {"err", r.error()}});
            end("control write failed");
            break;
        }
    }
    // After a failure or the end of the session, queued frames are dropped. Resetting writing_
    // lets the next sendFrame spawn a fresh writer.
    outq_.clear();
    writing_ = false;
}

void AgentSession::closeTunnel(const std::shared_ptr<Tunnel>& t, const std::string& reason) {
    proto::TunnelClosed tc;
    tc.TunnelID = t->id;
    tc.Reason = reason;
    // The agent is told before the tunnel is removed. If encoding fails, no message is sent, but
    // the tunnel is still removed.
    if (auto f = proto::encodeMsg(proto::kMsgTunnelClosed, tc)) sendFrame(std::move(*f));
    tunnels.erase(t->id);
    srv_.removeTunnel(t);
}

// Returns after d or when the multiplexer ends, whichever comes first. Callers must check ended_
// themselves afterwards.
asio::awaitable<void> AgentSession::sleepOrEnd(base::Duration d) {
    if (ended_ || mux_.isClosed()) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await (t.async_wait(kAwait) || mux_.async_wait_ended(kAwait));
}

// Waits for the multiplexer to end. A zero limit waits with no timeout. Otherwise, when the
// watchdog fires, it calls end(), which closes the multiplexer and so completes the wait.
asio::awaitable<void> AgentSession::waitEnded(base::Duration limit) {
    auto self = shared_from_this();
    Watchdog wd(co_await asio::this_coro::executor);
    if (limit > base::Duration::zero()) wd.arm(limit, [this] { end("timed out waiting for the agent to hang up"); });
    co_await mux_.async_wait_ended(kAwait);
}

// Carries out a scripted reply. It returns false only when the session was dropped.
bool AgentSession::act(const Reply& r) {
    switch (r.kind) {
        case Reply::Kind::Never:
            return true;
        case Reply::Kind::Drop:
            drop();
            return false;
        case Reply::Kind::HalfClose:
            halfClose();
            return true;
        case Reply::Kind::GoAway:
            if (r.goAwayCode == 0) {
                goAway();
                return true;
            }
            drop();
            return false;
        case Reply::Kind::Message: {
            // Builds the envelope by hand, with the scripted payload text inserted as given, so
            // the test API can send messages the encoder would not produce.
            std::string json = "{\"type\":" + base::jsonString(r.type);
            if (!r.payload.empty()) json += ",\"payload\":" + r.payload;
            json += "}";
            std::string frame(4, '\0');
            auto n = static_cast<std::uint32_t>(json.size());
            // Writes a 4-byte big-endian length prefix. A 300-byte body gives the bytes 00 00 01
            // 2C.
            for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
            sendFrame(frame + json);
            return true;
        }
        default:
            return true;
    }
}

// Every stream after the control stream is accepted and reset at once. With maxStrayStreams at 3,
// the fourth such stream ends the session.
asio::awaitable<void> AgentSession::strayStreams() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, st] = co_await mux_.async_accept(kAwait);
        if (ec) co_return;
        st.reset();
        if (++strays_ > srv_.opts().maxStrayStreams) {
            srv_.log().warn("agent opened too many streams", {{"session", id_}, {"remote", remote_}});
            end("the agent opened too many streams");
            co_return;
        }
    }
}

asio::awaitable<void> AgentSession::run() {
    auto self = shared_from_this();
    const auto& o = srv_.opts();
    auto m = mux::Session::start(mux::Role::Server, ws_, o.mux);
    if (!m) {
        srv_.log().error("start multiplexer", {{"err", m.error()}});
        ws_->abort();
        co_return;
    }
    mux_ = std::move(*m);
    muxStarted_ = true;
    auto ex = co_await asio::this_coro::executor;
    auto started = std::chrono::steady_clock::now();

    // The agent opens its control stream first and sends "auth" on it, within the time limit.
    Watchdog wd(ex);
    // If no control stream and "auth" arrive within authTimeout, the connection is dropped without
    // an answer.
    wd.arm(o.authTimeout, [this] {
        srv_.log().info("session ended before authentication", {{"remote", remote_}, {"reason", "timeout"}});
        drop();
    });
    auto [aec, st] = co_await mux_.async_accept(kAwait);
    if (aec) {
        wd.disarm();
        drop();
        co_return;
    }
    ctrl_ = std::move(st);
    // Started only after the control stream is taken, so the first accepted stream is always the
    // control stream.
    srv_.spawn(strayStreams(), "stray streams");
    auto env = co_await proto::ReadMsg(ctrl_);
    wd.disarm();

    // Sends a failed auth_resp. The caller then gives the agent kRefusedGrace to hang up.
    auto refuse = [&](std::string code, std::string text) {
        proto::AuthResp ar;
        ar.OK = false;
        ar.ErrorCode = std::move(code);
        ar.Error = std::move(text);
        ar.ServerVersion = serverVersion();
        if (auto f = proto::encodeMsg(proto::kMsgAuthResp, ar)) sendFrame(std::move(*f));
    };

    proto::Auth auth;
    bool decoded = false;
    if (!env) {
        // Nothing readable came: there is nobody to answer.
        srv_.log().info("session ended before authentication", {{"remote", remote_}, {"err", env.error()}});
        // The multiplexer is closed and awaited before drop() aborts it.
        end("no authentication");
        co_await mux_.async_close(kAwait);
        drop();
        co_return;
    } else if (env->Type != proto::kMsgAuth) {
        refuse("invalid_request", "expected auth, got " + base::quote(env->Type));
    } else if (auto d = env->Decode(auth); !d) {
        refuse("invalid_request", d.error().text());
    } else {
        decoded = true;
    }

    if (!decoded) {
        co_await waitEnded(kRefusedGrace);
        drop();
        co_return;
    }

    srv_.observe([&] {
        ++srv_.counters_.auths;
        srv_.authsSeen_.push_back(auth);
        srv_.sessionInfo_[key_].auth = auth;
    });

    Reply r = srv_.nextAuthReply();
    // A scripted delay can be cut short by the session ending. The check that follows drops the
    // session in that case instead of answering.
    if (r.delay > base::Duration::zero()) co_await sleepOrEnd(r.delay);
    if (ended_ || mux_.isClosed()) {
        drop();
        co_return;
    }

    bool accepted = false;
    if (r.kind == Reply::Kind::Normal) {
        std::vector<std::uint8_t> km;
        // Keying material is exported only over TLS. Otherwise km stays empty and checkAuth
        // receives no bytes.
        if (auto tlsState = ws_->tlsState()) {
            if (auto e = tlsState->exportKeyingMaterial(kExporterLabel, 32)) km = std::move(*e);
        }
        AuthCheck check = srv_.credentials().checkAuth(auth, km);
        if (check.ok) {
            accepted = true;
            mode_ = check.mode;
        } else {
            srv_.log().info("session refused", {{"remote", remote_}, {"code", check.code}});
            refuse(check.code, check.text);
        }
    } else if (r.kind == Reply::Kind::Refuse) {
        srv_.log().info("session refused", {{"remote", remote_}, {"code", r.code}, {"scripted", true}});
        refuse(r.code, r.text);
    } else {
        // Other scripted kinds, such as Drop or Never, are carried out. The server then waits
        // without a time limit for the session to end.
        act(r);
        co_await waitEnded(base::Duration::zero());
        drop();
        co_return;
    }

    if (!accepted) {
        co_await waitEnded(kRefusedGrace);
        drop();
        co_return;
    }

    // The session id is created only once authentication succeeds, so a refused session has none.
    id_ = "sess_" + randomHex(8);
    online_ = true;
    proto::AuthResp ar;
    ar.OK = true;
    ar.SessionID = id_;
    ar.Account = o.account;
    ar.ServerVersion = serverVersion();
    if (auto f = proto::encodeMsg(proto::kMsgAuthResp, ar)) sendFrame(std::move(*f));
    srv_.sessionOnline(self);
    srv_.log().info("session online", {{"session", id_},
                                       {"mode", mode_},
                                       {"remote", remote_},
                                       {"tls", tls_},
                                       {"client_version", auth.ClientVersion}});

    // Returns when the control stream ends or a protocol error ends the session.
    co_await controlLoop();

    online_ = false;
    // An earlier reason, if one was set, is kept over the generic one.
    if (!ended_) end(endReason_.empty() ? "the control stream ended" : endReason_);
    co_await mux_.async_close(kAwait);
    ws_->abort();
    // The multiplexer's own close reason is logged next to the session's, because the two can
    // differ.
    auto reason = mux_.closeReason();
    srv_.log().info("session ended", {{"session", id_},
                                      {"reason", endReason_},
                                      {"mux", reason ? reason.message() : std::string()},
                                      {"online", std::chrono::steady_clock::now() - started}});
}

// Reads control messages until the stream fails. Only "tunnel_req" is handled. Message types that
// only the server sends, and a repeated "auth", end the session. Unknown types are ignored.
asio::awaitable<void> AgentSession::controlLoop() {
    for (;;) {
        auto env = co_await proto::ReadMsg(ctrl_);
        if (!env) {
            // The error branches set a reason only if none was set yet. A session already ended by
            // the server is not logged again.
            if (env.error().is(proto::ErrEOF)) {
                end("the agent closed the control stream");
            } else if (!ended_ && mux_.isClosed()) {
                end("the connection ended");
            } else if (!ended_) {
                srv_.log().info("control stream failed", {{"session", id_}, {"err", env.error()}});
                end("control stream: " + env.error().text());
            }
            co_return;
        }
        if (env->Type == proto::kMsgTunnelReq) {
            proto::TunnelReq req;
            if (auto d = env->Decode(req); !d) {
                srv_.log().info("protocol error", {{"session", id_}, {"err", d.error()}});
                end("protocol error: " + d.error().text());
                co_return;
            }
            srv_.observe([&] { ++srv_.counters_.tunnelReqs; });
            Reply r = srv_.nextTunnelReply(req.Name);
            // A delayed reply runs in its own task, so later requests keep being read. An
            // immediate one is awaited, so its answer goes out before the next request is read.
            if (r.delay > base::Duration::zero()) {
                srv_.spawn(handleTunnelReq(std::move(req), std::move(r)), "tunnel request");
            } else {
                co_await handleTunnelReq(std::move(req), std::move(r));
            }
            continue;
        }
        if (env->Type == proto::kMsgAuth || env->Type == proto::kMsgAuthResp || env->Type == proto::kMsgTunnelResp ||
            env->Type == proto::kMsgTunnelClosed || env->Type == proto::kMsgNotice) {
            srv_.log().info("protocol error", {{"session", id_}, {"type", env->Type}});
            end("protocol error: unexpected " + base::quote(env->Type));
            co_return;
        }
        srv_.log().debug("ignoring unknown control message", {{"session", id_}, {"type", env->Type}});
    }
}

asio::awaitable<void> AgentSession::handleTunnelReq(proto::TunnelReq req, Reply r) {
    auto self = shared_from_this();
    if (r.delay > base::Duration::zero()) co_await sleepOrEnd(r.delay);
    if (ended_ || mux_.isClosed()) co_return;

    proto::TunnelResp resp;
    resp.ReqID = req.ReqID;
    switch (r.kind) {
        case Reply::Kind::Normal:
            if (auto why = srv_.createTunnel(self, req, resp)) {
                // Fields that createTunnel may have filled are cleared, so a refusal carries only
                // ReqID and the error.
                resp = proto::TunnelResp{};
                resp.ReqID = req.ReqID;
                resp.ErrorCode = why->code;
                resp.Error = why->text;
                srv_.log().info("tunnel refused", {{"session", id_}, {"tunnel", req.Name}, {"code", why->code}});
            }
            break;
        case Reply::Kind::Refuse:
            resp.ErrorCode = r.code;
            resp.Error = r.text;
            srv_.log().info("tunnel refused", {{"session", id_}, {"tunnel", req.Name}, {"code", r.code}, {"scripted", true}});
            break;
        case Reply::Kind::ReuseID: {
            // Answers with an id that is already live in this session.
            auto it = tunnels.find(lastTunnelID);
            if (it == tunnels.end()) {
                resp.ErrorCode = "internal";
                resp.Error = "no tunnel id to reuse";
            } else {
                resp.TunnelID = it->second->id;
                resp.PublicURL = it->second->publicURL;
                resp.Hostname = it->second->host;
                resp.RemotePort = it->second->port;
            }
            break;
        }
        default:
            // Scripted kinds such as Drop, GoAway or Never send no "tunnel_resp".
            act(r);
            co_return;
    }
    if (auto f = proto::encodeMsg(proto::kMsgTunnelResp, resp)) sendFrame(std::move(*f));
}

}  // namespace halvarin::server
