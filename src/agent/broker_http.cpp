// The broker's HTTP client on Beast. The only file of the agent that
// instantiates Beast's HTTP templates for the client side.

#include "agent/broker_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/text.h"

namespace halvarin::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using base::Error;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string netText(const error_code& ec) {
    std::string s = ec.message();
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

std::string hostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

bool validPort(std::string_view p) {
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

struct requestTarget {
    bool tls = false;
    std::string host;        // without brackets
    std::string port;        // effective
    std::string hostHeader;  // host and port as written
    std::string target;      // path and query
    bool hostIsIP = false;
};

base::Result<requestTarget> splitURL(std::string_view url) {
    auto r = boost::urls::parse_uri(url);
    if (!r) return base::fail(fmt::format("invalid URL {}", base::quote(url)));
    requestTarget t;
    std::string scheme = base::toLower(r->scheme());
    if (scheme == "https") {
        t.tls = true;
    } else if (scheme != "http") {
        return base::fail(fmt::format("unsupported protocol scheme {}", base::quote(r->scheme())));
    }
    if (!r->has_authority() || r->host().empty()) return base::fail("no host in request URL");
    if (r->host_type() == boost::urls::host_type::ipv6) {
        t.host = std::string(r->host_address());
        t.hostIsIP = true;
    } else {
        t.host = std::string(r->host());
        t.hostIsIP = r->host_type() == boost::urls::host_type::ipv4;
    }
    if (r->has_port() && !validPort(r->port())) return base::fail(fmt::format("invalid port {}", base::quote(r->port())));
    t.port = r->has_port() ? std::string(r->port()) : (t.tls ? "443" : "80");
    t.hostHeader = std::string(r->encoded_host_and_port());
    t.target = r->encoded_path().empty() ? "/" : std::string(r->encoded_path());
    if (r->has_query()) t.target += "?" + std::string(r->encoded_query());
    return t;
}

// The connection of one exchange and what stops it: the caller's context,
// the overall limit and the limit of the current phase. Executor only.
struct exchange : std::enable_shared_from_this<exchange> {
    exchange(const asio::any_io_executor& ex, ssl::context* tlsCtx)
        : sock(ex), wake(ex, asio::steady_timer::time_point::max()), phaseTimer(ex), overallTimer(ex) {
        if (tlsCtx) tls.emplace(sock, *tlsCtx);
    }

    void stop(std::string why) {
        if (stopped) return;
        stopped = true;
        reason = std::move(why);
        error_code ig;
        sock.close(ig);
        wake.expires_at(asio::steady_timer::time_point::min());
        phaseTimer.cancel();
        overallTimer.cancel();
    }

    void phase(base::Duration d, std::string why) {
        phaseTimer.expires_after(d);
        phaseTimer.async_wait([w = weak_from_this(), why = std::move(why)](error_code ec) {
            if (ec) return;
            if (auto s = w.lock()) s->stop(why);
        });
    }
    void endPhase() { phaseTimer.cancel(); }

    void finish() {
        stopped = true;
        phaseTimer.cancel();
        overallTimer.cancel();
        error_code ig;
        sock.close(ig);
    }

    tcp::socket sock;
    // Built over sock when the request is https (ssl::stream keeps a reference).
    std::optional<ssl::stream<tcp::socket&>> tls;
    asio::steady_timer wake;  // expires (at min) when a resolution finishes or the exchange stops
    asio::steady_timer phaseTimer;
    asio::steady_timer overallTimer;
    bool stopped = false;
    std::string reason;  // why stop() was called; empty for cancellation
};

// Name resolution runs on Asio's resolver thread and cannot be interrupted;
// wait for it on a timer that stop() ends at once.
asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> resolveHost(std::shared_ptr<exchange> x,
                                                                                std::string host,
                                                                                std::string port) {
    struct Out {
        error_code ec;
        tcp::resolver::results_type res;
        bool done = false;
    };
    auto out = std::make_shared<Out>();
    auto resolver = std::make_shared<tcp::resolver>(x->sock.get_executor());
    std::weak_ptr<exchange> weak = x;
    resolver->async_resolve(host, port, tcp::resolver::numeric_service,
                            [out, weak, resolver](error_code ec, tcp::resolver::results_type res) {
                                out->ec = ec;
                                out->res = std::move(res);
                                out->done = true;
                                if (auto s = weak.lock()) s->wake.expires_at(asio::steady_timer::time_point::min());
                            });
    while (!out->done && !x->stopped) co_await x->wake.async_wait(kAwait);
    if (!out->done) {
        resolver->cancel();
        co_return std::pair{error_code(asio::error::operation_aborted), tcp::resolver::results_type()};
    }
    co_return std::pair{out->ec, out->res};
}

base::Result<std::shared_ptr<ssl::context>> makeTLS(const brokerHTTPSettings& s) {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    if (s.insecureSkipVerify) {
        c->set_verify_mode(ssl::verify_none);
        return c;
    }
    c->set_verify_mode(ssl::verify_peer);
    error_code ec;
    c->set_default_verify_paths(ec);
    if (ec) return base::fail("tls: load system root certificates: " + netText(ec));
    if (!s.rootCAsPEM.empty()) {
        c->add_certificate_authority(asio::buffer(s.rootCAsPEM), ec);
        if (ec) return base::fail("tls: load root certificates: " + netText(ec));
    }
    return c;
}

}  // namespace

std::string httpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (base::equalFold(k, name)) return v;
    }
    return {};
}

