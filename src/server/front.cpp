// The listeners and the front door: TLS, the first request head of every
// connection, and the choice between the tunnel endpoint, the broker and the
// public side.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "base/duration.h"
#include "base/text.h"
#include "server/broker.h"
#include "server/http_framing.h"
#include "server/responses.h"
#include "server/server_impl.h"
#include "wsock/accept.h"
#include "wsock/tcp_stream.h"

namespace halvarin::server {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
static_assert(kReadChunk <= kReadBufferSize);
constexpr const char* kNotUpgrade = "this is the halvarin tunnel endpoint; connect with halvarin\n";
constexpr const char* kJSON = "application/json";
constexpr const char* kBusy = "the server is busy; try again later\n";
// Refusals by a connection limit less than this apart belong to one burst (one log line).
constexpr auto kBurstGap = std::chrono::seconds(5);
// The burst key of header time-outs (scopes of the connection limits start with "all" or "tunnel").
const std::string kHeaderTimeoutBurst = "header timeout";
// How long a connection turned away with 503 may take to hang up.
constexpr auto kBusyLinger = std::chrono::seconds(2);

// "host:port", "[v6]:port" or ":port" (every interface).
base::Result<tcp::endpoint> parseListenAddress(const std::string& text, std::optional<std::uint16_t> reuse) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return base::fail("invalid listen address " + base::quote(text));
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return base::fail("listen address " + base::quote(text) + " has no port");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port) > 65535) {
        return base::fail("invalid port in listen address " + base::quote(text));
    }
    auto p = static_cast<std::uint16_t>(std::stoul(port));
    if (p == 0 && reuse) p = *reuse;
    if (host.empty()) return tcp::endpoint(tcp::v4(), p);
    if (base::equalFold(host, "localhost")) host = "127.0.0.1";
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return base::fail("listen address " + base::quote(text) + ": the host must be an IP address or localhost");
    return tcp::endpoint(addr, p);
}

std::string urlHost(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_unspecified()) return a.is_v6() ? "[::1]" : "127.0.0.1";
    if (a.is_v6()) return "[" + a.to_string() + "]";
    return a.to_string();
}

// The path of a request target, without the query.
std::string_view targetPath(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// A Host value safe to put into a URL we hand back: host name or IP literal and a port.
bool plainAuthority(std::string_view v) {
    if (v.empty() || v.size() > 255) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
}

template <class S>
tcp::socket& lowest(S& s) {
    if constexpr (std::is_same_v<S, tcp::socket>) {
        return s;
    } else {
        return s.next_layer();
    }
}

}  // namespace

base::Result<void> ServerImpl::bindListeners() {
    const std::string* specs[3] = {&opts_.listen, &opts_.tlsListen, &opts_.publicListen};
    const char* names[3] = {"main", "tls", "public"};
    Endpoint* outs[3] = {&addrs_.listen, &addrs_.tlsListen, &addrs_.publicListen};
    addrs_ = Addresses{};
    for (int i = 0; i < 3; ++i) {
        if (specs[i]->empty()) continue;
        auto ep = parseListenAddress(*specs[i], boundPorts_[i]);
        if (!ep) return base::fail(base::Error::wrapPrefix("server", ep.error()));
        auto a = std::make_unique<tcp::acceptor>(*ioc_);
        boost::system::error_code ec;
        a->open(ep->protocol(), ec);
        if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a->bind(*ep, ec);
        if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return base::fail("server: listen on " + *specs[i] + ": " + ec.message());
        auto local = a->local_endpoint(ec);
        boundPorts_[i] = local.port();
        outs[i]->host = local.address().to_string();
        outs[i]->port = local.port();
        listeners_[i] = std::move(a);
        std::string hostPart = urlHost(local) + ":" + std::to_string(local.port());
        if (i == 0) {
            addrs_.tunnelURL = "ws://" + hostPart + std::string(kTunnelPath);
            if (opts_.broker) addrs_.brokerURL = "http://" + hostPart + std::string(kBrokerPath);
        } else if (i == 1) {
            addrs_.tlsTunnelURL = "wss://" + hostPart + std::string(kTunnelPath);
            if (opts_.broker) addrs_.tlsBrokerURL = "https://" + hostPart + std::string(kBrokerPath);
        }
        log().info("server listening", {{"listener", names[i]}, {"addr", endpointText(local)}});
    }
    addrs_.publicHTTPPort = addrs_.publicListen.port ? addrs_.publicListen.port
                            : addrs_.listen.port    ? addrs_.listen.port
                                                    : addrs_.tlsListen.port;
    spawnListeners();
    return {};
}

