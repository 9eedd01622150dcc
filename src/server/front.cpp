// The listeners and the front door: TLS, the first request head of every
// connection, and the choice between the tunnel endpoint, the broker and the
// public side.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/duration.h"
#include "base/text.h"
#include "server/broker.h"
#include "server/http_framing.h"
#include "server/responses.h"
#include "server/server_impl.h"
#include "server/watchdog.h"
#include "wsock/accept.h"
#include "wsock/tcp_stream.h"

namespace halvarin::server {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr const char* kNotUpgrade = "this is the halvarin tunnel endpoint; connect with halvarin\n";
constexpr const char* kJSON = "application/json";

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
    for (;;) {
        auto [ec, sock] = co_await a.async_accept(kAwait);
        if (stopping_ || !a.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: give the system a moment rather than spin.
            log().warn("accept failed", {{"err", ec.message()}});
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await t.async_wait(kAwait);
            continue;
        }
        wsock::tuneSocket(sock);
        spawn(serveConnection(std::move(sock), role), "connection");
    }
}

asio::awaitable<void> ServerImpl::serveConnection(tcp::socket sock, ListenerRole role) {
    boost::system::error_code ec;
    auto remote = sock.remote_endpoint(ec);
    if (ec) co_return;
    if (role != ListenerRole::PublicOnly) observe([&] { ++counters_.connections; });

    if (role != ListenerRole::TLS) {
        auto closer = addCloser([&sock] {
            boost::system::error_code e;
            sock.close(e);
        });
        co_await serveHTTP(sock, role, remote);
        removeCloser(closer);
        co_return;
    }

    SslStream ss(std::move(sock), *tls_);
    auto closer = addCloser([&ss] {
        boost::system::error_code e;
        ss.next_layer().close(e);
    });
    Watchdog wd(ss.get_executor());
    wd.arm(opts_.headerTimeout, [&ss] {
        boost::system::error_code e;
        ss.next_layer().close(e);
    });
    auto [hec] = co_await ss.async_handshake(asio::ssl::stream_base::server, kAwait);
    wd.disarm();
    if (hec) {
        log().debug("tls handshake failed", {{"remote", endpointText(remote)}, {"err", hec.message()}});
    } else {
        co_await serveHTTP(ss, role, remote);
    }
    removeCloser(closer);
}

