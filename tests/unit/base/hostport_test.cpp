/*
 * Table tests for base/hostport.h. They cover port parsing and validation, splitting and joining
 * host:port text along with its exact error messages, and loopback detection under two naming
 * rules. They also cover cutting UTF-8 text on whole characters, and base::misreadPort, which
 * reports a non-numeric port that Boost.URL's parse_uri_reference accepted.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "base/hostport.h"
#include "base/url_parse.h"

using namespace halvarin;

TEST(HostPort, PortNumbers) {
    struct Case {
        const char* text;
        std::optional<int> parsed;
        bool valid;
    };
    // parsePort and validPort differ on zero: "0" and "00000" parse to 0 yet are invalid. Leading
    // zeros are accepted, and values above 65535, signs, spaces and letters do not parse.
    const Case cases[] = {
        {"1", 1, true},           {"65535", 65535, true}, {"08080", 8080, true},
        {"0", 0, false},          {"00000", 0, false},    {"65536", std::nullopt, false},
        {"", std::nullopt, false}, {"+80", std::nullopt, false}, {"-1", std::nullopt, false},
        {"8a", std::nullopt, false}, {" 80", std::nullopt, false}, {"99999", std::nullopt, false},
        {"0080", 80, true},
    };
    for (const auto& c : cases) {
        auto p = base::parsePort(c.text);
        // Converting to optional<int> lets the comparison work whatever value type parsePort
        // returns.
        EXPECT_EQ(p ? std::optional<int>(*p) : std::nullopt, c.parsed) << c.text;
        EXPECT_EQ(base::validPort(c.text), c.valid) << c.text;
    }
}

TEST(HostPort, SplitAndJoin) {
    struct Case {
        const char* text;
        const char* host;  // or the error
        const char* port;  // nullptr on error
    };
    // On error, `host` holds the expected message. Every message except the one for empty input is
    // prefixed with "address <input>: ". A port such as "http" is accepted because the split does
    // not check digits.
    const Case cases[] = {
        {"example.com:80", "example.com", "80"},
        {"[::1]:443", "::1", "443"},
        {":8080", "", "8080"},
        {"h:", "h", ""},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
        {"h:http", "h", "http"},
        {"", "missing port in address", nullptr},
        {"h", "address h: missing port in address", nullptr},
        {"::1", "address ::1: too many colons in address", nullptr},
        {"::1:80", "address ::1:80: too many colons in address", nullptr},
        {"[::1]", "address [::1]: missing port in address", nullptr},
        {"[::1]x:80", "address [::1]x:80: missing port in address", nullptr},
        {"[::1]:80:90", "address [::1]:80:90: too many colons in address", nullptr},
        {"[::1:80", "address [::1:80: missing ']' in address", nullptr},
        {"a[b]:80", "address a[b]:80: unexpected '[' in address", nullptr},
        {"a]:80", "address a]:80: unexpected ']' in address", nullptr},
    };
    for (const auto& c : cases) {
        auto r = base::splitHostPort(c.text);
        if (c.port == nullptr) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.host);
            continue;
        }
        ASSERT_TRUE(r) << c.text << ": " << r.error().text();
        EXPECT_EQ(r->host, c.host) << c.text;
        EXPECT_EQ(r->port, c.port) << c.text;
        // The round trip is checked only for a non-empty host, so ":8080" is skipped.
        if (*c.host != '\0') {
            EXPECT_EQ(base::joinHostPort(r->host, r->port), c.text);
        }
    }
    // Joining wraps a host that contains colons in brackets.
    EXPECT_EQ(base::joinHostPort("::1", "80"), "[::1]:80");
}

TEST(HostPort, LoopbackHostsPerRule) {
    struct Case {
        const char* host;
        bool exact;  // only "localhost" counts as a name
        bool withSubdomains;
    };
    const Case cases[] = {
        {"localhost", true, true},        {" LocalHost. ", true, true},   {"[::1]", true, true},
        {"::1", true, true},              {"127.9.9.9", true, true},      {"::ffff:127.0.0.1", true, true},
        {"tunnel.localhost", false, true}, {"A.B.LOCALHOST.", false, true}, {".localhost", false, false},
        {"localhost.example", false, false}, {"notlocalhost", false, false}, {"128.0.0.1", false, false},
        {"::2", false, false},            {"fe80::1%lo", false, false},   {"", false, false},
        {"127.0.0.1.", true, true},       {"0.0.0.0", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::isLoopbackHost(c.host, base::LocalhostNames::exact), c.exact) << c.host;
        EXPECT_EQ(base::isLoopbackHost(c.host, base::LocalhostNames::withSubdomains), c.withSubdomains) << c.host;
    }
}

TEST(HostPort, CutUTF8KeepsWholeCharacters) {
    struct Case {
        std::string_view text;
        std::size_t n;
        std::string_view want;
    };
    // cutUTF8 keeps at most n bytes and backs off to a character boundary. For example, "a"
    // followed by a three-byte character with n=3 keeps only "a", because just two of the three
    // bytes would fit.
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"ab\u00e9", 3, "ab"},            // two-byte character cut in half
        {"a\u20ac", 3, "a"},              // three-byte character, two bytes kept
        {"a\u20acb", 4, "a\u20ac"},
        {"\U0001F600x", 3, ""},
        {"\U0001F600x", 4, "\U0001F600"},
        {"", 0, ""},
        {"x", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::cutUTF8(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(HostPort, MisreadPortOfBoostURL) {
    struct Case {
        const char* text;
        std::optional<std::string_view> want;
    };
    // The result is the colon plus the port text as written. It is nullopt when the port is
    // numeric or there is no authority port.
    const Case cases[] = {
        {"http://h:1a/", ":1a"},
        {"http://h:1a?x", ":1a"},
        {"http://u:p@h:8x/p", ":8x"},
        {"http://[::1]:2z/", ":2z"},
        {"//h:9q/", ":9q"},
        {"http://h:80/a", std::nullopt},
        {"http://h", std::nullopt},
        {"mailto:a", std::nullopt},
    };
    for (const auto& c : cases) {
        auto u = boost::urls::parse_uri_reference(c.text);
        ASSERT_TRUE(u) << c.text;
        EXPECT_EQ(base::misreadPort(c.text, *u), c.want) << c.text;
    }
}