void ServerImpl::spawnListeners() {
    const ListenerRole roles[3] = {ListenerRole::Main, ListenerRole::TLS, ListenerRole::PublicOnly};
    for (int i = 0; i < 3; ++i) {
        if (listeners_[i]) spawn(acceptLoop(*listeners_[i], roles[i]), "listener");
    }
}

asio::awaitable<void> ServerImpl::acceptLoop(tcp::acceptor& a, ListenerRole role) {
    tcp::endpoint remote;
    for (;;) {
        // The peer's address comes with the accept: no getpeername per connection.
        auto [ec, sock] = co_await a.async_accept(remote, kAwait);
        if (stopping_ || !a.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: give the system a moment rather than spin.
            log().warn("accept failed", {{"err", ec.message()}});
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await t.async_wait(kAwait);
            continue;
        }
        wsock::tuneSocket(sock);
        spawn(serveConnection(std::move(sock), role, remote), "connection");
    }
}

ConnSlot ServerImpl::publicSlot() {
    if (opts_.maxPublicConns && publicOpen_ >= opts_.maxPublicConns) {
        limitReached("all tunnels", opts_.maxPublicConns);
        return {};
    }
    ++publicOpen_;
    observe([&] { counters_.publicOpen = publicOpen_; });
    return ConnSlot(&publicOpen_, [this] { observe([&] { counters_.publicOpen = publicOpen_; }); });
}

ConnSlot ServerImpl::tunnelSlot(const std::shared_ptr<Tunnel>& t) {
    if (opts_.maxConnsPerTunnel && t->slotsTaken >= opts_.maxConnsPerTunnel) {
        limitReached("tunnel " + t->id, opts_.maxConnsPerTunnel);
        return {};
    }
    ++t->slotsTaken;
    // The slot keeps its tunnel alive: the count lives there.
    return ConnSlot(&t->slotsTaken, std::shared_ptr<void>(t));
}

bool ServerImpl::burstBegins(const std::string& key, std::uint64_t& previous) {
    auto now = std::chrono::steady_clock::now();
    auto& b = limitBursts_[key];
    bool begins = b.refused == 0 || now - b.last > kBurstGap;
    if (begins) {
        previous = b.refused;
        b.refused = 0;
    }
    ++b.refused;
    b.last = now;
    return begins;
}

void ServerImpl::limitReached(const std::string& scope, std::uint32_t limit) {
    std::uint64_t previous = 0;
    if (burstBegins(scope, previous)) {
        constexpr const char* kMsg = "public connection limit reached; refusing connections";
        if (previous) {
            log().warn(kMsg, {{"scope", scope}, {"limit", limit}, {"refused_in_last_burst", previous}});
        } else {
            log().warn(kMsg, {{"scope", scope}, {"limit", limit}});
        }
    }
    observe([&] { ++counters_.limitRefusals; });
}

void ServerImpl::headerTimedOut(const tcp::endpoint& remote) {
    // A flood of slow heads must not become a flood of log lines.
    std::uint64_t previous = 0;
    if (!burstBegins(kHeaderTimeoutBurst, previous)) return;
    std::string reason = "no complete request head within " + base::formatDuration(opts_.headerTimeout);
    if (previous) {
        log().info("public request refused",
                   {{"reason", reason}, {"remote", endpointText(remote)}, {"refused_in_last_burst", previous}});
    } else {
        log().info("public request refused", {{"reason", reason}, {"remote", endpointText(remote)}});
    }
}

