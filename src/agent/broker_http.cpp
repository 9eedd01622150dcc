// The broker's HTTP client on Beast. The only file of the agent that
// instantiates Beast's HTTP templates for the client side.

#include "agent/broker_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "agent/broker.h"
#include "base/hostport.h"
#include "base/text.h"
#include "wsock/client_dial.h"
#include "wsock/tls_stream.h"

namespace halvarin::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using base::Error;
using boost::system::error_code;

namespace {

// Makes each awaited Asio operation return its error code in a tuple instead of throwing, so every
// step below checks the codes itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Cap in bytes on the server's reason phrase as it appears in statusText, applied through
// cleanServerText.
constexpr std::size_t kMaxReasonBytes = 100;

// The broker URL as a connection target: http or https only.
base::Result<wsock::ClientTarget> requestTarget(std::string_view url) {
    // The scheme is everything before the first colon; a URL with no colon yields the whole
    // string, which then fails both comparisons. Case is ignored, so "HTTPS:" passes.
    std::string_view scheme = url.substr(0, url.find(':'));
    if (!base::equalFold(scheme, "http") && !base::equalFold(scheme, "https")) {
        return base::fail(fmt::format("unsupported protocol scheme {}", base::quote(scheme)));
    }
    // Parsing comes after the scheme check, so an unsupported scheme is reported as such rather
    // than as a parse error.
    auto t = wsock::parseClientTarget(url);
    if (!t) return base::fail(fmt::format("invalid URL {}: {}", base::quote(url), t.error().text()));
    return t;
}

// Idle connections live this long at most,
constexpr auto kIdleLimit = std::chrono::seconds(90);
// and at most this many wait for the next call.
constexpr std::size_t kMaxIdle = 2;

// One request and the header of its answer on a connected stream.
template <class Stream>
asio::awaitable<std::pair<error_code, error_code>> writeAndReadHeader(Stream& s, http::request<http::string_body>& req,
                                                                      beast::flat_buffer& buf,
                                                                      http::response_parser<http::string_body>& p) {
    // A write error goes in the first slot and the header read is skipped; exchange tells the two
    // failure points apart by which slot is set.
    auto [wec, wn] = co_await http::async_write(s, req, kAwait);
    if (wec) co_return std::pair{wec, error_code()};
    // Only the header is read, so status and headers are known before the body; bytes past the
    // header can stay in buf for readBody.
    auto [hec, hn] = co_await http::async_read_header(s, buf, p, kAwait);
    co_return std::pair{error_code(), hec};
}

// Continues the same parser; its body_limit makes an oversized body end with
// http::error::body_limit.
template <class Stream>
asio::awaitable<error_code> readBody(Stream& s, beast::flat_buffer& buf, http::response_parser<http::string_body>& p) {
    auto [ec, n] = co_await http::async_read(s, buf, p, kAwait);
    co_return ec;
}

}  // namespace

// One connection to the broker (or through a proxy to it): a plain socket or
// a TLS stream, which owns its socket.
struct brokerHTTPClient::conn {
    // With a TLS context the TLS stream brings its own socket and plain stays unused; socket()
    // returns whichever one is in use.
    conn(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> ctx)
        : tlsCtx(std::move(ctx)), plain(ex), idleTimer(ex) {
        if (tlsCtx) tls.emplace(ex, *tlsCtx);
    }
    tcp::socket& socket() { return tls ? tls->next_layer() : plain; }
    // Closing the socket ends any pending read or write on it. Cancelling the idle timer makes its
    // handler get an error code and return without searching the idle list.
    void close() {
        error_code ig;
        socket().close(ig);
        idleTimer.cancel();
    }

    std::string key;  // what the connection reaches: scheme, host, port and proxy
    std::shared_ptr<ssl::context> tlsCtx;
    tcp::socket plain;
    std::optional<wsock::TlsStream> tls;
    // Holds bytes read past the current message; exchange keeps a connection only when this is
    // empty after a call.
    beast::flat_buffer buf;
    asio::steady_timer idleTimer;
};

// idle_ is shared so that idle timers holding only a weak_ptr can find out whether the client
// still exists.
brokerHTTPClient::brokerHTTPClient(brokerHTTPSettings s)
    : settings_(std::move(s)), idle_(std::make_shared<idleList>()) {}

brokerHTTPClient::~brokerHTTPClient() { closeIdleConnections(); }

