/*
 * Checks how httpd::Router matches requests. A table of patterns is registered, and two bad
 * registrations must throw. Each case is then run through the router's handler into a Recorder,
 * and the status, body and Allow header are compared with what the case expects. Handlers made by
 * named() write their own name followed by the path values they captured, so the body shows both
 * which route won and what its wildcards took.
 */
#include <gtest/gtest.h>

#include "httpd/router.h"
#include "support/http.h"

using namespace halvarin;
using namespace halvarin::testsupport;
using httpd::Request;
using httpd::ResponseWriter;

namespace {

// Records what a handler answered.
class Recorder final : public ResponseWriter {
public:
    using ResponseWriter::write;
    httpd::Header& header() override { return h; }
    // Only the first status is kept, so a later writeHeader call cannot overwrite the one
    // recorded.
    void writeHeader(int s) override {
        if (status == 0) status = s;
    }
    asio::awaitable<httpd::error_code> write(asio::const_buffer b) override {
        // A write before any writeHeader counts as a 200 answer, so handlers that only write still
        // show a status.
        if (status == 0) status = 200;
        body.append(static_cast<const char*>(b.data()), b.size());
        co_return httpd::error_code{};
    }
    httpd::Header h;
    int status = 0;
    std::string body;
};

httpd::Handler named(std::string name) {
    return [name](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        std::string out = name;
        // Each captured path value is appended as " key=value"; for example "/static/inspect.js"
        // yields "static file=inspect.js".
        for (const auto& [k, v] : r.pathValues) out += " " + k + "=" + v;
        co_await w.write(out);
    };
}

}  // namespace

TEST(Router, PicksTheMostSpecificRouteAndAnswers404And405) {
    httpd::Router router;
    router.handle("GET /{$}", named("index"));
    router.handle("GET /static/{file}", named("static"));
    router.handle("GET /api/requests", named("list"));
    router.handle("DELETE /api/requests", named("clear"));
    router.handle("GET /api/requests/{id}", named("get"));
    router.handle("GET /api/requests/{id}/body/{part}", named("body"));
    router.handle("POST /api/requests/{id}/replay", named("replay"));
    router.handle("/files/{path...}", named("files"));
    router.handle("/docs/", named("docs"));
    router.handle("/docs/special", named("special"));
    // A pattern that differs from a registered one only in its wildcard's name is rejected as a
    // duplicate, and a pattern with no path is rejected as well.
    EXPECT_THROW(router.handle("GET /api/requests/{other}", named("dup")), std::invalid_argument);
    EXPECT_THROW(router.handle("nopath", named("bad")), std::invalid_argument);

    // allow is the expected Allow header and is empty unless the router answers 405; body for
    // router-made errors includes the trailing newline.
    struct Case {
        std::string method, target;
        int status;
        std::string body, allow;
    } cases[] = {
        {"GET", "/", 200, "index", ""},
        {"HEAD", "/", 200, "index", ""},
        {"GET", "/?q=1", 200, "index", ""},
        {"GET", "/static/inspect.js", 200, "static file=inspect.js", ""},
        {"GET", "/static/a/b", 404, "404 page not found\n", ""},
        {"GET", "/api/requests", 200, "list", ""},
        {"DELETE", "/api/requests", 200, "clear", ""},
        {"PUT", "/api/requests", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
        {"GET", "/api/requests/abc%20d", 200, "get id=abc d", ""},
        {"GET", "/api/requests/x1/body/request", 200, "body id=x1 part=request", ""},
        {"GET", "/api/requests/x1/replay", 405, "Method Not Allowed\n", "POST"},
        {"POST", "/api/requests/x1/replay", 200, "replay id=x1", ""},
        {"GET", "/api/requests/", 404, "404 page not found\n", ""},
        {"PATCH", "/files/a/b%2Fc/d", 200, "files path=a/b/c/d", ""},
        {"GET", "/docs/anything/below", 200, "docs", ""},
        {"GET", "/docs/special", 200, "special", ""},
        {"GET", "/docs", 404, "404 page not found\n", ""},
        {"GET", "/nothing", 404, "404 page not found\n", ""},
    };
    Loop loop;
    // One handler serves all cases; each case gets a fresh Recorder and Request, so nothing
    // carries over between them.
    auto h = router.handler();
    for (const auto& tc : cases) {
        Recorder w;
        Request r;
        r.method = tc.method;
        r.target = tc.target;
        // The coroutine runs to completion on the loop before the recorder is inspected from the
        // test thread.
        loop.await([&]() -> asio::awaitable<int> {
            co_await h(w, r);
            co_return 0;
        }());
        EXPECT_EQ(w.status, tc.status) << tc.method << " " << tc.target;
        EXPECT_EQ(w.body, tc.body) << tc.method << " " << tc.target;
        EXPECT_EQ(w.h.get("Allow"), tc.allow) << tc.method << " " << tc.target;
        // Answers the router makes itself (404, 405) must be plain text with nosniff set.
        if (tc.status >= 400) {
            EXPECT_EQ(w.h.get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(w.h.get("X-Content-Type-Options"), "nosniff");
        }
    }
}
