// The pieces behind sharing and editing captured requests: query parsing for
// HAR records, the page's filter rule on the server side, the secret-header
// rule, and how replay edits are checked and recorded.

#include <gtest/gtest.h>

#include "inspect/internal.h"

namespace halvarin::inspect {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs are split on '&' and each name and value decoded. '+' becomes a space and a valid %xx
// becomes its byte, while a broken escape is kept as written: "%41%2f%zz" gives "A/%zz". A name
// without '=' gets an empty value. An empty piece between "&&" is dropped, but "=e" keeps an empty
// name.
TEST(Share, QueryStringsDecodeLikeForms) {
    EXPECT_EQ(parseQuery("a=1&b=two+words&c=%41%2f%zz&d&&=e&f=%4"),
              (Pairs{{"a", "1"}, {"b", "two words"}, {"c", "A/%zz"}, {"d", ""}, {"", "e"}, {"f", "%4"}}));
    // An empty query gives no pairs. A lone "%" at the end stays as it is.
    EXPECT_EQ(parseQuery(""), Pairs{});
    EXPECT_EQ(parseQuery("x=%"), (Pairs{{"x", "%"}}));
}

// The filter is split into words on any run of blanks, and every word must match for the summary
// to pass. Matching ignores case, so "post" matches POST and "items" matches /Items. A word like
// "4xx" matches the status class, while "4xxx" matches nothing. The upgraded entry, with no
// status, matches "websocket" and "replay" but not "4xx". "web.example get" fails because GET is
// not this entry's method.
TEST(Share, FilterRuleMatchesThePage) {
    Summary post404;
    post404.Method = "POST";
    post404.URL = "/Items?q=1";
    post404.Status = 404;
    post404.StatusText = "Not Found";
    post404.Host = "web.example";
    post404.Tunnel = "web";
    post404.RemoteAddr = "203.0.113.7:5555";
    Summary ws;
    ws.Method = "GET";
    ws.URL = "/chat";
    ws.Upgraded = true;
    ws.ReplayOf = "abc";
    struct Case {
        const Summary* s;
        std::string filter;
        bool want;
    } cases[] = {
        {&post404, "", true},          {&post404, "post 4xx", true}, {&post404, "POST  5xx", false},
        {&post404, "items", true},     {&post404, "not found", true}, {&post404, "203.0", true},
        {&post404, "web.example get", false}, {&ws, "4xx", false},    {&ws, "websocket replay", true},
        {&ws, "error", false},         {&ws, "6xx", false},           {&post404, "4xxx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(filterMatches(*c.s, c.filter), c.want) << c.filter;
}

TEST(Share, SecretHeaders) {
    // The rule takes extra names, here "x-session", on top of its own list. Names are compared
    // without regard to case or surrounding blanks. In the table, endings like -Token, -Key and
    // -Secret count only as the last part and only after a non-empty prefix. "-token", "X-Tokens"
    // and "Api-Key-Id" therefore stay visible.
    secretRule r{{"x-session"}};
    for (auto name : {"Authorization", "proxy-authorization", "COOKIE", "Set-Cookie", "X-Auth-Token", "X-Api-Key",
                      "Stripe-Secret", "x-session", " X-Session "})
        EXPECT_TRUE(r.secret(name)) << name;
    for (auto name : {"-token", "X-Tokens", "Accept", "X-Sessions", "Api-Key-Id"}) EXPECT_FALSE(r.secret(name)) << name;
    // A masked value becomes bullets followed by its length. "Bearer x" is 8 bytes.
    EXPECT_EQ(secretRule::mask("Bearer x"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022 (8 bytes)");
}

// A fresh replay source for each case. X-A is repeated, so the order of values under one name can
// be tested.
replaySource captured() {
    replaySource s;
    s.id = "src";
    s.method = "POST";
    s.uri = "/hook";
    s.host = "app.example";
    s.reqHeader.add("Content-Type", "application/json");
    s.reqHeader.add("X-A", "1");
    s.reqHeader.add("X-A", "2");
    s.body = "{\"n\":1}";
    s.replayable = true;
    return s;
}

// Edits are compared with the captured request, and only fields that really differ are listed in
// edited. Header names match without regard to case, and moving different names around is no
// change. Swapping the two X-A values is a change. A Host entry in the headers counts as a header
// edit.
TEST(Share, EditsRecordOnlyWhatChanged) {
    struct Case {
        std::string edits;
        std::vector<std::string> edited;
    } cases[] = {
        {"{}", {}},
        {R"({"method":"POST","target":"/hook","body":"{\"n\":1}"})", {}},
        {R"({"headers":[["x-a","1"],["Content-Type","application/json"],["X-A","2"]]})", {}},
        {R"({"headers":[["X-A","2"],["X-A","1"],["Content-Type","application/json"]]})", {"headers"}},
        {R"({"headers":[["Host","other.example"],["Content-Type","application/json"],["X-A","1"],["X-A","2"]]})",
         {"headers"}},
        {R"({"method":"PUT","target":"http://app.example/x?y=1","body_base64":"AAE="})", {"method", "target", "body"}},
    };
    for (const auto& c : cases) {
        auto s = captured();
        // The limit is 1 MiB, far above any body here, so no case fails on size.
        auto err = applyEdits(s, c.edits, 1 << 20);
        ASSERT_FALSE(err) << c.edits << ": " << err->msg;
        EXPECT_EQ(s.edited, c.edited) << c.edits;
    }
    auto s = captured();
    // A Host entry is taken out of the header list into host, trimmed of blanks. With it as the
    // only header, the list ends empty. "AAE=" decodes to the two bytes 0x00 0x01.
    ASSERT_FALSE(applyEdits(s, R"({"headers":[["Host"," other.example "]],"body_base64":"AAE="})", 1 << 20));
    EXPECT_EQ(s.host, "other.example");
    EXPECT_TRUE(s.reqHeader.empty());
    EXPECT_EQ(s.body, std::string("\0\1", 2));
}

TEST(Share, EditsThatCannotBeSentAreRefused) {
    struct Case {
        std::string edits;
        int status;
        std::string msg;
    } cases[] = {
        {"nope", 400, "edits must be a JSON object"},
        {R"({"method":""})", 400, "method must be an HTTP token such as POST"},
        {R"({"method":"GÉT"})", 400, "method must be an HTTP token such as POST"},
        {R"({"target":"/a\tb"})", 400,
         "target must be a path such as /hook?x=1 or an absolute URL, without blanks or control characters"},
        {R"({"headers":[["X-A","1\n"]]})", 400, "the value of X-A must not contain line breaks"},
        {R"({"headers":[["X-A","a\u0000b"]]})", 400, "the value of X-A must not contain line breaks"},
        {R"({"headers":[["X-A"]]})", 400, "headers must be a list of [name, value] pairs"},
        {R"({"headers":[["",""]]})", 400, "invalid header name \"\""},
        {R"({"body":"x","body_base64":"eA=="})", 400, "give either body or body_base64, not both"},
        {R"({"body_base64":"eA==eA=="})", 400, "body_base64 must be base64 text"},
        {R"({"body":"12345678901"})", 413, "the body is larger than the capture limit of 10 bytes"},
    };
    for (const auto& c : cases) {
        auto s = captured();
        // A 10-byte limit lets the 11-byte body case fail with 413. All other refusals are 400. A
        // NUL in a header value is refused with the same message as a line break.
        auto err = applyEdits(s, c.edits, 10);
        ASSERT_TRUE(err) << c.edits;
        EXPECT_EQ(err->status, c.status) << c.edits;
        EXPECT_EQ(err->msg, c.msg) << c.edits;
    }
}

}  // namespace
}  // namespace halvarin::inspect
