// Local address parsing: the forms users type and the messages for the ones
// that cannot work.

#include <gtest/gtest.h>

#include "agent/target.h"

namespace halvarin::agent {
namespace {

struct TargetCase {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    bool isURL;
    bool explicitPort;
    const char* hostport;
    const char* httpDisplay;
};

class ParseTargetOK : public testing::TestWithParam<TargetCase> {};

TEST_P(ParseTargetOK, Parses) {
    const auto& c = GetParam();
    auto t = parseTarget(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->scheme, c.scheme);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->isURL, c.isURL);
    EXPECT_EQ(t->explicitPort, c.explicitPort);
    EXPECT_EQ(t->hostport(), c.hostport);
    EXPECT_EQ(t->display("http"), c.httpDisplay);
    EXPECT_EQ(t->display("tcp"), c.hostport);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseTargetOK,
    testing::Values(
        TargetCase{"3000", "http", "localhost", "3000", false, true, "localhost:3000", "http://localhost:3000"},
        TargetCase{"  3000\t", "http", "localhost", "3000", false, true, "localhost:3000", "http://localhost:3000"},
        TargetCase{":8080", "http", "localhost", "8080", false, true, "localhost:8080", "http://localhost:8080"},
        TargetCase{"localhost:443", "https", "localhost", "443", false, true, "localhost:443", "https://localhost"},
        TargetCase{"443", "https", "localhost", "443", false, true, "localhost:443", "https://localhost"},
        TargetCase{"http://localhost:443", "http", "localhost", "443", true, true, "localhost:443",
                   "http://localhost:443"},
        TargetCase{"0.0.0.0:3000", "http", "127.0.0.1", "3000", false, true, "127.0.0.1:3000",
                   "http://127.0.0.1:3000"},
        TargetCase{"[::]:8080", "http", "::1", "8080", false, true, "[::1]:8080", "http://[::1]:8080"},
        TargetCase{"::1", "http", "::1", "80", false, false, "[::1]:80", "http://[::1]"},
        TargetCase{"fe80::1", "http", "fe80::1", "80", false, false, "[fe80::1]:80", "http://[fe80::1]"},
        TargetCase{"2001:DB8:0:0::1", "http", "2001:db8::1", "80", false, false, "[2001:db8::1]:80",
                   "http://[2001:db8::1]"},
        TargetCase{"[::1]", "http", "::1", "80", false, false, "[::1]:80", "http://[::1]"},
        TargetCase{"localhost", "http", "localhost", "80", false, false, "localhost:80", "http://localhost"},
        TargetCase{"My-App.local_1:80", "http", "My-App.local_1", "80", false, true, "My-App.local_1:80",
                   "http://My-App.local_1"},
        TargetCase{"https://api.example.test:8443/v1/items?page=2#top", "https", "api.example.test", "8443", true,
                   true, "api.example.test:8443", "https://api.example.test:8443"},
        TargetCase{"HTTPS://LocalHost/", "https", "LocalHost", "443", true, false, "LocalHost:443",
                   "https://LocalHost"},
        TargetCase{"http://[::]:9000", "http", "::1", "9000", true, true, "[::1]:9000", "http://[::1]:9000"}));

struct ErrCase {
    const char* in;
    const char* msg;
};

class ParseTargetErr : public testing::TestWithParam<ErrCase> {};

TEST_P(ParseTargetErr, Fails) {
    const auto& c = GetParam();
    auto t = parseTarget(c.in);
    ASSERT_FALSE(t) << "parsed " << c.in << " as " << t->hostport();
    EXPECT_EQ(t.error().text(), c.msg);
}

INSTANTIATE_TEST_SUITE_P(
    Rejections, ParseTargetErr,
    testing::Values(
        ErrCase{"", "local address is empty"},
        ErrCase{"   ", "local address is empty"},
        ErrCase{":", "local address \":\": port is empty"},
        ErrCase{"localhost:", "local address \"localhost:\": port is empty"},
        ErrCase{"local host:80", "local address \"local host:80\" must not contain spaces or control characters"},
        ErrCase{"a\x7f:80", "local address \"a\\x7f:80\" must not contain spaces or control characters"},
        ErrCase{"a\u00a0b:80", "local address \"a\\u00a0b:80\" must not contain spaces or control characters"},
        ErrCase{"a:b:c", "local address \"a:b:c\": use [ipv6]:port for IPv6 addresses"},
        ErrCase{"[::1]x", "local address \"[::1]x\": unexpected characters after IPv6 address"},
        ErrCase{"[::1", "local address \"[::1\": missing ']' in IPv6 address"},
        ErrCase{"localhost:0", "local address \"localhost:0\": invalid port \"0\" (must be a number between 1 and 65535)"},
        ErrCase{"70000", "local address \"70000\": invalid port \"70000\" (must be a number between 1 and 65535)"},
        ErrCase{"000001", "local address \"000001\": invalid port \"000001\" (must be a number between 1 and 65535)"},
        ErrCase{"localhost:http",
                "local address \"localhost:http\": invalid port \"http\" (must be a number between 1 and 65535)"},
        ErrCase{"-web:80", "local address \"-web:80\": invalid host \"-web\""},
        ErrCase{"a..b:80", "local address \"a..b:80\": invalid host \"a..b\""},
        ErrCase{"web/app:80", "local address \"web/app:80\": invalid character '/' in host \"web/app\""},
        ErrCase{"ftp://files.test", "local address \"ftp://files.test\": unsupported scheme \"ftp\" (use http:// or https://)"},
        ErrCase{"http:x://y", "local address \"http:x://y\" is not a valid URL"},
        ErrCase{"http://user:pw@web", "local address \"http://user:pw@web\": credentials in the URL are not supported"},
        ErrCase{"http://:8080", "local address \"http://:8080\": missing host"},
        ErrCase{"http://web:/", "local address \"http://web:/\": empty port"},
        ErrCase{"http://web:99999", "local address \"http://web:99999\": invalid port \"99999\" (must be a number between 1 and 65535)"},
        ErrCase{"http://web:1a/", "local address \"http://web:1a/\" is not a valid URL: invalid port \":1a\" after host"},
        ErrCase{"http://we%zzb", "local address \"http://we%zzb\" is not a valid URL: invalid URL escape \"%zz\""},
        ErrCase{"http://a%C3%A9b", "local address \"http://a%C3%A9b\": invalid character '\u00c3' in host \"a\u00e9b\""}));

TEST(Target, HostHeaderUsesTheSchemeDefaultPort) {
    target t{"https", "::1", "443", true, false};
    EXPECT_EQ(t.hostHeader(), "[::1]");
    t.port = "80";
    EXPECT_EQ(t.hostHeader(), "[::1]:80");
    t.scheme = "http";
    EXPECT_EQ(t.hostHeader(), "[::1]");
}

TEST(CheckHostHeader, LengthAndCharacters) {
    EXPECT_FALSE(checkHostHeader("app.example.test:8080"));
    EXPECT_FALSE(checkHostHeader("[::1]:80"));
    EXPECT_FALSE(checkHostHeader("a-._~:[]%!$&'()*+,;=z"));
    EXPECT_FALSE(checkHostHeader(std::string(255, 'a')));
    EXPECT_EQ(checkHostHeader(std::string(256, 'a')).text(), "host header is too long");
    EXPECT_EQ(checkHostHeader("a b").text(), "invalid character ' ' in host header \"a b\"");
    EXPECT_EQ(checkHostHeader("a\x01").text(), "invalid character '\\x01' in host header \"a\\x01\"");
    EXPECT_EQ(checkHostHeader("a\"b").text(), "invalid character '\"' in host header \"a\\\"b\"");
    EXPECT_EQ(checkHostHeader("a/b").text(), "invalid character '/' in host header \"a/b\"");
}

TEST(CheckHost, NamesAndAddresses) {
    EXPECT_EQ(checkHost("0.0.0.0").value(), "127.0.0.1");
    EXPECT_EQ(checkHost("::").value(), "::1");
    EXPECT_EQ(checkHost("0:0:0:0:0:0:0:0").value(), "::1");
    EXPECT_EQ(checkHost("FE80:0::1%eth0").value(), "fe80::1%eth0");
    EXPECT_EQ(checkHost("Web.Example").value(), "Web.Example");
    EXPECT_EQ(checkHost(std::string(253, 'a')).value(), std::string(253, 'a'));
    EXPECT_FALSE(checkHost(std::string(254, 'a')));
    EXPECT_EQ(checkHost(".web").error().text(), "invalid host \".web\"");
    EXPECT_EQ(checkHost("").error().text(), "invalid host \"\"");
}

TEST(QuoteByte, CharacterLiterals) {
    EXPECT_EQ(quoteByte('/'), "'/'");
    EXPECT_EQ(quoteByte('\''), "'\\''");
    EXPECT_EQ(quoteByte('\\'), "'\\\\'");
    EXPECT_EQ(quoteByte('\n'), "'\\n'");
    EXPECT_EQ(quoteByte(0x00), "'\\x00'");
    EXPECT_EQ(quoteByte(0x7f), "'\\x7f'");
    EXPECT_EQ(quoteByte(0x85), "'\\u0085'");
    EXPECT_EQ(quoteByte(0xe9), "'\u00e9'");
}

}  // namespace
}  // namespace halvarin::agent
