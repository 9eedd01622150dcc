// HTTP tunnels end to end: curl and raw clients on the public side of
// halvarin-server, the agent in between, and a local app on its own loop.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixture.h"

namespace halvarin::agent::fwdtest {
namespace {

using httpd::Request;
using httpd::ResponseWriter;

/// One request as the local app saw it.
struct Seen {
    // The request line and headers exactly as the app received them, so tests can check what the
    // tunnel server and the agent passed on. xff, xfh and xfp hold X-Forwarded-For,
    // X-Forwarded-Host and X-Forwarded-Proto; forwarded holds the standard Forwarded header.
    std::string method, target, host, xff, xfh, xfp, forwarded;
    bool chunked = false;
    // Filled in by handle after it has drained the whole body, so these describe every body byte
    // that arrived.
    std::size_t bodySize = 0;
    std::string bodySha;
};

/// The local web app: records what it sees and answers by path.
class LocalApp {
public:
    // The test server runs on loop_, its own event loop, so the app answers while the test thread
    // blocks in curl or socket reads. loop_ is declared before srv_, so it is built first and
    // destroyed last.
    LocalApp() : srv_(loop_, [this](ResponseWriter& w, Request& r) { return handle(w, r); }) {}

    std::string addr() const { return srv_.addr(); }
    unsigned short port() const { return srv_.port(); }
    // Returns a copy taken under mu_, because handle appends on the loop's thread while tests read
    // on their own thread.
    std::vector<Seen> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // Set by the test thread and polled by the /events handler every 5 ms, so it must be atomic.
    std::atomic<bool> release{false};      ///< lets /events send its second event
    std::atomic<bool> slowEntered{false};  ///< /slow has started
    std::atomic<bool> slowCanceled{false};  ///< /slow saw its request end early
    /// Waits up to 10 s for a flag to be set.
    static bool waitFor(const std::atomic<bool>& flag) {
        for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(5ms);
        return flag;
    }

private:
    // Drains the whole body and records it in seen_ before writing any answer. A test that reads
    // seen() right after curl returns therefore finds the request there.
    asio::awaitable<void> handle(ResponseWriter& w, Request& r) {
        Seen s{r.method, r.target, r.host, std::string(r.header.get("X-Forwarded-For")),
               std::string(r.header.get("X-Forwarded-Host")), std::string(r.header.get("X-Forwarded-Proto")),
               std::string(r.header.get("Forwarded")), r.chunked, 0, {}};
        Sha256 h;
        char buf[65536];
        for (;;) {
            // n is counted even when ec is set, so bytes delivered with the final read are kept.
            // Any error, including the normal end of the body, stops the loop.
            auto [ec, n] = co_await r.body->read(asio::buffer(buf));
            h.add(buf, n);
            s.bodySize += n;
            if (ec) break;
        }
        s.bodySha = h.hex();
        {
            std::lock_guard lk(mu_);
            seen_.push_back(s);
        }
        // The executor drives the timers for /events and /slow.
        auto ex = co_await asio::this_coro::executor;
        std::string_view path = r.path();
        // The length is declared up front: 1600 × 65536 = 104,857,600 bytes. A failed write, for
        // example when the client leaves, ends the handler instead of generating the remaining
        // blocks.
        if (path == "/big") {
            w.header().set("Content-Length", std::to_string(kBigBlocks * kBlock));
            std::string b;
            for (std::size_t i = 0; i < kBigBlocks; ++i) {
                fillBlock(b, i);
                if (co_await w.write(b)) co_return;
            }
        } else if (path == "/chunks") {
            // No Content-Length is set, and each piece is flushed on its own, so the answer
            // streams. The test expects it to go out with Transfer-Encoding: chunked.
            for (int i = 0; i < 3; ++i) {
                co_await w.write("chunk-" + std::to_string(i) + ";");
                co_await w.flush();
            }
        } else if (path == "/events") {
            // Sends the first event, then waits for release, checking 4000 times at 5 ms, about 20
            // s. The second event is sent even if release never comes. Timer errors are ignored
            // because as_tuple returns them instead of throwing.
            w.header().set("Content-Type", "text/event-stream");
            co_await w.write(std::string_view("data: one\n\n"));
            co_await w.flush();
            asio::steady_timer t(ex);
            for (int i = 0; i < 4000 && !release; ++i) {
                t.expires_after(5ms);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            co_await w.write(std::string_view("data: two\n\n"));
            co_await w.flush();
        } else if (path == "/slow") {
            // Writes no body. It only waits, up to about 20 s, for the request's context to end.
            // slowCanceled then records whether it ended early, which is what the cancellation
            // test checks.
            slowEntered = true;
            asio::steady_timer t(ex);
            for (int i = 0; i < 4000 && !r.ctx.done(); ++i) {
                t.expires_after(5ms);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            slowCanceled = r.ctx.done();
        } else {
            // Every other path echoes the method, target, Host, body size and body SHA-256. "
            // chunked" is appended when the upload was chunked, so tests can compare the exact
            // string.
            w.header().set("Content-Type", "text/plain");
            co_await w.write(s.method + " " + s.target + " host=" + s.host + " size=" + std::to_string(s.bodySize) +
                             " sha=" + s.bodySha + (s.chunked ? " chunked" : ""));
        }
    }

    // 1600 × 64 KiB is 100 MiB. The test checks the download against blocksSha(1600), so both
    // numbers must change together.
    static constexpr std::size_t kBigBlocks = 1600;  // 100 MiB
    halvarin::testsupport::Loop loop_;
    halvarin::testsupport::TestServer srv_;
    std::mutex mu_;
    std::vector<Seen> seen_;
};

// The GET echo must show size=0 and the SHA-256 of the empty string, because a GET carries no
// body.
TEST(HTTPForwarding, GetAndPostReachTheLocalServer) {
    LocalApp app;
    Tunnels tn;
    tn.start({named("http", app.addr(), "web")});
    auto pub = tn.http("web");

    auto get = curl(pub, "/hello?x=1");
    EXPECT_EQ(get.status, 200) << get.headers << get.body;
    EXPECT_EQ(get.body, "GET /hello?x=1 host=" + pub.hostport + " size=0 sha=" + sha256Hex(""));

    std::string payload(100000, 'p');
    // The payload repeats a through z; it is written to a file because curl's --data-binary @file
    // sends the file's bytes unchanged.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string dir = halvarin::testsupport::tempDir();
    {
        std::ofstream f(dir + "/p", std::ios::binary);
        f << payload;
    }
    auto post = curl(pub, "/submit", "-X POST --data-binary @" + dir + "/p");
    EXPECT_EQ(post.status, 200) << post.headers;
    EXPECT_EQ(post.body,
              "POST /submit host=" + pub.hostport + " size=100000 sha=" + sha256Hex(payload));

    // Waits for both request events to arrive before reading them, since the events may lag behind
    // curl's return.
    ASSERT_TRUE(tn.waitRequests(2));
    auto reqs = tn.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Tunnel, "web");
    EXPECT_EQ(reqs[0].Method, "GET");
    EXPECT_EQ(reqs[0].Path, "/hello");
    EXPECT_EQ(reqs[0].Status, 200);
    EXPECT_EQ(reqs[0].RemoteAddr, "127.0.0.1");
    EXPECT_EQ(reqs[1].Method, "POST");
    EXPECT_EQ(reqs[1].Path, "/submit");
    EXPECT_EQ(tn.h().log().withMsg("http request").size(), 2u);

    // One public connection per curl run; both are closed again.
    EXPECT_TRUE(tn.waitConnsClosed());
    // Each curl run opens its own public connection, so two runs give ConnsTotal 2 once both have
    // closed.
    Status st = tn.agent().Status();
    EXPECT_EQ(st.ConnsTotal, 2);
    EXPECT_EQ(st.ConnsOpen, 0);
}

TEST(HTTPForwarding, UploadsAboveAMebibyteAndRefusalsInTheLog) {
    LocalApp app;
    server::Options so;
    // A short header timeout lets the stalled-head case finish quickly. The value also appears in
    // the logged reason checked below.
    so.headerTimeout = 300ms;
    Tunnels tn(so);
    tn.start({named("http", app.addr(), "web")});
    auto pub = tn.http("web");

    // A browser-sized upload with a Content-Length arrives whole.
    std::string payload;
    // 80 blocks × 65,536 bytes = 5,242,880 bytes, well above a mebibyte.
    for (std::size_t i = 0; i < 80; ++i) {
        std::string b;
        fillBlock(b, i);
        payload += b;
    }
    std::string file = tempFile(payload);
    auto up = curl(pub, "/upload", "--data-binary @" + file);
    EXPECT_EQ(up.status, 200) << up.headers;
    EXPECT_EQ(up.body, "POST /upload host=" + pub.hostport + " size=" + std::to_string(payload.size()) +
                           " sha=" + sha256Hex(payload));
    removeTempFile(file);
    // A successful upload must not produce a refusal line, so the count checked below starts at
    // zero.
    EXPECT_TRUE(tn.serverLog().withMsg("public request refused").empty());

    // What the public side refuses is logged with its reason.
    halvarin::testsupport::Client bad(pub.port);
    // A field name containing a space is a malformed head, so the public side answers 400 without
    // reaching a tunnel.
    bad.send("GET /x HTTP/1.1\r\nHost: " + pub.hostport + "\r\nBad Field: 1\r\n\r\n");
    EXPECT_EQ(bad.read().status, 400);
    // The same public port, but a host with no tunnel behind it, gets 404.
    auto unknown = curl(PublicAddr{"nobody.localhost:" + std::to_string(pub.port), "nobody.localhost", pub.port}, "/");
    EXPECT_EQ(unknown.status, 404);
    auto refused = tn.serverLog().withMsg("public request refused");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_NE(refused[0].find("\"status\":400"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("\"reason\":\"malformed request head: bad field"), std::string::npos) << refused[0];
    EXPECT_NE(refused[1].find("\"status\":404"), std::string::npos) << refused[1];
    EXPECT_NE(refused[1].find("\"reason\":\"no live tunnel for this host\""), std::string::npos) << refused[1];
    EXPECT_NE(refused[1].find("\"host\":\"nobody.localhost:"), std::string::npos) << refused[1];

    // A head that never completes ends the connection after the time limit, and is logged too.
    halvarin::testsupport::Client stalled(pub.port);
    // The head lacks its closing blank line, so it never completes, and the server closes the
    // connection once 300 ms pass.
    stalled.send("GET /x HTTP/1.1\r\nHost: " + pub.hostport + "\r\n");
    EXPECT_TRUE(stalled.closedByPeer());
    // The refusal line may be logged after the close is seen, so this polls up to 400 × 5 ms,
    // about 2 s.
    for (int i = 0; i < 400 && refused.size() < 3; ++i) {
        std::this_thread::sleep_for(5ms);
        refused = tn.serverLog().withMsg("public request refused");
    }
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_NE(refused[2].find("\"reason\":\"no complete request head within 300ms\""), std::string::npos) << refused[2];
}

TEST(HTTPForwarding, ChunkedBothWaysAndALargeDownload) {
    LocalApp app;
    Tunnels tn;
    tn.start({named("http", app.addr(), "web")});
    auto pub = tn.http("web");

    // A chunked upload arrives whole, and chunked.
    std::string payload;
    // 5000 numbered lines give a body whose exact size and hash the echo must report.
    for (int i = 0; i < 5000; ++i) payload += "line " + std::to_string(i) + "\n";
    std::string file = tempFile(payload);
    // The explicit Transfer-Encoding header makes curl send the file chunked; the trailing "
    // chunked" in the echo proves the app also received it chunked.
    auto up = curl(pub, "/up", "-H 'Transfer-Encoding: chunked' --data-binary @" + file);
    removeTempFile(file);
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.body, "POST /up host=" + pub.hostport + " size=" + std::to_string(payload.size()) +
                           " sha=" + sha256Hex(payload) + " chunked");

    // A streamed answer without a length goes out chunked.
    auto chunks = curl(pub, "/chunks");
    EXPECT_EQ(chunks.status, 200);
    EXPECT_EQ(chunks.body, "chunk-0;chunk-1;chunk-2;");
    EXPECT_EQ(chunks.header("Transfer-Encoding"), "chunked") << chunks.headers;

    // 100 MiB arrive intact.
    std::string out = halvarin::testsupport::shell("curl -sS --max-time 300 --resolve " + pub.host + ":" + std::to_string(pub.port) +
                                      ":127.0.0.1 '" + pub.url("/big") + "' | sha256sum");
    EXPECT_EQ(out.substr(0, 64), blocksSha(1600));
}

TEST(HTTPForwarding, RawQueryHostRulesAndForwardingHeaders) {
    LocalApp app;
    Tunnels tn;
    // Three tunnels reach the same app. keep keeps the public Host, rewrite replaces it with the
    // local address, and fixed sends a set value.
    TunnelSpec keep = named("http", app.addr(), "web");
    TunnelSpec rewrite = named("http", "localhost:" + std::to_string(app.port()), "rewritten");
    rewrite.HostHeader = "rewrite";
    TunnelSpec fixed = named("http", app.addr(), "fixed");
    fixed.HostHeader = "custom.example:8443";
    tn.start({keep, rewrite, fixed});

    // The client sends its own X-Forwarded-For and Forwarded, to show which of them survive.
    auto web = curl(tn.http("web"), "/q?a=1;b=2", "-H 'X-Forwarded-For: 198.51.100.9' -H 'Forwarded: for=1.2.3.4'");
    EXPECT_EQ(web.status, 200);
    curl(tn.http("rewritten"), "/r");
    curl(tn.http("fixed"), "/f");

    // curl blocks until each answer is complete, so seen holds the three requests in the order
    // they were sent.
    auto seen = app.seen();
    ASSERT_EQ(seen.size(), 3u);
    // The raw query is kept, even with the semicolon a parser would drop.
    EXPECT_EQ(seen[0].target, "/q?a=1;b=2");
    EXPECT_EQ(seen[0].host, tn.http("web").hostport);
    EXPECT_EQ(seen[1].host, "localhost:" + std::to_string(app.port()));
    EXPECT_EQ(seen[2].host, "custom.example:8443");
    // The forwarding headers are the tunnel server's, passed on unchanged:
    // it replaced what the client claimed; the agent adds nothing.
    EXPECT_EQ(seen[0].xff, "127.0.0.1");
    EXPECT_EQ(seen[0].xfh, tn.http("web").hostport);
    EXPECT_EQ(seen[0].xfp, "http");
    EXPECT_EQ(seen[0].forwarded, "for=1.2.3.4");
    // A fixed Host header does not change X-Forwarded-Host, which still names the public host.
    EXPECT_EQ(seen[2].xfh, tn.http("fixed").hostport);
}

TEST(HTTPForwarding, ConnectIsRefused) {
    LocalApp app;
    Tunnels tn;
    tn.start({named("http", app.addr(), "web")});
    auto pub = tn.http("web");
    halvarin::testsupport::Client c(pub.port);
    c.send("CONNECT " + pub.hostport + " HTTP/1.1\r\nHost: " + pub.hostport + "\r\n\r\n");
    auto r = c.read();
    // The refusal happens before forwarding. The app sees nothing, yet a request event with status
    // 405 is still recorded.
    EXPECT_EQ(r.status, 405) << r.head;
    EXPECT_EQ(r.field("allow"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(r.field("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.field("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.body, "CONNECT is not supported through Halvarin tunnels\n");
    EXPECT_TRUE(app.seen().empty());
    ASSERT_TRUE(tn.waitRequests(1));
    EXPECT_EQ(tn.requests()[0].Status, 405);
}

TEST(HTTPForwarding, ServerSentEventsArriveOneByOne) {
    LocalApp app;
    Tunnels tn;
    tn.start({named("http", app.addr(), "web")});
    auto pub = tn.http("web");
    halvarin::testsupport::Client c(pub.port);
    c.send("GET /events HTTP/1.1\r\nHost: " + pub.hostport + "\r\nAccept: text/event-stream\r\n\r\n");
    // Reading only up to the first event, while release is still false, shows events are passed on
    // as they come, not held until the answer ends.
    std::string head = c.readUntil("\r\n\r\n");
    EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
    // The first event is here while the app still holds the second.
    c.readUntil("data: one\n\n");
    EXPECT_FALSE(app.release);
    app.release = true;
    c.readUntil("data: two\n\n");
}

TEST(HTTPForwarding, UnreachableLocalServer) {
    // The port comes from an acceptor that closed again, so connecting to it is refused and the
    // agent answers 502 with its own HTML page.
    unsigned short port = closedPort();
    Tunnels tn;
    tn.start({named("http", "127.0.0.1:" + std::to_string(port), "web")});
    auto r = curl(tn.http("web"), "/x");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.header("X-Halvarin-Error"), "HV-LOCAL-502");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    std::string local = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_NE(r.body.find("<title>Halvarin: failed to reach " + local + "</title>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Nothing is listening on " + local + ". Start your app"), std::string::npos);
    EXPECT_NE(r.body.find("connection refused"), std::string::npos);
    EXPECT_TRUE(tn.waitLog("local service unreachable"));
    ASSERT_TRUE(tn.waitRequests(1));
    EXPECT_EQ(tn.requests()[0].Status, 502);
}

TEST(HTTPForwarding, SchemeMismatchAndCertificateHints) {
    LocalApp app;
    // A TLS server with a self-signed certificate: another halvarin-server,
    // whose own answers (404 for unknown hosts) serve as the local app's.
    server::Options tlsOpts;
    tlsOpts.listen = "";
    // Port 0 lets the system choose; the chosen port is read back from start().
    tlsOpts.tlsListen = "127.0.0.1:0";
    tlsOpts.authtokens = {"unused"};
    server::Server tlsApp(tlsOpts);
    auto tlsAddrs = tlsApp.start();
    ASSERT_TRUE(tlsAddrs) << tlsAddrs.error().text();
    std::string tlsPort = std::to_string(tlsAddrs->tlsListen.port);

    // A TLS server as most answer a plain request: with a fatal alert record.
    asio::io_context alertIo;
    tcp::acceptor alertAcc(alertIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::string alertPort = std::to_string(alertAcc.local_endpoint().port());
    // A one-shot peer: it accepts a single connection, reads the request and answers with the
    // 7-byte record. It then half-closes and waits for the other side to close.
    std::thread alertServer([&] {
        tcp::socket s(alertIo);
        boost::system::error_code ec;
        alertAcc.accept(s, ec);
        char buf[1024];
        s.read_some(asio::buffer(buf), ec);
        asio::write(s, asio::buffer(std::string_view("\x15\x03\x01\x00\x02\x02\x46", 7)), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
        s.read_some(asio::buffer(buf), ec);
    });

    Tunnels tn;
    TunnelSpec plainAsTLS = named("http", "https://127.0.0.1:" + std::to_string(app.port()), "plainapp");
    TunnelSpec tlsAsPlain = named("http", "http://127.0.0.1:" + alertPort, "tlsapp");
    TunnelSpec verified = named("http", "https://localhost:" + tlsPort, "verified");
    // The TLS app's certificate is self-signed, so verification fails with an unknown-authority
    // error.
    verified.VerifyUpstreamTLS = true;
    TunnelSpec unverified = named("http", "https://localhost:" + tlsPort, "unverified");
    tn.start({plainAsTLS, tlsAsPlain, verified, unverified});

    auto a = curl(tn.http("plainapp"), "/");
    EXPECT_EQ(a.status, 502);
    EXPECT_NE(a.body.find("https://127.0.0.1:" + std::to_string(app.port()) +
                          " does not speak HTTPS. Use http:// in the address you pass to halvarin."),
              std::string::npos)
        << a.body;

    auto b = curl(tn.http("tlsapp"), "/");
    EXPECT_EQ(b.status, 502);
    // Joined only after tlsapp's request, because the thread returns only once it has served its
    // single connection.
    alertServer.join();
    EXPECT_NE(b.body.find("http://127.0.0.1:" + alertPort +
                          " seems to expect HTTPS. Use https:// in the address you pass to halvarin."),
              std::string::npos)
        << b.body;

    auto c = curl(tn.http("verified"), "/");
    EXPECT_EQ(c.status, 502);
    EXPECT_NE(c.body.find("The certificate of https://localhost:" + tlsPort +
                          " could not be verified. Drop --verify-upstream-tls"),
              std::string::npos)
        << c.body;
    EXPECT_NE(c.body.find("x509: certificate signed by unknown authority"), std::string::npos) << c.body;

    // Without verification the self-signed server answers for itself.
    auto d = curl(tn.http("unverified"), "/");
    // The TLS app's own 404 passes through unchanged and carries no X-Halvarin-Error header, which
    // tells it apart from the agent's own error pages.
    EXPECT_EQ(d.status, 404) << d.headers << d.body;
    EXPECT_EQ(d.header("X-Halvarin-Error"), "");
    tlsApp.stop();
}

// A request waiting at the local server ends early, because its visitor
// leaves or because the session ends: the local server sees its request end
// then, not after its own wait, and no connection stays open.
TEST(HTTPForwarding, RequestInFlightEndsWithItsVisitorOrTheSession) {
    struct Case {
        const char* name;
        bool sessionEnds;
    };
    // Both cases run the same steps and differ only in how the in-flight request is cut off.
    for (const Case& c : {Case{"the visitor leaves", false}, Case{"the session ends", true}}) {
        SCOPED_TRACE(c.name);
        LocalApp app;
        Tunnels tn;
        tn.start({named("http", app.addr(), "web")});
        auto pub = tn.http("web");
        // Held in a unique_ptr so that reset() closes the visitor's connection while its request
        // is still waiting.
        auto visitor = std::make_unique<halvarin::testsupport::Client>(pub.port);
        visitor->send("GET /slow HTTP/1.1\r\nHost: " + pub.hostport + "\r\n\r\n");
        // The cut must only happen once the app is inside /slow; otherwise there would be no
        // request in flight to cancel.
        ASSERT_TRUE(LocalApp::waitFor(app.slowEntered));
        if (c.sessionEnds) {
            // Stopping the harness ends the agent's session with halvarin-server.
            tn.h().stop();
        } else {
            visitor.reset();
            ASSERT_TRUE(tn.waitLog("proxy request canceled"));
        }
        // Becomes true only if the request's context ended before the app's own 20 s wait ran out.
        EXPECT_TRUE(LocalApp::waitFor(app.slowCanceled));
        if (c.sessionEnds) {
            // After a session ends, the open-connection count must already be zero, with no
            // waiting.
            EXPECT_EQ(tn.agent().Status().ConnsOpen, 0);
        } else {
            EXPECT_TRUE(tn.h().log().withMsg("local service unreachable").empty()) << "a leaving visitor is no local fault";
            EXPECT_TRUE(tn.waitConnsClosed());
        }
    }
}

}  // namespace
}  // namespace halvarin::agent::fwdtest
