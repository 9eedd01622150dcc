#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <vector>

#include "httpd/detail/transport.h"
#include "httpd/dial.h"
#include "httpd/detail/wire.h"

namespace halvarin::httpd {

namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Awaiting with as_tuple hands back the error code as a value instead of throwing, so each
// resolve, connect and handshake failure is checked where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

base::Error proxyError(ProxyErrorKind k, std::string text, error_code ec = {}) {
    return base::Error::make<ProxyError>(k, std::move(text), ec);
}

struct HostPort {
    std::string host;
    std::string port;
};

// Examples: "[::1]:8080" gives host "::1" and port "8080"; "[::1]" and "[::1]:" keep the default
// port; "a.com:81" splits at the colon. A bare "::1" has more than one colon, so it stays whole as
// the host. A '[' with no ']' also leaves the whole text, bracket included, as the host.
HostPort splitHostPort(const std::string& hp, const std::string& scheme) {
    HostPort out;
    std::string_view s = hp;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close != std::string_view::npos) {
            out.host = std::string(s.substr(1, close - 1));
            auto rest = s.substr(close + 1);
            if (rest.size() > 1 && rest.front() == ':') out.port = std::string(rest.substr(1));
        } else {
            out.host = std::string(s);
        }
    } else if (auto c = s.rfind(':'); c != std::string_view::npos && s.find(':') == c) {
        out.host = std::string(s.substr(0, c));
        out.port = std::string(s.substr(c + 1));
    } else {
        out.host = std::string(s);
    }
    // The port falls back to 443 only for https; any other scheme gets 80.
    if (out.port.empty()) out.port = scheme == "https" ? "443" : "80";
    return out;
}

// Closes what a dial has open when its time is up or its request goes away.
struct DialWatch {
    explicit DialWatch(const asio::any_io_executor& ex) : resolver(ex) {}
    // The resolver lives here rather than in connectTCP so that fire() can cancel a lookup in
    // progress.
    tcp::resolver resolver;
    // Raw pointers, valid only while a SocketEntry for each one is alive.
    std::vector<tcp::socket*> sockets;
    bool timedOut = false;
    bool canceled = false;
    // Runs on a timeout or a cancel. A pending resolve or connect then completes with an error,
    // and the flags set before the call tell the error mappers which cause to report.
    void fire() {
        resolver.cancel();
        for (auto* s : sockets) {
            error_code ec;
            s->close(ec);
        }
    }
};

struct SocketEntry {
    DialWatch& w;
    tcp::socket* s;
    // RAII registration: a socket is in the watch only within the entry's scope, so fire() never
    // closes a socket that has already been destroyed or moved into the result.
    SocketEntry(DialWatch& watch, tcp::socket* sock) : w(watch), s(sock) { w.sockets.push_back(s); }
    ~SocketEntry() { std::erase(w.sockets, s); }
};

// Carries the failing error and endpoint as an exception, so they survive the || race in
// connectTCP and can be turned into a message.
struct ConnectFailed : std::exception {
    ConnectFailed(error_code e, tcp::endpoint p) : ec(e), ep(std::move(p)) {}
    error_code ec;
    tcp::endpoint ep;
    const char* what() const noexcept override { return "connect failed"; }
};

// Tries each endpoint in turn; throws the first failure.
asio::awaitable<tcp::socket> connectSerial(const std::vector<tcp::endpoint>& eps, std::shared_ptr<DialWatch> w) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<ConnectFailed> first;
    for (const auto& ep : eps) {
        // Once the watch has fired, any further attempt would be aborted, so the loop stops and
        // reports the first failure.
        if (w->timedOut || w->canceled) break;
        tcp::socket s(ex);
        {
            SocketEntry entry(*w, &s);
            auto [ec] = co_await s.async_connect(ep, kTuple);
            if (!ec) {
                co_return std::move(s);
            }
            // Only the first failure is kept. With endpoints A and B both refused, the error names
            // A.
            if (!first) first.emplace(ec, ep);
        }
    }
    if (first) throw *first;
    // Reached only when no attempt was made (an empty list, or a watch already fired). The port-0
    // endpoint makes connectError fall back to the caller's address text.
    throw ConnectFailed(asio::error::operation_aborted, tcp::endpoint());
}