void brokerHTTPClient::closeIdleConnections() {
    // The list is moved out and emptied before any connection closes, so the list is already empty
    // while each close runs.
    auto list = std::move(idle_->conns);
    idle_->conns.clear();
    for (auto& c : list) c->close();
}

std::size_t brokerHTTPClient::idleConnections() const { return idle_->conns.size(); }

// Linear search over at most kMaxIdle entries. Because putIdle appends, the first match is the
// oldest kept connection for that key. Cancelling its timer stops the 90-second close for the
// connection being taken.
std::shared_ptr<brokerHTTPClient::conn> brokerHTTPClient::takeIdle(const std::string& key) {
    auto& list = idle_->conns;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->key == key; });
    if (it == list.end()) return nullptr;
    auto c = std::move(*it);
    list.erase(it);
    c->idleTimer.cancel();
    return c;
}

void brokerHTTPClient::putIdle(std::shared_ptr<conn> c) {
    auto& list = idle_->conns;
    // With 2 connections already kept, a third evicts the oldest one at the front, so the list
    // never grows past kMaxIdle.
    if (list.size() >= kMaxIdle) {
        list.front()->close();
        list.erase(list.begin());
    }
    c->idleTimer.expires_after(kIdleLimit);
    // The handler holds a weak pointer and a raw address. If the client is gone, the lock fails;
    // if the connection was taken or evicted, it is no longer in the list. In both cases nothing
    // is touched. raw is only compared, never dereferenced.
    c->idleTimer.async_wait([w = std::weak_ptr<idleList>(idle_), raw = c.get()](error_code ec) {
        if (ec) return;
        auto l = w.lock();
        if (!l) return;
        auto it = std::find_if(l->conns.begin(), l->conns.end(), [raw](const auto& x) { return x.get() == raw; });
        if (it == l->conns.end()) return;
        auto mine = std::move(*it);
        l->conns.erase(it);
        mine->close();
    });
    list.push_back(std::move(c));
}

// Linear scan in arrival order. With duplicate headers the first value wins, and an absent header
// gives the same empty string as a present empty one.
std::string httpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (base::equalFold(k, name)) return v;
    }
    return {};
}

// One call: where it goes and the request, ready to send.
struct brokerHTTPClient::call {
    wsock::ClientTarget target;
    std::optional<wsock::ProxyURL> proxy;
    std::string key;  // the kind of connection it needs (see conn::key)
    std::string userAgent;
    http::request<http::string_body> req;
};

