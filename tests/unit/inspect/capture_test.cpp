// The capture middleware over the HTTP layer: what the local handler and
// the client see stays the same, and the entry records what passed.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "fixture.h"
#include "support/sync.h"
#include "unit/inspect/helpers.h"

namespace halvarin::inspect::testing {
namespace {

using httpd::Request;
using httpd::ResponseWriter;

// Reads the whole request body; returns the byte count.
asio::awaitable<std::size_t> readAll(Request& r) {
    // A 64 KiB stack buffer is reused for every read; only the byte count is kept.
    char buf[65536];
    std::size_t total = 0;
    for (;;) {
        // The count from the read that also carries the ending error is added before the error is
        // checked, so bytes delivered with end of stream still count.
        auto [ec, n] = co_await r.body->read(asio::buffer(buf));
        total += n;
        if (ec) co_return total;
    }
}

// Case by case: the first X-Forwarded-For entry wins, trimmed; blank or missing falls back to
// remoteAddr with its port. The first X-Forwarded-Proto value is lowercased and used when it is
// http or https. Otherwise TLS decides: "ftp" with TLS gives https. " http , https" with TLS gives
// http, because the header's first value beats TLS.
TEST(Capture, RequestHeaderFunctions) {
    struct Case {
        std::string xff, xfp;
        bool tls;
        std::string wantAddr, wantScheme;
    } cases[] = {
        {"203.0.113.7, 10.0.0.1", "HTTPS", false, "203.0.113.7", "https"},
        {"", "ftp", true, "198.51.100.2:5000", "https"},
        {"  ", "", false, "198.51.100.2:5000", "http"},
        {" 2001:db8::1 ", " http , https", true, "2001:db8::1", "http"},
    };
    for (const auto& c : cases) {
        Request r;
        r.remoteAddr = "198.51.100.2:5000";
        r.tls = c.tls;
        if (!c.xff.empty()) r.header.add("X-Forwarded-For", c.xff);
        if (!c.xfp.empty()) r.header.add("X-Forwarded-Proto", c.xfp);
        EXPECT_EQ(clientAddr(r), c.wantAddr);
        EXPECT_EQ(requestScheme(r), c.wantScheme);
    }
    // An absolute-form target is reduced to path and query; an origin-form target, ";" parameters
    // included, is returned as it is.
    Request abs;
    abs.target = "http://example.com/a/b?q=1";
    EXPECT_EQ(requestURI(abs), "/a/b?q=1");
    abs.target = "/p;x?y";
    EXPECT_EQ(requestURI(abs), "/p;x?y");
    httpd::Header up;
    up.add("Upgrade", "websocket");
    // Connection is a comma list: "Upgrade" is found as its second token, and together with
    // Upgrade: websocket that makes an upgrade.
    up.add("Connection", "keep-alive, Upgrade");
    EXPECT_TRUE(isUpgrade(up));
    // 304 and 101 responses carry no body; 200 does.
    EXPECT_FALSE(bodyAllowed(304));
    EXPECT_FALSE(bodyAllowed(101));
    EXPECT_TRUE(bodyAllowed(200));
}

TEST(Capture, ContentSniffing) {
    // Leading whitespace is skipped before HTML is recognized. JSON has no type of its own and
    // comes out as text/plain. A single control byte such as 0x01 makes otherwise printable text
    // application/octet-stream.
    std::pair<std::string, std::string> cases[] = {
        {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"<p>hi</p>", "text/html; charset=utf-8"},
        {"<?xml version", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"\x89PNG\r\n\x1a\n....", "image/png"},
        {"GIF89a..", "image/gif"},
        {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
        {"plain words", "text/plain; charset=utf-8"},
        {std::string("a\x01z", 3), "application/octet-stream"},
        {"{\"a\":1}", "text/plain; charset=utf-8"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sniffContentType(in), want) << in;
}

TEST(Capture, ImplicitStatusHeadersAndSniffedType) {
    Rig rig([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        // Returning without writing still yields an implicit 200, and the header set before return
        // is recorded in the entry.
        if (r.path() == "/quiet") {
            w.header().set("X-Set", "yes");
            co_return;
        }
        if (r.path() == "/hints") {
            w.header().set("Link", "</a.css>; rel=preload");
            // A 103 with a Link header is flushed before the final answer; the entry records only
            // the final 200 and its headers, so Link is absent there.
            w.writeHeader(103);
            co_await w.flush();
            w.header().del("Link");
            w.header().set("Content-Type", "text/plain");
            w.writeHeader(200);
            co_await w.write(std::string_view("done"));
            co_return;
        }
        // With Content-Encoding gzip the entry gets no sniffed Content-Type, as the encoded bytes
        // are not sniffed.
        if (r.path() == "/gz") w.header().set("Content-Encoding", "gzip");
        co_await w.write(std::string_view("<html><body>hello</body></html>"));
    });
    auto quiet = rig.send("GET /quiet HTTP/1.1\r\nHost: app\r\n\r\n");
    EXPECT_EQ(quiet.status, 200);
    auto e = rig.waitEntries(1);
    EXPECT_EQ(e->status, 200);
    EXPECT_EQ(e->respHeader.get("X-Set"), "yes");

    auto hints = rig.send("GET /hints HTTP/1.1\r\nHost: app\r\n\r\n");
    EXPECT_EQ(hints.status, 200) << hints.head;
    EXPECT_EQ(hints.body, "done");
    e = rig.waitEntries(2);
    EXPECT_EQ(e->status, 200);
    EXPECT_EQ(e->respHeader.get("Content-Type"), "text/plain");
    EXPECT_FALSE(e->respHeader.has("Link"));

    auto page = rig.send("GET /page HTTP/1.1\r\nHost: app\r\n\r\n");
    // The sniffed type is written only into the entry; the client's response still has no
    // Content-Type.
    EXPECT_FALSE(page.has("content-type")) << "the response itself is not changed";
    e = rig.waitEntries(3);
    EXPECT_EQ(e->respHeader.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(e->respBody.data, "<html><body>hello</body></html>");

    rig.send("GET /gz HTTP/1.1\r\nHost: app\r\n\r\n");
    e = rig.waitEntries(4);
    EXPECT_FALSE(e->respHeader.has("Content-Type"));
    EXPECT_EQ(e->uri, "/gz");
    // A bodiless GET stays replayable.
    EXPECT_TRUE(e->replayable);
}

TEST(Capture, RequestBodies) {
    std::atomic<std::size_t> received{0};
    testsupport::Counter rejected;
    // /reject answers 413 without reading the body, then counts itself, so the test can hold the
    // body back until the answer has been given.
    Rig rig([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.path() == "/reject") {
            w.writeHeader(413);
            co_await w.write(std::string_view("too big"));
            rejected.add();
            co_return;
        }
        received = co_await readAll(r);
        co_await w.write(std::string_view("ok"));
    });
    // 3 MiB with a declared length: all of it reaches the handler, 1 MiB is kept.
    std::string big(3 << 20, 'x');
    auto res = rig.send("POST /up HTTP/1.1\r\nHost: app\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(received.load(), big.size());
    auto e = rig.waitEntries(1);
    EXPECT_EQ(e->reqBody.size, 3 << 20);
    EXPECT_EQ(e->reqBody.data.size(), 1u << 20);
    EXPECT_TRUE(e->reqBody.truncated);
    EXPECT_FALSE(e->replayable);
    // A body cut at the capture limit makes the entry not replayable, with this exact note.
    EXPECT_EQ(e->replayNote, "request body exceeded the 1 MiB capture limit, so it cannot be replayed");
    EXPECT_FALSE(e->reqIncomplete);

    // A chunked body read to its end.
    res = rig.send("POST /up HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    e = rig.waitEntries(2);
    EXPECT_EQ(e->reqBody.data, "hello world");
    EXPECT_TRUE(e->reqBody.eof);
    EXPECT_TRUE(e->replayable);

    // Answered without reading: the rest is drained, so the entry is whole.
    std::string tenK(10240, 'k');
    {
        Client c(rig.front.port());
        // Only the head is sent first; the body waits until the handler has answered.
        c.send("POST /reject HTTP/1.1\r\nHost: app\r\nContent-Length: 10240\r\n\r\n");
        // The body follows once the handler has answered without reading it.
        ASSERT_TRUE(rejected.waitFor(1, 30s)) << "the handler never answered";
        // The 10240 bytes arrive after the 413; the server drains them, so the entry's size counts
        // them all and the entry stays replayable.
        c.send(tenK);
        auto r413 = c.read();
        EXPECT_EQ(r413.status, 413);
    }
    e = rig.waitEntries(3);
    EXPECT_EQ(e->status, 413);
    EXPECT_EQ(e->reqBody.size, 10240);
    EXPECT_TRUE(e->replayable) << e->replayNote;

    // With "Expect: 100-continue" the client may never send it: no drain.
    {
        Client c(rig.front.port());
        // With Expect: 100-continue the body is never sent and the server does not wait for it, so
        // the entry is marked incomplete and not replayable.
        c.send("POST /reject HTTP/1.1\r\nHost: app\r\nContent-Length: 10240\r\nExpect: 100-continue\r\n\r\n");
        auto r413 = c.read();
        EXPECT_EQ(r413.status, 413);
    }
    e = rig.waitEntries(4);
    EXPECT_TRUE(e->reqIncomplete);
    EXPECT_FALSE(e->replayable);
    EXPECT_EQ(e->replayNote, "the request body was not fully received, so it cannot be replayed");
}

TEST(Capture, AbortsAreRecordedAndStillReachTheServer) {
    Rig rig([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.path() == "/mid" || r.path() == "/mid-return") {
            // The head promises 100 bytes but only the 7 of "partial" follow before the abort, so
            // the response is cut short.
            w.header().set("Content-Length", "100");
            w.writeHeader(200);
            co_await w.write(std::string_view("partial"));
            co_await w.flush();
        }
        if (r.path() == "/mid-return") {
            // The same end without an exception.
            w.abort();
            co_return;
        }
        // Any other path, and /mid after its partial write, ends by throwing AbortHandler.
        throw httpd::AbortHandler();
    });
    {
        Client c(rig.front.port());
        c.send("GET /mid HTTP/1.1\r\nHost: app\r\n\r\n");
        auto got = c.readAll();
        EXPECT_NE(got.find("partial"), std::string::npos);
        // The head's blank line (4 bytes) plus "partial" (7 bytes) is 11, so that sum equals the
        // received size only when nothing follows "partial".
        EXPECT_EQ(got.find("\r\n\r\npartial") + 11, got.size()) << "the connection ends mid-body";
    }
    auto e = rig.waitEntries(1);
    EXPECT_EQ(e->status, 200);
    EXPECT_EQ(e->err, "response aborted before it completed (connection closed or upstream failed mid-response)");
    {
        Client c(rig.front.port());
        c.send("GET /none HTTP/1.1\r\nHost: app\r\n\r\n");
        // Aborting before any write gives the client no response at all, only a closed connection;
        // the entry has status 0.
        EXPECT_TRUE(c.closedByPeer());
    }
    e = rig.waitEntries(2);
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(e->err, "handler aborted without sending a response");
    {
        Client c(rig.front.port());
        c.send("GET /mid-return HTTP/1.1\r\nHost: app\r\n\r\n");
        auto got = c.readAll();
        EXPECT_EQ(got.find("\r\n\r\npartial") + 11, got.size()) << "the connection ends mid-body";
    }
    e = rig.waitEntries(3);
    EXPECT_EQ(e->status, 200);
    EXPECT_EQ(e->err, "response aborted before it completed (connection closed or upstream failed mid-response)");
}

TEST(Capture, StreamingPassesThroughFlushByFlush) {
    std::atomic<bool> release{false};
    Rig rig([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.header().set("Content-Type", "text/event-stream");
        co_await w.write(std::string_view("data: one\n\n"));
        co_await w.flush();
        // The handler pauses between events until the test sets release, holding the exchange
        // open.
        co_await inspecttest::waitFor(release);
        co_await w.write(std::string_view("data: two\n\n"));
    });
    Client c(rig.front.port());
    c.send("GET /events HTTP/1.1\r\nHost: app\r\n\r\n");
    // The first event must arrive after its flush while the handler is still held.
    auto first = c.readUntil("data: one\n\n");
    EXPECT_NE(first.find("data: one"), std::string::npos);
    // While the stream is live nothing is stored; the entry appears only when the exchange ends,
    // with both events in its body.
    EXPECT_TRUE(rig.entries().empty()) << "live traffic is stored when it ends";
    release = true;
    auto rest = c.readUntil("data: two\n\n");
    EXPECT_NE(rest.find("data: two"), std::string::npos);
    auto e = rig.waitEntries(1);
    EXPECT_EQ(e->respBody.data, "data: one\n\ndata: two\n\n");
}

TEST(Capture, TakenOverConnectionsShowAtOnceAndLearnTheRawHead) {
    std::atomic<bool> release{false};
    Rig rig([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        // hijack may give nothing, in which case the handler just returns.
        auto conn = co_await w.hijack();
        if (!conn) co_return;
        // The raw head is written in two pieces, split in mid-header, and is followed by "frames"
        // with no framing; the entry's status and fields come from parsing these bytes.
        co_await (*conn)->write(std::string_view("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"));
        co_await (*conn)->write(std::string_view("Connection: Upgrade\r\nSec-WebSocket-Accept: abc\r\n\r\nframes"));
        co_await inspecttest::waitFor(release);
        (*conn)->close();
    });
    Client c(rig.front.port());
    c.send("GET /ws HTTP/1.1\r\nHost: app\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    auto got = c.readUntil("frames");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n")) << got;
    // settled is false because a hijacked entry is stored at once and stays open until the
    // connection closes.
    auto e = rig.waitEntries(1, false);
    std::chrono::nanoseconds atHijack{0};
    // The raw head's fields can reach the entry after it first appears, so the check is repeated
    // on every store change.
    EXPECT_TRUE(waitStore(rig.impl(), *rig.watch, [&] { return e->respHeader.get("Sec-WebSocket-Accept") == "abc"; }))
        << "the raw head's fields reach the entry";
    {
        // The store updates entries under its mutex, so their fields are read with it held.
        std::lock_guard lk(rig.impl().mu);
        EXPECT_TRUE(e->open);
        EXPECT_TRUE(e->hijacked);
        EXPECT_TRUE(e->upgraded);
        EXPECT_EQ(e->status, 101);
        EXPECT_EQ(e->replayNote, "protocol upgrade (WebSocket) requests cannot be replayed");
        // The duration at hijack time is kept to check that closing the connection updates it.
        atHijack = e->duration;
    }
    release = true;
    e = rig.waitEntries(1);
    std::lock_guard lk(rig.impl().mu);
    EXPECT_FALSE(e->open);
    EXPECT_GT(e->duration, atHijack) << "the close brings the final duration";
}

}  // namespace
}  // namespace halvarin::inspect::testing
