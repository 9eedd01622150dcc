// The handler chain of an HTTP tunnel: the request logger, the CONNECT guard
// and the reverse proxy to the local server over the tunnel's transport.

#include "agent/forward.h"

#include <array>

#include "agent/http_forward.h"
#include "agent/tunnel.h"
#include "base/hostport.h"
#include "base/text.h"
#include "httpd/proxy.h"

namespace halvarin::agent {

namespace asio = boost::asio;
using base::Error;
using httpd::Request;
using httpd::ResponseWriter;

namespace {

// The request headers that reach the local server exactly as the tunnel server sent them.
constexpr std::array<std::string_view, 4> kForwardHeaders = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                                             "X-Forwarded-Proto"};

constexpr std::string_view kConnectRefusal = "CONNECT is not supported through Halvarin tunnels\n";

// What the reverse proxy's error handler needs; copied out of the tunnel.
struct errorPageInfo {
    std::string tunnel;
    std::string local;
    std::string scheme;
    bool verify = false;
    base::Logger logger;
};

asio::awaitable<void> localError(std::shared_ptr<const errorPageInfo> info, ResponseWriter& w, Request& r, Error err) {
    if (r.ctx.done()) {
        info->logger.debug("proxy request canceled", {{"tunnel", info->tunnel}, {"err", err}});
        w.writeHeader(502);
        co_return;
    }
    // A local service that answered, with something that cannot be passed on, was reached.
    std::string_view msg = httpd::answeredButUnusable(httpd::proxyErrorKind(err)) ? "local service answer not passed on"
                                                                                 : "local service unreachable";
    info->logger.warn(msg, {{"tunnel", info->tunnel}, {"local", info->local}, {"err", err}});
    co_await writeLocalErrorPage(w, info->local, info->scheme, info->verify, err);
}

}  // namespace

// ---------------------------------------------------------------------------
// The error log and the transport.

void LineLogger::write(std::string_view line) const {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    logger_.debug(line);
}

namespace {
httpd::TransportOptions localTransportOptions(bool verify) {
    httpd::TransportOptions o;  // the defaults are the local server's settings
    o.verifyTLS = verify;
    return o;
}
}  // namespace

LocalTransport::LocalTransport(bool verifyTLS) : httpd::Transport(localTransportOptions(verifyTLS)) {}

std::shared_ptr<LocalTransport> newLocalTransport(bool verify) { return std::make_shared<LocalTransport>(verify); }

// ---------------------------------------------------------------------------
// The CONNECT guard and the reverse proxy.

struct localProxy::state {
    agent::target target;
    std::string hostHeader;
    std::shared_ptr<LocalTransport> transport;
    httpd::Handler proxy;
};

localProxy::localProxy(const tunnel& t, base::Logger logger, LineLogger errLog) {
    auto s = std::make_shared<state>();
    s->target = t.target;
    s->hostHeader = t.spec.HostHeader;
    s->transport = t.transport ? t.transport : newLocalTransport(t.spec.VerifyUpstreamTLS);

    auto info = std::make_shared<errorPageInfo>();
    info->tunnel = t.spec.Name;
    info->local = t.display;
    info->scheme = t.target.scheme;
    info->verify = t.spec.VerifyUpstreamTLS;
    info->logger = logger;

    httpd::ReverseProxyOptions o;
    o.transport = s->transport;
    o.rewrite = [scheme = t.target.scheme, hostport = t.target.hostport(), rule = t.spec.HostHeader,
                 localHost = t.target.hostHeader()](httpd::ProxyRequest& out, const Request& in) {
        out.scheme = scheme;
        out.host = hostport;
        // out.target already holds the incoming path and raw query, unchanged.
        // out.hostHeader starts as the incoming Host, which an empty rule keeps.
        if (rule == "rewrite") {
            out.hostHeader = localHost;
        } else if (!rule.empty()) {
            out.hostHeader = rule;
        }
        // The tunnel server sets the forwarding headers; they pass as they came, in order.
        for (auto f : in.header) {
            for (auto name : kForwardHeaders) {
                if (httpd::iequals(f.name, name)) {
                    out.header.add(name, f.value);
                    break;
                }
            }
        }
    };
    o.errorHandler = [info](ResponseWriter& w, Request& r, Error err) { return localError(info, w, r, std::move(err)); };
    o.errorLog = [errLog](std::string_view line) { errLog.write(line); };
    s->proxy = httpd::newReverseProxy(std::move(o));
    s_ = std::move(s);
}

const agent::target& localProxy::target() const { return s_->target; }
const std::string& localProxy::hostHeader() const { return s_->hostHeader; }
const std::shared_ptr<LocalTransport>& localProxy::transport() const { return s_->transport; }

