/*
 * Checks the config validator. Validate over a whole Config returns either no error or a
 * ValidationError whose Problems list holds every fault, and validateTunnel appends one tunnel's
 * problems to a caller's vector. The small checks checkPort, checkWebAddr, plausibleDomain and
 * notTokenChar are also tested on their own. Messages are compared as whole strings and lists, so
 * wording, order and count all matter.
 */
#include <gtest/gtest.h>

#include "config/validate.h"

using namespace halvarin;
using namespace halvarin::config;

namespace {

TunnelDef def(std::string proto, std::string addr) {
    TunnelDef d;
    d.Proto = std::move(proto);
    d.Addr = std::move(addr);
    return d;
}

// Returns an empty list for a valid config. If Validate fails with some other error type, the
// EXPECT reports it and its text is returned as the only problem, so the comparison still shows
// what went wrong.
std::vector<std::string> problemsOf(const Config& cfg) {
    base::Error err = Validate(cfg);
    if (!err) return {};
    const auto* v = err.as<ValidationError>();
    EXPECT_NE(v, nullptr) << err.text();
    return v ? v->Problems : std::vector<std::string>{err.text()};
}

std::vector<std::string> tunnelProblems(const std::string& name, const TunnelDef& d) {
    std::vector<std::string> p;
    // A fresh vector means only this tunnel's problems come back.
    validateTunnel(p, name, d);
    return p;
}

}  // namespace

// The typical config covers cases that are easy to reject by mistake: a password containing
// colons, a mixed-case domain with a trailing dot, host_header "rewrite", and web_addr "false" to
// turn the inspector off.
TEST(Validate, EmptyAndTypicalConfigsAreValid) {
    EXPECT_FALSE(Validate(Config{}));
    Config cfg;
    cfg.AuthToken = "hvat_abc";
    cfg.ServerURL = "tunnel.example.com";
    cfg.WebAddr = "false";
    cfg.Tunnels["web"] = def("http", "localhost");
    cfg.Tunnels["web"].Subdomain = "my-app";
    cfg.Tunnels["web"].BasicAuth = {"u:p:with:colons"};
    cfg.Tunnels["site"] = def("http", "https://localhost:8443/x");
    cfg.Tunnels["site"].Domain = "Shop.Example.COM.";
    cfg.Tunnels["site"].HostHeader = "rewrite";
    cfg.Tunnels["db"] = def("tcp", "localhost:5432");
    cfg.Tunnels["db"].RemotePort = 15432;
    EXPECT_FALSE(Validate(cfg)) << Validate(cfg).text();
}

// Global fields come first: authtoken, server_url, web_addr, then inspect_secret_headers by index.
// Tunnels follow as db, my tunnel, zeta, not in the order they were added. Within zeta, addr is
// reported before proto. "my tunnel" only gets the name problem because addr 3000 is fine.
TEST(Validate, AllProblemsInOrderInOneError) {
    Config cfg;
    cfg.AuthToken = "hvat abc";
    cfg.ServerURL = "ftp://x";
    cfg.WebAddr = ": bad";
    cfg.InspectSecretHeaders = {"X-Session", "X Bad", ""};
    cfg.Tunnels["zeta"] = def("", "");
    cfg.Tunnels["my tunnel"] = def("http", "3000");
    cfg.Tunnels["db"] = def("tcp", "localhost");
    cfg.Tunnels["db"].RemotePort = -1;
    std::vector<std::string> want = {
        "authtoken must not contain spaces or control characters (copy it again from the dashboard)",
        "server_url: invalid server URL \"ftp://x\": scheme must be wss, ws, https or http",
        "web_addr \": bad\": must be host:port (e.g. 127.0.0.1:4040), a port, or \"false\" to disable the inspector",
        "inspect_secret_headers[1] must be a header name such as X-Session",
        "inspect_secret_headers[2] must be a header name such as X-Session",
        "tunnels.db: addr \"localhost\": tcp targets need a port (e.g. 22 or localhost:22)",
        "tunnels.db: remote_port -1 must be between 1 and 65535",
        "tunnel name \"my tunnel\" must be 1-64 characters of letters, digits, '.', '_' or '-' and start with a letter or digit",
        "tunnels.zeta: addr is required (e.g. 3000 or localhost:8080)",
        "tunnels.zeta: proto is required (\"http\" or \"tcp\")",
    };
    EXPECT_EQ(problemsOf(cfg), want);
    std::string text = "invalid configuration: " + want[0];
    // Builds the joined form: the prefix, then the problems separated by "; ".
    for (std::size_t i = 1; i < want.size(); ++i) text += "; " + want[i];
    EXPECT_EQ(Validate(cfg).text(), text);
}

