// The quick head readers against Beast's parsers: every head the quick one
// takes reads the same with Beast (fields in order with repeats, the framing,
// keep-alive), and every head it declines is left to Beast untouched.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpd/detail/parser.h"

using namespace halvarin::httpd;
using detail::AnswerFacts;
using detail::RequestFacts;

namespace {

// The head size limit passed to both readers. The over-the-limit case adds kLimit bytes in one
// value alone, so its head is certainly larger.
constexpr std::size_t kLimit = 64 * 1024;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Flattens a Header in stored order, keeping repeats, so comparisons check order and duplicates
// too.
Fields fieldsOf(const Header& h) {
    Fields out;
    for (auto f : h) out.emplace_back(f.name, f.value);
    return out;
}

struct ReadRequest {
    std::string method, target, host;
    Fields fields;
    RequestFacts facts;
    // Bytes consumed by the head; anything after it, such as an upload's body, must not be
    // counted.
    std::size_t used = 0;
};

std::optional<ReadRequest> beastRequest(const std::string& head) {
    Header fields, trailers;
    detail::RequestParser p(fields, trailers, kLimit);
    boost::beast::error_code ec;
    // The whole head is given in one put. An error or an unfinished head means Beast did not read
    // it, which is returned as nullopt.
    std::size_t used = p.put(boost::asio::buffer(head), ec);
    if (ec || !p.is_header_done()) return std::nullopt;
    ReadRequest r{p.method, p.target, p.host, fieldsOf(fields), detail::requestFacts(p), used};
    // Cleared so the returned copy holds no view into the parser destroyed on return; the quick
    // reader must leave te empty, as checked below.
    r.facts.te = {};  // points into the parser
    return r;
}

struct ReadAnswer {
    Fields fields;
    AnswerFacts facts;
    std::size_t used = 0;
};

std::optional<ReadAnswer> beastAnswer(const std::string& head, bool headRequest) {
    Header fields, trailers;
    // headRequest tells the parser this answers a HEAD request, so its Content-Length does not
    // frame a body.
    detail::ResponseParser p(fields, trailers, kLimit, headRequest);
    boost::beast::error_code ec;
    std::size_t used = p.put(boost::asio::buffer(head), ec);
    if (ec || !p.is_header_done()) return std::nullopt;
    return ReadAnswer{fieldsOf(fields), detail::answerFacts(p), used};
}

// Values of 10 KiB and 12 KiB, to show the quick readers take long fields that still fit within
// kLimit.
const std::string kBigCookie = "id=" + std::string(10 * 1024, 'c') + "; Path=/; HttpOnly";
const std::string kBigPolicy = "default-src 'self'; script-src " + std::string(12 * 1024, 's');

}  // namespace