// Lowercases ASCII letters only, so system error messages fit the lowercase style of the other
// messages.
std::string lowerText(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

base::Error connectError(const ConnectFailed& f, const DialWatch& w, const std::string& fallbackAddr) {
    if (w.canceled) return proxyError(ProxyErrorKind::Canceled, "context canceled", f.ec);
    std::string addr = f.ep.port() ? detail::joinHostPort(f.ep.address().to_string(), f.ep.port()) : fallbackAddr;
    if (w.timedOut) return proxyError(ProxyErrorKind::Timeout, "dial tcp " + addr + ": i/o timeout", asio::error::timed_out);
    if (f.ec == asio::error::connection_refused)
        return proxyError(ProxyErrorKind::ConnectionRefused, "dial tcp " + addr + ": connect: connection refused", f.ec);
    if (f.ec == asio::error::timed_out)
        return proxyError(ProxyErrorKind::Timeout, "dial tcp " + addr + ": i/o timeout", f.ec);
    return proxyError(ProxyErrorKind::Other, "dial tcp " + addr + ": connect: " + lowerText(f.ec.message()), f.ec);
}

// Folds OpenSSL's verify results into a few messages; any other code uses OpenSSL's own
// description.
std::string x509Reason(long v, const std::string& host) {
    switch (v) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "certificate signed by unknown authority";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "certificate is not valid for " + host;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "certificate has expired or is not yet valid";
        default:
            return X509_verify_cert_error_string(v);
    }
}

// The watch flags are checked first, because a socket closed by fire() would otherwise be reported
// as EOF or a reset.
base::Error tlsError(error_code ec, SSL* ssl, const std::string& host, const DialWatch& w) {
    if (w.canceled) return proxyError(ProxyErrorKind::Canceled, "context canceled", ec);
    if (w.timedOut) return proxyError(ProxyErrorKind::Timeout, "net/http: TLS handshake timeout", asio::error::timed_out);
    // Only errors from OpenSSL's SSL library carry the reason codes handled below; others fall
    // through to the generic checks.
    if (ec.category() == asio::error::get_ssl_category() && ERR_GET_LIB(static_cast<unsigned long>(ec.value())) == ERR_LIB_SSL) {
        int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
        switch (reason) {
            case SSL_R_CERTIFICATE_VERIFY_FAILED:
                // The verify detail is read from the SSL object, since the error code only says
                // that verification failed.
                return proxyError(ProxyErrorKind::Certificate,
                                  "tls: failed to verify certificate: x509: " + x509Reason(SSL_get_verify_result(ssl), host),
                                  ec);
            case SSL_R_WRONG_VERSION_NUMBER:
            case SSL_R_HTTP_REQUEST:
            case SSL_R_HTTPS_PROXY_REQUEST:
            case SSL_R_PACKET_LENGTH_TOO_LONG:
            case SSL_R_RECORD_LENGTH_MISMATCH:
            case SSL_R_UNKNOWN_PROTOCOL:
                // These reasons mean the peer's bytes were not a TLS record at all, for example a
                // plain-HTTP server on the port.
                return proxyError(ProxyErrorKind::NotTLS, "tls: first record does not look like a TLS handshake", ec);
            default:
                break;
        }
    }
    if (ec == ssl::error::stream_truncated || ec == asio::error::eof)
        return proxyError(ProxyErrorKind::ConnectionClosed, "tls handshake: EOF", ec);
    if (ec == asio::error::connection_reset)
        return proxyError(ProxyErrorKind::ConnectionClosed, "tls handshake: connection reset by peer", ec);
    return proxyError(ProxyErrorKind::Other, "tls: " + lowerText(ec.message()), ec);
}

// Failures to set an option are ignored; the socket is used as is. Keep-alive idle time and probe
// interval are both the period in whole seconds, at least 1. For example, 1500ms gives 1s, and a
// zero period leaves keep-alive off.
void tuneSocket(tcp::socket& s, std::chrono::nanoseconds keepAlive) {
    error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    if (keepAlive.count() > 0) {
        s.set_option(asio::socket_base::keep_alive(true), ec);
        int secs = static_cast<int>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
        s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ec);
        s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(secs), ec);
    }
}

}  // namespace

ProxyErrorKind proxyErrorKind(const base::Error& err) {
    // Errors that carry no ProxyError count as Other.
    if (auto* p = err.as<ProxyError>()) return p->kind();
    return ProxyErrorKind::Other;
}

// True only for the Protocol and HeadTooLarge kinds.
bool answeredButUnusable(ProxyErrorKind k) { return k == ProxyErrorKind::Protocol || k == ProxyErrorKind::HeadTooLarge; }

