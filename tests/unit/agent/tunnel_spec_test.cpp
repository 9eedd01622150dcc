// Tunnel spec normalisation: automatic names, the tcp-only and http-only
// rules, and the per-field checks.

#include <gtest/gtest.h>

#include "agent/tunnel_spec.h"
#include "names/names.h"

namespace halvarin::agent {
namespace {

TunnelSpec http(std::string local) {
    TunnelSpec s;
    s.Proto = "http";
    s.LocalAddr = std::move(local);
    return s;
}

TunnelSpec tcp(std::string local) {
    TunnelSpec s;
    s.Proto = "tcp";
    s.LocalAddr = std::move(local);
    return s;
}

TEST(NormalizeSpec, TrimsAndNames) {
    TunnelSpec in = http(" 3000 ");
    in.Proto = " HTTP ";
    in.Subdomain = " MyApp ";
    in.HostHeader = " ReWrite ";
    in.BasicAuth = {"alice:s3cret:with-colon"};
    in.Inspect = true;
    auto n = normalizeSpec(0, in);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->spec.Name, "http-1");
    EXPECT_EQ(n->spec.Proto, "http");
    EXPECT_EQ(n->spec.LocalAddr, "3000");
    EXPECT_EQ(n->spec.Subdomain, "myapp");
    EXPECT_EQ(n->spec.HostHeader, "rewrite");
    EXPECT_EQ(n->spec.BasicAuth, in.BasicAuth);
    EXPECT_TRUE(n->spec.Inspect);
    EXPECT_EQ(n->tgt.hostport(), "localhost:3000");

    auto t = normalizeSpec(1, tcp("22"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->spec.Name, "tcp-2");

    TunnelSpec named = tcp("22");
    named.Name = "  ssh ";
    EXPECT_EQ(normalizeSpec(4, named)->spec.Name, "ssh");
}

TEST(NormalizeSpec, ReservedSubdomainIsAccepted) {
    TunnelSpec in = http("3000");
    in.Subdomain = "www";
    ASSERT_TRUE(names::ValidateSubdomain("www").is(names::ErrReservedSubdomain));
    auto n = normalizeSpec(0, in);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->spec.Subdomain, "www");
}

TEST(NormalizeSpec, HostnameIsNormalized) {
    TunnelSpec in = http("3000");
    in.Hostname = " App.Example.COM. ";
    auto n = normalizeSpec(0, in);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->spec.Hostname, *names::NormalizeHostname("App.Example.COM."));
}

TEST(NormalizeSpec, TCPClearsHTTPOnlyFlags) {
    TunnelSpec in = tcp("localhost:5432");
    in.Inspect = true;
    in.VerifyUpstreamTLS = true;
    in.RemotePort = 15432;
    auto n = normalizeSpec(0, in);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_FALSE(n->spec.Inspect);
    EXPECT_FALSE(n->spec.VerifyUpstreamTLS);
    EXPECT_EQ(n->spec.RemotePort, 15432);
}

TEST(NormalizeSpec, Rejections) {
    auto with = [](TunnelSpec s, auto f) {
        f(s);
        return s;
    };
    struct Case {
        TunnelSpec spec;
        std::string msg;
    } cases[] = {
        {with(http("3000"), [](auto& s) { s.Proto = "udp"; }), "proto \"udp\" must be \"http\" or \"tcp\""},
        {with(http("3000"), [](auto& s) { s.Proto = ""; }), "proto \"\" must be \"http\" or \"tcp\""},
        {with(http("3000"), [](auto& s) { s.Name = std::string(65, 'n'); }),
         "invalid tunnel name \"" + std::string(65, 'n') + "\" (at most 64 printable characters)"},
        {with(http("3000"), [](auto& s) { s.Name = "we\x01" "b"; }),
         "invalid tunnel name \"we\\x01b\" (at most 64 printable characters)"},
        {http("  "), "a local address is required (e.g. 3000 or localhost:8080)"},
        {http("a:b:c"), "local address \"a:b:c\": use [ipv6]:port for IPv6 addresses"},
        {tcp("localhost"), "local address \"localhost\": tcp tunnels need a port (e.g. 22 or localhost:22)"},
        {tcp("::1"), "local address \"::1\": tcp tunnels need a port (e.g. 22 or localhost:22)"},
        {tcp(" http://localhost:22 "), "local address \"http://localhost:22\": tcp tunnels take a port or host:port, not a URL"},
        {with(tcp("22"), [](auto& s) { s.Subdomain = "ssh"; }), "subdomain is only supported for http tunnels"},
        {with(tcp("22"), [](auto& s) { s.Hostname = "ssh.example.com"; }), "custom domain is only supported for http tunnels"},
        {with(tcp("22"), [](auto& s) { s.BasicAuth = {"a:b"}; }), "basic auth is only supported for http tunnels"},
        {with(tcp("22"), [](auto& s) { s.HostHeader = "rewrite"; }), "host header is only supported for http tunnels"},
        {with(tcp("22"), [](auto& s) { s.RemotePort = 65536; }), "remote port 65536 is out of range (1-65535)"},
        {with(tcp("22"), [](auto& s) { s.RemotePort = -1; }), "remote port -1 is out of range (1-65535)"},
        {with(http("3000"), [](auto& s) { s.RemotePort = 8080; }), "remote port is only supported for tcp tunnels"},
        {with(http("3000"), [](auto& s) { s.Subdomain = "app"; s.Hostname = "app.example.com"; }),
         "subdomain and custom domain are mutually exclusive"},
        {with(http("3000"), [](auto& s) { s.Subdomain = "-app"; }), names::ValidateSubdomain("-app").text()},
        {with(http("3000"), [](auto& s) { s.Hostname = "bad..example"; }), names::NormalizeHostname("bad..example").error().text()},
        {with(http("3000"), [](auto& s) { s.BasicAuth = {"alice:pw", "bob"}; }),
         "basic auth credentials must look like \"user:password\""},
        {with(http("3000"), [](auto& s) { s.BasicAuth = {":pw"}; }), "basic auth credentials must look like \"user:password\""},
        {with(http("3000"), [](auto& s) { s.BasicAuth = {"alice:"}; }), "basic auth credentials must look like \"user:password\""},
        {with(http("3000"), [](auto& s) { s.BasicAuth = {"alice:p\nw"}; }),
         "basic auth credentials must not contain control characters"},
        {with(http("3000"), [](auto& s) { s.HostHeader = "bad host"; }), "invalid character ' ' in host header \"bad host\""},
    };
    for (const auto& c : cases) {
        auto n = normalizeSpec(0, c.spec);
        ASSERT_FALSE(n) << c.msg;
        EXPECT_EQ(n.error().text(), c.msg);
    }
}

TEST(NormalizeSpec, SubdomainErrorKeepsItsKind) {
    TunnelSpec in = http("3000");
    in.Subdomain = "Bad_Name";
    auto n = normalizeSpec(0, in);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(names::ErrInvalidSubdomain));
}

}  // namespace
}  // namespace halvarin::agent
