/*
 * Turns a ws, wss, http or https URL into a connection target, builds the client TLS context, and
 * runs one connection attempt step by step: name resolution that can be abandoned, TCP connect
 * across the resolved addresses, the proxy's CONNECT, and the TLS handshake. The steps share three
 * flags: stopped_, timedOut_ and finished_. phase() arms phaseTimer_ for a step. If the timer
 * fires first, it sets timedOut_ and calls stop(), which closes the connection through closeConn_,
 * cancels the resolver and wakes the resolution wait, so the awaited operation fails and the step
 * turns that failure into its timeout text. Each coroutine holds shared_from_this, so the object
 * outlives its suspensions.
 */
#include "wsock/client_dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/hostport.h"
#include "base/text.h"
#include "wsock/detail.h"
#include "wsock/tcp_stream.h"
#include "wsock/tls_stream.h"

namespace halvarin::wsock {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using base::Error;
using base::Result;
using base::fail;
using boost::system::error_code;

namespace {
// Completions come back as tuples that start with the error_code instead of throwing, so each step
// can weigh the error against timedOut_ and stopped_ before it picks a message.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

Result<ClientTarget> parseClientTarget(std::string_view url) {
    auto u = detail::parseStrictURL(url);
    if (!u) return fail(u.error());
    ClientTarget t;
    std::string scheme = base::toLower(u->scheme());
    if (scheme == "wss" || scheme == "https") {
        t.tls = true;
    } else if (scheme != "ws" && scheme != "http") {
        return fail(fmt::format("unsupported URL scheme {}", base::quote(u->scheme())));
    }
    if (!u->has_authority() || u->host().empty()) return fail("missing host in URL");
    t.host = detail::hostOf(*u);
    // Only literal IPv4 and IPv6 hosts set hostIsIP, which handshake() uses to leave out SNI.
    t.hostIsIP = u->host_type() == boost::urls::host_type::ipv4 || u->host_type() == boost::urls::host_type::ipv6;
    t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.tls ? "443" : "80");
    t.hostHeader = u->encoded_host_and_port();
    t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
    return t;
}

Result<std::shared_ptr<ssl::context>> makeClientTLS(const ClientSettings& s) {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    // AES-128-GCM first: every byte of the tunnel passes through it, and with
    // AES instructions it costs about a tenth less than AES-256-GCM (OpenSSL's
    // default first choice). The same three suites stay on offer.
    SSL_CTX_set_ciphersuites(c->native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    // With verification off, neither the system roots nor rootCAsPEM are loaded, and handshake()
    // also skips the host check.
    if (s.insecureSkipVerify) {
        c->set_verify_mode(ssl::verify_none);
        return c;
    }
    c->set_verify_mode(ssl::verify_peer);
    error_code ec;
    // System roots are loaded first and rootCAsPEM is added on top of them, so extra roots widen
    // trust rather than replace it.
    c->set_default_verify_paths(ec);
    if (ec) return fail("tls: load system root certificates: " + detail::netErrorText(ec));
    if (!s.rootCAsPEM.empty()) {
        c->add_certificate_authority(asio::buffer(s.rootCAsPEM), ec);
        if (ec) return fail("tls: load root certificates: " + detail::netErrorText(ec));
    }
    return c;
}

// wake_ and phaseTimer_ are bound to the same executor as the attempt. closeConn is the hook
// stop() uses to abort whatever socket operation is pending.
ClientDial::ClientDial(const asio::any_io_executor& ex, ClientSettings s, std::function<void()> closeConn)
    : ex_(ex),
      s_(std::move(s)),
      closeConn_(std::move(closeConn)),
      wake_(ex),
      phaseTimer_(ex) {}

void ClientDial::stop() {
    // After finish(), a late cancel cannot close the connection the attempt produced. Repeated
    // calls return here too.
    if (stopped_ || finished_) return;
    // stopped_ is set before the wake, so the resolve loop sees it when it wakes and leaves its
    // wait. Closing the connection makes a pending connect or handshake complete with an error.
    stopped_ = true;
    closeConn_();
    if (resolver_) resolver_->cancel();
    wake_.notify();
    phaseTimer_.cancel();
}

base::Registration ClientDial::stopWhenDone(const base::Context& ctx) {
    // The callback only posts to ex, so stop() runs on the executor as the class requires. The
    // weak pointer turns a cancel that arrives after the dial is destroyed into a no-op.
    return ctx.onCancel([w = weak_from_this(), ex = ex_] {
        asio::post(ex, [w] {
            if (auto d = w.lock()) d->stop();
        });
    });
}

void ClientDial::phase(base::Duration limit) {
    // Re-arming replaces the previous deadline, and the pending wait completes with an error,
    // which its handler ignores.
    phaseTimer_.expires_after(limit);
    phaseTimer_.async_wait([w = weak_from_this()](error_code ec) {
        if (ec) return;
        // The flags catch an expiry that was already queued when the attempt stopped or finished.
        if (auto d = w.lock(); d && !d->stopped_ && !d->finished_) {
            d->timedOut_ = true;
            d->stop();
        }
    });
}

void ClientDial::endPhase() { phaseTimer_.cancel(); }

void ClientDial::finish() {
    // finished_ is set before the cancel, so a timer handler that still runs also sees it and does
    // nothing.
    finished_ = true;
    phaseTimer_.cancel();
}

// Name resolution runs on Asio's resolver thread and cannot be interrupted,
// so the attempt waits for it on a timer that stop() ends at once.
asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> ClientDial::resolve(std::string host,
                                                                                      std::string port) {
    // Out is shared with the completion handler, so the result has a home even when the coroutine
    // stops waiting and returns first. done tells a real result from an abandoned one.
    struct Out {
        error_code ec;
        tcp::resolver::results_type res;
        bool done = false;
    };
    auto self = shared_from_this();
    auto out = std::make_shared<Out>();
    // The handler captures the resolver, which keeps it alive until the completion runs after a
    // cancel. resolver_ lets stop() cancel it in the meantime.
    auto resolver = std::make_shared<tcp::resolver>(ex_);
    resolver_ = resolver;
    resolver->async_resolve(host, port, tcp::resolver::numeric_service,
                            [out, w = weak_from_this(), resolver](error_code ec, tcp::resolver::results_type res) {
                                out->ec = ec;
                                out->res = std::move(res);
                                out->done = true;
                                if (auto d = w.lock()) d->wake_.notify();
                            });
    while (!out->done && !stopped_) co_await wake_.wait();
    resolver_.reset();
    // When stop() came first, the pending resolution is cancelled and the caller gets
    // operation_aborted. connect() reports that as a lookup error, or as the timeout if the limit
    // fired.
    if (!out->done) {
        resolver->cancel();
        co_return std::pair{error_code(asio::error::operation_aborted), tcp::resolver::results_type()};
    }
    co_return std::pair{out->ec, out->res};
}

asio::awaitable<Result<void>> ClientDial::connect(tcp::socket& sock, std::string host, std::string port,
                                                  bool viaProxy) {
    auto self = shared_from_this();
    std::string prefix = viaProxy ? "proxyconnect tcp: " : "";
    std::string addr = base::joinHostPort(host, port);
    auto timeoutText = [&] { return fmt::format("{}dial tcp {}: i/o timeout", prefix, addr); };

    // One limit covers resolution and every connect try together. It is cleared only on success;
    // on failure it is left to expire harmlessly or to be cancelled by finish().
    phase(s_.connectTimeout);
    auto [rec, endpoints] = co_await resolve(host, port);
    if (rec) {
        if (timedOut_) co_return fail(timeoutText());
        co_return fail(fmt::format("{}dial tcp: lookup {}: {}", prefix, host, detail::netErrorText(rec)));
    }
    // Starting as host_not_found makes an empty address list fail too.
    error_code cec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        if (stopped_) break;
        auto ep = entry.endpoint();
        addr = base::joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
        error_code ig;
        // Closing first resets a socket left open by the previous failed try, so open() can take
        // this endpoint's protocol, IPv4 or IPv6.
        sock.close(ig);
        sock.open(ep.protocol(), cec);
        // If the socket cannot be opened for this family, its error is kept and the next endpoint
        // is tried.
        if (cec) continue;
        auto [ec] = co_await sock.async_connect(ep, kAwait);
        cec = ec;
        if (!ec) break;
    }
    // A connect that succeeded while stop() ran is still reported as aborted, so a stopped attempt
    // never returns success.
    if (!cec && stopped_) cec = asio::error::operation_aborted;
    if (cec) {
        // Once the limit has fired, any failure is reported as the i/o timeout, whatever error the
        // closed socket produced.
        if (timedOut_) co_return fail(timeoutText());
        co_return fail(fmt::format("{}dial tcp {}: {}", prefix, addr, detail::netErrorText(cec)));
    }
    endPhase();
    // Keep-alive is passed in whole seconds, so a 1500 ms period becomes 1 s.
    tuneSocket(sock, std::chrono::duration_cast<std::chrono::seconds>(s_.keepAlive));
    co_return Result<void>();
}

asio::awaitable<Result<void>> ClientDial::tunnel(tcp::socket& sock, const ProxyURL& proxy, const ClientTarget& t,
                                                 std::string_view userAgent) {
    auto self = shared_from_this();
    // No limit is armed here; a caller that wants one uses phase() around tunnel(). The tunnel
    // target is host and effective port, not hostHeader.
    co_return co_await proxyConnect(sock, proxy, base::joinHostPort(t.host, t.port), userAgent);
}

asio::awaitable<Result<void>> ClientDial::handshake(TlsStream& tls, const ClientTarget& t) {
    auto self = shared_from_this();
    SSL* h = tls.native_handle();
    // SNI carries names only; the host check covers names and IP addresses.
    if (!t.hostIsIP) SSL_set_tlsext_host_name(h, t.host.c_str());
    // This makes certificate verification also match t.host, so a name mismatch fails the
    // handshake with a verify result other than X509_V_OK.
    if (!s_.insecureSkipVerify) SSL_set1_host(h, t.host.c_str());
    phase(s_.tlsHandshakeTimeout);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
    endPhase();
    if (!ec) co_return Result<void>();
    // The order matters. A timeout wins first. A verify result other than X509_V_OK is reported
    // only when the attempt was not stopped. Anything else falls through to the transport error
    // text.
    if (timedOut_) co_return fail("TLS handshake timeout");
    long v = SSL_get_verify_result(h);
    if (!stopped_ && v != X509_V_OK) {
        co_return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
    }
    co_return fail("tls handshake: " + detail::netErrorText(ec));
}

}  // namespace halvarin::wsock
