// The inspector's server: the guard, static files, the JSON API, the event
// stream, the start-up rules and how serving ends.

#include <future>
#include <stdexcept>

#include "fixture.h"
#include "inspect/static_files.h"
#include "support/log.h"

namespace halvarin::inspect::testing {
namespace {

// The refusal text for a non-loopback Host. It is checked in two forms: as the "error" field of
// the JSON replies and inside the plain-text body of the refused page.
const char* kLocalOnly = "the inspector only answers requests addressed to localhost / 127.0.0.1";

TEST(Guard, HostsAndOrigins) {
    Started s;
    struct Case {
        std::string method, headers;
        int want;
        std::string error;
    } cases[] = {
        {"GET", "Host: localhost:4040\r\n", 200, ""},
        {"GET", "Host: 127.0.0.1:4040\r\n", 200, ""},
        {"GET", "Host: [::1]:4040\r\n", 200, ""},
        {"GET", "Host: LOCALHOST.:4040\r\n", 200, ""},
        {"GET", "Host: 127.0.0.1\r\n", 200, ""},
        {"GET", "Host: evil.example:4040\r\n", 403, kLocalOnly},
        // A rebinding name that resolves to 127.0.0.1 is still a foreign name.
        {"GET", "Host: 127.0.0.1.nip.io:4040\r\n", 403, kLocalOnly},
        {"GET", "Host: 0.0.0.0:4040\r\n", 403, kLocalOnly},
        {"GET", "Host: 192.168.1.5:4040\r\n", 403, kLocalOnly},
        {"GET", "Host: \r\n", 403, kLocalOnly},
        {"DELETE", "Host: localhost:4040\r\nOrigin: http://localhost:3000\r\n", 204, ""},
        {"DELETE", "Host: localhost:4040\r\nOrigin: https://evil.example\r\n", 403, "cross-origin request rejected"},
        {"DELETE", "Host: localhost:4040\r\nOrigin: null\r\n", 403, "cross-origin request rejected"},
        {"DELETE", "Host: localhost:4040\r\nOrigin: http://user@localhost\r\n", 403, "cross-origin request rejected"},
        {"DELETE", "Host: localhost:4040\r\nSec-Fetch-Site: cross-site\r\n", 403, "cross-site request rejected"},
        {"DELETE", "Host: localhost:4040\r\nSec-Fetch-Site: same-origin\r\n", 204, ""},
    };
    // The JSON body and content type are checked only on refusals. Refusals are the cases with a
    // non-empty error.
    for (const auto& c : cases) {
        auto r = s.call(c.method, "/api/requests", c.headers);
        EXPECT_EQ(r.status, c.want) << c.method << " " << c.headers;
        if (!c.error.empty()) {
            EXPECT_EQ(json::parse(r.body).at("error").as_string(), c.error) << c.headers;
            EXPECT_EQ(r.field("content-type"), "application/json; charset=utf-8");
        }
    }
    // A refused page outside the API gets the same message as plain text. Its body is "403
    // forbidden: " followed by kLocalOnly and a newline, with nosniff set.
    auto page = s.call("GET", "/", "Host: evil.example\r\n");
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.body, std::string("403 forbidden: ") + kLocalOnly + "\n");
    EXPECT_EQ(page.field("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(page.field("x-content-type-options"), "nosniff");
}

TEST(Guard, APublicListenerAnswersItsOwnAddressesForReadingOnly) {
    base::Context ctx;
    auto ins = Inspector::New("0.0.0.0:0", 0, 0, {}, {});
    // Start returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(ins->Start(ctx));
    EXPECT_TRUE(ins->PublicBind());
    EXPECT_TRUE(ins->URL().starts_with("http://127.0.0.1:")) << ins->URL();
    // The port is taken from the text after the last ':' in Addr, so the chosen port is found even
    // though 0 was asked for.
    auto port = static_cast<unsigned short>(std::stoi(ins->Addr().substr(ins->Addr().rfind(':') + 1)));
    auto call = [&](const std::string& method) {
        Client c(port);
        // Content-Length: 0 gives both the GET and the DELETE a complete, empty body, so the
        // server can answer at once.
        c.send(method + " /api/requests HTTP/1.1\r\nHost: 192.168.1.5:4040\r\nContent-Length: 0\r\n\r\n");
        return c.read();
    };
    EXPECT_EQ(call("GET").status, 200);
    auto del = call("DELETE");
    EXPECT_EQ(del.status, 403);
    EXPECT_NE(del.body.find("replay and clear are only accepted from this machine (open the inspector at localhost / 127.0.0.1)"),
              std::string::npos);
    // Cancelling the context ends serving. Done must become ready within 10s.
    ctx.cancel();
    EXPECT_EQ(ins->Done().wait_for(10s), std::future_status::ready);
}

TEST(Server, StaticFiles) {
    Started s;
    auto index = s.call("GET", "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.field("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(index.field("content-security-policy").find("default-src 'none'; script-src 'self'"), std::string::npos);
    EXPECT_EQ(index.field("cache-control"), "no-cache");
    EXPECT_EQ(index.field("x-frame-options"), "DENY");
    // The served page is compared byte for byte with the embedded index.html. That file is found
    // by its path in the static table.
    const StaticFile* html = nullptr;
    for (const auto& f : staticFiles()) {
        if (f.path == "static/index.html") html = &f;
    }
    ASSERT_TRUE(html);
    EXPECT_EQ(index.body, html->data);

    auto js = s.call("GET", "/static/inspect.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.field("content-type"), "text/javascript; charset=utf-8");
    // The content security policy is sent with the HTML page only, not with the script.
    EXPECT_FALSE(js.has("content-security-policy"));
    EXPECT_EQ(s.call("GET", "/static/inspect.css").field("content-type"), "text/css; charset=utf-8");

    // Asking for the index file by its own path redirects to "/". The page therefore has a single
    // URL.
    auto redirect = s.call("GET", "/static/index.html");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.field("location"), "/");
    EXPECT_EQ(s.call("GET", "/static/app.png").status, 404);
    // An encoded "../" in a static path gets 404, the same as any file not in the table.
    EXPECT_EQ(s.call("GET", "/static/..%2Fserver.cpp").status, 404);
    auto missing = s.call("GET", "/nothing/here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    // A known API path with a method it does not take gets 405 rather than 404.
    EXPECT_EQ(s.call("PUT", "/api/tunnels").status, 405);

    // HTTP ranges include both ends, so bytes=2-5 yields 4 bytes starting at offset 2.
    // Content-Range gives the full page size after the slash.
    auto part = s.call("GET", "/", "Host: localhost\r\nRange: bytes=2-5\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, html->data.substr(2, 4));
    EXPECT_EQ(part.field("content-range"), "bytes 2-5/" + std::to_string(html->data.size()));
    // A range starting past the end of the page cannot be served and yields 416.
    EXPECT_EQ(s.call("GET", "/", "Host: localhost\r\nRange: bytes=999999-\r\n").status, 416);
    // HEAD reports the full page length without sending a body.
    auto head = s.call("HEAD", "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.field("content-length"), std::to_string(html->data.size()));
}

TEST(Server, APIErrorsAndTunnels) {
    int calls = 0;
    // The tunnel callback answers JSON null on its first call and a one-entry list afterwards.
    // That lets two consecutive calls show both outputs.
    Started s([&]() -> std::optional<json::value> {
        if (calls++ == 0) return json::value(nullptr);
        return json::parse(R"([{"Name":"web","Up":true,"PublicURL":"http://a<b>.example"}])");
    });
    // A 65-character ID gets the short "not found" message, while the ten-character one below gets
    // the hint about eviction. The length of the ID decides which text is used.
    auto longID = s.call("GET", "/api/requests/" + std::string(65, 'x'));
    EXPECT_EQ(longID.status, 404);
    EXPECT_EQ(longID.body, "{\"error\":\"request not found\"}\n");
    EXPECT_EQ(s.call("GET", "/api/requests/abcdefghij").body,
              "{\"error\":\"request not found (it may have been evicted from the buffer)\"}\n");
    // An unknown body part is reported even though the request does not exist. A known part on the
    // same missing ID gets "request not found".
    EXPECT_EQ(s.call("GET", "/api/requests/abcdefghij/body/headers").body, "{\"error\":\"unknown body part\"}\n");
    EXPECT_EQ(s.call("GET", "/api/requests/abcdefghij/body/request").body, "{\"error\":\"request not found\"}\n");
    // With nothing captured, the list is empty and still reports the limits: 200 requests and 1 <<
    // 20 = 1048576 body bytes.
    auto list = s.getJSON("/api/requests");
    EXPECT_EQ(list.at("requests").as_array().size(), 0u);
    EXPECT_EQ(list.at("max_requests").as_int64(), 200);
    EXPECT_EQ(list.at("max_body_bytes").as_int64(), 1 << 20);
    EXPECT_EQ(s.call("GET", "/api/tunnels").body, "null\n");
    auto t = s.call("GET", "/api/tunnels");
    EXPECT_EQ(t.body, "[{\"Name\":\"web\",\"Up\":true,\"PublicURL\":\"http://a\\u003cb\\u003e.example\"}]\n");
    EXPECT_EQ(t.field("cache-control"), "no-store");

    // A fixture built without a tunnel callback answers an empty array instead of null.
    Started none;
    EXPECT_EQ(none.call("GET", "/api/tunnels").body, "[]\n");
}

TEST(Server, EventStream) {
    Started s;
    // Keep-alive is shortened to 200 ms so the idle comment arrives well within the test's read.
    s.ins->impl().keepAlive = std::chrono::milliseconds(200);
    Client c(s.port);
    c.send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto head = c.readUntil("\r\n\r\n");
    EXPECT_NE(head.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos);
    // Before any event, the stream sends a reconnect delay of 3000 ms and a ": connected" comment.
    auto pre = c.readUntil(": connected\n\n");
    EXPECT_NE(pre.find("retry: 3000\n: connected\n\n"), std::string::npos);
    // Adding an entry to the store while the stream is open pushes an "event: request" whose data
    // starts with that entry's id.
    auto e = std::make_shared<entry>();
    e->id = s.ins->impl().newID();
    e->method = "GET";
    s.ins->impl().add(e);
    auto ev = c.readUntil("\n\n");
    EXPECT_NE(ev.find("event: request\ndata: {\"id\":\"" + e->id + "\""), std::string::npos) << ev;
    // With nothing more added, the stream sends a ": keepalive" comment after the shortened
    // interval.
    auto ka = c.readUntil(": keepalive\n\n");
    EXPECT_NE(ka.find(": keepalive"), std::string::npos);
}

TEST(Server, StartRules) {
    auto ins = Inspector::New("", 0, 0, {}, {});
    EXPECT_EQ(ins->URL(), "http://127.0.0.1:4040");
    EXPECT_EQ(Inspector::New(":5050", 0, 0, {}, {})->Addr(), "127.0.0.1:5050");
    EXPECT_EQ(Inspector::New("localhost:4040", 0, 0, {}, {})->URL(), "http://localhost:4040");
    EXPECT_EQ(Inspector::New("[::]:4041", 0, 0, {}, {})->URL(), "http://[::1]:4041");
    base::Context ended;
    ended.cancel();
    // A context already cancelled makes Start fail with "context canceled" before it listens.
    EXPECT_EQ(ins->Start(ended).text(), "context canceled");

    Started s;
    // A second Start on a running inspector is refused.
    EXPECT_EQ(s.ins->Start(s.ctx).text(), "inspect: inspector already started");
    // A new inspector on the address already in use fails. Its error names the address twice, once
    // in the inspector's wording and once in the listener's.
    auto busy = Inspector::New(s.ins->Addr(), 0, 0, {}, {});
    auto err = busy->Start(s.ctx);
    EXPECT_EQ(err.text(), "inspect: cannot listen on " + s.ins->Addr() + ": listen tcp " + s.ins->Addr() +
                              ": bind: address already in use");
}

TEST(Server, ASlowHeaderClientDoesNotHoldOthersUp) {
    Started s;
    Client slow(s.port);
    // The slow client stops partway through its Host header and never finishes. The next request
    // must still get its 200, so one unfinished header does not stall other connections.
    slow.send("GET /api/requests HTTP/1.1\r\nHost: loc");
    auto r = s.call("GET", "/api/requests");
    EXPECT_EQ(r.status, 200);
}

using httpd::Request;
using httpd::ResponseWriter;

// A request the server is still answering: it has not read its body, so
// closing the connection does not reach it; only its context can end it.
struct HeldRequest {
    // started is set once the handler runs. ended is set once its request context has ended.
    std::promise<void> started, ended;
    base::Context ctx;
};

// The handler stores the request's context in h, so the test can cancel it at the end. It then
// waits on that context alone.
asio::awaitable<void> holdUntilStopped(Request& r, std::shared_ptr<HeldRequest> h) {
    h->ctx = r.ctx;
    h->started.set_value();
    co_await r.ctx.wait();
    h->ended.set_value();
}

// However serving ends, the requests still running are told to stop, the
// server closes its connections and Done completes, so a caller waiting for
// the inspector to stop is not left waiting.
TEST(Server, AFailureAsServingEndsIsLoggedAndStillCompletesDone) {
    testsupport::CapturedLog log;
    auto ins = Inspector::New("127.0.0.1:0", 0, 0, log.logger(), {});
    // The end-of-serving hook throws, so the test can check that the failure is logged and that
    // shutdown still finishes.
    ins->impl().servingEnds = [] { throw std::runtime_error("serving broke"); };
    auto held = std::make_shared<HeldRequest>();
    // The original handler is captured as api before handler is replaced. Only "/held" is
    // diverted, and every other path reaches the real API.
    ins->impl().handler = [held, api = ins->impl().handler](ResponseWriter& w, Request& r) {
        return r.path() == "/held" ? holdUntilStopped(r, held) : api(w, r);
    };
    base::Context ctx;
    ASSERT_FALSE(ins->Start(ctx));
    auto port = static_cast<unsigned short>(std::stoi(ins->Addr().substr(ins->Addr().rfind(':') + 1)));
    Client kept(port);
    // This connection finishes a request and stays open. It later shows that the server closes
    // idle connections when serving ends.
    kept.send("GET /api/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(kept.read().status, 200);
    Client holding(port);
    // Content-Length 5 is announced but no body is sent. The handler starts without the body ever
    // arriving.
    holding.send("POST /held HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n");
    ASSERT_EQ(held->started.get_future().wait_for(30s), std::future_status::ready) << "the held request never started";

    // After cancelling, Done must still complete even though the hook throws. The failure must be
    // logged exactly once with its message, the kept connection must be closed, and the held
    // request's context must end.
    ctx.cancel();
    ASSERT_EQ(ins->Done().wait_for(30s), std::future_status::ready) << "Done did not complete";
    auto lines = log.withMsg("inspector server failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("serving broke"), std::string::npos) << lines[0];
    EXPECT_TRUE(kept.closedByPeer());
    auto ended = held->ended.get_future();
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready) << "the running request was not told to stop";
    held->ctx.cancel();  // lets the loop end should it still be waiting
}

}  // namespace
}  // namespace halvarin::inspect::testing
