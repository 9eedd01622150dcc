// Request and response framing on the public side, fed at every split of
// the bytes: the pieces found must not depend on how the bytes arrive.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/http_framing.h"

namespace halvarin::server {
namespace {

// Runs a framer over `wire` delivered `split` bytes at a time; returns the
// steps as text ("H:<method> <target>", "B:<bytes>", "R:<bytes>", "P", "E:<status>").
// Upgrade requests are answered `switchAnswer`.
std::vector<std::string> frame(const std::string& wire, std::size_t split, bool switchAnswer = true) {
    // The loop hands `f` only the bytes not yet consumed: each step's size is erased from the
    // front of `buf` by this loop, and new bytes are appended only when the framer asks for more.
    RequestFramer f;
    std::vector<std::string> out;
    std::string buf;
    std::size_t fed = 0;
    std::string body;  // consecutive body bytes are merged: their grouping is the split's
    auto flushBody = [&] {
        if (!body.empty()) out.push_back("B:" + body);
        body.clear();
    };
    // The guard turns a framer that never settles into a test failure instead of a hang; 100000
    // rounds cover a one-byte split of the longest wire here, where each byte costs at most a feed
    // and a step.
    for (int guard = 0; guard < 100000; ++guard) {
        auto st = f.next(buf);
        switch (st.kind) {
            case RequestFramer::Kind::NeedMore:
                // NeedMore after the whole wire has been fed is the only normal end, so any body
                // still being merged is flushed first and the steps are complete.
                if (fed == wire.size()) {
                    flushBody();
                    return out;
                }
                // `substr` and `min` clamp the last piece at the end of the wire: for a 10-byte
                // wire and a split of 4, `fed` goes 0, 4, 8, 10.
                buf += wire.substr(fed, split);
                fed = std::min(wire.size(), fed + split);
                break;
            // Flushing before the head keeps the previous request's body apart from the next head,
            // so pipelined requests show as separate steps.
            case RequestFramer::Kind::Head:
                flushBody();
                // `head()` is read right after `next` reported Head, before the head's bytes are
                // erased from `buf`.
                out.push_back("H:" + std::string(f.head().method) + " " + std::string(f.head().target));
                buf.erase(0, st.size);
                break;
            case RequestFramer::Kind::Body:
                // A Body step of zero bytes would make no progress, so every Body step must
                // consume something.
                EXPECT_GT(st.size, 0u);
                body += buf.substr(0, st.size);
                buf.erase(0, st.size);
                break;
            // Raw pieces are not merged: the test joins them itself, since after a switch their
            // number depends on the split.
            case RequestFramer::Kind::Raw:
                flushBody();
                out.push_back("R:" + buf.substr(0, st.size));
                buf.erase(0, st.size);
                break;
            // Paused consumes nothing: the framer holds at an upgrade request until `switched`
            // gives the answer, true for raw pass-through of what follows and false to go back to
            // reading requests.
            case RequestFramer::Kind::Paused:
                flushBody();
                out.push_back("P");
                f.switched(switchAnswer);
                break;
            // An error ends the run with its status, and whatever of the wire is left is never
            // fed.
            case RequestFramer::Kind::Error:
                flushBody();
                out.push_back("E:" + std::to_string(st.status));
                return out;
        }
    }
    // Reached only when the guard runs out.
    ADD_FAILURE() << "framer did not finish";
    return out;
}

TEST(RequestFramer, PipelinedRequestsAtEverySplit) {
    // Five requests back to back: a plain GET, a counted body, a chunked body with a chunk
    // extension and a trailer, an upgrade, then bytes after the upgrade that look like a request
    // but must not be read as one.
    const std::string wire =
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nabcde\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer-One: 1\r\n\r\n"
        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
        "\x81\x05raw bytes GET / HTTP/1.1\r\n\r\n";
    // The chunked body appears as the exact bytes on the wire, sizes, extension and trailer
    // included, so it is forwarded undecoded; nothing after "P" is listed because the raw tail
    // arrives in split-dependent pieces.
    const std::vector<std::string> want = {
        "H:GET /a",
        "H:POST /b",
        "B:hello",
        "H:POST /c",
        "B:5;ext=1\r\nabcde\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer-One: 1\r\n\r\n",
        "H:GET /ws",
        "P",
    };
    // A split of 1 puts a boundary at every byte, 2, 3, 7 and 64 put them at mixed places, and the
    // whole wire puts none.
    for (std::size_t split : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(64),
                              wire.size()}) {
        auto got = frame(wire, split);
        // At least the listed steps must come, followed by any number of Raw steps.
        ASSERT_GE(got.size(), want.size()) << "split " << split;
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "split " << split << " step " << i;
        // After the switch every byte passes as it is, however it arrived.
        std::string raw;
        // Every step after the switch must be Raw, and together they must give back the tail byte
        // for byte.
        for (std::size_t i = want.size(); i < got.size(); ++i) {
            ASSERT_EQ(got[i].substr(0, 2), "R:");
            raw += got[i].substr(2);
        }
        EXPECT_EQ(raw, "\x81\x05raw bytes GET / HTTP/1.1\r\n\r\n") << "split " << split;
    }
}

// A lower-case "upgrade" in Connection still pauses the framer, and a refused switch lets the next
// pipelined request be read as a request.
TEST(RequestFramer, RefusedUpgradeGoesBackToRequests) {
    const std::string wire =
        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"
        "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    // Passing false to `frame` answers the pause with a refusal.
    EXPECT_EQ(frame(wire, 5, false), (std::vector<std::string>{"H:GET /ws", "P", "H:GET /next"}));
}

TEST(RequestFramer, RejectsAmbiguousOrBrokenFraming) {
    // Each case names a wire and the step it must end on.
    struct Case {
        const char* name;
        std::string wire;
        std::string last;
    };
    const std::vector<Case> cases = {
        {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         "E:400"},
        {"chunked and length", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         "E:400"},
        {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", "E:400"},
        {"coding not chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "E:501"},
        {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "E:400"},
        {"version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "E:400"},
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", "E:400"},
        {"bare LF in chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nabcde\r\n", "E:400"},
        {"no CRLF after chunk data", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
         "E:400"},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "E:400"},
        {"huge chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1234567890abcdef0\r\n",
         "E:400"},
        {"head too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "E:431"},
        {"no Host in 1.1", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "E:400"},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "E:400"},
        {"user information in the target", "GET http://u:p@x/ HTTP/1.1\r\nHost: x\r\n\r\n", "E:400"},
        {"absolute form without a host", "GET http:///p HTTP/1.1\r\nHost: x\r\n\r\n", "E:400"},
        {"bare LF after a field", "GET / HTTP/1.1\r\nHost: x\nAccept: */*\r\n\r\n", "E:400"},
    };
    // Only the last step is checked: a refusal can come after earlier Head or Body steps, and a
    // split of 3 places it mid-field.
    for (const auto& c : cases) {
        auto got = frame(c.wire, 3);
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got.back(), c.last) << c.name;
        // Every refusal says why, for the log.
        RequestFramer f;
        std::string buf = c.wire;
        RequestFramer::Step st;
        do {
            st = f.next(buf);
            buf.erase(0, st.size);
        } while (st.kind == RequestFramer::Kind::Head || st.kind == RequestFramer::Kind::Body);
        // Only a stop at Error is checked for a reason; a stop at any other kind is left alone.
        if (st.kind == RequestFramer::Kind::Error) {
            EXPECT_FALSE(f.error().empty()) << c.name;
        }
    }
}

// Bodies pass through unread, so their length is never a reason to refuse.
TEST(RequestFramer, BodiesOfAnyLength) {
    // 1 MiB plus one byte ends on a one-byte piece, 50 MiB ends exactly on a block boundary, and
    // 2^40 is far more than the loop feeds.
    for (std::uint64_t len : {std::uint64_t(1) << 20 | 1, std::uint64_t(50) << 20, std::uint64_t(1) << 40}) {
        RequestFramer f;
        std::string wire = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
        // The head alone is given first; the framer's error text is streamed to explain a refusal.
        auto head = f.next(wire);
        ASSERT_EQ(head.kind, RequestFramer::Kind::Head) << len << " " << f.error();
        EXPECT_EQ(f.head().contentLength, len);
        // The body is counted off, however it arrives, and the next head follows it.
        std::string block(1 << 20, 'b');
        std::uint64_t left = len;
        // At most 60 pieces, so the 2^40 case stops with bytes still owed.
        for (int i = 0; i < 60 && left > 0; ++i) {
            // `n` is the smaller of what is left and the block: for 1048577 the pieces are 1048576
            // and then 1.
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            auto st = f.next(std::string_view(block).substr(0, n));
            // Each piece lies inside the counted body, so the framer takes all of it as body in
            // one step.
            ASSERT_EQ(st.kind, RequestFramer::Kind::Body);
            EXPECT_EQ(st.size, n);
            left -= n;
        }
        // Once the count reaches zero the next bytes must be read as a head; otherwise the framer
        // must still be inside the body.
        if (left == 0) {
            auto next = f.next("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(next.kind, RequestFramer::Kind::Head);
            EXPECT_EQ(f.head().target, "/next");
        } else {
            EXPECT_TRUE(f.inBody());
        }
    }
}

TEST(RequestHead, HostAndForwardedFields) {
    RequestHead h;
    std::size_t used = 0;
    std::string wire =
        "GET /p?q=1 HTTP/1.1\r\nHost: Web.Localhost:8080\r\nx-forwarded-for: 6.6.6.6\r\nAccept: */*\r\n"
        "X-Forwarded-Proto: https\r\nX-Forwarded-Host: evil\r\n\r\nrest";
    // 65536 is the largest head size allowed; `used` receives the head's length.
    ASSERT_EQ(parseRequestHead(wire, 65536, h, used), HeadParse::Done);
    // `used` ends at the blank line: the 4 bytes of "rest" after it are not part of the head.
    EXPECT_EQ(used, wire.size() - 4);
    // The Host value is kept as sent, case and port included.
    EXPECT_EQ(h.hostValue(), "Web.Localhost:8080");
    EXPECT_EQ(forwardedHead(h, "127.0.0.1", h.hostValue(), "http"),
              "GET /p?q=1 HTTP/1.1\r\nHost: Web.Localhost:8080\r\nAccept: */*\r\n"
              "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Host: Web.Localhost:8080\r\nX-Forwarded-Proto: http\r\n\r\n");

    // An absolute-form target's authority wins over Host, and replaces it on the way on.
    RequestHead abs;
    // Host comes after Accept here, and the expected output keeps it in that place with the
    // target's authority as its value.
    std::string proxyForm = "GET http://web.localhost:8080/x HTTP/1.1\r\nAccept: */*\r\nHost: dbg.localhost:8080\r\n\r\n";
    ASSERT_EQ(parseRequestHead(proxyForm, 65536, abs, used), HeadParse::Done);
    EXPECT_EQ(abs.hostValue(), "web.localhost:8080");
    EXPECT_EQ(forwardedHead(abs, "10.0.0.1", abs.hostValue(), "https"),
              "GET http://web.localhost:8080/x HTTP/1.1\r\nAccept: */*\r\nHost: web.localhost:8080\r\n"
              "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-Host: web.localhost:8080\r\nX-Forwarded-Proto: https\r\n\r\n");
    RequestHead old;
    // An HTTP/1.0 request with no Host field takes its host from the target, and the rebuilt head
    // gains a Host field right after the request line, keeping the target's case.
    std::string oldForm = "GET HTTP://Web.Localhost/ HTTP/1.0\r\n\r\n";
    ASSERT_EQ(parseRequestHead(oldForm, 65536, old, used), HeadParse::Done);
    EXPECT_EQ(forwardedHead(old, "10.0.0.1", old.hostValue(), "http"),
              "GET HTTP://Web.Localhost/ HTTP/1.0\r\nHost: Web.Localhost\r\n"
              "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-Host: Web.Localhost\r\nX-Forwarded-Proto: http\r\n\r\n");

    // A bare LF is refused as soon as it arrives, not after a wait for a CRLF CRLF that never comes.
    RequestHead lf;
    // A lone CR at the end may still be followed by LF, so it asks for more, while a bare LF is
    // refused at once.
    EXPECT_EQ(parseRequestHead("GET / HTTP/1.1\nHost: x\n", 65536, lf, used), HeadParse::Bad);
    EXPECT_EQ(parseRequestHead("GET / HTTP/1.1\r", 65536, lf, used), HeadParse::NeedMore);
}

TEST(RequestHead, BasicAuth) {
    // Each pair is a user and a password joined by the first colon.
    const std::vector<std::string> pairs = {"alice:s3cret", "bob:pa:ss"};
    // Builds a request with an Authorization field only when `auth` is not empty, parses it, and
    // asks whether the credentials match a pair.
    auto accepted = [&pairs](const std::string& auth) {
        RequestHead h;
        std::size_t used = 0;
        std::string wire = "GET / HTTP/1.1\r\nHost: x\r\n" + (auth.empty() ? "" : "Authorization: " + auth + "\r\n") + "\r\n";
        EXPECT_EQ(parseRequestHead(wire, 65536, h, used), HeadParse::Done);
        return basicAuthAccepted(h, pairs);
    };
    struct Case {
        std::string auth;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"Basic YWxpY2U6czNjcmV0", true},       // alice:s3cret
        {"basic   YWxpY2U6czNjcmV0 ", true},    // scheme is case-insensitive
        {"Basic Ym9iOnBhOnNz", true},           // bob:pa:ss (the password holds a colon)
        {"Basic YWxpY2U6d3Jvbmc=", false},      // alice:wrong
        {"Bearer YWxpY2U6czNjcmV0", false},
        {"Basic !!!", false},
        {"", false},
    };
    // The failing value is streamed to show which case failed.
    for (const auto& c : cases) EXPECT_EQ(accepted(c.auth), c.ok) << c.auth;
}

// One RequestHead serves every request of a connection: what it holds after a
// parse is that head's alone, read from its own copy of the bytes.
TEST(RequestHead, ReusedForEveryHeadAndIndependentOfTheInput) {
    // The same head is parsed into twice to show that nothing carries over from the first request.
    RequestHead h;
    std::size_t used = 0;
    std::string wire = "POST /upload HTTP/1.1\r\nHost: one.localhost\r\nX-Long: " + std::string(300, 'a') +
                       "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
    ASSERT_EQ(parseRequestHead(wire, 65536, h, used), HeadParse::Done);
    // The body's 3 bytes come after `used` and are not read by the head parser.
    EXPECT_EQ(h.contentLength, 3u);
    EXPECT_FALSE(h.keepAlive);
    // Four fields: Host, X-Long, Content-Length and Connection.
    EXPECT_EQ(h.fields.size(), 4u);

    // A continuation line starting with spaces joins the field before it.
    wire = "GET /b HTTP/1.1\r\nHost: two.localhost\r\nX-Folded: part one\r\n  part two\r\nAccept: */*\r\n\r\n";
    ASSERT_EQ(parseRequestHead(wire, 65536, h, used), HeadParse::Done);
    std::string expected = forwardedHead(h, "10.0.0.1", h.hostValue(), "http");
    // The input is overwritten after parsing, so every check below reads only what the head
    // copied.
    wire.assign(wire.size(), '#');  // the input may change or go away once parsed
    EXPECT_EQ(h.method, "GET");
    EXPECT_EQ(h.target, "/b");
    // Length and keep-alive come from this head alone: 0 and true, not the 3 and false of the
    // first parse.
    EXPECT_EQ(h.contentLength, 0u);
    EXPECT_TRUE(h.keepAlive);
    EXPECT_EQ(h.hostValue(), "two.localhost");
    ASSERT_EQ(h.fields.size(), 3u);
    // The lookup by lower-case name finds "X-Folded", and the folded parts are joined by a single
    // space.
    EXPECT_EQ(h.field("x-folded"), std::optional<std::string_view>("part one part two"));
    EXPECT_EQ(forwardedHead(h, "10.0.0.1", h.hostValue(), "http"), expected);
    EXPECT_EQ(expected,
              "GET /b HTTP/1.1\r\nHost: two.localhost\r\nX-Folded: part one part two\r\nAccept: */*\r\n"
              "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-Host: two.localhost\r\nX-Forwarded-Proto: http\r\n\r\n");
}

// The steps of a framer over `rest` (whole), after its first head.
std::vector<std::string> restSteps(RequestFramer& f, std::string rest) {
    // `rest` is taken by value and erased as steps consume it; a pause is always answered with a
    // switch, and each other step is recorded as its kind's number and its bytes.
    std::vector<std::string> out;
    for (int guard = 0; guard < 100; ++guard) {
        auto st = f.next(rest);
        if (st.kind == RequestFramer::Kind::NeedMore) return out;
        if (st.kind == RequestFramer::Kind::Paused) {
            out.push_back("P");
            f.switched(true);
            continue;
        }
        if (st.kind == RequestFramer::Kind::Error) {
            out.push_back("E:" + std::to_string(st.status));
            return out;
        }
        out.push_back(std::to_string(static_cast<int>(st.kind)) + ":" + rest.substr(0, st.size));
        rest.erase(0, st.size);
    }
    ADD_FAILURE() << "framer did not finish";
    return out;
}

// Joins the parsed properties and the rebuilt head into one string, so two heads compare in a
// single check.
std::string headSummary(const RequestHead& h) {
    return std::string(h.method) + "|" + std::string(h.target) + "|" + std::to_string(h.version) +
           "|keep=" + std::to_string(h.keepAlive) + "|upgrade=" + std::to_string(h.upgrade) +
           "|chunked=" + std::to_string(h.chunked) + "|length=" + std::to_string(h.contentLength) + "|" +
           forwardedHead(h, "10.0.0.1", h.hostValue(), "http");
}

// A head read by the front door and handed to the public side's framer reads
// as the framer would have read it, and owes nothing to where it was parsed.
TEST(RequestFramer, TakesAHeadParsedElsewhere) {
    const std::vector<std::string> wires = {
        "GET / HTTP/1.0\r\n\r\n",
        "GET /a?b=1 HTTP/1.1\r\nHost: one.localhost\r\nAccept: */*\r\nConnection: close\r\n\r\n",
        "POST /up HTTP/1.1\r\nHost: one.localhost\r\nContent-Length: 5\r\n\r\nhelloGET /next HTTP/1.1\r\nHost: x\r\n\r\n",
        "PUT /c HTTP/1.1\r\nHost: one.localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        // Folded: Beast reads it, and the joined value lives outside the head's bytes.
        "GET /f HTTP/1.1\r\nHost: one.localhost\r\nX-Folded: part one\r\n  part two\r\n\r\n",
        "GET /ws HTTP/1.1\r\nHost: one.localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nraw bytes",
        "GET http://abs.localhost:8080/p HTTP/1.1\r\nHost: other\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n",
    };
    for (const auto& wire : wires) {
        RequestFramer direct;
        // `direct` reads the head itself and sets the reference for the adopted one.
        auto d = direct.next(wire);
        ASSERT_EQ(d.kind, RequestFramer::Kind::Head) << wire;
        std::string want = headSummary(direct.head());
        auto wantRest = restSteps(direct, wire.substr(d.size));

        // The source head lives on the heap so it can be freed before the adopted head is read.
        auto src = std::make_unique<RequestHead>();
        std::size_t used = 0;
        ASSERT_EQ(parseRequestHead(wire, 64 * 1024, *src, used), HeadParse::Done) << wire;
        RequestFramer taken;
        // `adopt` takes the parsed head and its byte count; the checks after it show that the
        // source is left empty.
        auto t = taken.adopt(*src, used);
        EXPECT_TRUE(src->raw.empty() && src->fields.empty() && src->method.empty()) << wire;
        // Whatever the source held is gone: the head must not point into it.
        src->raw.assign(200, '#');
        src.reset();
        EXPECT_EQ(t.kind, d.kind);
        EXPECT_EQ(t.size, d.size);
        EXPECT_EQ(headSummary(taken.head()), want);
        // The steps after the head must also match, so the adopted framer resumes at the same
        // place in the body or raw stream.
        EXPECT_EQ(restSteps(taken, wire.substr(t.size)), wantRest) << wire;
    }
}

// Feeds responses one byte at a time, in pieces, and whole, and checks
// outstanding() after each whole response.
TEST(ResponseTracker, FollowsResponsesInAnyPieces) {
    // Answers in request order; the first answers a HEAD, and the fourth holds an interim 100
    // before the final answer to the POST.
    const std::vector<std::string> responses = {
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",                       // HEAD: no body
        "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",                // 304: no body
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade",
        "HTTP/1.1 204 No Content\r\n\r\n",
    };
    // Registers the five requests in the same order as the answers; false marks none of them as an
    // upgrade.
    auto expectAll = [](ResponseTracker& t) {
        for (const char* m : {"HEAD", "GET", "GET", "POST", "GET"}) t.expect(m, false);
    };
    // Pieces of 1 byte, 9 bytes, and the rest of the answer at once.
    for (std::size_t piece : {std::size_t(1), std::size_t(9), std::string::npos}) {
        SCOPED_TRACE(piece);
        ResponseTracker t;
        expectAll(t);
        std::size_t left = responses.size();
        for (const auto& r : responses) {
            for (std::size_t at = 0; at < r.size(); at += piece) t.observe(std::string_view(r).substr(at, piece));
            --left;
            // Each whole answer lowers the count by exactly one, and the tracker is never left
            // between answers.
            EXPECT_EQ(t.outstanding(), left) << r;
            EXPECT_FALSE(t.midResponse()) << r;
            EXPECT_FALSE(t.lost());
        }
    }
    // All of them in one piece.
    ResponseTracker all;
    expectAll(all);
    std::string joined;
    for (const auto& r : responses) joined += r;
    all.observe(joined);
    EXPECT_EQ(all.outstanding(), 0u);
    EXPECT_FALSE(all.lost());
}

// More requests waiting than the tracker keeps inline, forwarded while earlier
// answers are read: each answer must still meet its own request (a HEAD's
// answer carries no body, a GET's does).
TEST(ResponseTracker, LongPipelinesKeepTheirOrder) {
    // A HEAD's answer declares 1000 bytes but carries none; read as a GET's answer, it would wait
    // for body bytes and swallow the answers after it.
    const std::string headAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    const std::string getAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Requests forwarded, then answers read, in turns.
    const std::pair<int, int> turns[] = {{3, 1}, {7, 2}, {1, 5}, {9, 0}, {0, 12}};
    ResponseTracker t;
    int sent = 0, answered = 0;
    for (auto [send, answer] : turns) {
        // Request i is a HEAD when i % 3 == 1 and answer j is a HEAD's answer when j % 3 == 1, so
        // kinds match only if order is kept.
        for (int i = 0; i < send; ++i, ++sent) t.expect(sent % 3 == 1 ? "HEAD" : "GET", false);
        for (int i = 0; i < answer; ++i, ++answered) t.observe(answered % 3 == 1 ? headAnswer : getAnswer);
        EXPECT_EQ(t.outstanding(), static_cast<std::size_t>(sent - answered)) << sent << " " << answered;
        EXPECT_FALSE(t.midResponse());
        EXPECT_FALSE(t.lost());
    }
}

TEST(ResponseTracker, UpgradesAndUnfollowableBodies) {
    ResponseTracker up;
    // True marks the request as one asking to switch protocols.
    up.expect("GET", true);
    // The bytes after the 101 head belong to the new protocol.
    up.observe("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x01x");
    EXPECT_TRUE(up.switchedProtocols());

    ResponseTracker refused;
    refused.expect("GET", true);
    // Any answer other than a switch refuses the upgrade, and it still counts as the request's
    // answer.
    refused.observe("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno");
    EXPECT_TRUE(refused.upgradeRefused());
    EXPECT_EQ(refused.outstanding(), 0u);

    ResponseTracker connect;
    // A CONNECT answered 200 switches as well, with no 101.
    connect.expect("CONNECT", true);
    connect.observe("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(connect.switchedProtocols());

    ResponseTracker untilClose;
    untilClose.expect("GET", false);
    // An HTTP/1.0 answer with neither a length nor chunking runs until the connection closes, so
    // the tracker cannot tell where it ends.
    untilClose.observe("HTTP/1.0 200 OK\r\n\r\nbody until the end");
    EXPECT_TRUE(untilClose.lost());

    // An answer longer than any parser default is still followed to its end.
    ResponseTracker large;
    large.expect("GET", false);
    large.expect("GET", false);
    // 52428800 bytes are exactly 50 blocks of 1 MiB, so the next answer starts right after the
    // loop.
    large.observe("HTTP/1.1 200 OK\r\nContent-Length: 52428800\r\n\r\n");
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) large.observe(block);
    EXPECT_EQ(large.outstanding(), 1u);
    large.observe("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(large.outstanding(), 0u);
    EXPECT_FALSE(large.lost());

    ResponseTracker unasked;
    // An answer with no request waiting for it cannot be matched.
    unasked.observe("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(unasked.lost());
}


// The quick reader for plain heads against Beast's parser: every head it
// takes reads the same, and every head outside its plain form is left to Beast.
std::string readRequest(const std::string& wire, HeadReader reader) {
    // Renders every parsed property, `used` and each field in order, with brackets that show
    // trimmed whitespace; a refusal renders the numeric result and its reason.
    RequestHead h;
    std::size_t used = 0;
    std::string why;
    HeadParse r = parseRequestHead(wire, 64 * 1024, h, used, &why, reader);
    if (r != HeadParse::Done) return "refused " + std::to_string(static_cast<int>(r)) + ": " + why;
    std::string out = std::string(h.method) + "|" + std::string(h.target) + "|" + std::to_string(h.version) + "|" +
                      std::to_string(used) + "|chunked=" + std::to_string(h.chunked) +
                      "|length=" + std::to_string(h.contentLength) + "|upgrade=" + std::to_string(h.upgrade) +
                      "|keep=" + std::to_string(h.keepAlive);
    for (const auto& [n, v] : h.fields) out += "|" + std::string(n) + "=[" + std::string(v) + "]";
    return out;
}

std::string readResponse(const std::string& head, HeadReader reader) {
    auto f = readResponseHead(head, reader);
    // "none" means the reader did not read the head; a missing length is shown as "-".
    if (!f) return "none";
    return std::to_string(f->status) + " chunked=" + std::to_string(f->chunked) +
           " length=" + (f->length ? std::to_string(*f->length) : std::string("-"));
}

TEST(HeadReaders, PlainReaderAgreesWithBeast) {
    const std::vector<std::string> plain = {
        "GET /1k HTTP/1.1\r\nHost: a.example\r\nUser-Agent: x\r\nAccept: */*\r\n\r\n",
        "POST /p?q=1 HTTP/1.1\r\nhost:  a.example \t\r\ncontent-length: 0012\r\nX-Empty:\r\n\r\n",
        "PUT /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
        "GET / HTTP/1.0\r\nProxy-Connection: keep-alive\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.0\r\nUser-Agent: keep-alive\r\n\r\n",
        "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\n\r\n",
        "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n",
        "GET http://b.example/x HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET / HTTP/1.1\r\n!#$%&'*+-.^_`|~09az: v\r\nX-Sym: a\"b(c)d{e}~\tf\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        // Near-misses of the framing names, upper case, and tabs well inside long values.
        "GET / HTTP/1.0\r\nHost: a\r\nContent_Length: 5\r\nCONNECTION: KEEP-ALIVE\r\nX-Tabs: abcdefgh\tijklmnopqrs\tt\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nconnection: keep_alive\r\nContent.Length: 7\r\nTransfer-Encodinh: x\r\n\r\n",
        "POST / HTTP/1.1\r\nHOST: a\r\nCONTENT-LENGTH: 12345678901234\r\n\r\n",
    };
    for (const auto& h : plain) {
        SCOPED_TRACE(h);
        std::string quick = readRequest(h, HeadReader::Plain);
        // The plain reader takes these heads itself, with no "not a plain" refusal, and reads them
        // exactly as Beast's parser does; `Any` gives the same result.
        EXPECT_EQ(quick.find("not a plain"), std::string::npos) << quick;
        EXPECT_EQ(quick, readRequest(h, HeadReader::Full));
        EXPECT_EQ(readRequest(h, HeadReader::Any), quick);
    }
    const std::vector<std::string> others = {
        "GET / HTTP/1.1\r\nHost: a\r\nX-Long: one\r\n two\r\n\r\n",                      // folded
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\n\r\n",                     // a list
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",   // differing
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",     // overflow
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nUpgrade: h2c\r\n\r\n",
        "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
        "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX-Name: caf\xc3\xa9\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nBad Name: v\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX-Long: abcdefghijklmnopqrstuvw\x7fxyz0123456789\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX-Long: abcdefghijklmnop\xe2\x82\xacqrstuvwxyz0123\r\n\r\n",
        "GET  / HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX-Long: abcdefgh\tij\x7fklmnopqrstuv\r\n\r\n",
    };
    // The plain reader refuses each of these with "not a plain", and `Any` then reads them exactly
    // as Beast's parser does.
    for (const auto& h : others) {
        SCOPED_TRACE(h);
        EXPECT_NE(readRequest(h, HeadReader::Plain).find("not a plain"), std::string::npos);
        EXPECT_EQ(readRequest(h, HeadReader::Any), readRequest(h, HeadReader::Full));
    }

    const std::vector<std::string> plainResponses = {
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/html\r\nContent-Length: 1024\r\n"
        "Connection: keep-alive\r\nETag: \"5f-400\"\r\n\r\n",
        "HTTP/1.1 200 \r\ntransfer-encoding: CHUNKED\r\n\r\n",
        "HTTP/1.0 404 Not Found\r\n\r\n",
        "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x=\r\n\r\n",
        "HTTP/1.1 999 Whatever\r\nContent-Length: 0\r\n\r\n",
    };
    // The plain reader reads each of these responses, and reads them exactly as Beast's parser
    // does.
    for (const auto& h : plainResponses) {
        SCOPED_TRACE(h);
        std::string quick = readResponse(h, HeadReader::Plain);
        EXPECT_NE(quick, "none");
        EXPECT_EQ(quick, readResponse(h, HeadReader::Full));
    }
    const std::vector<std::string> otherResponses = {
        "HTTP/1.1 200\r\nContent-Length: 3\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-Folded: a\r\n\tb\r\nContent-Length: 1\r\n\r\n",
        "HTTP/1.1 200 \xc3\x9c\r\nContent-Length: 1\r\n\r\n",
        "HTTP/2 200 OK\r\n\r\n",
        "HTTP/1.1 20x OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n",  // no empty line
        "HTTP/1.1 200 OK\r\nContent-Length: 1",
    };
    // The plain reader declines these responses, and `Any` then gives whatever the full reader
    // gives, including a result from Beast where it reads one.
    for (const auto& h : otherResponses) {
        SCOPED_TRACE(h);
        EXPECT_EQ(readResponse(h, HeadReader::Plain), "none");
        EXPECT_EQ(readResponse(h, HeadReader::Any), readResponse(h, HeadReader::Full));
    }
}

}  // namespace
}  // namespace halvarin::server