asio::awaitable<std::expected<httpReply, httpFailure>> brokerHTTPClient::post(
    base::Context ctx, std::string url, std::vector<std::pair<std::string, std::string>> headers, std::string body,
    std::size_t bodyLimit) {
    using Out = std::expected<httpReply, httpFailure>;
    auto failAt = [](httpFailure::Stage st, Error e) { return Out(std::unexpect, httpFailure{st, std::move(e)}); };
    const brokerHTTPSettings& s = settings_;

    auto tgt = splitURL(url);
    if (!tgt) co_return failAt(httpFailure::Stage::Send, tgt.error());
    std::shared_ptr<ssl::context> tlsCtx;
    if (tgt->tls) {
        auto c = makeTLS(s);
        if (!c) co_return failAt(httpFailure::Stage::Send, c.error());
        tlsCtx = std::move(*c);
    }
    std::string ua;
    for (const auto& [k, v] : headers) {
        if (base::equalFold(k, "User-Agent")) ua = v;
    }

    auto ex = co_await asio::this_coro::executor;
    auto x = std::make_shared<exchange>(ex, tlsCtx.get());
    base::Registration reg =
        ctx.onCancel([w = std::weak_ptr<exchange>(x), ex] {
            asio::post(ex, [w] {
                if (auto s = w.lock()) s->stop("");
            });
        });
    x->overallTimer.expires_after(s.requestTimeout);
    x->overallTimer.async_wait([w = std::weak_ptr<exchange>(x), limit = s.requestTimeout](error_code ec) {
        if (ec) return;
        if (auto s = w.lock()) s->stop("request timed out after " + base::formatDuration(limit));
    });
    // Whatever stopped the exchange explains the failure better than the
    // closed socket's own error.
    auto sendErr = [&](std::string text) {
        if (x->stopped && !x->reason.empty()) text = x->reason;
        if (ctx.done()) return failAt(httpFailure::Stage::Send, ctx.err());
        return failAt(httpFailure::Stage::Send, Error::msg(std::move(text)));
    };

    // Proxy (never for loopback hosts; https goes through CONNECT).
    auto proxy = wsock::proxyForHost(s.proxy, tgt->tls, tgt->host, tgt->port);
    if (!proxy) co_return failAt(httpFailure::Stage::Send, Error::wrapPrefix("proxyconnect", proxy.error()));
    const std::string& dialHost = *proxy ? (*proxy)->host : tgt->host;
    const std::string& dialPort = *proxy ? (*proxy)->port : tgt->port;
    std::string viaProxy = *proxy ? "proxyconnect tcp: " : "";

    // TCP.
    std::string addr = hostPort(dialHost, dialPort);
    x->phase(s.connectTimeout, viaProxy + fmt::format("dial tcp {}: i/o timeout", addr));
    auto [rec, endpoints] = co_await resolveHost(x, dialHost, dialPort);
    if (rec) co_return sendErr(fmt::format("{}dial tcp: lookup {}: {}", viaProxy, dialHost, netText(rec)));
    error_code cec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        if (x->stopped) break;
        auto ep = entry.endpoint();
        addr = hostPort(ep.address().to_string(), std::to_string(ep.port()));
        error_code ig;
        x->sock.close(ig);
        x->sock.open(ep.protocol(), cec);
        if (cec) continue;
        auto [ec] = co_await x->sock.async_connect(ep, kAwait);
        cec = ec;
        if (!ec) break;
    }
    if (!cec && x->stopped) cec = asio::error::operation_aborted;
    if (cec) co_return sendErr(fmt::format("{}dial tcp {}: {}", viaProxy, addr, netText(cec)));
    x->endPhase();
    {
        error_code ig;
        x->sock.set_option(tcp::no_delay(true), ig);
        x->sock.set_option(asio::socket_base::keep_alive(true), ig);
        int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(s.keepAlive).count());
        if (secs > 0) {
            ::setsockopt(x->sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
            ::setsockopt(x->sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
        }
    }

    std::string target = tgt->target;
    if (*proxy) {
        if (tgt->tls) {
            auto r = co_await wsock::proxyConnect(x->sock, **proxy, hostPort(tgt->host, tgt->port), ua);
            if (!r) co_return sendErr(r.error().text());
        } else {
            // A plain request goes to the proxy itself, with the absolute URL.
            target = url;
            if (auto auth = (*proxy)->basicAuth(); !auth.empty()) headers.emplace_back("Proxy-Authorization", auth);
        }
    }

    if (x->tls) {
        SSL* h = x->tls->native_handle();
        if (!tgt->hostIsIP) SSL_set_tlsext_host_name(h, tgt->host.c_str());
        if (!s.insecureSkipVerify) SSL_set1_host(h, tgt->host.c_str());
        x->phase(s.tlsHandshakeTimeout, "TLS handshake timeout");
        auto [ec] = co_await x->tls->async_handshake(ssl::stream_base::client, kAwait);
        x->endPhase();
        if (ec) {
            long v = SSL_get_verify_result(h);
            if (!x->stopped && v != X509_V_OK) {
                co_return sendErr(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
            }
            co_return sendErr("tls handshake: " + netText(ec));
        }
    }

    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, tgt->hostHeader);
    for (const auto& [k, v] : headers) req.set(k, v);
    req.set(http::field::connection, "close");
    req.body() = std::move(body);
    req.prepare_payload();

    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(bodyLimit);
    x->phase(s.responseHeaderTimeout, "timeout awaiting response headers");
    error_code wec, hec;
    if (x->tls) {
        std::tie(wec, std::ignore) = co_await http::async_write(*x->tls, req, kAwait);
        if (!wec) std::tie(hec, std::ignore) = co_await http::async_read_header(*x->tls, buf, parser, kAwait);
    } else {
        std::tie(wec, std::ignore) = co_await http::async_write(x->sock, req, kAwait);
        if (!wec) std::tie(hec, std::ignore) = co_await http::async_read_header(x->sock, buf, parser, kAwait);
    }
    x->endPhase();
    if (wec) co_return sendErr(netText(wec));
    if (hec == http::error::body_limit) {
        x->finish();
        co_return failAt(httpFailure::Stage::Oversized, Error::msg(netText(hec)));
    }
    if (hec) co_return sendErr(hec == http::error::end_of_stream ? "EOF" : netText(hec));

    httpReply out;
    const auto& msg = parser.get();
    out.status = msg.result_int();
    std::string_view reason = msg.reason();
    if (reason.empty()) reason = http::obsolete_reason(msg.result());
    out.statusText = fmt::format("{} {}", out.status, reason);
    for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    error_code bec;
    if (!parser.is_done()) {
        if (x->tls) {
            std::tie(bec, std::ignore) = co_await http::async_read(*x->tls, buf, parser, kAwait);
        } else {
            std::tie(bec, std::ignore) = co_await http::async_read(x->sock, buf, parser, kAwait);
        }
    }
    bool stoppedByUs = x->stopped;
    std::string stopReason = x->reason;
    x->finish();
    if (bec == http::error::body_limit) co_return failAt(httpFailure::Stage::Oversized, Error::msg(netText(bec)));
    if (bec) {
        if (ctx.done()) co_return failAt(httpFailure::Stage::ReadBody, ctx.err());
        std::string text = stoppedByUs && !stopReason.empty() ? stopReason
                           : bec == http::error::partial_message ? "unexpected EOF"
                                                                  : netText(bec);
        co_return failAt(httpFailure::Stage::ReadBody, Error::msg(std::move(text)));
    }
    out.body = std::move(parser.get().body());
    co_return out;
}

}  // namespace halvarin::agent