namespace {
asio::awaitable<void> refuseConnect(ResponseWriter& w) {
    auto& h = w.header();
    h.set("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(405);
    co_await w.write(kConnectRefusal);
}
}  // namespace

asio::awaitable<void> localProxy::operator()(ResponseWriter& w, Request& r) const {
    if (r.method == "CONNECT") return refuseConnect(w);
    return s_->proxy(w, r);
}

Handler newProxy(const tunnel& t, base::Logger logger, LineLogger errLog) {
    return localProxy(t, std::move(logger), std::move(errLog));
}

// ---------------------------------------------------------------------------
// The request logger.

struct requestLogHandler::state {
    std::string name;
    Handler next;
    base::Logger logger;
    requestSink sink;
};

requestLogHandler::requestLogHandler(std::string tunnelName, Handler next, base::Logger logger, requestSink sink)
    : s_(std::make_shared<state>(state{std::move(tunnelName), std::move(next), std::move(logger), std::move(sink)})) {}

const std::string& requestLogHandler::tunnelName() const { return s_->name; }
const Handler& requestLogHandler::next() const { return s_->next; }

namespace {
asio::awaitable<void> serveLogged(std::shared_ptr<const requestLogHandler::state> s, ResponseWriter& w, Request& r) {
    logWriter lw(w);
    requestStart start{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    // An upgraded connection is logged when it is taken over; its handler
    // returns only when the connection ends.
    struct hijackLog {
        const requestLogHandler::state& s;
        const Request& r;
        const logWriter& lw;
        const requestStart& start;
        void operator()() const { logRequest(s.logger, s.sink, s.name, r, lw.status(), start); }
    } onHijack{*s, r, lw, start};
    // A lambda holding one reference: std::function keeps it without allocating.
    lw.onHijack = [&onHijack] { onHijack(); };
    try {
        co_await s->next(lw, r);
    } catch (...) {
        // A response cut short is still one finished request.
        if (!lw.hijacked()) logRequest(s->logger, s->sink, s->name, r, lw.status() ? lw.status() : 500, start);
        throw;
    }
    if (lw.hijacked()) co_return;
    // A response ended abnormally counts as 500 when no status went out.
    int fallback = lw.aborted() ? 500 : 200;
    logRequest(s->logger, s->sink, s->name, r, lw.status() ? lw.status() : fallback, start);
}
}  // namespace

asio::awaitable<void> requestLogHandler::operator()(ResponseWriter& w, Request& r) const {
    return serveLogged(s_, w, r);
}

Handler requestLogger(std::string name, Handler next, base::Logger logger, requestSink sink) {
    return requestLogHandler(std::move(name), std::move(next), std::move(logger), std::move(sink));
}

void logWriter::writeHeader(int code) {
    if (status_ == 0 && (code == 101 || code >= 200)) status_ = code;
    w_.writeHeader(code);
}

asio::awaitable<httpd::error_code> logWriter::write(asio::const_buffer data) {
    if (status_ == 0) status_ = 200;
    return w_.write(data);  // no coroutine of its own: the inner write's is awaited
}

asio::awaitable<httpd::error_code> logWriter::flush() { return w_.flush(); }

asio::awaitable<base::Result<std::unique_ptr<httpd::Conn>>> logWriter::hijack() {
    auto conn = co_await w_.hijack();
    if (conn && !hijacked_) {
        hijacked_ = true;
        if (status_ == 0) status_ = 101;
        if (onHijack) onHijack();
    }
    co_return conn;
}

void logRequest(const base::Logger& logger, const requestSink& sink, const std::string& tunnel, const Request& r,
                int status, requestStart start) {
    if (!sink && !logger.enabled(base::Level::Info)) return;  // nobody would see the record
    RequestLog rec;
    rec.Tunnel = tunnel;
    rec.Method = r.method;
    rec.Path = requestPath(r);
    rec.Status = status;
    rec.Duration = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start.mono);
    rec.RemoteAddr = clientIP(r);
    rec.Time = start.wall;
    if (logger.enabled(base::Level::Info)) {
        logger.info("http request", {{"tunnel", rec.Tunnel},
                                     {"method", rec.Method},
                                     {"path", rec.Path},
                                     {"status", rec.Status},
                                     {"duration", rec.Duration},
                                     {"remote", rec.RemoteAddr}});
    }
    if (sink) sink(rec);
}

std::string requestPath(const Request& r) {
    if (r.target.empty()) return "/";
    std::string_view p = r.path();
    if (p.empty()) return "/";
    return std::string(base::cutUTF8(p, 2048));
}

std::string clientIP(const Request& r) {
    std::string_view xff = r.header.get("X-Forwarded-For");
    if (!xff.empty()) {
        std::string first = sanitize(base::trimSpace(xff.substr(0, xff.find(','))), 64);
        if (!first.empty()) return first;
    }
    if (auto hp = base::splitHostPort(r.remoteAddr)) return std::move(hp->host);
    return sanitize(r.remoteAddr, 64);
}

}  // namespace halvarin::agent