TEST(Validate, TunnelRules) {
    // with copies the def, applies the lambda and returns the copy, so modified defs can be
    // written inline in the table.
    auto with = [](TunnelDef d, auto set) {
        set(d);
        return d;
    };
    // The table pins several boundaries. For host:port, port 0 gets the range message but 70000
    // only the generic shape message, while a URL port of 99999 gets the range message.
    // Surrounding spaces pass but an inner space does not, and bare ::1 fails while [::1]:8080
    // passes. remote_port 0 on http passes, while 70000 adds both the range and the tcp-only
    // problem. proto is matched case-sensitively. A 64-character name passes and a leading '_'
    // fails.
    struct Case {
        std::string name;
        TunnelDef def;
        std::vector<std::string> want;
    } cases[] = {
        {"w", def("http", "localhost:0"), {"tunnels.w: addr \"localhost:0\": port must be between 1 and 65535"}},
        {"w", def("http", "localhost:70000"), {"tunnels.w: addr \"localhost:70000\": must be a port, host:port or URL"}},
        {"w", def("http", " 8080 "), {}},
        {"w", def("http", "0"), {"tunnels.w: addr \"0\": port must be between 1 and 65535"}},
        {"w", def("http", "local host"), {"tunnels.w: addr \"local host\": must not contain spaces"}},
        {"w", def("tcp", "tcp://x:1"), {"tunnels.w: addr \"tcp://x:1\": tcp targets must be a port or host:port, not a URL"}},
        {"w", def("http", "ftp://x"), {"tunnels.w: addr \"ftp://x\": scheme must be http or https"}},
        {"w", def("http", "http://:80"), {"tunnels.w: addr \"http://:80\": missing host"}},
        {"w", def("http", "http://h:99999"), {"tunnels.w: addr \"http://h:99999\": port must be between 1 and 65535"}},
        {"w", def("http", "http://h:1a/"), {"tunnels.w: addr \"http://h:1a/\": invalid URL: invalid port \":1a\" after host"}},
        {"w", def("http", "[::1]:8080"), {}},
        {"w", def("http", "::1"), {"tunnels.w: addr \"::1\": must be a port, host:port or URL"}},
        {"w", with(def("http", "1"), [](TunnelDef& d) { d.RemotePort = 0; }), {}},
        {"w", with(def("http", "1"), [](TunnelDef& d) { d.RemotePort = 70000; }),
         {"tunnels.w: remote_port 70000 must be between 1 and 65535", "tunnels.w: remote_port is only valid for tcp tunnels"}},
        {"w", def("HTTP", "1"), {"tunnels.w: proto \"HTTP\" must be \"http\" or \"tcp\""}},
        {"w", def("Tcp", "1"), {"tunnels.w: proto \"Tcp\" must be \"http\" or \"tcp\""}},
        {"t", with(def("tcp", "22"), [](TunnelDef& d) {
             // A tcp tunnel gets one problem per http-only field, in the order subdomain, domain,
             // basic_auth, host_header.
             d.Subdomain = "s";
             d.Domain = "d.example.com";
             d.BasicAuth = {"a:b"};
             d.HostHeader = "h";
         }),
         {"tunnels.t: subdomain is only valid for http tunnels", "tunnels.t: domain is only valid for http tunnels",
          "tunnels.t: basic_auth is only valid for http tunnels", "tunnels.t: host_header is only valid for http tunnels"}},
        {"h", with(def("http", "1"), [](TunnelDef& d) {
             // Setting both subdomain and domain reports the conflict before each field's own
             // problem. In basic_auth, entries 0 to 2 lack a colon, a user or a password, entry 3
             // ends with DEL, and "ok:ok" passes.
             d.Subdomain = "-Bad";
             d.Domain = "http://x.example.com";
             d.BasicAuth = {"nouser", ":p", "u:", "u:p\x7f", "ok:ok"};
             d.HostHeader = " example.com";
         }),
         {"tunnels.h: set either subdomain or domain, not both",
          "tunnels.h: subdomain \"-Bad\" must be a single lowercase DNS label (letters, digits, '-'), without the base domain",
          "tunnels.h: domain \"http://x.example.com\" must be a hostname such as app.example.com (no scheme, path or port)",
          "tunnels.h: basic_auth[0] must be \"user:password\"", "tunnels.h: basic_auth[1] must be \"user:password\"",
          "tunnels.h: basic_auth[2] must be \"user:password\"",
          "tunnels.h: basic_auth[3] must not contain control characters",
          "tunnels.h: host_header \" example.com\" must be \"rewrite\" or a host name without spaces"}},
        {"a\tb", def("http", ""),
         {"tunnel name \"a\\tb\" must be 1-64 characters of letters, digits, '.', '_' or '-' and start with a letter or digit",
          "tunnels[\"a\\tb\"]: addr is required (e.g. 3000 or localhost:8080)"}},
        {std::string(64, 'n'), def("http", "1"), {}},
        {"_x", def("http", "1"),
         {"tunnel name \"_x\" must be 1-64 characters of letters, digits, '.', '_' or '-' and start with a letter or digit"}},
    };
    // An invalid name is shown escaped, and that tunnel's other problems use the tunnels["..."]
    // form instead of tunnels.name. The name and addr are printed to tell failing rows apart.
    for (const auto& c : cases) EXPECT_EQ(tunnelProblems(c.name, c.def), c.want) << c.name << " " << c.def.Addr;
}