struct Transport::Impl::Tls {
    // Built on the first https dial and shared by every later one.
    ssl::context ctx{ssl::context::tls_client};
};

Transport::Impl::Impl(TransportOptions o) : opts(std::move(o)) {}

Transport::Impl::~Impl() { closeIdle(); }

// The list is moved out before any close, so anything a close sets off finds an empty pool rather
// than one being walked. The timer is dropped with it.
void Transport::Impl::closeIdle() {
    auto all = std::move(idle);
    idle.clear();
    sweep_.reset();
    sweepArmed_ = false;
    for (auto& e : all) e.conn->core->close();
    if (!all.empty()) changed();
}

// Erases in place and keeps the order. Entries are appended with now plus a fixed idleTimeout, so
// the front always expires first, and expire and armSweep rely on that.
void Transport::Impl::erase(std::size_t i) {
    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
}

// Runs from a pooled connection's watch. A connection no longer in the pool, because it was taken
// or already closed, is ignored.
void Transport::Impl::remove(detail::ClientConn* c) {
    for (std::size_t i = 0; i < idle.size(); ++i) {
        if (idle[i].conn.get() == c) {
            auto conn = std::move(idle[i].conn);
            erase(i);
            conn->core->close();
            armSweep();
            changed();
            return;
        }
    }
}

// Since expiry times rise from front to back, the expired entries form a prefix. It is cut out in
// one erase, and those connections are closed only after they are off the list.
void Transport::Impl::expire() {
    auto now = Clock::now();
    std::size_t n = 0;
    while (n < idle.size() && idle[n].expires <= now) ++n;
    if (n == 0) return;
    std::vector<std::shared_ptr<detail::ClientConn>> gone;
    gone.reserve(n);
    for (std::size_t i = 0; i < n; ++i) gone.push_back(std::move(idle[i].conn));
    idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n));
    for (auto& c : gone) c->core->close();
    changed();
}

// One wait at a time, aimed at the front entry's expiry. If that entry left early, the wait fires
// too soon, expires nothing and re-arms for the new front.
void Transport::Impl::armSweep() {
    if (idle.empty()) {
        // Nothing to wait for: no timer stays behind an empty pool.
        sweep_.reset();
        sweepArmed_ = false;
        return;
    }
    if (sweepArmed_) return;
    if (!sweep_) sweep_.emplace(idle.front().conn->core->executor());
    sweep_->expires_at(idle.front().expires);
    sweepArmed_ = true;
    // The weak pointer keeps a pending wait from holding the pool alive. A reset or cancelled
    // timer reports an error and does nothing.
    sweep_->async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        self->sweepArmed_ = false;
        self->expire();
        self->armSweep();
    });
}

void Transport::Impl::put(std::shared_ptr<detail::ClientConn> c) {
    auto& core = *c->core;
    // A connection that is closed, saw a read error or still holds unread bytes is not fit for a
    // new exchange, so it is closed instead.
    if (core.closed() || core.readError() || !core.buffered().empty()) {
        core.close();
        return;
    }
    std::size_t sameHost = 0;
    for (const auto& e : idle) {
        if (e.conn->key == c->key) ++sameHost;
    }
    // maxIdle of 0 turns pooling off. With maxIdlePerHost 2 and two idle connections for the same
    // key, a third one is closed.
    if (sameHost >= opts.maxIdlePerHost || opts.maxIdle == 0) {
        core.close();
        return;
    }
    // The pool is full: the oldest entry (the front) is evicted so the total stays at maxIdle.
    if (idle.size() >= opts.maxIdle) {
        auto oldest = std::move(idle.front().conn);
        erase(0);
        oldest->core->close();
    }
    // Deadlines from the last exchange are cleared so they cannot end the connection while it sits
    // idle.
    core.setReadDeadline({});
    core.setWriteDeadline({});
    // A pooled connection keeps a read pending: the server closing it, or
    // sending anything unasked, takes it out of the pool. The callback holds
    // two plain pointers (small enough for std::function to keep inline):
    // both outlive it, since leaving the pool (take, remove, expiry, eviction,
    // the pool's end) clears or closes the watch first.
    core.watch([this, raw = c.get()](error_code) { remove(raw); });
    // At most 16 slots are reserved up front; the vector grows beyond that as needed.
    if (idle.capacity() == 0) idle.reserve(std::min<std::size_t>(opts.maxIdle, 16));
    idle.push_back(Idle{std::move(c), Clock::now() + opts.idleTimeout});
    armSweep();
    changed();
}

