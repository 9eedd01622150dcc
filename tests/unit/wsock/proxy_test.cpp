#include "wsock/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wsock/conn_set.h"

namespace halvarin::wsock {
namespace {

struct ProxyCase {
    const char* name;
    ProxyEnv env;
    const char* url;
    const char* want;  // proxy authority, "" for direct, or "ERR:<text part>"
};

const ProxyEnv kCorp{"http://http-proxy.corp:8080", "http://proxy.corp:3128", ""};

ProxyEnv corpWith(const char* noProxy) {
    ProxyEnv e = kCorp;
    e.noProxy = noProxy;
    return e;
}

class ProxySelection : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxySelection, Rules) {
    const auto& c = GetParam();
    auto got = proxyFor(c.env, c.url);
    std::string want = c.want;
    if (want.starts_with("ERR:")) {
        ASSERT_FALSE(got) << c.url;
        EXPECT_NE(got.error().text().find(want.substr(4)), std::string::npos) << got.error().text();
        return;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got ? (*got)->authority() : "", want) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxySelection,
    ::testing::Values(
        ProxyCase{"wss_uses_https_proxy", kCorp, "wss://tunnel.example.com/_halvarin/tunnel", "proxy.corp:3128"},
        ProxyCase{"https_uses_https_proxy", kCorp, "https://broker.example.com/api", "proxy.corp:3128"},
        ProxyCase{"ws_uses_http_proxy", kCorp, "ws://tunnel.example.com/t", "http-proxy.corp:8080"},
        ProxyCase{"ws_without_http_proxy", ProxyEnv{"", "http://proxy.corp:3128", ""}, "ws://tunnel.example.com/t", ""},
        ProxyCase{"value_without_scheme", ProxyEnv{"", "proxy.corp:3128", ""}, "wss://t.example.com/",
                  "proxy.corp:3128"},
        ProxyCase{"ip_value_without_scheme", ProxyEnv{"", "10.1.1.1:3128", ""}, "wss://t.example.com/",
                  "10.1.1.1:3128"},
        ProxyCase{"ipv6_proxy", ProxyEnv{"", "http://[fd00::1]:3128", ""}, "wss://t.example.com/", "[fd00::1]:3128"},
        ProxyCase{"proxy_default_port", ProxyEnv{"", "http://proxy.corp", ""}, "wss://t.example.com/", "proxy.corp:80"},
        // Loopback is never proxied, NO_PROXY or not.
        ProxyCase{"loopback_v4", kCorp, "wss://127.0.0.1:8443/t", ""},
        ProxyCase{"loopback_v4_range", kCorp, "wss://127.9.9.9/t", ""},
        ProxyCase{"loopback_v6", kCorp, "wss://[::1]:8443/t", ""},
        ProxyCase{"loopback_v4_mapped", kCorp, "wss://[::ffff:127.0.0.1]/t", ""},
        ProxyCase{"localhost", kCorp, "ws://localhost:8080/t", ""},
        ProxyCase{"localhost_upper", kCorp, "wss://LOCALHOST/t", ""},
        ProxyCase{"localhost_subdomain", kCorp, "wss://tunnel.localhost/t", ""},
        ProxyCase{"not_loopback", kCorp, "wss://128.0.0.1/t", "proxy.corp:3128"},
        // NO_PROXY.
        ProxyCase{"no_proxy_host", corpWith("example.com"), "wss://example.com/t", ""},
        ProxyCase{"no_proxy_host_covers_subdomain", corpWith("example.com"), "wss://api.example.com/t", ""},
        ProxyCase{"no_proxy_host_not_suffix_text", corpWith("example.com"), "wss://notexample.com/t",
                  "proxy.corp:3128"},
        ProxyCase{"no_proxy_other_domain", corpWith("example.com"), "wss://example.org/t", "proxy.corp:3128"},
        ProxyCase{"no_proxy_dot_subdomain_only", corpWith(".example.com"), "wss://example.com/t", "proxy.corp:3128"},
        ProxyCase{"no_proxy_dot_subdomain", corpWith(".example.com"), "wss://a.b.example.com/t", ""},
        ProxyCase{"no_proxy_star_dot", corpWith("*.example.com"), "wss://example.com/t", "proxy.corp:3128"},
        ProxyCase{"no_proxy_star_dot_subdomain", corpWith("*.example.com"), "wss://api.example.com/t", ""},
        ProxyCase{"no_proxy_port_match", corpWith("example.com:8443"), "wss://example.com:8443/t", ""},
        ProxyCase{"no_proxy_port_mismatch", corpWith("example.com:8443"), "wss://example.com/t", "proxy.corp:3128"},
        ProxyCase{"no_proxy_cidr", corpWith("10.0.0.0/8"), "wss://10.2.3.4/t", ""},
        ProxyCase{"no_proxy_cidr_outside", corpWith("10.0.0.0/8"), "wss://11.0.0.1/t", "proxy.corp:3128"},
        ProxyCase{"no_proxy_cidr_v6", corpWith("fd00::/16"), "wss://[fd00::5]/t", ""},
        ProxyCase{"no_proxy_ip", corpWith("192.168.1.5"), "wss://192.168.1.5/t", ""},
        ProxyCase{"no_proxy_ip_other", corpWith("192.168.1.5"), "wss://192.168.1.6/t", "proxy.corp:3128"},
        ProxyCase{"no_proxy_ip_port", corpWith("192.168.1.5:443"), "wss://192.168.1.5/t", ""},
        ProxyCase{"no_proxy_bracketed_v6", corpWith("[fd00::7]"), "wss://[fd00::7]/t", ""},
        ProxyCase{"no_proxy_list_spaces_case", corpWith(" other.test , Example.COM "), "wss://API.example.com/t", ""},
        ProxyCase{"no_proxy_star", corpWith("*"), "wss://anything.example.net/t", ""},
        ProxyCase{"no_proxy_empty_entries", corpWith(",,"), "wss://t.example.com/t", "proxy.corp:3128"},
        // Values we cannot use.
        ProxyCase{"bad_port", ProxyEnv{"", "http://proxy.corp:abc", ""}, "wss://t.example.com/",
                  "ERR:invalid proxy address \"http://proxy.corp:abc\""},
        ProxyCase{"socks", ProxyEnv{"", "socks5://proxy.corp:1080", ""}, "wss://t.example.com/",
                  "ERR:proxy scheme \"socks5\" is not supported"},
        ProxyCase{"bad_target_scheme", kCorp, "ftp://t.example.com/", "ERR:unsupported URL scheme \"ftp\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyURL, BasicAuthFromUserinfo) {
    auto p = proxyFor(ProxyEnv{"", "http://us%20er:p%40ss@proxy.corp:3128", ""}, "wss://t.example.com/");
    ASSERT_TRUE(p && *p);
    // base64("us er:p@ss")
    EXPECT_EQ((*p)->basicAuth(), "Basic dXMgZXI6cEBzcw==");
    auto none = proxyFor(ProxyEnv{"", "http://proxy.corp:3128", ""}, "wss://t.example.com/");
    ASSERT_TRUE(none && *none);
    EXPECT_EQ((*none)->basicAuth(), "");
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        remember(name);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    void remember(const char* name) {
        for (auto& s : saved_) {
            if (s.first == name) return;
        }
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyEnv, UpperCaseWinsAndLowerCaseIsRead) {
    EnvGuard g;
    g.set("HTTPS_PROXY", nullptr);
    g.set("https_proxy", "http://lower:1");
    g.set("HTTP_PROXY", nullptr);
    g.set("http_proxy", "http://plain-lower:2");
    g.set("NO_PROXY", nullptr);
    g.set("no_proxy", "lower.test");
    auto e = ProxyEnv::fromEnvironment();
    EXPECT_EQ(e.httpsProxy, "http://lower:1");
    EXPECT_EQ(e.httpProxy, "http://plain-lower:2");
    EXPECT_EQ(e.noProxy, "lower.test");

    g.set("HTTPS_PROXY", "http://upper:3");
    g.set("NO_PROXY", "upper.test");
    e = ProxyEnv::fromEnvironment();
    EXPECT_EQ(e.httpsProxy, "http://upper:3");
    EXPECT_EQ(e.noProxy, "upper.test");

    // An empty upper-case value counts as unset.
    g.set("HTTPS_PROXY", "");
    EXPECT_EQ(ProxyEnv::fromEnvironment().httpsProxy, "http://lower:1");
}

class FakeConn : public RawConn {
public:
    explicit FakeConn(std::vector<int>* log, int id) : log_(log), id_(id) {}
    void close() override { log_->push_back(id_); }

private:
    std::vector<int>* log_;
    int id_;
};

TEST(ConnSet, CloseAllClosesInOrderAndRefusesLateConnections) {
    std::vector<int> closed;
    ConnSet set;
    EXPECT_TRUE(set.add(std::make_shared<FakeConn>(&closed, 1)));
    EXPECT_TRUE(set.add(std::make_shared<FakeConn>(&closed, 2)));
    EXPECT_TRUE(closed.empty());
    set.closeAll();
    EXPECT_EQ(closed, (std::vector<int>{1, 2}));
    EXPECT_TRUE(set.closed());

    // A connection that arrives after closeAll is closed at once.
    EXPECT_FALSE(set.add(std::make_shared<FakeConn>(&closed, 3)));
    EXPECT_EQ(closed, (std::vector<int>{1, 2, 3}));
    // A second closeAll does not close anything twice.
    set.closeAll();
    EXPECT_EQ(closed.size(), 3u);
}

}  // namespace
}  // namespace halvarin::wsock