TEST(HeadRead, RequestHeadsReadAlikeOrGoToBeast) {
    struct Case {
        const char* what;
        std::string head;
        bool quick;  // the quick reader takes it
    };
    // Declined: chunked, upgrades, several Connection tokens, folded lines, bare LF, non-ASCII
    // values, repeated or signed Content-Length, HTTP/2.0, unfinished heads and heads over the
    // limit. Taken: repeated or missing Host, absolute targets, empty values, and values padded
    // with tabs and spaces.
    const Case cases[] = {
        {"plain GET", "GET /a?b=1;c HTTP/1.1\r\nHost: app.test\r\nUser-Agent: curl/8\r\nAccept: */*\r\n\r\n", true},
        {"1.0 kept alive", "GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", true},
        {"1.0 not kept", "GET / HTTP/1.0\r\n\r\n", true},
        {"close", "GET / HTTP/1.1\r\nHost: h\r\nconnection: Close\r\n\r\n", true},
        {"upload", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\nExpect: 100-continue\r\n\r\nbody", true},
        {"two hosts, last counts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", true},
        {"no host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", true},
        {"repeats, blanks, empty value",
         "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nX-E:\r\nCookie: \t b=2 \t\r\nX-Tab:\tv\r\n\r\n", true},
        {"big fields", "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + kBigCookie + "\r\nX-Policy: " + kBigPolicy + "\r\n\r\n",
         true},
        {"absolute target", "GET http://other.test/p HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"upgrade", "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
        {"two connection tokens", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n", false},
        {"folded line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", false},
        {"bare LF", "GET / HTTP/1.1\nHost: h\n\n", false},
        {"non-ASCII value", "GET / HTTP/1.1\r\nHost: h\r\nX: caf\xc3\xa9\r\n\r\n", false},
        {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", false},
        {"signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +3\r\n\r\n", false},
        {"other version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", false},
        {"head not whole", "GET / HTTP/1.1\r\nHost: h\r\n", false},
        {"head over the limit", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kLimit, 'x') + "\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadRequest q;
        Header fields;
        // Outputs are filled through the reference arguments, and the return value says whether
        // the quick reader took the head.
        bool took = detail::readPlainRequest(c.head, kLimit, q.method, q.target, q.host, fields, q.facts, q.used);
        ASSERT_EQ(took, c.quick);
        if (!took) {
            EXPECT_TRUE(fields.empty());  // nothing half-read stays behind for Beast's parser
            continue;
        }
        // Only taken heads are compared, each output against what Beast produces from the same
        // bytes.
        auto full = beastRequest(c.head);
        ASSERT_TRUE(full);
        EXPECT_EQ(q.method, full->method);
        EXPECT_EQ(q.target, full->target);
        EXPECT_EQ(q.host, full->host);
        EXPECT_EQ(fieldsOf(fields), full->fields);
        // Equal used means both stop at the same byte, leaving the upload's "body" for the body
        // reader.
        EXPECT_EQ(q.used, full->used);
        EXPECT_EQ(q.facts.version, full->facts.version);
        // hostCount must match, so the two-Host and no-Host cases are counted as Beast counts
        // them.
        EXPECT_EQ(q.facts.hostCount, full->facts.hostCount);
        EXPECT_EQ(q.facts.chunked, full->facts.chunked);
        EXPECT_EQ(q.facts.length, full->facts.length);
        EXPECT_EQ(q.facts.keepAlive, full->facts.keepAlive);
        // te stays empty because none of the taken heads is chunked.
        EXPECT_TRUE(q.facts.te.empty());
    }
}

TEST(HeadRead, AnswerHeadsReadAlikeOrGoToBeast) {
    struct Case {
        const char* what;
        std::string head;
        bool headRequest;
        bool quick;
    };
    // Declined: 1xx statuses including 101, chunked, folded lines, bare LF, a two-digit status,
    // and bytes that are not an HTTP status line. Taken: HEAD with and without a length, 204 with
    // a length, 304, a body read to the end, HTTP/1.0 with and without keep-alive, an empty
    // reason, and repeated Set-Cookie.
    const Case cases[] = {
        {"nginx 200", "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/html\r\nContent-Length: 1024\r\n\r\n", false, true},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true},
        {"to the end", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabc", false, true},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, true},
        {"HEAD without length", "HTTP/1.1 200 OK\r\n\r\n", true, true},
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, true},
        {"304", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", false, true},
        {"1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n", false, true},
        {"1.0 closing", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\n", false, true},
        {"close", "HTTP/1.1 500 Oops\r\nConnection: close\r\nContent-Length: 2\r\n\r\n", false, true},
        {"no reason", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\n", false, true},
        {"big cookies and policy",
         "HTTP/1.1 200 OK\r\nSet-Cookie: " + kBigCookie + "\r\nSet-Cookie: b=2\r\nContent-Security-Policy: " + kBigPolicy +
             "\r\nContent-Length: 1\r\n\r\n",
         false, true},
        {"continue", "HTTP/1.1 100 Continue\r\n\r\n", false, false},
        {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", false, false},
        {"switching", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false, false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false},
        {"folded line", "HTTP/1.1 200 OK\r\nX: a\r\n\tb\r\nContent-Length: 0\r\n\r\n", false, false},
        {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", false, false},
        {"short status", "HTTP/1.1 20 OK\r\n\r\n", false, false},
        {"not HTTP", "\x15\x03\x01\x00\x02\x02\x46\r\n\r\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Header fields;
        AnswerFacts facts;
        std::size_t used = 0;
        // headRequest goes to both readers, so HEAD cases are framed the same way by each.
        bool took = detail::readPlainAnswer(c.head, kLimit, c.headRequest, fields, facts, used);
        ASSERT_EQ(took, c.quick);
        if (!took) {
            EXPECT_TRUE(fields.empty());
            continue;
        }
        auto full = beastAnswer(c.head, c.headRequest);
        ASSERT_TRUE(full);
        EXPECT_EQ(fieldsOf(fields), full->fields);
        EXPECT_EQ(used, full->used);
        // Status, done, chunked, length and keep-alive must all agree with Beast for every taken
        // case.
        EXPECT_EQ(facts.status, full->facts.status);
        EXPECT_EQ(facts.done, full->facts.done);
        EXPECT_EQ(facts.chunked, full->facts.chunked);
        EXPECT_EQ(facts.length, full->facts.length);
        EXPECT_EQ(facts.keepAlive, full->facts.keepAlive);
    }
}