namespace {
bool keyIs(const std::string& key, std::string_view scheme, std::string_view host) {
    std::string_view k = key;
    return k.size() == scheme.size() + 3 + host.size() && k.starts_with(scheme) &&
           k.substr(scheme.size(), 3) == "://" && k.ends_with(host);
}
}  // namespace

std::shared_ptr<detail::ClientConn> Transport::Impl::take(std::string_view scheme, std::string_view host) {
    // Scans from the back, so the most recently returned connection is reused first.
    for (std::size_t i = idle.size(); i-- > 0;) {
        if (!keyIs(idle[i].conn->key, scheme, host)) continue;
        auto conn = std::move(idle[i].conn);
        erase(i);
        auto& core = *conn->core;
        // The watch is cleared before the connection is handed out, so the caller's own reads are
        // not taken as a server hang-up.
        core.unwatch();
        // The connection usually comes back when its exchange ends (put), or
        // is let go (settle): the pool's timer stays armed meanwhile rather
        // than being dropped and made again for every request.
        if (!idle.empty()) armSweep();
        changed();
        // A connection that went bad while idle is closed and skipped, and the search goes on.
        if (core.closed() || core.readError() || !core.buffered().empty()) {
            core.close();
            continue;  // i counts down past the entry just erased
        }
        // Marks the connection as coming from the pool.
        conn->reused = true;
        return conn;
    }
    return nullptr;
}

asio::awaitable<base::Result<std::shared_ptr<detail::ClientConn>>> Transport::Impl::get(const std::string& scheme,
                                                                                        const std::string& host,
                                                                                        const base::Context& ctx) {
    // A pooled connection needs no dial and does not add to dialCount.
    if (auto conn = take(scheme, host)) co_return conn;
    co_return co_await dial(scheme, host, ctx);
}