namespace {

// Send is the stage for every failure before the answer's header, including a bad URL, the proxy
// choice and the connection setup.
httpFailure sendFailure(Error e) { return httpFailure{httpFailure::Stage::Send, std::move(e)}; }

// Status, status text and headers of an answer whose header has arrived.
httpReply replyHead(const http::response_parser<http::string_body>& parser) {
    httpReply out;
    const auto& msg = parser.get();
    out.status = msg.result_int();
    std::string_view reason = msg.reason();
    // When the server sends no reason, the standard phrase is used: status 404 with an empty
    // reason gives "404 Not Found".
    if (reason.empty()) reason = http::obsolete_reason(msg.result());
    // The reason phrase is the server's own text and ends up in messages:
    // cleaned of controls (C1 included) like the other texts it sends.
    out.statusText = fmt::format("{} {}", out.status, cleanServerText(reason, kMaxReasonBytes));
    // Headers are copied in arrival order, and duplicates are kept.
    for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

}  // namespace

asio::awaitable<std::expected<httpReply, httpFailure>> brokerHTTPClient::post(
    base::Context ctx, std::string url, std::vector<std::pair<std::string, std::string>> headers, std::string body,
    std::size_t bodyLimit) {
    auto tgt = requestTarget(url);
    if (!tgt) co_return std::unexpected(sendFailure(tgt.error()));
    // Proxy (never for loopback hosts; https goes through CONNECT).
    auto proxy = wsock::proxyForHost(settings_.proxy, tgt->tls, tgt->host, tgt->port);
    if (!proxy) co_return std::unexpected(sendFailure(Error::wrapPrefix("proxyconnect", proxy.error())));

    call c;
    c.target = std::move(*tgt);
    c.proxy = std::move(*proxy);
    c.key = (c.target.tls ? "https://" : "http://") + base::joinHostPort(c.target.host, c.target.port);
    if (c.proxy) c.key += " via " + c.proxy->authority();
    // The last User-Agent header given wins; open passes it to the CONNECT step for https through
    // a proxy.
    for (const auto& [k, v] : headers) {
        if (base::equalFold(k, "User-Agent")) c.userAgent = v;
    }
    c.req.method(http::verb::post);
    c.req.target(c.target.path);
    c.req.version(11);
    // An https request through a proxy keeps the plain path as its target, because it travels
    // inside the CONNECT tunnel. Only plain proxied requests carry Proxy-Authorization here.
    if (c.proxy && !c.target.tls) {
        // A plain request goes to the proxy itself, with the absolute URL.
        c.req.target(url);
        if (auto auth = c.proxy->basicAuth(); !auth.empty()) headers.emplace_back("Proxy-Authorization", auth);
    }
    c.req.set(http::field::host, c.target.hostHeader);
    // set replaces any earlier value, so a caller's Host header overrides the one set just above.
    for (const auto& [k, v] : headers) c.req.set(k, v);
    c.req.body() = std::move(body);
    // Sets Content-Length from the body before sending.
    c.req.prepare_payload();

    // A kept connection that the server closed in the meantime fails before
    // any answer arrives: then the call runs once more on a new connection.
    bool retry = false;
    // takeIdle may return null. The first exchange then opens a new connection itself, and retry
    // stays false.
    auto r = co_await exchange(ctx, c, bodyLimit, takeIdle(c.key), retry);
    // The second attempt always gets a fresh connection, so a call runs at most twice.
    if (!r && retry) r = co_await exchange(ctx, c, bodyLimit, nullptr, retry);
    co_return r;
}

asio::awaitable<std::expected<httpReply, httpFailure>> brokerHTTPClient::exchange(base::Context ctx, call& c,
                                                                                 std::size_t bodyLimit,
                                                                                 std::shared_ptr<conn> cn,
                                                                                 bool& retry) {
    using Out = std::expected<httpReply, httpFailure>;
    auto ex = co_await asio::this_coro::executor;
    // A reused connection is already connected, tunnelled and handshaken, so open is skipped for
    // it.
    const bool reused = cn != nullptr;
    retry = false;
    if (!cn) {
        auto made = newConn(ex, c);
        if (!made) co_return Out(std::unexpect, sendFailure(made.error()));
        cn = std::move(*made);
    }
    // Stopping the dialer closes the socket, which aborts whatever read or write is pending; this
    // is how ctx's cancellation and the overall timer interrupt the exchange.
    auto dialer = std::make_shared<wsock::ClientDial>(ex, settings_, [cn] {
        error_code ig;
        cn->socket().close(ig);
    });
    // reg links ctx to this dialer for as long as the exchange runs.
    base::Registration reg = dialer->stopWhenDone(ctx);
    // The whole exchange has one limit; when it stops the exchange, that
    // explains the failure better than the closed socket's own error.
    auto overall = std::make_shared<bool>(false);
    asio::steady_timer overallTimer(ex);
    overallTimer.expires_after(settings_.requestTimeout);
    // The handler holds only a weak pointer, so a firing after the exchange has freed the dialer
    // does nothing. overall is set only when this timer is what stopped the dialer.
    overallTimer.async_wait([w = std::weak_ptr<wsock::ClientDial>(dialer), overall](error_code ec) {
        if (ec) return;
        if (auto d = w.lock(); d && !d->stopped()) {
            *overall = true;
            d->stop();
        }
    });
    std::string timedOutText = "request timed out after " + base::formatDuration(settings_.requestTimeout);
    // Every failure closes the connection, so a failed one is never kept. ctx's error takes
    // precedence over the timeout text, which takes precedence over the raw network error.
    auto fail = [&](httpFailure::Stage stage, Error e) {
        dialer->finish();
        cn->close();
        if (ctx.done()) return Out(std::unexpect, httpFailure{stage, ctx.err()});
        if (*overall) e = Error::msg(timedOutText);
        return Out(std::unexpect, httpFailure{stage, std::move(e)});
    };

    if (!reused) {
        auto opened = co_await open(*dialer, *cn, c);
        if (!opened) co_return fail(httpFailure::Stage::Send, opened.error());
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(bodyLimit);
    // The header wait has its own limit, set here and ended by endPhase whether the header arrived
    // or not.
    dialer->phase(settings_.responseHeaderTimeout);
    // (g++ 12 miscompiles co_await inside a conditional expression.)
    std::pair<error_code, error_code> sent;
    if (cn->tls) {
        sent = co_await writeAndReadHeader(*cn->tls, c.req, cn->buf, parser);
    } else {
        sent = co_await writeAndReadHeader(cn->plain, c.req, cn->buf, parser);
    }
    auto [wec, hec] = sent;
    dialer->endPhase();
    // True when the write failed, or when the peer closed or reset the connection before sending a
    // single byte of an answer.
    bool nothingBack = (wec || hec == http::error::end_of_stream || hec == asio::error::connection_reset) &&
                       !parser.got_some();
    // Only a kept connection is retried this way, since the server may have dropped it while idle.
    // The retry is skipped when the exchange or ctx stopped it, because the socket was then closed
    // from this side.
    if (reused && nothingBack && !dialer->stopped() && !ctx.done()) {
        retry = true;
        co_return fail(httpFailure::Stage::Send, Error::msg("EOF"));
    }
    // Checked before wec and hec, so a header-phase timeout is reported instead of the error from
    // the closed socket.
    if (dialer->timedOut()) co_return fail(httpFailure::Stage::Send, Error::msg("timeout awaiting response headers"));
    if (wec) co_return fail(httpFailure::Stage::Send, Error::msg(wsock::netErrorText(wec)));
    // The parser rejects a Content-Length above bodyLimit as soon as the header arrives, before
    // any body is read.
    if (hec == http::error::body_limit) {
        co_return fail(httpFailure::Stage::Oversized, Error::msg(wsock::netErrorText(hec)));
    }
    if (hec) {
        co_return fail(httpFailure::Stage::Send,
                       Error::msg(hec == http::error::end_of_stream ? "EOF" : wsock::netErrorText(hec)));
    }

    httpReply out = replyHead(parser);
    error_code bec;
    // A message with no body, such as Content-Length 0, is already complete after the header.
    if (!parser.is_done()) {
        if (cn->tls) {
            bec = co_await readBody(*cn->tls, cn->buf, parser);
        } else {
            bec = co_await readBody(cn->plain, cn->buf, parser);
        }
    }
    if (bec == http::error::body_limit) co_return fail(httpFailure::Stage::Oversized, Error::msg(wsock::netErrorText(bec)));
    if (bec) {
        // partial_message means the connection ended before the body was complete.
        co_return fail(httpFailure::Stage::ReadBody,
                       Error::msg(bec == http::error::partial_message ? "unexpected EOF" : wsock::netErrorText(bec)));
    }
    bool stopped = dialer->stopped();
    dialer->finish();
    overallTimer.cancel();
    // A connection is kept only if the answer allows keep-alive, nothing stopped the exchange, and
    // buf is empty. Leftover bytes would otherwise be read as the start of the next answer.
    if (parser.get().keep_alive() && !stopped && cn->buf.size() == 0) {
        putIdle(std::move(cn));
    } else {
        cn->close();
    }
    out.body = std::move(parser.get().body());
    co_return out;
}

base::Result<std::shared_ptr<brokerHTTPClient::conn>> brokerHTTPClient::newConn(const asio::any_io_executor& ex,
                                                                               const call& c) {
    std::shared_ptr<ssl::context> tlsCtx;
    // One TLS context is made at the first https call and shared by later TLS connections. If
    // making it fails, this call fails and the next https call tries again.
    if (c.target.tls) {
        if (!tlsCtx_) {
            auto made = wsock::makeClientTLS(settings_);
            if (!made) return base::fail(made.error());
            tlsCtx_ = std::move(*made);
        }
        tlsCtx = tlsCtx_;
    }
    auto cn = std::make_shared<conn>(ex, std::move(tlsCtx));
    cn->key = c.key;
    return cn;
}

asio::awaitable<base::Result<void>> brokerHTTPClient::open(wsock::ClientDial& d, conn& cn, const call& c) {
    // Through a proxy the TCP connection goes to the proxy: https then reaches the target through
    // CONNECT, plain http through the absolute URL.
    const std::string& host = c.proxy ? c.proxy->host : c.target.host;
    const std::string& port = c.proxy ? c.proxy->port : c.target.port;
    auto connected = co_await d.connect(cn.socket(), host, port, c.proxy.has_value());
    if (!connected) co_return connected;
    if (c.proxy && c.target.tls) {
        auto r = co_await d.tunnel(cn.socket(), *c.proxy, c.target, c.userAgent);
        if (!r) co_return r;
    }
    // The handshake runs over the tunnel when there is one and is given the target, not the proxy.
    if (cn.tls) co_return co_await d.handshake(*cn.tls, c.target);
    co_return base::Result<void>();
}

}  // namespace halvarin::agent
