/*
 * Drives the httpd server end to end over real sockets, with TestServer on a Loop and Client
 * writing raw request bytes from the test thread. The tests cover pipelined keep-alive requests,
 * isolation of header storage between connections, and chunked bodies with trailers in both
 * directions. They also cover 100-continue, rejection of malformed heads, head and idle timeouts,
 * request-context cancellation, hijacking, graceful and forced shutdown, and aborts. The last
 * tests check that deadlines and flush issued through a wrapping writer still reach the
 * connection. Handler state shared with the test thread goes through promises, atomics or
 * loop.run.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "support/http.h"

using namespace halvarin;
using namespace halvarin::testsupport;
using httpd::Request;
using httpd::ResponseWriter;

namespace {

// Drains the request body until eof, throwing on any other error; an empty body comes back as an
// empty string.
asio::awaitable<std::string> readBody(Request& r) {
    std::string out;
    char buf[7];  // small on purpose: bodies arrive in many reads
    for (;;) {
        auto [ec, n] = co_await r.body->read(asio::buffer(buf));
        // Bytes are appended before the eof check, so data that arrives together with eof is not
        // lost.
        out.append(buf, n);
        if (ec == asio::error::eof) break;
        if (ec) throw boost::system::system_error(ec);
    }
    co_return out;
}

}  // namespace

TEST(Server, AnswersRequestsInOrderOnOneKeptAliveConnection) {
    Loop loop;
    TestServer srv(loop, [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        std::string fields;
        // Fields are listed in arrival order with their original case and duplicates kept; Host
        // does not appear among them (see the expected value below) but lands in r.host.
        for (auto f : r.header) fields.append(f.name).append("=").append(f.value).append(";");
        auto body = co_await readBody(r);
        w.header().set("X-Method", r.method);
        w.header().set("X-Target", r.target);
        w.header().set("X-Query", r.rawQuery());
        w.header().set("X-Path", r.path());
        w.header().set("X-Host", r.host);
        w.header().set("X-Fields", fields);
        w.header().set("X-Remote-Set", r.remoteAddr.empty() ? "no" : "yes");
        co_await w.write("got:" + body);
    });
    Client c(srv.port());
    // Both requests go out in one write, so the second is pipelined behind the first and must be
    // answered after it on the same connection.
    c.send("GET /a/b%2Fc?x=1;y=2&z HTTP/1.1\r\nHost: example.test\r\nX-A: 1\r\nx-a: 2\r\nX-B: 3\r\n\r\n"
           "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world");
    auto r1 = c.read();
    EXPECT_EQ(r1.status, 200);
    EXPECT_EQ(r1.field("x-method"), "GET");
    // The target and path keep the %2F escape undecoded; the query is everything after the first
    // '?'.
    EXPECT_EQ(r1.field("x-target"), "/a/b%2Fc?x=1;y=2&z");
    EXPECT_EQ(r1.field("x-query"), "x=1;y=2&z");
    EXPECT_EQ(r1.field("x-path"), "/a/b%2Fc");
    EXPECT_EQ(r1.field("x-host"), "example.test");
    EXPECT_EQ(r1.field("x-fields"), "X-A=1;x-a=2;X-B=3;");
    EXPECT_EQ(r1.field("x-remote-set"), "yes");
    EXPECT_EQ(r1.field("content-length"), "4");  // small answers get their length
    EXPECT_TRUE(r1.has("date"));
    EXPECT_EQ(r1.body, "got:");
    auto r2 = c.read();
    EXPECT_EQ(r2.field("x-method"), "POST");
    EXPECT_EQ(r2.field("x-fields"), "Content-Length=11;");
    EXPECT_EQ(r2.body, "got:hello world");

    // A HEAD answer still reports the Content-Length the body would have had, 4 for "got:".
    c.send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r3 = c.read(true);
    EXPECT_EQ(r3.status, 200);
    EXPECT_EQ(r3.field("content-length"), "4");
    // This HTTP/1.0 request has no Host and is still answered; without keep-alive the server then
    // closes.
    c.send("GET /last HTTP/1.0\r\n\r\n");
    auto r4 = c.read();
    EXPECT_EQ(r4.body, "got:");
    EXPECT_TRUE(c.closedByPeer());  // HTTP/1.0 without keep-alive
}

TEST(Server, ConnectionsTakingTurnsSeeOnlyTheirOwnFields) {
    // Idle connections lend their field storage to the requests of others:
    // nothing of one request may show in the next one, on any connection.
    Loop loop;
    TestServer srv(loop, [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        std::string fields;
        for (auto f : r.header) fields.append(f.name).append("=").append(f.value).append(";");
        auto body = co_await readBody(r);
        // Only /big adds the 10000-byte header that pushes field storage past the reuse size.
        if (r.path() == "/big") w.header().set("Set-Cookie", std::string(10000, 'c'));
        if (r.path() == "/a") w.header().set("X-Only-A", "1");
        w.header().set("X-Fields", fields);
        co_await w.write(body);
    });
    Client a(srv.port()), b(srv.port());
    // Connections a and b alternate over three rounds, so each request may run on storage last
    // used by the other connection.
    for (int round = 0; round < 3; ++round) {
        a.send("POST /a HTTP/1.1\r\nHost: h\r\nX-Secret: a-" + std::to_string(round) +
               "\r\nContent-Length: 3\r\n\r\nabc");
        auto ra = a.read();
        EXPECT_EQ(ra.field("x-fields"), "X-Secret=a-" + std::to_string(round) + ";Content-Length=3;");
        EXPECT_EQ(ra.field("x-only-a"), "1");
        EXPECT_EQ(ra.body, "abc");
        b.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
        auto rb = b.read();
        // b sent no fields of its own, so neither a's X-Secret nor its X-Only-A answer header may
        // show here.
        EXPECT_EQ(rb.field("x-fields"), "");
        EXPECT_FALSE(rb.has("x-only-a"));
        EXPECT_FALSE(rb.has("set-cookie"));
        // A large answer grows the storage past what is kept for reuse.
        b.send("GET /big HTTP/1.1\r\nHost: h\r\nX-B: 1\r\n\r\n");
        auto big = b.read();
        // The oversized storage must still serve the large header whole, and the next round must
        // start clean again.
        EXPECT_EQ(big.field("set-cookie").size(), 10000u);
        EXPECT_EQ(big.field("x-fields"), "X-B=1;");
    }
}

TEST(Server, ChunkedBodiesAndTrailersBothWays) {
    Loop loop;
    TestServer srv(loop, [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        auto body = co_await readBody(r);
        w.header().set("X-Got", body + "|" + std::string(r.trailer.get("X-Sum")) + "|" +
                                    std::to_string(r.contentLength) + "|" + (r.chunked ? "chunked" : "plain"));
        w.header().set("Trailer", "X-Count");
        // The flush forces this first part out before "tail" is written.
        co_await w.write(std::string(5000, 'a'));  // over the hold-back size: goes out chunked
        co_await w.flush();
        co_await w.write("tail");
        // X-Count is set after the body and is declared in Trailer, so it goes out as a trailer.
        w.header().set("X-Count", "2");
        // The "Trailer:" prefix turns an undeclared name into a trailer; the client sees it as
        // x-late.
        w.header().set("Trailer:X-Late", "undeclared");
    });
    Client c(srv.port());
    // The body arrives as chunks "hello", " " and "world"; the ";ext=1" chunk extension is skipped
    // and X-Sum arrives as a trailer after the zero chunk.
    c.send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
           "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nX-Sum: abc\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.field("x-got"), "hello world|abc|-1|chunked");
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.body, std::string(5000, 'a') + "tail");
    EXPECT_EQ(r.trailers.find("x-count")->second, "2");
    EXPECT_EQ(r.trailers.find("x-late")->second, "undeclared");
}

TEST(Server, SendsContinueBeforeTheHandlerReadsTheBody) {
    Loop loop;
    TestServer srv(loop, [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        auto body = co_await readBody(r);
        co_await w.write(body);
    });
    Client c(srv.port());
    c.send("PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // The client sends no body yet; the interim 100 answer must arrive first, prompted by the
    // handler's read.
    EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("data");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data");
}

TEST(Server, RejectsMalformedRequests) {
    Loop loop;
    httpd::ServerOptions opts;
    // With a 1024-byte head limit, the 2000-byte X-Big field and the slowly fed head below both
    // exceed it.
    opts.maxHeaderBytes = 1024;
    bool called = false;
    TestServer srv(
        loop,
        [&](ResponseWriter&, Request&) -> asio::awaitable<void> {
            called = true;
            co_return;
        },
        opts);
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
         "501 Not Implemented: unsupported transfer encoding"},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, "400 Bad Request"},
        {"PUT / HTTP/1.1\r\nHost: a\r\nExpect: something\r\nContent-Length: 1\r\n\r\nx", 417, "417 Expectation Failed"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n", 431,
         "431 Request Header Fields Too Large"},
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 binary\r\n\r\n", 400, "400 Bad Request"},
    };
    // Each case uses a new connection, and every rejection must carry Connection: close; the
    // handler never runs.
    for (const auto& tc : cases) {
        Client c(srv.port());
        c.send(tc.request);
        auto r = c.read();
        EXPECT_EQ(r.status, tc.status) << tc.request;
        EXPECT_EQ(r.body, tc.body) << tc.request;
        EXPECT_EQ(r.field("connection"), "close");
    }
    // The limit holds for the whole head, also when it arrives a field at a time.
    Client slow(srv.port());
    boost::system::error_code ec;
    asio::write(slow.socket(), asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: a\r\n")), ec);
    // Sixty fields of about 25 bytes each pass the 1024 limit in total although every single write
    // is small; a write error, once the server has answered and closed, stops the loop early.
    for (int i = 0; i < 60 && !ec; ++i) {
        std::this_thread::sleep_for(1ms);
        asio::write(slow.socket(), asio::buffer("X-Field-" + std::to_string(i) + ": 0123456789\r\n"), ec);
    }
    auto r = slow.read();
    EXPECT_EQ(r.status, 431);
    // called is read on the loop through loop.run; the handler must not have run for any rejected
    // request.
    EXPECT_FALSE(loop.run([&] { return called; }));
}

namespace {

// Options with the given head and idle limits.
httpd::ServerOptions limits(std::chrono::nanoseconds header, std::chrono::nanoseconds idle) {
    httpd::ServerOptions opts;
    opts.readHeaderTimeout = header;
    opts.idleTimeout = idle;
    return opts;
}

asio::awaitable<void> answerOk(ResponseWriter& w, Request&) { co_await w.write("ok"); }

}  // namespace

TEST(Server, ClosesConnectionsThatStallOrIdle) {
    Loop loop;
    // 100ms for the head to arrive, 150ms of idling between kept-alive requests.
    TestServer srv(loop, answerOk, limits(100ms, 150ms));
    {
        Client c(srv.port());
        c.send("GET / HTTP/1.1\r\nHost: h\r\n");  // head never completes
        // The head lacks its closing blank line, so readHeaderTimeout ends the connection.
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        Client c(srv.port());
        c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(c.read().body, "ok");
        // After the answer, no further request comes, so idleTimeout closes the kept-alive
        // connection.
        EXPECT_TRUE(c.closedByPeer());  // after the idle timeout
    }
    // Both connections must have left the server's count once closed.
    EXPECT_EQ(loop.run([&] { return srv.server().connections(); }), 0u);
}

// Waiting connections share one timer: each wait still ends at its own limit,
// a first request's (readHeaderTimeout) apart from a kept-alive one's (idleTimeout).
TEST(Server, WaitingConnectionsEndAtTheirOwnLimits) {
    Loop loop;
    TestServer srv(loop, answerOk, limits(20s, 100ms));
    // fresh connects first but is held by the 20s head limit, while a and b, after their answers,
    // fall under the 100ms idle limit.
    Client fresh(srv.port());  // waits for its first request: the long limit
    Client a(srv.port()), b(srv.port());
    for (auto* c : {&a, &b}) {
        c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(c->read().body, "ok");
    }
    EXPECT_TRUE(a.closedByPeer());
    EXPECT_TRUE(b.closedByPeer());
    // Only fresh is still open after a and b were closed by the idle limit.
    EXPECT_EQ(loop.run([&] { return srv.server().connections(); }), 1u);
    fresh.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // fresh is still served after its 20s head limit outlasted the two idle closes.
    EXPECT_EQ(fresh.read().body, "ok");
}

TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
    Loop loop;
    std::promise<std::string> ended;
    TestServer srv(loop, [&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
        // The handler blocks until the request context ends; closing the client must end it with
        // "context canceled".
        co_await r.ctx.wait();
        ended.set_value(r.ctx.err().text());
    });
    Client c(srv.port());
    c.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    c.close();
    auto fut = ended.get_future();
    // The wait is bounded so a context that never ends fails the test instead of hanging it.
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "context canceled");
}

TEST(Server, HijackHandsOverTheConnectionWithBytesAlreadyRead) {
    Loop loop;
    TestServer srv(loop, [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.header().set("Upgrade", "echo");
        w.header().set("Connection", "Upgrade");
        w.writeHeader(101);
        // The 101 head is written first, then the raw connection is taken; a second hijack must
        // fail.
        auto conn = co_await w.hijack();
        if (!conn) co_return;
        EXPECT_FALSE(co_await w.hijack());  // only once
        char buf[64];
        for (;;) {
            // Echoes whatever is read, and stops on the first error, after writing any bytes read
            // alongside it.
            auto [ec, n] = co_await (*conn)->readSome(asio::buffer(buf));
            if (n > 0) co_await (*conn)->write(std::string_view(buf, n));
            if (ec) break;
        }
    });
    Client c(srv.port());
    // "early;" follows the head in the same write, so the server has already buffered it; the
    // hijacked connection must yield it before new bytes.
    c.send("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly;");
    auto r = c.read();
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.field("upgrade"), "echo");
    EXPECT_FALSE(r.has("transfer-encoding"));
    EXPECT_EQ(c.readUntil(";"), "early;");
    c.send("more;");
    EXPECT_EQ(c.readUntil(";"), "more;");
    // A hijacked connection no longer counts among the server's connections.
    EXPECT_EQ(loop.run([&] { return srv.server().connections(); }), 0u);  // no longer the server's
}

TEST(Server, GracefulShutdownLetsRequestsInFlightFinish) {
    Loop loop;
    LoopGate gate(loop);
    std::promise<void> slowStarted;
    TestServer srv(loop, [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.path() == "/slow") {
            slowStarted.set_value();
            co_await gate.wait();
            co_await w.write("done");
            co_return;
        }
        co_await w.write("quick");
    });
    // idle gets its answer and stays open as a kept-alive connection before shutdown starts.
    Client idle(srv.port());
    idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(idle.read().body, "quick");
    Client busy(srv.port());
    busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    slowStarted.get_future().wait();

    // shutdown runs on the loop; its future stays pending until busy finishes.
    auto shut = asio::co_spawn(loop.ioc(), srv.server().shutdown(10s), asio::use_future);
    // On shutdown, the idle connection is closed at once, serving ends with ErrServerClosed and
    // new connections are refused.
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_EQ(srv.served().get(), httpd::ErrServerClosed);
    EXPECT_THROW(Client late(srv.port()), boost::system::system_error);
    EXPECT_EQ(shut.wait_for(50ms), std::future_status::timeout);

    gate.open();
    auto r = busy.read();
    EXPECT_EQ(r.body, "done");
    // The answer finished during shutdown is marked Connection: close and the connection then
    // ends.
    EXPECT_EQ(r.field("connection"), "close");
    EXPECT_TRUE(busy.closedByPeer());
    // shutdown reports no error because every request finished before its 10s deadline.
    EXPECT_FALSE(shut.get());
}

TEST(Server, ShutdownGivesUpAtItsDeadlineAndCloseEndsTheRest) {
    Loop loop;
    LoopGate gate(loop);
    std::promise<void> started;
    TestServer srv(loop, [&](ResponseWriter&, Request&) -> asio::awaitable<void> {
        started.set_value();
        co_await gate.wait();
    });
    Client c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    started.get_future().wait();
    // The handler is still blocked on the gate when the 30ms deadline passes, so shutdown returns
    // ErrDeadlineExceeded.
    auto err = loop.await(srv.server().shutdown(30ms));
    EXPECT_EQ(err, base::ErrDeadlineExceeded);
    loop.run([&] {
        // close() runs on the loop thread and ends the connection that shutdown left open.
        srv.server().close();
        return 0;
    });
    EXPECT_TRUE(c.closedByPeer());
    // Opening the gate lets the blocked handler coroutine finish.
    gate.open();
}

namespace {
// A writer wrapper that only passes calls on, like a request logger.
class PassThrough final : public ResponseWriter {
public:
    explicit PassThrough(ResponseWriter& w) : w_(w) {}
    using ResponseWriter::write;
    httpd::Header& header() override { return w_.header(); }
    void writeHeader(int s) override { w_.writeHeader(s); }
    asio::awaitable<httpd::error_code> write(asio::const_buffer b) override { return w_.write(b); }
    // Returning the inner writer lets the server reach the real connection through this wrapper,
    // as the abort, flush and deadline tests below rely on.
    ResponseWriter* unwrap() override { return &w_; }

private:
    ResponseWriter& w_;
};
}  // namespace

TEST(Server, AbortThroughAWrapperEndsTheResponseUnfinished) {
    // Both ways of ending a response abnormally: the writer's abort() (seen
    // through a wrapper) and the AbortHandler exception.
    for (bool viaException : {false, true}) {
        SCOPED_TRACE(viaException ? "throw AbortHandler" : "abort()");
        Loop loop;
        std::atomic<bool> realSawIt{false};
        TestServer srv(loop, [&](ResponseWriter& real, Request& r) -> asio::awaitable<void> {
            if (r.target == "/fine") {
                co_await real.write("fine");
                co_return;
            }
            PassThrough w(real);
            // Content-Length promises 100 bytes, but only 10 are sent; ending abnormally leaves
            // the response short and ends the connection.
            w.header().set("Content-Length", "100");
            co_await w.write(std::string(10, 'x'));
            co_await w.flush();
            if (viaException) throw httpd::AbortHandler();
            w.abort();
            // Set only on the abort() path; after the throw this line is not reached, so realSawIt
            // stays false.
            realSawIt = real.aborted() && w.aborted();
        });
        Client c(srv.port());
        c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /fine HTTP/1.1\r\nHost: h\r\n\r\n");
        auto got = c.readAll();  // the connection ends after the 10 bytes; the second request is not answered
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        // Only the 10 flushed bytes follow the head; the pipelined /fine request gets no answer.
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), std::string(10, 'x'));
        EXPECT_EQ(realSawIt.load(), !viaException);
        // The server goes on answering other connections.
        Client d(srv.port());
        d.send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(d.read().body, "fine");
    }
}

TEST(Server, DeadlinesAndFlushReachTheConnectionThroughWrappers) {
    Loop loop;
    std::promise<httpd::error_code> result;
    TestServer srv(loop, [&](ResponseWriter& real, Request&) -> asio::awaitable<void> {
        PassThrough w(real);
        w.writeHeader(200);
        EXPECT_FALSE(co_await w.flush());
        // The write deadline is set through the wrapper and applies to the writes that follow.
        EXPECT_FALSE(w.setWriteDeadline(std::chrono::steady_clock::now() + 200ms));
        // 1 MiB per write, up to 4096 writes; the client never reads, so the socket fills and a
        // write must fail with timed_out after 200ms.
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 4096; ++i) {
            auto ec = co_await w.write(chunk);
            if (ec) {
                result.set_value(ec);
                co_return;
            }
        }
        result.set_value({});
    });
    Client c(srv.port());
    c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");  // and never read
    auto fut = result.get_future();
    // Bounded wait, so a deadline that never fires fails instead of hanging.
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fut.get(), asio::error::timed_out);

    // A writer with nothing beneath reports that it cannot.
    struct Bare final : ResponseWriter {
        httpd::Header h;
        httpd::Header& header() override { return h; }
        void writeHeader(int) override {}
        asio::awaitable<httpd::error_code> write(asio::const_buffer) override { co_return httpd::error_code{}; }
    } bare;
    // Bare has no unwrap to reach a connection, so deadlines and hijack report not supported
    // instead of doing anything.
    EXPECT_EQ(bare.setReadDeadline({}), httpd::make_error_code(httpd::Errc::not_supported));
    auto hj = loop.await(bare.hijack());
    ASSERT_FALSE(hj);
    EXPECT_EQ(hj.error(), httpd::ErrNotSupported);
}