asio::awaitable<void> ServerImpl::refuseBusy(tcp::socket sock, ListenerRole role) {
    boost::system::error_code ec;
    if (role == ListenerRole::TLS) {
        // Answering would take a handshake first: the place it would need is what is missing.
        sock.close(ec);
        co_return;
    }
    Hook closer;
    addCloser(closer, [&sock] {
        boost::system::error_code e;
        sock.close(e);
    });
    Timeout wd;
    wd.arm(timeouts(kBusyLinger), [&sock] {
        boost::system::error_code e;
        sock.close(e);
    });
    std::vector<std::pair<std::string, std::string>> extra;
    extra.emplace_back(std::string("Retry-After"), std::string("5"));
    std::string answer = textResponse(503, kBusy, true, extra);
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer), kAwait);
    if (!wec) {
        // Read what the client sent until it hangs up, so that closing does not
        // turn into a reset that could destroy the answer on its way.
        sock.shutdown(tcp::socket::shutdown_send, ec);
        std::array<char, 4096> sink{};
        for (;;) {
            auto [rec, rn] = co_await sock.async_read_some(asio::buffer(sink), kAwait);
            if (rec) break;
        }
    }
    wd.disarm();
    sock.close(ec);
}

namespace {

// The requests of one connection until it is handed on: to the public side
// (its Host names a tunnel), to an agent session (the tunnel endpoint), or
// answered here (the broker, 404).
template <class S>
class FrontDoor {
public:
    FrontDoor(ServerImpl& srv, S& s, ListenerRole role, tcp::endpoint remote, ConnSlot& slot)
        : srv_(srv),
          s_(s),
          role_(role),
          tls_(role == ListenerRole::TLS),
          remote_(remote),
          slot_(slot),
          chunk_(srv.takeReadBuffer()) {}
    ~FrontDoor() { srv_.returnReadBuffer(std::move(chunk_)); }
    FrontDoor(const FrontDoor&) = delete;
    FrontDoor& operator=(const FrontDoor&) = delete;

    asio::awaitable<void> run() {
        RequestHead head;
        for (bool first = true;; first = false) {
            std::size_t used = 0;
            if (!co_await readHead(head, used, first)) co_return;

            std::string host = hostOnly(head.hostValue());
            if (auto t = srv_.tunnelForHost(host)) {
                // The public side takes the head as read, and the read buffer.
                // (Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.)
                FirstRequest first{std::move(buf_), &head, used, std::move(t), std::move(chunk_)};
                auto pipe = srv_.proxyHTTP(s_, std::move(first), tls_, remote_);
                co_await std::move(pipe);
                co_return;
            }
            std::string_view path = targetPath(head.target);
            bool control = role_ != ListenerRole::PublicOnly;
            if (control && path == kTunnelPath) {
                co_await startSession(head, used);
                co_return;
            }
            bool more = control && srv_.opts().broker && path == kBrokerPath ? co_await brokerCall(head, used)
                                                                               : co_await notFound(head, used);
            if (!more) co_return;
        }
    }

private:
    void closeSocket() {
        boost::system::error_code e;
        lowest(s_).close(e);
    }

    asio::awaitable<bool> send(std::string text) {
        auto [ec, n] = co_await asio::async_write(s_, asio::buffer(text), kAwait);
        co_return !ec;
    }