TEST(Validate, Helpers) {
    struct Port {
        const char* in;
        bool ok;
    } ports[] = {{"1", true}, {"65535", true}, {"00080", true}, {"0", false}, {"65536", false},
                 {"", false}, {"+1", false}, {"000080", false}, {"8o", false}};
    // checkPort's result is falsy on success. Leading zeros pass in "00080" but not in the
    // six-character "000080", and a sign or a letter fails.
    for (const auto& p : ports) EXPECT_EQ(!checkPort(p.in), p.ok) << p.in;

    struct Web {
        const char* in;
        const char* err;
    } webs[] = {
        {"", ""}, {" FALSE ", ""}, {"localhost:0", ""}, {"0.0.0.0:4040", ""}, {"9000", ""},
        {"70000", "port must be between 1 and 65535"},
        {"localhost", "must be host:port (e.g. 127.0.0.1:4040), a port, or \"false\" to disable the inspector"},
    };
    // An empty text means accepted. Surrounding spaces and upper case are tolerated for false, and
    // port 0 is allowed here although tunnel addrs reject it. A bare host is refused.
    for (const auto& w : webs) EXPECT_EQ(checkWebAddr(w.in).text(), w.err) << w.in;

    struct Domain {
        const char* in;
        bool ok;
    } domains[] = {
        {"a.b", true},       {"a.b.", true},      {"Ex_ample.COM", true}, {"bücher.de", true}, {"ab", false},
        {"nodot", false},    {"a..b", false},     {"-a.b", false},        {"a-.b", false},     {"a.b:80", false},
        {"*.a.b", false},    {"a b.c", false},    {"a.b/x", false},       {"u@a.b", false},    {".", false},
    };
    // A domain needs a dot and no empty labels. A trailing dot, underscore, upper case and
    // non-ASCII letters pass. A hyphen at a label edge, a port, a wildcard, a space, a path or a
    // user part fails.
    for (const auto& d : domains) EXPECT_EQ(plausibleDomain(d.in), d.ok) << d.in;

    // Spaces count as non-token characters, including no-break, line-separator and ideographic
    // ones, and so do C0 and C1 controls and DEL. Letters, '-', é and the zero-width space U+200B
    // do not.
    for (char32_t c : {U' ', U'\t', U'\u00a0', U'\u2028', U'\u3000', U'\u0000', U'\u007f', U'\u0085', U'\u009f'}) {
        EXPECT_TRUE(notTokenChar(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'a', U'-', U'\u00e9', U'\u200b'}) EXPECT_FALSE(notTokenChar(c)) << static_cast<unsigned>(c);
}