namespace {

// Arms the watch of one dial: its connect deadline and its context.
base::Registration armWatch(const asio::any_io_executor& ex, const std::shared_ptr<DialWatch>& w,
                            asio::steady_timer& deadline, std::chrono::nanoseconds timeout, const base::Context& ctx) {
    // A zero timeout sets no deadline. A cancelled timer reports an error and leaves the watch
    // alone.
    if (timeout.count() > 0) {
        deadline.expires_after(timeout);
        deadline.async_wait([w](error_code ec) {
            if (ec) return;
            w->timedOut = true;
            w->fire();
        });
    }
    // The cancel callback posts to the dial's executor, so the flags and fire() run on the same
    // executor as the dial, not on the thread that cancels.
    return ctx.onCancel([w, ex] {
        asio::post(ex, [w] {
            w->canceled = true;
            w->fire();
        });
    });
}

// Resolves hp and connects, the other address family after the fallback
// delay; the socket comes back tuned. addrText names the target in errors.
asio::awaitable<base::Result<tcp::socket>> connectTCP(asio::any_io_executor ex, const HostPort& hp,
                                                      const std::string& addrText, std::shared_ptr<DialWatch> w,
                                                      asio::steady_timer& deadline, const TransportOptions& opts) {
    std::vector<tcp::endpoint> eps;
    error_code aec;
    // A literal address skips DNS and gives a single endpoint.
    auto addr = asio::ip::make_address(hp.host, aec);
    unsigned long portNum = 0;
    try {
        portNum = std::stoul(hp.port);
    } catch (...) {
        // A port that stoul cannot parse is mapped above 65535, so it takes the invalid-port error
        // below.
        portNum = 70000;
    }
    if (portNum > 65535)
        co_return base::fail(proxyError(ProxyErrorKind::Other, "dial tcp " + addrText + ": invalid port \"" + hp.port + "\""));
    if (!aec) {
        eps.emplace_back(addr, static_cast<unsigned short>(portNum));
    } else {
        auto [rec, results] = co_await w->resolver.async_resolve(hp.host, hp.port, kTuple);
        // Cancellation and timeout are checked first, since cancelling the resolver also makes it
        // fail. Not-found codes and an empty result read as "no such host".
        if (rec || results.empty()) {
            if (w->canceled) co_return base::fail(proxyError(ProxyErrorKind::Canceled, "context canceled", rec));
            if (w->timedOut)
                co_return base::fail(proxyError(ProxyErrorKind::Timeout, "dial tcp: lookup " + hp.host + ": i/o timeout",
                                                asio::error::timed_out));
            if (rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again ||
                rec == asio::error::no_data || results.empty())
                co_return base::fail(
                    proxyError(ProxyErrorKind::DNS, "dial tcp: lookup " + hp.host + ": no such host", rec));
            co_return base::fail(
                proxyError(ProxyErrorKind::DNS, "dial tcp: lookup " + hp.host + ": " + lowerText(rec.message()), rec));
        }
        for (const auto& r : results) eps.push_back(r.endpoint());
    }

    // Both address families: the other one starts after a short delay, or
    // as soon as the first has failed, and the first to connect wins.
    std::vector<tcp::endpoint> primaries, fallbacks;
    // The primary family is that of the first resolved endpoint. For [v6a, v4b, v6c], v6a and v6c
    // are tried first and v4b is the fallback.
    for (const auto& ep : eps) {
        (ep.protocol() == eps.front().protocol() ? primaries : fallbacks).push_back(ep);
    }
    std::optional<tcp::socket> sock;
    std::optional<ConnectFailed> failed;
    try {
        if (fallbacks.empty()) {
            sock.emplace(co_await connectSerial(primaries, w));
        } else {
            // Waits fallbackDelay before the fallback family starts. If the primary family fails,
            // cancelling this timer starts the fallback at once, since the as_tuple wait ends
            // without throwing.
            asio::steady_timer startFallback(ex, opts.fallbackDelay);
            auto primary = [&]() -> asio::awaitable<tcp::socket> {
                try {
                    co_return co_await connectSerial(primaries, w);
                } catch (...) {
                    startFallback.cancel();
                    throw;
                }
            };
            auto fallback = [&]() -> asio::awaitable<tcp::socket> {
                co_await startFallback.async_wait(kTuple);
                co_return co_await connectSerial(fallbacks, w);
            };
            // The first side to connect wins and the other is cancelled. When both fail, the error
            // may arrive wrapped in multiple_exceptions, which the catch below unwraps.
            auto v = co_await (primary() || fallback());
            sock.emplace(v.index() == 0 ? std::move(std::get<0>(v)) : std::move(std::get<1>(v)));
        }
    } catch (const ConnectFailed& f) {
        failed = f;
    } catch (const asio::multiple_exceptions& m) {
        try {
            std::rethrow_exception(m.first_exception());
        } catch (const ConnectFailed& f) {
            failed = f;
        } catch (...) {
            failed.emplace(asio::error::operation_aborted, tcp::endpoint());
        }
    }
    if (!sock) {
        deadline.cancel();
        co_return base::fail(connectError(*failed, *w, addrText));
    }
    // The deadline timer belongs to the caller, so it is cancelled here and cannot fire after the
    // dial has ended.
    deadline.cancel();
    // The connect succeeded but the watch fired meanwhile, so the socket is dropped and the dial
    // reports the timeout or cancel.
    if (w->timedOut || w->canceled) {
        co_return base::fail(w->canceled ? proxyError(ProxyErrorKind::Canceled, "context canceled")
                                         : proxyError(ProxyErrorKind::Timeout, "dial tcp " + addrText + ": i/o timeout"));
    }
    tuneSocket(*sock, opts.keepAlivePeriod);
    co_return std::move(*sock);
}

}  // namespace

// A plain TCP dial for callers outside the pool. The port defaults as for http, and reg stays
// alive until the connect has finished.
asio::awaitable<base::Result<tcp::socket>> dialTCP(std::string hostport, base::Context ctx, TransportOptions opts) {
    auto ex = co_await asio::this_coro::executor;
    auto hp = splitHostPort(hostport, "http");
    auto w = std::make_shared<DialWatch>(ex);
    asio::steady_timer deadline(ex);
    auto reg = armWatch(ex, w, deadline, opts.connectTimeout, ctx);
    co_return co_await connectTCP(ex, hp, hostport, w, deadline, opts);
}