    // One request head into `head` (`used` bytes of buf_). A new connection has
    // the header time limit from the start; a kept-alive one may wait the idle
    // time for its next request, whose head then has the header time limit from
    // its first byte. False when the connection is finished (a bad head was answered).
    asio::awaitable<bool> readHead(RequestHead& head, std::size_t& used, bool first) {
        const Options& o = srv_.opts();
        Timeout wd;
        bool timedOut = false;
        auto armHeader = [&] {
            wd.arm(srv_.timeouts(o.headerTimeout), [this, &timedOut] {
                timedOut = true;
                closeSocket();
            });
        };
        bool idle = !first && buf_.empty();
        if (idle) {
            wd.arm(srv_.timeouts(o.idleTimeout), [this] { closeSocket(); });
        } else {
            armHeader();
        }
        HeadParse parsed;
        std::string why;
        for (;;) {
            parsed = parseRequestHead(buf_, kHeadLimit, head, used, &why);
            if (parsed != HeadParse::NeedMore) break;
            auto [ec, n] = co_await s_.async_read_some(asio::buffer(chunk_.get(), kReadChunk), kAwait);
            if (ec) {
                // A connection that sent part of a head and then nothing more is a refused request too.
                if (timedOut && !buf_.empty()) srv_.headerTimedOut(remote_);
                co_return false;
            }
            buf_.append(chunk_.get(), n);
            if (idle) {
                idle = false;
                armHeader();
            }
        }
        wd.disarm();
        if (parsed == HeadParse::Done) co_return true;
        int status = parsed == HeadParse::TooLarge ? 431 : parsed == HeadParse::Unsupported ? 501 : 400;
        srv_.logRefused(status, why, remote_, "");
        co_await send(textResponse(status, "", true));
        co_return false;
    }

    // The tunnel endpoint: the WebSocket upgrade, then the agent's session.
    asio::awaitable<void> startSession(const RequestHead& head, std::size_t used) {
        if (!head.upgrade || head.method != "GET") {
            std::vector<std::pair<std::string, std::string>> extra;
            extra.emplace_back(std::string("Upgrade"), std::string("websocket"));
            co_await send(textResponse(426, kNotUpgrade, true, extra));
            co_return;
        }
        if (buf_.size() != used) {
            co_await send(textResponse(400, "", true));
            co_return;
        }
        wsock::UpgradeRequest req;
        req.method_string(head.method);
        req.target(head.target);
        req.version(head.version);
        for (const auto& [n, v] : head.fields) req.insert(n, v);
        auto ws = co_await wsock::acceptWebSocket(std::move(s_), req);
        if (!ws) {
            srv_.log().debug("websocket upgrade failed", {{"remote", endpointText(remote_)}, {"err", ws.error()}});
            co_return;
        }
        // An agent is not a public connection: its place goes back, and so
        // does the read buffer (the session reads with its own).
        slot_.release();
        srv_.returnReadBuffer(std::move(chunk_));
        co_await srv_.runSession(std::move(*ws), endpointText(remote_), tls_);
    }

    // One broker request with its body; true when the connection stays for another.
    asio::awaitable<bool> brokerCall(const RequestHead& head, std::size_t used) {
        if (head.chunked) {
            co_await send(textResponse(411, "", true));
            co_return false;
        }
        if (head.contentLength > kMaxBrokerBody) {
            co_await send(textResponse(413, "", true));
            co_return false;
        }
        std::size_t want = used + static_cast<std::size_t>(head.contentLength);
        Timeout wd;
        wd.arm(srv_.timeouts(srv_.opts().headerTimeout), [this] { closeSocket(); });
        while (buf_.size() < want) {
            auto [ec, n] = co_await s_.async_read_some(asio::buffer(chunk_.get(), kReadChunk), kAwait);
            if (ec) co_return false;
            buf_.append(chunk_.get(), n);
        }
        wd.disarm();
        std::string hostValue(head.hostValue());
        BrokerCall call;
        call.method = head.method;
        call.authorization = std::string(head.field("Authorization").value_or(""));
        call.body = buf_.substr(used, want - used);
        buf_.erase(0, want);
        std::string authority = plainAuthority(hostValue) ? hostValue : endpointText(lowest(s_).local_endpoint());
        call.tunnelURL = std::string(tls_ ? "wss://" : "ws://") + authority + std::string(kTunnelPath);

        BrokerReply script = srv_.nextBrokerReply();
        if (script.delay > base::Duration::zero()) {
            asio::steady_timer t(s_.get_executor(), script.delay);
            co_await t.async_wait(kAwait);
        }
        BrokerAnswerOut ans = answerBroker(call, script, srv_.opts(), srv_.credentials());
        srv_.observe([&] {
            ++srv_.counters_.brokerCalls;
            if (ans.request) srv_.brokerSeen_.emplace_back(ans.bearer, *ans.request);
        });
        srv_.log().info("broker request",
                        {{"status", ans.status},
                         {"credential", ans.bearerKind.empty() ? std::string("none") : ans.bearerKind},
                         {"remote", endpointText(remote_)}});
        std::vector<std::pair<std::string, std::string>> extra;
        if (ans.brokerHeader) extra.emplace_back("X-Halvarin-Broker", "1");
        if (!ans.retryAfter.empty()) extra.emplace_back("Retry-After", ans.retryAfter);
        if (ans.allow) extra.emplace_back("Allow", "POST");
        extra.emplace_back("Cache-Control", "no-store");
        bool close = !head.keepAlive;
        if (!co_await send(rawResponse(ans.status, kJSON, ans.body, close, extra))) co_return false;
        co_return !close;
    }

