// HTTP forwarding without a tunnel: the request logger and its writer, the
// CONNECT guard, the proxy's error answers, the local error page with its
// hints, and the texts requests are logged with.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <string>
#include <vector>

#include "agent/forward.h"
#include "agent/http_forward.h"
#include "agent/tunnel.h"
#include "base/context.h"
#include "base/text.h"
#include "httpd/proxy.h"
#include "test_support.h"

namespace halvarin::agent {
namespace {

namespace asio = boost::asio;
using base::Error;
using httpd::ProxyErrorKind;

// ---------------------------------------------------------------------------
// Fixtures: a response writer that records what it is given, and a
// connection that does nothing (what a take-over hands back).

class nullConn final : public httpd::Conn {
public:
    // Every read reports end of file and every write succeeds, which is all a test needs from the
    // connection a take-over returns.
    explicit nullConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    asio::any_io_executor executor() override { return ex_; }
    asio::awaitable<std::tuple<httpd::error_code, std::size_t>> readSome(asio::mutable_buffer) override {
        co_return std::tuple{httpd::error_code(asio::error::eof), std::size_t{0}};
    }
    asio::awaitable<httpd::error_code> write(std::span<const asio::const_buffer>) override { co_return httpd::error_code{}; }
    httpd::error_code setReadDeadline(httpd::Deadline) override { return {}; }
    httpd::error_code setWriteDeadline(httpd::Deadline) override { return {}; }
    void shutdownSend() override {}
    void close() override {}
    std::string remoteAddr() const override { return "192.0.2.1:1"; }

private:
    asio::any_io_executor ex_;
};

// Records each status code, the body bytes, and the flush and take-over counts in public fields
// that tests assert on directly.
class recordingWriter final : public httpd::ResponseWriter {
public:
    explicit recordingWriter(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    httpd::Header& header() override { return header_; }
    // Every code is kept, informational and repeated ones included, so a test can see exactly what
    // a wrapping writer let through.
    void writeHeader(int code) override { codes.push_back(code); }
    using ResponseWriter::write;
    asio::awaitable<httpd::error_code> write(asio::const_buffer data) override {
        body.append(static_cast<const char*>(data.data()), data.size());
        co_return httpd::error_code{};
    }
    asio::awaitable<httpd::error_code> flush() override {
        ++flushes;
        co_return httpd::error_code{};
    }
    asio::awaitable<base::Result<std::unique_ptr<httpd::Conn>>> hijack() override {
        ++hijacks;
        // Each call yields a fresh nullConn, so a second take-over also succeeds and tests can
        // count them in hijacks.
        co_return std::unique_ptr<httpd::Conn>(std::make_unique<nullConn>(ex_));
    }

    httpd::Header header_;
    std::vector<int> codes;
    std::string body;
    int flushes = 0;
    int hijacks = 0;

private:
    asio::any_io_executor ex_;
};

// The default remote has a port, so client-IP extraction has one to strip; the body points at the
// shared empty body.
httpd::Request request(std::string method, std::string target, std::string remote = "203.0.113.9:4000") {
    httpd::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.host = "web.example.test";
    r.remoteAddr = std::move(remote);
    r.body = &httpd::emptyBody();
    return r;
}

// Runs one handler call on a fresh io_context.
void serve(const Handler& h, httpd::ResponseWriter& w, httpd::Request& r, asio::io_context& io) {
    // use_future lets f.get() below return the handler's result or rethrow its exception on the
    // test thread.
    auto f = asio::co_spawn(io, h(w, r), asio::use_future);
    io.run();
    // run returns once it runs out of work; restart makes the same io_context runnable again for a
    // later call.
    io.restart();
    f.get();
}

// ---------------------------------------------------------------------------
// The request logger.

struct loggedRequests {
    std::vector<RequestLog> recs;
    requestSink sink() {
        // The sink captures this, so the loggedRequests must outlive any handler it is passed to.
        return [this](const RequestLog& r) { recs.push_back(r); };
    }
};

TEST(RequestLogger, RecordsTheFinalStatusOnce) {
    struct tcase {
        const char* name;
        std::function<asio::awaitable<void>(httpd::ResponseWriter&)> body;
        int want;
    };
    std::vector<tcase> cases = {
        {"nothing written", [](httpd::ResponseWriter&) -> asio::awaitable<void> { co_return; }, 200},
        {"body only",
         [](httpd::ResponseWriter& w) -> asio::awaitable<void> { co_await w.write("hi"); }, 200},
        {"informational first",
         [](httpd::ResponseWriter& w) -> asio::awaitable<void> {
             // 103 is informational and does not settle the status, so 404 is the status the
             // client gets and the one logged.
             w.writeHeader(103);
             w.writeHeader(404);
             w.writeHeader(500);  // superfluous: the client got 404
             co_return;
         },
         404},
        {"status then body",
         [](httpd::ResponseWriter& w) -> asio::awaitable<void> {
             w.writeHeader(201);
             co_await w.write("made");
         },
         201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        loggedRequests logged;
        testing_support::CapturedLog log;
        auto body = c.body;
        // body is copied into the lambda so the handler does not refer into the cases vector.
        Handler inner = [body](httpd::ResponseWriter& w, httpd::Request&) { return body(w); };
        // requestLogger wraps inner and, per request, hands one RequestLog to the sink and writes
        // one "http request" line to the logger.
        Handler h = requestLogger("web", inner, log.logger(), logged.sink());
        recordingWriter w(io.get_executor());
        auto r = request("POST", "/items?secret=1");
        serve(h, w, r, io);
        ASSERT_EQ(logged.recs.size(), 1u);
        const RequestLog& rec = logged.recs[0];
        EXPECT_EQ(rec.Status, c.want);
        EXPECT_EQ(rec.Tunnel, "web");
        EXPECT_EQ(rec.Method, "POST");
        EXPECT_EQ(rec.Path, "/items");  // never the query
        // The remote address is logged without its port.
        EXPECT_EQ(rec.RemoteAddr, "203.0.113.9");
        EXPECT_GE(rec.Duration, base::Duration::zero());
        auto lines = log.withMsg("http request");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("\"status\":" + std::to_string(c.want)), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("\"path\":\"/items\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("\"level\":\"INFO\""), std::string::npos) << lines[0];
    }
}

TEST(RequestLogger, UpgradeIsLoggedWhenTakenOver) {
    asio::io_context io;
    loggedRequests logged;
    std::size_t atTakeOver = 99;
    Handler inner = [&](httpd::ResponseWriter& w, httpd::Request&) -> asio::awaitable<void> {
        auto conn = co_await w.hijack();
        EXPECT_TRUE(conn);
        // Read inside the handler right after the first take-over, so a 1 shows the record was
        // written at the take-over and not when the handler returned.
        atTakeOver = logged.recs.size();
        auto again = co_await w.hijack();  // a second take-over is not logged again
        (void)again;
    };
    Handler h = requestLogger("ws", inner, {}, logged.sink());
    recordingWriter w(io.get_executor());
    auto r = request("GET", "/socket");
    serve(h, w, r, io);
    EXPECT_EQ(atTakeOver, 1u);  // logged at the take-over, before the handler returned
    ASSERT_EQ(logged.recs.size(), 1u);
    // A take-over is logged as 101 even though no status was ever written.
    EXPECT_EQ(logged.recs[0].Status, 101);
    EXPECT_EQ(w.hijacks, 2);
}

TEST(RequestLogger, ResponseCutShortIsLoggedOnceAndStillAborts) {
    asio::io_context io;
    loggedRequests logged;
    Handler inner = [](httpd::ResponseWriter& w, httpd::Request&) -> asio::awaitable<void> {
        w.writeHeader(200);
        co_await w.write("part");
        // AbortHandler stands for a response cut off mid-body: the logger still records the
        // request and lets the exception propagate.
        throw httpd::AbortHandler();
    };
    Handler h = requestLogger("web", inner, {}, logged.sink());
    recordingWriter w(io.get_executor());
    auto r = request("GET", "/big");
    EXPECT_THROW(serve(h, w, r, io), httpd::AbortHandler);
    ASSERT_EQ(logged.recs.size(), 1u);
    EXPECT_EQ(logged.recs[0].Status, 200);
}

TEST(RequestLogger, WriterPassesEverythingThrough) {
    asio::io_context io;
    recordingWriter inner(io.get_executor());
    // logWriter forwards each call to inner while keeping the status it sees.
    logWriter w(inner);
    int hijacked = 0;
    w.onHijack = [&] { ++hijacked; };
    w.header().set("X-A", "1");
    // header() hands out the inner writer's header map, so a set through the wrapper shows up on
    // inner.
    EXPECT_EQ(inner.header_.get("X-A"), "1");
    EXPECT_EQ(w.unwrap(), &inner);
    auto run = [&]() -> asio::awaitable<void> {
        w.writeHeader(100);
        // 100 is informational, so the status stays 0, undecided, though the code was still passed
        // on to inner.
        EXPECT_EQ(w.status(), 0);
        co_await w.write("x");
        co_await w.flush();
        co_await w.hijack();
        co_await w.hijack();
    };
    auto f = asio::co_spawn(io, run(), asio::use_future);
    io.run();
    f.get();
    EXPECT_EQ(w.status(), 200);  // the write decided it; the take-over keeps it
    EXPECT_EQ(inner.codes, std::vector<int>{100});
    EXPECT_EQ(inner.body, "x");
    EXPECT_EQ(inner.flushes, 1);
    // onHijack ran once for two hijack calls.
    EXPECT_EQ(hijacked, 1);
    EXPECT_TRUE(w.hijacked());
}

TEST(RequestLogger, PathAndClientIP) {
    struct tcase {
        std::string target, remote, xff, wantPath, wantIP;
    };
    // 3001 bytes in all, longer than the 2048-byte cut the path is logged with.
    std::string longPath = "/" + std::string(3000, 'a');
    // Per case: target, remote address, X-Forwarded-For value, expected path and expected IP. The
    // path loses its query, "*" becomes "/" and an absolute-form target keeps only its path. The
    // first X-Forwarded-For entry, trimmed, wins, and an empty first entry falls back to the
    // remote address. Brackets and port come off an IPv6 remote, a remote with no port or several
    // unbracketed colons is kept whole, and control bytes are removed before the 64-byte cut:
    // "evilhost" is 8 bytes, plus 56 'x' makes 64.
    std::vector<tcase> cases = {
        {"/", "198.51.100.1:5000", "", "/", "198.51.100.1"},
        {"/a%20b?q=1", "[2001:db8::1]:443", "", "/a%20b", "2001:db8::1"},
        {"*", "198.51.100.1:5000", "", "/", "198.51.100.1"},
        {"http://h.example/abs?x", "198.51.100.1:5000", "", "/abs", "198.51.100.1"},
        {longPath, "198.51.100.1:5000", "", longPath.substr(0, 2048), "198.51.100.1"},
        {"/", "198.51.100.1:5000", " 192.0.2.7 , 10.0.0.1", "/", "192.0.2.7"},
        {"/", "198.51.100.1:5000", " , 10.0.0.1", "/", "198.51.100.1"},
        {"/", "198.51.100.1:5000", "evil\x01host" + std::string(100, 'x'), "/", "evilhost" + std::string(56, 'x')},
        {"/", "unknown", "", "/", "unknown"},
        {"/", "a\x02:b:c", "", "/", "a:b:c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.remote + " " + c.xff);
        auto r = request("GET", c.target, c.remote);
        // The header is added only when the case has one, so empty-xff cases test the remote
        // address alone.
        if (!c.xff.empty()) r.header.add("X-Forwarded-For", c.xff);
        EXPECT_EQ(requestPath(r), c.wantPath);
        EXPECT_EQ(clientIP(r), c.wantIP);
    }
    // An empty target is logged as "/" too.
    auto none = request("GET", "");
    EXPECT_EQ(requestPath(none), "/");
}

TEST(Sanitize, RemovesControlsAndCuts) {
    struct tcase {
        std::string in;
        std::size_t n;
        std::string want;
    };
    // C0 controls including tab, newline and NUL, DEL and the C1 controls are removed; other
    // bytes, even ones that are not valid UTF-8, are kept. The cut to n bytes never splits a
    // character: with n=3, two two-byte characters become one, since the second would need bytes 3
    // and 4.
    std::vector<tcase> cases = {
        {"plain text", 64, "plain text"},
        {"a\tb\nc\rd\x7f" "e", 64, "abcde"},
        {"c1\xc2\x85here\xc2\x9f", 64, "c1here"},  // NEL and APC are C1 controls
        {"keep \xc2\xa0 nbsp", 64, "keep \xc2\xa0 nbsp"},
        {"abcdef", 3, "abc"},
        {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},  // never half a character
        {std::string("nul\0byte", 8), 64, "nulbyte"},
        {"\xff\xfe raw", 64, "\xff\xfe raw"},
        {"", 10, ""},
    };
    // base::quote makes the input's control bytes readable in a failure message.
    for (const auto& c : cases) EXPECT_EQ(sanitize(c.in, c.n), c.want) << base::quote(c.in);
}

// ---------------------------------------------------------------------------
// The local error page and its hints.

Error proxyErr(ProxyErrorKind k, std::string text) { return Error::make<httpd::ProxyError>(k, std::move(text)); }

TEST(LocalError, HintRules) {
    // The local address every expected hint is built from.
    const std::string L = "http://localhost:3000";
    const std::string refused = "Nothing is listening on " + L + ". Start your app, or check that the port is correct.";
    const std::string notTLS = L + " does not speak HTTPS. Use http:// in the address you pass to halvarin.";
    const std::string wantsTLS = L + " seems to expect HTTPS. Use https:// in the address you pass to halvarin.";
    const std::string cert = "The certificate of " + L +
                             " could not be verified. Drop --verify-upstream-tls to accept self-signed certificates.";
    const std::string dns = "The host name in " + L + " could not be resolved on the tunnel owner's computer.";
    const std::string slow = L + " did not respond in time. Check that the app is not stuck.";
    const std::string other =
        "Make sure your local service is running and reachable from the computer that runs halvarin.";
    struct tcase {
        const char* name;
        std::string scheme;
        bool verify;
        Error err;
        std::string want;
    };
    // A hint is chosen by the error's ProxyErrorKind or, failing that, by phrases in its text
    // matched regardless of case. Refusal is checked ahead of certificates: the "refused text"
    // case also mentions x509 yet gets the refused hint. The not-TLS hint needs an https target,
    // the expects-TLS hint an http one, and the certificate hint needs verification on; otherwise
    // the generic hint applies. A wrapped deadline error is still seen as slow.
    std::vector<tcase> cases = {
        {"refused kind", "http", false,
         proxyErr(ProxyErrorKind::ConnectionRefused, "dial tcp 127.0.0.1:3000: connect: connection refused"), refused},
        {"refused text", "https", true,
         Error::msg("No connection could be made because the target machine ACTIVELY REFUSED it; x509: nope"), refused},
        {"not TLS", "https", false,
         proxyErr(ProxyErrorKind::NotTLS, "tls: first record does not look like a TLS handshake"), notTLS},
        {"not TLS text", "https", false, Error::msg("http: server gave HTTP response to HTTPS client"), notTLS},
        {"not TLS on http target", "http", false, Error::msg("tls: first record does not look like a TLS handshake"),
         other},
        {"expects TLS", "http", false,
         proxyErr(ProxyErrorKind::MalformedResponse,
                  "net/http: HTTP/1.x transport connection broken: malformed HTTP response \"\\x15\\x03\""),
         wantsTLS},
        {"malformed on https target", "https", false, Error::msg("malformed HTTP response \"x\""), other},
        {"certificate", "https", true,
         proxyErr(ProxyErrorKind::Certificate,
                  "tls: failed to verify certificate: x509: certificate signed by unknown authority"),
         cert},
        {"certificate text", "https", true, Error::msg("x509: certificate has expired or is not yet valid"), cert},
        {"certificate without verify", "https", false, Error::msg("x509: certificate signed by unknown authority"),
         other},
        {"dns kind", "http", false, proxyErr(ProxyErrorKind::DNS, "dial tcp: lookup nohost: temporary failure"), dns},
        {"dns text", "http", false, Error::msg("dial tcp: lookup web.internal: no such host"), dns},
        {"timeout kind", "http", false, proxyErr(ProxyErrorKind::Timeout, "dial tcp 10.0.0.1:80: i/o timeout"), slow},
        {"deadline", "http", false, Error::wrapPrefix("round trip", base::ErrDeadlineExceeded), slow},
        {"other", "http", false, proxyErr(ProxyErrorKind::ConnectionClosed, "EOF"), other},
        // The local service answered, with something that cannot be passed on.
        {"head too large", "http", false,
         proxyErr(ProxyErrorKind::HeadTooLarge, "net/http: server response headers exceeded 1048576 bytes; aborted"),
         "The response headers from " + L + " are too large to pass on. Send fewer or smaller headers, such as cookies."},
        {"invalid head", "http", false,
         proxyErr(ProxyErrorKind::Protocol, "net/http: invalid response head from the server: bad field"),
         L + " answered with a response that is not valid HTTP/1.1. Check the status line and headers it sends."},
    };
    for (const auto& c : cases) {
        // The case name is printed on failure, since the cases carry no SCOPED_TRACE.
        EXPECT_EQ(localErrorHint(L, c.scheme, c.verify, c.err), c.want) << c.name;
    }
}

TEST(LocalError, PageIsEscapedAndComplete) {
    // HTML specials, a control byte and the page's own placeholder names: the page must escape the
    // text, drop the control, and leave placeholders inside the error text unexpanded.
    Error err = Error::msg("bad <script>alert('x')</script> & \"more\"\x01 {{HINT}} {{LOCAL}}");
    // The & in the local address checks that the address is escaped as well as the error text.
    std::string page = localErrorPage("http://a&b:3000", "http", false, err);

    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 40);
    EXPECT_NE(page.find("<title>Halvarin: failed to reach http://a&amp;b:3000</title>"), std::string::npos);
    EXPECT_NE(page.find("Halvarin could not reach http://a&amp;b:3000</h1>"), std::string::npos);
    // Single and double quotes are escaped as numeric entities, and {{HINT}} and {{LOCAL}} appear
    // literally.
    EXPECT_NE(page.find("bad &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;more&#34; {{HINT}} {{LOCAL}}"),
              std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find('\x01'), std::string::npos);
    EXPECT_NE(page.find("Make sure your local service is running"), std::string::npos);
    EXPECT_NE(page.find("HV-LOCAL-502"), std::string::npos);
    EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
    EXPECT_NE(page.find("noindex, nofollow"), std::string::npos);
    EXPECT_NE(page.find("prefers-color-scheme:dark"), std::string::npos);
    EXPECT_NE(page.find("max-width:660px"), std::string::npos);
    EXPECT_NE(page.find("Served by the halvarin agent &middot; Halvarin Tunnels"), std::string::npos);
    // Self-contained: nothing is fetched from elsewhere.
    for (const char* ext : {"src=", "href=", "@import", "url("}) EXPECT_EQ(page.find(ext), std::string::npos) << ext;

    // The page says the local service could not be connected to, unless it answered.
    const std::string notConnected =
        "<p>This tunnel is online, but the halvarin agent on the tunnel owner's computer could not connect to the "
        "local service it forwards to.</p>";
    // An error with no kind counts as a failure to connect, so the page shows the not-connected
    // paragraph.
    EXPECT_NE(page.find(notConnected), std::string::npos);
    std::string answered = localErrorPage(
        "http://localhost:3000", "http", false,
        proxyErr(ProxyErrorKind::HeadTooLarge, "net/http: server response headers exceeded 1048576 bytes; aborted"));
    // HeadTooLarge means the local service did answer, so the page uses the paragraph about
    // passing its answer on instead.
    EXPECT_EQ(answered.find(notConnected), std::string::npos);
    EXPECT_NE(answered.find("<p>This tunnel is online and the local service answered, but the halvarin agent on the "
                            "tunnel owner's computer could not pass its answer on.</p>"),
              std::string::npos);

    // The error text is cleaned and cut to 2000 bytes before escaping.
    std::string longPage = localErrorPage("l", "http", false, Error::msg(std::string(5000, 'e')));
    // 5000 'e' are cut to 2000 bytes; 'e' needs no escaping, so exactly 2000 of them stand before
    // </pre> and never 2001.
    EXPECT_NE(longPage.find(std::string(2000, 'e') + "</pre>"), std::string::npos);
    EXPECT_EQ(longPage.find(std::string(2001, 'e')), std::string::npos);
}

TEST(LocalError, WritesThePageWithItsHeaders) {
    asio::io_context io;
    recordingWriter w(io.get_executor());
    // Headers set beforehand show that writing the page replaces Content-Type and removes every
    // other header already set.
    w.header().set("Content-Type", "application/json");
    w.header().set("X-Leftover", "1");
    auto f = asio::co_spawn(
        io,
        writeLocalErrorPage(w, "http://localhost:3000", "http", false,
                            proxyErr(ProxyErrorKind::ConnectionRefused, "connect: connection refused")),
        asio::use_future);
    io.run();
    f.get();
    // The page is sent with a single writeHeader call carrying 502.
    EXPECT_EQ(w.codes, std::vector<int>{502});
    EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.header().get("Cache-Control"), "no-store");
    EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.header().get("X-Halvarin-Error"), "HV-LOCAL-502");
    EXPECT_FALSE(w.header().has("X-Leftover"));
    // Only one Content-Type value remains, so the earlier one was replaced rather than added to.
    EXPECT_EQ(w.header().values("Content-Type").size(), 1u);
    EXPECT_NE(w.body.find("Nothing is listening on http://localhost:3000."), std::string::npos);
}

// ---------------------------------------------------------------------------
// The CONNECT guard and the proxy's error answers.

tunnel httpTunnel(std::string local) {
    // A tunnel for an http local target, with the display address built from the parsed target and
    // a local transport whose dials() tests can check.
    tunnel t;
    t.spec.Name = "web";
    t.spec.Proto = "http";
    t.spec.LocalAddr = local;
    auto tgt = parseTarget(local);
    EXPECT_TRUE(tgt) << local;
    t.target = *tgt;
    t.display = t.target.display("http");
    t.transport = newLocalTransport(false);
    return t;
}

// A loopback port with nothing listening on it.
unsigned short closedPort() {
    asio::io_context io;
    // Port 0 makes the OS pick a free loopback port; the acceptor is destroyed when the function
    // returns, so nothing listens there afterwards.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

TEST(Proxy, ConnectIsRefusedWithoutReachingTheLocalServer) {
    asio::io_context io;
    tunnel t = httpTunnel("127.0.0.1:" + std::to_string(closedPort()));
    Handler h = newProxy(t, {}, {});
    recordingWriter w(io.get_executor());
    auto r = request("CONNECT", "example.com:443");
    serve(h, w, r, io);
    // CONNECT is answered locally with 405 and an Allow header listing the methods the proxy
    // handles.
    EXPECT_EQ(w.codes, std::vector<int>{405});
    EXPECT_EQ(w.header().get("Allow"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body, "CONNECT is not supported through Halvarin tunnels\n");
    // No dial was made, so the refusal happened before any connection to the local target.
    EXPECT_EQ(t.transport->dials(), 0u);
}

TEST(Proxy, UnreachableLocalServerGetsThePage) {
    asio::io_context io;
    unsigned short port = closedPort();
    tunnel t = httpTunnel("127.0.0.1:" + std::to_string(port));
    testing_support::CapturedLog log;
    Handler h = newProxy(t, log.logger(), {});
    recordingWriter w(io.get_executor());
    auto r = request("GET", "/");
    serve(h, w, r, io);
    // The refused dial becomes the local error page with 502; the body holds both the refused hint
    // and the raw error text.
    EXPECT_EQ(w.codes, std::vector<int>{502});
    EXPECT_EQ(w.header().get("X-Halvarin-Error"), "HV-LOCAL-502");
    EXPECT_NE(w.body.find("Nothing is listening on http://127.0.0.1:" + std::to_string(port) + "."), std::string::npos);
    EXPECT_NE(w.body.find("connection refused"), std::string::npos);
    // Exactly one WARN line is logged, carrying the tunnel name and the local display address.
    auto lines = log.withMsg("local service unreachable");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"level\":\"WARN\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"tunnel\":\"web\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"local\":\"http://127.0.0.1:" + std::to_string(port) + "\""), std::string::npos);
}

TEST(Proxy, CanceledRequestGetsNoPage) {
    asio::io_context io;
    tunnel t = httpTunnel("127.0.0.1:" + std::to_string(closedPort()));
    testing_support::CapturedLog log;
    Handler h = newProxy(t, log.logger(), {});
    recordingWriter w(io.get_executor());
    auto r = request("GET", "/");
    r.ctx.cancel();  // the public client went away
    serve(h, w, r, io);
    // A canceled request still gets 502 but no page body and no error header, and it is logged as
    // canceled rather than as unreachable.
    EXPECT_EQ(w.codes, std::vector<int>{502});
    EXPECT_TRUE(w.body.empty());
    EXPECT_FALSE(w.header().has("X-Halvarin-Error"));
    EXPECT_EQ(log.withMsg("proxy request canceled").size(), 1u);
    EXPECT_TRUE(log.withMsg("local service unreachable").empty());
}

}  // namespace
}  // namespace halvarin::agent