asio::awaitable<base::Result<std::shared_ptr<detail::ClientConn>>> Transport::Impl::dial(const std::string& scheme,
                                                                                         const std::string& hostport,
                                                                                         const base::Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    // Only http and https are served, so other schemes fail before any lookup.
    if (scheme != "http" && scheme != "https")
        co_return base::fail(proxyError(ProxyErrorKind::Other, "unsupported protocol scheme \"" + scheme + "\""));
    auto hp = splitHostPort(hostport, scheme);
    std::string addrText = hostport;
    auto w = std::make_shared<DialWatch>(ex);
    asio::steady_timer deadline(ex);
    auto reg = armWatch(ex, w, deadline, opts.connectTimeout, ctx);
    auto connected = co_await connectTCP(ex, hp, addrText, w, deadline, opts);
    if (!connected) co_return base::fail(connected.error());
    std::optional<tcp::socket> sock(std::move(*connected));
    error_code ign;
    auto rep = sock->remote_endpoint(ign);
    // The peer's address is preferred; if it cannot be read, the address text given by the caller
    // is used.
    std::string remote = ign ? addrText : detail::joinHostPort(rep.address().to_string(), rep.port());
    // Leaves 4096 bytes of room above the response-head limit.
    std::size_t maxBuf = opts.maxResponseHeaderBytes + 4096;
    // Counted once TCP connects, even if the TLS handshake later fails.
    ++dialCount;

    auto conn = std::make_shared<detail::ClientConn>();
    // Has the same form that keyIs matches in take, so the connection can be found again after
    // put.
    conn->key = scheme + "://" + hostport;
    if (scheme == "http") {
        conn->core = std::make_shared<detail::ConnCore>(makeStream(std::move(*sock)), remote, maxBuf);
        co_return conn;
    }

    if (!tls) {
        tls = std::make_unique<Tls>();
        tls->ctx.set_default_verify_paths();
        // The CA file is loaded in addition to the system default paths, and a load error is not
        // reported.
        if (!opts.caFile.empty()) {
            error_code cec;
            tls->ctx.load_verify_file(opts.caFile, cec);
        }
        // Refuses protocol versions below TLS 1.2.
        SSL_CTX_set_min_proto_version(tls->ctx.native_handle(), TLS1_2_VERSION);
    }
    ssl::stream<tcp::socket> ts(std::move(*sock), tls->ctx);
    SSL* s = ts.native_handle();
    error_code ipec;
    asio::ip::make_address(hp.host, ipec);
    bool isIP = !ipec;
    // Server name indication is sent only for host names, never for IP literals.
    if (!isIP) SSL_set_tlsext_host_name(s, hp.host.c_str());
    if (opts.verifyTLS) {
        SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
        // Besides the chain, the certificate must match the host, which tlsError reports as a
        // mismatch.
        SSL_set1_host(s, hp.host.c_str());
    } else {
        SSL_set_verify(s, SSL_VERIFY_NONE, nullptr);
    }
    // A length-prefixed ALPN list that offers only http/1.1.
    static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(s, kALPN, sizeof kALPN);

    // The connect deadline has been cancelled. The flag is reset so the handshake's own timer
    // decides whether it timed out.
    w->timedOut = false;
    // Registers the socket under TLS, so a timeout or cancel closes it and the handshake fails.
    SocketEntry entry(*w, &ts.next_layer());
    asio::steady_timer hsDeadline(ex);
    if (opts.tlsHandshakeTimeout.count() > 0) {
        hsDeadline.expires_after(opts.tlsHandshakeTimeout);
        hsDeadline.async_wait([w](error_code ec) {
            if (ec) return;
            w->timedOut = true;
            w->fire();
        });
    }
    // A cancel that came during the connect is acted on at once, and the handshake fails straight
    // away.
    if (w->canceled) w->fire();
    auto [hec] = co_await ts.async_handshake(ssl::stream_base::client, kTuple);
    hsDeadline.cancel();
    if (hec || w->canceled || w->timedOut) {
        // A handshake that succeeded after the watch fired still fails, and is given an abort code
        // for tlsError.
        if (!hec) hec = asio::error::operation_aborted;
        co_return base::fail(tlsError(hec, s, hp.host, *w));
    }
    conn->core = std::make_shared<detail::ConnCore>(makeStream(std::move(ts)), remote, maxBuf);
    co_return conn;
}

Transport::Transport(TransportOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
Transport::~Transport() = default;
const TransportOptions& Transport::options() const { return impl_->opts; }
void Transport::closeIdleConnections() { impl_->closeIdle(); }
std::size_t Transport::idleConnections() const { return impl_->idle.size(); }
std::uint64_t Transport::dials() const { return impl_->dialCount; }
// Replaces any callback set before.
void Transport::onIdleChange(std::function<void(std::size_t)> f) { impl_->idleChanged = std::move(f); }

}  // namespace halvarin::httpd