    // Nothing here: a tunnel name that is not live, or an unknown path.
    asio::awaitable<bool> notFound(const RequestHead& head, std::size_t used) {
        std::string hostValue(head.hostValue());
        std::string host = hostOnly(hostValue);
        const std::string& domain = srv_.naming_.baseDomain;
        std::string label;
        if (host.size() > domain.size() + 1 && host.ends_with("." + domain)) label = host;
        bool close = head.chunked || head.contentLength > 0 || !head.keepAlive;
        std::string body = label.empty() ? std::string("not found\n") : "Tunnel " + label + " not found\n";
        srv_.logRefused(404, label.empty() ? "no tunnel and no endpoint here" : "no live tunnel for this host", remote_,
                        hostValue);
        if (!co_await send(textResponse(404, body, close))) co_return false;
        if (close) co_return false;
        buf_.erase(0, used);
        co_return true;
    }

    ServerImpl& srv_;
    S& s_;
    ListenerRole role_;
    bool tls_;
    tcp::endpoint remote_;
    ConnSlot& slot_;
    std::string buf_;
    std::unique_ptr<char[]> chunk_;  ///< kReadBufferSize bytes, read kReadChunk at a time
};

}  // namespace

asio::awaitable<void> ServerImpl::serveConnection(tcp::socket sock, ListenerRole role, tcp::endpoint remote) {
    if (role != ListenerRole::PublicOnly) observe([&] { ++counters_.connections; });
    // Until its first request makes it an agent session, every connection counts as public.
    ConnSlot slot = publicSlot();
    if (!slot) {
        co_await refuseBusy(std::move(sock), role);
        co_return;
    }

    Hook closer;
    if (role != ListenerRole::TLS) {
        addCloser(closer, [&sock] {
            boost::system::error_code e;
            sock.close(e);
        });
        FrontDoor<tcp::socket> door(*this, sock, role, remote, slot);
        co_await door.run();
        co_return;
    }

    SslStream ss(std::move(sock), *tls_);
    addCloser(closer, [&ss] {
        boost::system::error_code e;
        ss.next_layer().close(e);
    });
    Timeout wd;
    wd.arm(timeouts(opts_.headerTimeout), [&ss] {
        boost::system::error_code e;
        ss.next_layer().close(e);
    });
    auto [hec] = co_await ss.async_handshake(asio::ssl::stream_base::server, kAwait);
    wd.disarm();
    if (hec) {
        log().debug("tls handshake failed", {{"remote", endpointText(remote)}, {"err", hec.message()}});
    } else {
        FrontDoor<SslStream> door(*this, ss, role, remote, slot);
        co_await door.run();
    }
}

}  // namespace halvarin::server
