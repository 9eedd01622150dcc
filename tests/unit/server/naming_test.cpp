/*
 * Table-driven checks of the server's naming helpers: request validation, HTTP host selection
 * under a NamingPolicy, random label generation and host-string normalisation. Each table row
 * starts from the same valid HTTP request and applies one edit, so a failing row points at the
 * single field it changed. chooseHTTPHost gets an injected taken-name predicate and a counting
 * random source. Together they make reclaim fallbacks and collision retries deterministic, so
 * every expected host can be written out exactly.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/naming.h"

namespace halvarin::server {
namespace {

// Baseline request that passes every check unedited; the "plain http" row relies on it drawing no
// refusal.
proto::TunnelReq httpReq() {
    proto::TunnelReq r;
    r.ReqID = "req-1";
    r.Name = "web";
    r.Proto = "http";
    r.LocalAddr = "localhost:3000";
    return r;
}

TEST(CheckTunnelReq, Table) {
    struct Case {
        const char* name;
        std::function<void(proto::TunnelReq&)> edit;
        std::string code;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"plain http", [](proto::TunnelReq&) {}, ""},
        {"tcp with port", [](proto::TunnelReq& r) { r.Proto = "tcp"; r.RemotePort = 2222; }, ""},
        {"no request id", [](proto::TunnelReq& r) { r.ReqID.clear(); }, "invalid_request"},
        {"unknown proto", [](proto::TunnelReq& r) { r.Proto = "udp"; }, "invalid_request"},
        {"port out of range", [](proto::TunnelReq& r) { r.Proto = "tcp"; r.RemotePort = 70000; }, "invalid_request"},
        {"port on http", [](proto::TunnelReq& r) { r.RemotePort = 80; }, "invalid_request"},
        {"subdomain on tcp", [](proto::TunnelReq& r) { r.Proto = "tcp"; r.Subdomain = "abc"; }, "invalid_request"},
        {"subdomain and hostname", [](proto::TunnelReq& r) { r.Subdomain = "abc"; r.Hostname = "a.test"; }, "invalid_request"},
        {"basic auth without colon", [](proto::TunnelReq& r) { r.BasicAuth = {"alice"}; }, "invalid_request"},
        {"basic auth empty password", [](proto::TunnelReq& r) { r.BasicAuth = {"alice:"}; }, "invalid_request"},
        {"basic auth control char", [](proto::TunnelReq& r) { r.BasicAuth = {"al\nice:pw"}; }, "invalid_request"},
        {"basic auth ok", [](proto::TunnelReq& r) { r.BasicAuth = {"alice:pw", "bob:x:y"}; }, ""},
    };
    // A fresh baseline per row keeps one row's edit out of the next; checkTunnelReq yields nothing
    // for an accepted request, which maps to the empty code.
    for (const auto& c : cases) {
        auto r = httpReq();
        c.edit(r);
        auto got = checkTunnelReq(r);
        EXPECT_EQ(got ? got->code : std::string(), c.code) << c.name;
    }
}

TEST(ChooseHTTPHost, Table) {
    NamingPolicy p;
    p.baseDomain = "localhost";
    p.reservedSubdomains = {"www"};
    p.customHostnames = {"shop.example.com"};
    p.maxCustomDomains = 1;
    // The names the taken predicate reports as in use; gone.localhost is what makes the
    // reclaim-of-a-taken-name row fall back to a random label.
    std::set<std::string> taken = {"busy.localhost", "gone.localhost"};
    int randoms = 0;
    // The first call returns a label whose host is taken and every later call a free one. Any row
    // that ends on the random path therefore shows that busy.localhost was refused and a second
    // draw gave fresh1234.localhost.
    auto random = [&] { return ++randoms == 1 ? std::string("busy") : std::string("fresh1234"); };

    struct Case {
        const char* name;
        std::function<void(proto::TunnelReq&)> edit;
        std::string host;  // or the refusal code
    };
    const std::vector<Case> cases = {
        {"subdomain", [](proto::TunnelReq& r) { r.Subdomain = "myapp"; }, "myapp.localhost"},
        {"subdomain is lower-cased", [](proto::TunnelReq& r) { r.Subdomain = "MyApp"; }, "myapp.localhost"},
        {"taken subdomain", [](proto::TunnelReq& r) { r.Subdomain = "busy"; }, "subdomain_taken"},
        {"invalid subdomain", [](proto::TunnelReq& r) { r.Subdomain = "a_b"; }, "invalid_request"},
        {"kept-back label", [](proto::TunnelReq& r) { r.Subdomain = "admin"; }, "subdomain_not_reserved"},
        {"own reservation", [](proto::TunnelReq& r) { r.Subdomain = "www"; }, "www.localhost"},
        {"verified custom host", [](proto::TunnelReq& r) { r.Hostname = "Shop.Example.com."; }, "shop.example.com"},
        {"unverified custom host", [](proto::TunnelReq& r) { r.Hostname = "other.example.com"; }, "domain_not_verified"},
        {"malformed custom host", [](proto::TunnelReq& r) { r.Hostname = "a..b"; }, "invalid_request"},
        {"reclaim a free name", [](proto::TunnelReq& r) { r.ReclaimHostname = "old1234.localhost"; }, "old1234.localhost"},
        {"reclaim a custom host", [](proto::TunnelReq& r) { r.ReclaimHostname = "shop.example.com"; }, "shop.example.com"},
        {"reclaim of a taken name falls back", [](proto::TunnelReq& r) { r.ReclaimHostname = "gone.localhost"; },
         "fresh1234.localhost"},
        {"reclaim of a foreign domain falls back", [](proto::TunnelReq& r) { r.ReclaimHostname = "x.other.test"; },
         "fresh1234.localhost"},
        {"random name skips taken ones", [](proto::TunnelReq&) {}, "fresh1234.localhost"},
    };
    for (const auto& c : cases) {
        // Reset per row so that each row reaching the random path sees the taken label first.
        randoms = 0;
        auto r = httpReq();
        c.edit(r);
        Refusal why;
        // chooseHTTPHost either returns a host or returns nothing and fills why, so one column of
        // the table can hold either a host or a refusal code.
        auto host = chooseHTTPHost(r, p, [&](const std::string& h) { return taken.contains(h); }, random, why);
        EXPECT_EQ(host ? *host : why.code, c.host) << c.name;
    }

    // A copy of the policy whose only change is maxCustomDomains of 0. It shows that even a
    // hostname listed in customHostnames is refused, with domain_not_allowed rather than
    // domain_not_verified.
    NamingPolicy noCustom = p;
    noCustom.maxCustomDomains = 0;
    auto r = httpReq();
    r.Hostname = "shop.example.com";
    Refusal why;
    EXPECT_FALSE(chooseHTTPHost(r, noCustom, [](const std::string&) { return false; }, random, why));
    EXPECT_EQ(why.code, "domain_not_allowed");
}

// Each of the 200 labels must be ten characters, start with a lower-case letter and use only
// lower-case letters and digits. Any repeat among them fails the set-size check.
TEST(RandomLabel, ValidAndVaried) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto l = randomLabel();
        ASSERT_EQ(l.size(), 10u);
        EXPECT_TRUE(l[0] >= 'a' && l[0] <= 'z') << l;
        for (char c : l) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << l;
        seen.insert(l);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// hostOnly lower-cases the host and trims surrounding blanks and a trailing dot. It drops a
// numeric port and the brackets around an IPv6 address. An empty result marks rejected input: a
// non-numeric port, an inner blank, a user part, an unclosed bracket or empty input.
TEST(HostOnly, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Web.LocalHost:8080", "web.localhost"},
        {"web.localhost.", "web.localhost"},
        {" web.localhost ", "web.localhost"},
        {"[::1]:8080", "::1"},
        {"127.0.0.1", "127.0.0.1"},
        {"web.localhost:80a", ""},
        {"a b", ""},
        {"user@host", ""},
        {"[::1", ""},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(hostOnly(in), want) << in;
}

}  // namespace
}  // namespace halvarin::server