template <class S>
asio::awaitable<void> ServerImpl::serveHTTP(S& s, ListenerRole role, tcp::endpoint remote) {
    const bool tls = role == ListenerRole::TLS;
    std::string buf;
    std::vector<char> chunk(kReadChunk);
    Watchdog wd(s.get_executor());

    auto send = [&](std::string text) -> asio::awaitable<bool> {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), kAwait);
        co_return !ec;
    };

    for (;;) {
        // One request head, within the header time limit.
        RequestHead head;
        std::size_t used = 0;
        HeadParse parsed;
        std::string why;
        bool timedOut = false;
        wd.arm(opts_.headerTimeout, [&s, &timedOut] {
            timedOut = true;
            boost::system::error_code e;
            lowest(s).close(e);
        });
        for (;;) {
            parsed = parseRequestHead(buf, kHeadLimit, head, used, &why);
            if (parsed != HeadParse::NeedMore) break;
            auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kAwait);
            if (ec) {
                // A connection that sent part of a head and then nothing more is a refused request too.
                if (timedOut && !buf.empty()) {
                    logRefused(0, "no complete request head within " + base::formatDuration(opts_.headerTimeout),
                               remote, "");
                }
                co_return;
            }
            buf.append(chunk.data(), n);
        }
        wd.disarm();
        if (parsed != HeadParse::Done) {
            int status = parsed == HeadParse::TooLarge ? 431 : parsed == HeadParse::Unsupported ? 501 : 400;
            logRefused(status, why, remote, "");
            std::string answer = textResponse(status, "", true);
            co_await send(std::move(answer));
            co_return;
        }

        std::string hostValue = head.hostValue();
        std::string host = hostOnly(hostValue);
        if (tunnelForHost(host)) {
            co_await proxyHTTP(s, std::move(buf), tls, remote);
            co_return;
        }

        std::string_view path = targetPath(head.target);
        bool control = role != ListenerRole::PublicOnly;
        bool hasBody = head.chunked || head.contentLength > 0;

        if (control && path == kTunnelPath) {
            if (!head.upgrade || head.method != "GET") {
                std::vector<std::pair<std::string, std::string>> extra;
                extra.emplace_back(std::string("Upgrade"), std::string("websocket"));
                std::string answer = textResponse(426, kNotUpgrade, true, extra);
                co_await send(std::move(answer));
                co_return;
            }
            if (buf.size() != used) {
                std::string answer = textResponse(400, "", true);
                co_await send(std::move(answer));
                co_return;
            }
            wsock::UpgradeRequest req;
            req.method_string(head.method);
            req.target(head.target);
            req.version(head.version);
            for (const auto& [n, v] : head.fields) req.insert(n, v);
            auto ws = co_await wsock::acceptWebSocket(std::move(s), req);
            if (!ws) {
                log().debug("websocket upgrade failed", {{"remote", endpointText(remote)}, {"err", ws.error()}});
                co_return;
            }
            co_await runSession(std::move(*ws), endpointText(remote), tls);
            co_return;
        }

        if (control && opts_.broker && path == kBrokerPath) {
            if (head.chunked) {
                std::string answer = textResponse(411, "", true);
                co_await send(std::move(answer));
                co_return;
            }
            if (head.contentLength > kMaxBrokerBody) {
                std::string answer = textResponse(413, "", true);
                co_await send(std::move(answer));
                co_return;
            }
            std::size_t want = used + static_cast<std::size_t>(head.contentLength);
            wd.arm(opts_.headerTimeout, [&s] {
                boost::system::error_code e;
                lowest(s).close(e);
            });
            while (buf.size() < want) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kAwait);
                if (ec) co_return;
                buf.append(chunk.data(), n);
            }
            wd.disarm();
            BrokerCall call;
            call.method = head.method;
            call.authorization = std::string(head.field("Authorization").value_or(""));
            call.body = buf.substr(used, want - used);
            buf.erase(0, want);
            std::string authority = plainAuthority(hostValue) ? hostValue : endpointText(lowest(s).local_endpoint());
            call.tunnelURL = std::string(tls ? "wss://" : "ws://") + authority + std::string(kTunnelPath);

            BrokerReply script = nextBrokerReply();
            if (script.delay > base::Duration::zero()) {
                asio::steady_timer t(s.get_executor(), script.delay);
                co_await t.async_wait(kAwait);
            }
            BrokerAnswerOut ans = answerBroker(call, script, opts_, *creds_);
            observe([&] {
                ++counters_.brokerCalls;
                if (ans.request) brokerSeen_.emplace_back(ans.bearer, *ans.request);
            });
            log().info("broker request", {{"status", ans.status},
                                          {"credential", ans.bearerKind.empty() ? std::string("none") : ans.bearerKind},
                                          {"remote", endpointText(remote)}});
            std::vector<std::pair<std::string, std::string>> extra;
            if (ans.brokerHeader) extra.emplace_back("X-Halvarin-Broker", "1");
            if (!ans.retryAfter.empty()) extra.emplace_back("Retry-After", ans.retryAfter);
            if (ans.allow) extra.emplace_back("Allow", "POST");
            extra.emplace_back("Cache-Control", "no-store");
            bool close = !head.keepAlive;
            std::string answer = rawResponse(ans.status, kJSON, ans.body, close, extra);
            if (!co_await send(std::move(answer))) co_return;
            if (close) co_return;
            continue;
        }

        // Nothing here: a tunnel name that is not live, or an unknown path.
        std::string label;
        if (host.size() > naming_.baseDomain.size() + 1 && host.ends_with("." + naming_.baseDomain)) label = host;
        bool close = hasBody || !head.keepAlive;
        std::string body = label.empty() ? std::string("not found\n") : "Tunnel " + label + " not found\n";
        logRefused(404, label.empty() ? "no tunnel and no endpoint here" : "no live tunnel for this host", remote,
                   hostValue);
        if (!co_await send(textResponse(404, body, close))) co_return;
        if (close) co_return;
        buf.erase(0, used);
    }
}

}  // namespace halvarin::server
