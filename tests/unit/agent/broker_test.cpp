// The broker exchange against a scripted HTTP server, the checks of what a
// broker sends, the API-key rules with their exact sentences, and Retry-After.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/broker.h"
#include "agent/errors.h"
#include "base/context.h"
#include "base/hostport.h"
#include "fake_http.h"
#include "proto/messages.h"
#include "session_peer.h"
#include "support/log.h"
#include "version/build_info.h"

namespace halvarin::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testing_support::FakeHTTPServer;
using testing_support::FakeRequest;
using P = SessionTestPeer;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string authtoken() { return std::string(version::kAuthtokenPrefix) + "_0123456789abcdef"; }
std::string ticket() { return std::string(version::kTicketPrefix) + "_ticket-1"; }
std::string resumeToken() { return std::string(version::kResumePrefix) + "_resume-1"; }
const std::string kAPIKey = "key_0123456789abcdef";

TunnelSpec spec(std::string proto, std::string local, std::string name) {
    TunnelSpec s;
    s.Name = std::move(name);
    s.Proto = std::move(proto);
    s.LocalAddr = std::move(local);
    return s;
}

// ---------------------------------------------------------------------------
// API-key rules.

std::string keyCheck(Options o) {
    // Collapses the result into one comparable string: "ok" when there is no error, "wrong code X"
    // when a FatalError carries a code other than api_key_not_allowed, otherwise the error text.
    // One EXPECT_EQ therefore checks both the code and the exact sentence. Errors that are not a
    // FatalError, such as the bad-scheme case, also come back as their text.
    base::Error e = CheckKeySafety(o);
    if (!e) return "ok";
    const auto* f = e.as<FatalError>();
    if (f && f->Code != "api_key_not_allowed") return "wrong code " + f->Code;
    return e.text();
}

// Only the token and the server URL are set here. KeyHost, TrustServer, InsecureSkipVerify and
// DisableBroker keep their defaults, and each case sets the one it exercises.
Options keyOpts(std::string server, std::string token = kAPIKey) {
    Options o;
    o.AuthToken = std::move(token);
    o.ServerURL = std::move(server);
    return o;
}

TEST(CheckKeySafety, Sentences) {
    // An authtoken, or no credential at all, always passes.
    EXPECT_EQ(keyCheck(keyOpts("ws://example.com/other", authtoken())), "ok");
    // A whitespace-only token counts as no credential, so no key rule applies.
    EXPECT_EQ(keyCheck(keyOpts("ws://example.com/other", "  ")), "ok");
    // A scheme other than ws or wss is reported as an invalid server URL, before any API-key
    // sentence.
    EXPECT_EQ(keyCheck(keyOpts("ftp://x.test", kAPIKey)),
              "agent: invalid server URL \"ftp://x.test\": scheme must be wss:// or ws://");

    // An API key over plain ws to a host that is not loopback is refused.
    EXPECT_EQ(keyCheck(keyOpts("ws://example.com/_halvarin/tunnel")),
              "Your Halvarin API key is only sent over HTTPS, but the server URL ws://example.com/_halvarin/tunnel "
              "uses plain ws. Use a wss:// or https:// server URL.");
    // The URL is given as upper-case HTTP with no path. The sentence shows the normalized form,
    // lower-cased and with /_halvarin/tunnel appended. It also shows that http counts as plain,
    // the same as ws.
    EXPECT_EQ(keyCheck(keyOpts("HTTP://example.com")),
              "Your Halvarin API key is only sent over HTTPS, but the server URL http://example.com/_halvarin/tunnel "
              "uses plain http. Use a wss:// or https:// server URL.");

    // The scheme is wss and the path is right, but skipping certificate checks alone is enough for
    // a refusal.
    Options insecure = keyOpts("wss://connect.halvarin.io/_halvarin/tunnel");
    insecure.InsecureSkipVerify = true;
    EXPECT_EQ(keyCheck(insecure),
              "Your Halvarin API key is never sent with --insecure (certificate verification disabled), except to "
              "localhost. Remove --insecure.");

    // The host differs from the default bound key host. The sentence names the host normalized
    // (lower case, trailing dot and port dropped), while the suggested command keeps the URL as
    // typed but with wss turned into https.
    Options other = keyOpts("wss://Other.Example.com.:8443");
    EXPECT_EQ(keyCheck(other),
              "Your Halvarin API key is only sent to " + boundKeyHost("") +
                  ". To use it with other.example.com, run `halvarin config add-api-key --server "
                  "https://Other.Example.com.:8443` or pass --trust-server.");
    // TrustServer lifts only the host binding. The same options then pass.
    other.TrustServer = true;
    EXPECT_EQ(keyCheck(other), "ok");
    other.TrustServer = false;
    // KeyHost is compared after trimming, lower-casing and dropping the trailing dot, so "
    // OTHER.example.com. " matches other.example.com.
    other.KeyHost = " OTHER.example.com. ";
    EXPECT_EQ(keyCheck(other), "ok");

    const std::string brokerOnly =
        "A Halvarin API key is only sent to the Halvarin control server's broker, never directly to a tunnel server, "
        "and the server URL wss://connect.halvarin.io/edge does not end in /_halvarin/tunnel. Use the control server "
        "URL, or an authtoken for this server (halvarin config add-authtoken).";
    // The host matches KeyHost, but the path is not the broker path, so the broker-only sentence
    // applies.
    Options edge = keyOpts("wss://connect.halvarin.io/edge");
    edge.KeyHost = "connect.halvarin.io";
    EXPECT_EQ(keyCheck(edge), brokerOnly);
    // The same host with the broker path passes. This is the baseline for the DisableBroker case
    // below.
    Options noBroker = keyOpts("wss://connect.halvarin.io/_halvarin/tunnel");
    noBroker.KeyHost = "connect.halvarin.io";
    EXPECT_EQ(keyCheck(noBroker), "ok");
    // With DisableBroker the key would go straight to a tunnel server. The same sentence is
    // produced even though this URL does end in /_halvarin/tunnel.
    noBroker.DisableBroker = true;
    EXPECT_EQ(keyCheck(noBroker),
              "A Halvarin API key is only sent to the Halvarin control server's broker, never directly to a tunnel "
              "server, and the server URL wss://connect.halvarin.io/_halvarin/tunnel does not end in "
              "/_halvarin/tunnel. Use the control server URL, or an authtoken for this server (halvarin config "
              "add-authtoken).");

    // Loopback hosts may use plain ws and --insecure, whatever the key's host, but still need a broker.
    for (const char* local : {"ws://localhost:8080", "ws://127.0.0.2:1/_halvarin/tunnel", "ws://[::1]:9",
                              "ws://[::ffff:127.0.0.1]:9", "ws://LOCALHOST.:9"}) {
        Options o = keyOpts(local);
        o.InsecureSkipVerify = true;
        EXPECT_EQ(keyCheck(o), "ok") << local;
    }
    // On localhost, a path other than the broker path still fails. Loopback relaxes only the
    // plain-ws and --insecure rules.
    EXPECT_NE(keyCheck(keyOpts("ws://localhost:8080/x")), "ok");
    // A name under .localhost is not this machine for the key rules.
    Options sub = keyOpts("wss://tunnel.localhost/_halvarin/tunnel");
    sub.InsecureSkipVerify = true;
    EXPECT_EQ(keyCheck(sub),
              "Your Halvarin API key is never sent with --insecure (certificate verification disabled), except to "
              "localhost. Remove --insecure.");
    // A private address that is not loopback gets no plain-ws exemption.
    EXPECT_NE(keyCheck(keyOpts("ws://10.0.0.1/_halvarin/tunnel")), "ok");
}

TEST(CheckKeySafety, HostHelpers) {
    // urlHost lower-cases the host and drops the trailing dot, the port and the path.
    EXPECT_EQ(urlHost("wss://Ex.COM.:443/x"), "ex.com");
    // Brackets around an IPv6 literal are removed.
    EXPECT_EQ(urlHost("ws://[::1]:80/"), "::1");
    // Text that does not parse as a URL gives an empty host rather than an error.
    EXPECT_EQ(urlHost("%%"), "");
    using base::LocalhostNames;
    // Surrounding spaces and brackets are tolerated.
    EXPECT_TRUE(base::isLoopbackHost(" [::1] ", LocalhostNames::exact));
    EXPECT_TRUE(base::isLoopbackHost("127.9.9.9", LocalhostNames::exact));
    // In exact mode, a name that merely starts with localhost is not loopback.
    EXPECT_FALSE(base::isLoopbackHost("localhost.example", LocalhostNames::exact));
    EXPECT_FALSE(base::isLoopbackHost("128.0.0.1", LocalhostNames::exact));
    EXPECT_EQ(boundKeyHost(" Ex.com. "), "ex.com");
    EXPECT_EQ(boundKeyHost("[::1]"), "::1");
    // An empty bound host falls back to the host of the default server URL.
    EXPECT_EQ(boundKeyHost(""), urlHost(version::kDefaultServerURL));
    // dashboardOrigin maps ws to http and wss to https. It keeps an explicit port and drops the
    // path.
    EXPECT_EQ(dashboardOrigin("ws://h:81/x"), "http://h:81");
    EXPECT_EQ(dashboardOrigin("wss://h/x"), "https://h");
}

// ---------------------------------------------------------------------------
// Checks of broker answers.

TEST(BrokerChecks, NodeURL) {
    struct Case {
        const char* url;
        bool plain;
        const char* want;  // the URL, or the error
    };
    // Spaces are trimmed and the scheme is lower-cased. Only ws and wss are accepted. The path
    // must be exactly /_halvarin/tunnel, so a trailing slash or an encoded slash is refused. Even
    // an empty "?" is refused. Ports 0, 65536 and an empty port are all invalid. A missing scheme
    // reports the empty scheme "".
    const Case cases[] = {
        {" wss://node-1.example:8443/_halvarin/tunnel ", false, "wss://node-1.example:8443/_halvarin/tunnel"},
        {"WSS://n/_halvarin/tunnel", false, "wss://n/_halvarin/tunnel"},
        {"ws://n/_halvarin/tunnel", true, "ws://n/_halvarin/tunnel"},
        {"ws://n/_halvarin/tunnel", false, "refusing to downgrade from https to ws://"},
        {"https://n/_halvarin/tunnel", false, "unsupported scheme \"https\""},
        {"wss://u:p@n/_halvarin/tunnel", false, "credentials in the address are not allowed"},
        {"wss:///_halvarin/tunnel", false, "the address has no host"},
        {"wss://n/_halvarin/tunnel/", false, "the path must be /_halvarin/tunnel"},
        {"wss://n/_halvarin%2Ftunnel", false, "the path must be /_halvarin/tunnel"},
        {"wss://n/_halvarin/tunnel?", false, "query strings and fragments are not allowed"},
        {"wss://n/_halvarin/tunnel#x", false, "query strings and fragments are not allowed"},
        {"wss://n:0/_halvarin/tunnel", false, "the port is invalid"},
        {"wss://n:65536/_halvarin/tunnel", false, "the port is invalid"},
        {"wss://n:/_halvarin/tunnel", false, "the port is invalid"},
        {"::", false, "the address does not parse"},
        {"node-1.example/_halvarin/tunnel", false, "unsupported scheme \"\""},
        {"//n/_halvarin/tunnel", true, "unsupported scheme \"\""},
    };
    for (const auto& c : cases) {
        auto r = checkNodeURL(c.url, c.plain);
        // r holds either the normalized URL or an error, so one string comparison covers both
        // outcomes.
        EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.url;
    }
}

TEST(BrokerChecks, Credentials) {
    // The prefix followed by anything passes. An empty error means no fault.
    EXPECT_FALSE(checkCredential("hvtk_x", "hvtk"));
    // 4 + 4092 = 4096 bytes pass. The 4097-byte case below fails, so the limit counts the prefix
    // too.
    EXPECT_FALSE(checkCredential("hvtk" + std::string(4092, 'a'), "hvtk"));
    // The bare prefix with nothing after it is reported as missing the prefix.
    EXPECT_EQ(checkCredential("hvtk", "hvtk").text(), "missing the \"hvtk\" prefix");
    EXPECT_EQ(checkCredential("hvrs_x", "hvtk").text(), "missing the \"hvtk\" prefix");
    EXPECT_EQ(checkCredential("hvtk" + std::string(4093, 'a'), "hvtk").text(), "too long");
    EXPECT_EQ(checkCredential("hvtk_a b", "hvtk").text(), "contains whitespace or invalid characters");
    // A non-ASCII character is refused with the same message as whitespace.
    EXPECT_EQ(checkCredential("hvtk_\xc3\xa9", "hvtk").text(), "contains whitespace or invalid characters");
}

TEST(BrokerChecks, CleanServerText) {
    // Outer spaces are trimmed. Each control or direction character inside becomes one space and
    // runs are not merged. The escape byte therefore leaves " [31m", and the tab, the two
    // direction marks and the next-line character each leave a single space.
    EXPECT_EQ(cleanServerText("  a\tb\x1b[31m\u202Ec\u2066d\u0085e  ", 500), "a b [31m c d e");
    // A byte that is not valid UTF-8 becomes the replacement character.
    EXPECT_EQ(cleanServerText("bad\xff", 500), "bad\uFFFD");
    // A cut inside a character drops the broken end.
    EXPECT_EQ(cleanServerText("ab\u00e9", 3), "ab");
    EXPECT_EQ(cleanServerText(std::string(70, 'x'), 64), std::string(64, 'x'));
}

TEST(BrokerChecks, RetryAfter) {
    using std::chrono::sys_days;
    using namespace std::chrono;
    // Sun, 06 Nov 1994 08:49:37 GMT
    const system_clock::time_point now =
        system_clock::time_point(sys_days(year{1994} / November / 6)) + 8h + 49min + 37s;
    // want is the wait derived from the header, with 0s meaning no usable hint.
    struct Case {
        const char* header;
        base::Duration want;
    };
    // Whole seconds are trimmed and used as given. "0" is raised to 1s, and 3600 is capped at
    // 300s. Negative, overflowing and non-numeric values give 0s. The three HTTP date forms are
    // measured from now: +60s, +120s and +10s. A past date gives 1s and ten hours ahead caps at
    // 300s. A zone other than GMT, or a day that does not exist, gives 0s.
    const Case cases[] = {
        {"", 0s},
        {"  42 ", 42s},
        {"0", 1s},
        {"-5", 0s},
        {"3600", 300s},
        {"99999999999999999999999", 0s},
        {"soon", 0s},
        {"Sun, 06 Nov 1994 08:50:37 GMT", 60s},
        {"Sunday, 06-Nov-94 08:51:37 GMT", 120s},
        {"Sun Nov  6 08:49:47 1994", 10s},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 1s},  // in the past
        {"Sun, 06 Nov 1994 18:49:37 GMT", 300s},
        {"Sun, 06 Nov 1994 08:50:37 CET", 0s},
        {"Sun, 31 Feb 1994 08:50:37 GMT", 0s},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.header, now), c.want) << c.header;
}

TEST(BrokerChecks, ExporterWithoutTLS) {
    // With no TLS connection the exporter succeeds with empty keying material instead of failing.
    auto km = tlsExporter(nullptr);
    ASSERT_TRUE(km);
    EXPECT_TRUE(km->empty());
}

// ---------------------------------------------------------------------------
// The exchange.

std::string okBody(std::string url = "", std::string resume = "", std::string extra = "") {
    // url defaults to empty, which makes the agent dial its configured server, as the end of
    // AcceptedAnswer checks.
    std::string body = R"({"url":")" + url + R"(","ticket":")" + ticket() + R"(","expires_at":"2030-01-01T00:00:00Z")";
    if (!resume.empty()) body += R"(,"resume":")" + resume + R"(","resume_expires_at":"2099-01-01T00:00:00Z")";
    // server_name carries a control character that the agent strips. AcceptedAnswer expects the
    // cleaned name.
    body += R"(,"server_id":"srv-7","server_name":"Seven\u0007","region":"eu","tunnel_domain":"t.example",)";
    // extra is spliced in just before the closing brace, so it adds fields to the top-level
    // object.
    body += R"("account":{"email":"a@b.c","name":"A","plan":"Pro","plan_slug":"pro"})" + extra + "}";
    return body;
}

std::string errBody(std::string code, std::string message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

struct BrokerFixture : ::testing::Test {
    // A handler that returns an empty string closes the connection without an answer.
    // NetworkFailures relies on this default.
    FakeHTTPServer srv{[](const FakeRequest&) { return std::string(); }};
    CapturedLog log;

    // Each agent targets the fake server over plain ws on loopback and starts a run. The run
    // supplies the client key that RequestShape shows changes from run to run.
    std::unique_ptr<Agent> agent(std::string token = authtoken(), std::vector<TunnelSpec> tunnels = {}) {
        Options o;
        o.AuthToken = std::move(token);
        o.ServerURL = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/_halvarin/tunnel";
        // When no tunnels are given, a single http tunnel named web stands in.
        o.Tunnels = tunnels.empty() ? std::vector<TunnelSpec>{spec("http", "3000", "web")} : std::move(tunnels);
        o.Logger = log.logger();
        auto a = New(std::move(o));
        EXPECT_TRUE(a) << a.error().text();
        EXPECT_FALSE(P::startRun(**a));
        return std::move(*a);
    }
    void answer(int status, std::string reason, Headers headers, std::string body) {
        // Everything is captured by value, so the handler stays valid after this call returns.
        // Every later request gets the same canned answer until the handler is replaced.
        srv.setHandler([=](const FakeRequest&) { return FakeHTTPServer::answer(status, reason, headers, body); });
    }
};

TEST_F(BrokerFixture, RequestShape) {
    answer(200, "OK", {}, okBody());
    TunnelSpec sub = spec("http", "3000", "sub");
    sub.Subdomain = "blog";
    auto a = agent(authtoken(), {spec("http", "3000", "web"), spec("tcp", "22", "ssh"), sub, spec("tcp", "23", "gone")});
    // The tunnel at index 0 asks to reclaim its old hostname.
    P::setTunnelRuntime(*a, 0, false, "web-1.t.example", 0);
    // A tcp tunnel reclaims its port. The request shows its hostname is not sent.
    P::setTunnelRuntime(*a, 1, false, "ignored", 40001);
    // A tunnel with a fixed Subdomain sends the subdomain instead of a reclaim hostname.
    P::setTunnelRuntime(*a, 2, false, "not-for-subdomains", 0);
    // The tunnel at index 3, flagged true, is the one left out of the request body.
    P::setTunnelRuntime(*a, 3, true, "", 0);
    P::setLastServerID(*a, "srv-prev");
    ASSERT_TRUE(P::resolve(*a));

    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const FakeRequest& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/agent/connect");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + authtoken());
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "halvarin/" + std::string(version::kVersion));
    auto body = proto::decodeJSON<proto::BrokerRequest>(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ(body->ProtocolVersion, 1);
    EXPECT_EQ(body->ClientVersion, version::kVersion);
    EXPECT_EQ(body->LastServerID, "srv-prev");
    // The client key has a fixed encoded length of 43 characters.
    EXPECT_EQ(body->ClientKey.size(), 43u);
    ASSERT_EQ(body->Tunnels.size(), 3u);  // the permanent one is left out
    EXPECT_EQ(body->Tunnels[0].ReclaimHostname, "web-1.t.example");
    EXPECT_EQ(body->Tunnels[1].ReclaimHostname, "");
    EXPECT_EQ(body->Tunnels[1].ReclaimPort, 40001);
    EXPECT_EQ(body->Tunnels[2].Subdomain, "blog");
    EXPECT_EQ(body->Tunnels[2].ReclaimHostname, "");

    // A new run has a new client key.
    P::endRun(*a);
    // startRun returns an error, so false means the run began.
    ASSERT_FALSE(P::startRun(*a));
    // brokerRequest builds a fresh request without sending it. Comparing it with the sent body
    // shows the key was replaced.
    EXPECT_NE(P::brokerRequest(*a).ClientKey, body->ClientKey);
}

TEST_F(BrokerFixture, AcceptedAnswer) {
    answer(200, "OK", {}, okBody("ws://127.0.0.1:9/_halvarin/tunnel", resumeToken()));
    auto a = agent();
    auto t = P::resolve(*a);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->mode, "broker");
    EXPECT_EQ(t->url, "ws://127.0.0.1:9/_halvarin/tunnel");
    EXPECT_EQ(t->token, ticket());
    // The target comes from the ticket. The resume credential in the answer is only stored, not
    // used for this dial.
    EXPECT_FALSE(t->resume);
    // The audience is taken from server_id.
    EXPECT_EQ(t->audience, "srv-7");
    EXPECT_EQ(t->server.Name, "Seven");
    EXPECT_EQ(t->server.Region, "eu");
    ASSERT_TRUE(t->account);
    EXPECT_EQ(t->account->Email, "a@b.c");
    // The server id is remembered. ResumeWhenTheBrokerIsDown shows it must match before a stored
    // credential may be used.
    EXPECT_EQ(P::lastServerID(*a), "srv-7");
    auto rc = P::resume(*a);
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->token, resumeToken());
    EXPECT_EQ(rc->url, t->url);
    // Exactly one selection log line is written, and it records that a resume credential came with
    // the answer.
    ASSERT_EQ(log.withMsg("Halvarin server selected").size(), 1u);
    EXPECT_NE(log.withMsg("Halvarin server selected")[0].find("\"resume\":true"), std::string::npos);

    // An empty url dials the configured server; an answer without resume clears the old credential.
    answer(200, "OK", {}, okBody());
    t = P::resolve(*a);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->url, "ws://127.0.0.1:" + std::to_string(srv.port()) + "/_halvarin/tunnel");
    // The earlier credential is dropped because this answer carried none.
    EXPECT_FALSE(P::resume(*a));
}

TEST_F(BrokerFixture, AnswerSizeLimit) {
    auto a = agent();
    std::string body = okBody();
    // The body is padded with spaces before its final brace. It stays valid JSON of exactly
    // kMaxBrokerAnswer bytes (65536, asserted next), and one more byte is over the limit.
    std::string exact = body.substr(0, body.size() - 1) + std::string(kMaxBrokerAnswer - body.size(), ' ') + "}";
    ASSERT_EQ(exact.size(), 65536u);
    answer(200, "OK", {}, exact);
    EXPECT_TRUE(P::resolve(*a));
    answer(200, "OK", {}, exact + " ");
    auto r = P::resolve(*a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the Halvarin server 127.0.0.1 sent an oversized broker answer");
    // An oversized answer is an error of the server, not an outage.
    EXPECT_FALSE(r.error().as<brokerUnavailable>());
}

TEST_F(BrokerFixture, StatusTable) {
    struct Case {
        std::string name;
        bool apiKey;
        int status;
        std::string reason;
        Headers headers;
        std::string body;
        std::string wantText;          // "direct" for a direct target
        std::string wantFatal = "";    // FatalError code, when one
        // A negative hintDelay means the error must carry no retryHint at all.
        base::Duration hintDelay{-1};  // retryHint fields, when one
        base::Duration hintMin{0};
        base::Duration hintCap{0};
    };
    // This header marks an answer as coming from the broker. Without it, 401, 404 and 405 for an
    // authtoken are treated as a server with no broker, and the agent connects directly.
    const Headers hv = {{"X-Halvarin-Broker", "1"}};
    // This prefix names the server by host only.
    const std::string h = "the Halvarin server 127.0.0.1 ";
    // Other cases show the rules. An API key against a server with no broker gets a retry hint
    // capped at 5 min instead of the direct fallback. The error code " auth_failed " is trimmed
    // before matching. A server message replaces the default text after cleaning, so the
    // JSON-escaped escape byte turns into one space. wrong_server ignores the message and sets a
    // 30 s minimum. Retry-After becomes the hint delay on 429 and 503. Controls in a reason phrase
    // are cleaned the same way as message text.
    const std::vector<Case> cases = {
        {"bad json", false, 200, "OK", {}, "{", h + "sent an invalid broker answer"},
        {"bad url", false, 200, "OK", {}, okBody("wss://n/x"),
         h + "sent an unusable server address: the path must be /_halvarin/tunnel"},
        {"bad ticket", false, 200, "OK", {}, R"({"ticket":")" + std::string(version::kTicketPrefix) + R"(_a b"})",
         h + "sent an invalid connection ticket: contains whitespace or invalid characters"},
        {"bad resume", false, 200, "OK", {}, okBody("", "nope"),
         h + "sent an invalid resume credential: missing the \"" + std::string(version::kResumePrefix) +
             "\" prefix"},
        {"redirect", false, 302, "Found", {{"Location", "http://elsewhere/"}}, "",
         h + "redirected the connection request (HTTP 302 Found); check the server URL"},
        {"legacy authtoken", false, 404, "Not Found", {}, "", "direct"},
        {"legacy 405", false, 405, "Method Not Allowed", {}, "", "direct"},
        {"legacy 401 authtoken", false, 401, "Unauthorized", {}, "", "direct"},
        {"legacy api key", true, 404, "Not Found", {}, "",
         "This Halvarin server does not support Halvarin API keys yet; use an authtoken or update the server.", "",
         0s, 0s, 5min},
        {"404 with header", false, 404, "Not Found", hv, "", h + "refused the connection request (HTTP 404 Not Found)"},
        {"401 api key", true, 401, "Unauthorized", {}, "",
         "authentication failed: your Halvarin API key is invalid, revoked or expired", "auth_failed"},
        {"401 authtoken", false, 401, "Unauthorized", hv, "",
         "authentication failed: the authtoken is invalid or has been revoked", "auth_failed"},
        {"401 message", false, 401, "Unauthorized", hv, errBody("x", "token \\u001b revoked"), "token   revoked",
         "auth_failed"},
        {"400", false, 400, "Bad Request", hv, "", "the Halvarin server rejected the connection request as invalid",
         "invalid_request"},
        {"403 auth", true, 403, "Forbidden", {}, errBody(" auth_failed ", ""),
         "authentication failed: your Halvarin API key is invalid, revoked or expired", "auth_failed"},
        {"403 https", false, 403, "Forbidden", hv, errBody("https_required", ""),
         "the Halvarin server requires HTTPS: use a wss:// or https:// server URL", "https_required"},
        {"403 suspended", false, 403, "Forbidden", hv, errBody("account_suspended", "Suspended."), "Suspended.",
         "account_suspended"},
        {"403 other", false, 403, "Forbidden", hv, errBody("nope", "no way"),
         h + "refused the connection request (HTTP 403 Forbidden): no way"},
        {"409 conflict", false, 409, "Conflict", hv, errBody("conflict", ""),
         "these tunnels are on different Halvarin servers; run them in separate halvarin processes", "conflict"},
        {"409 wrong server", false, 409, "Conflict", hv, errBody("wrong_server", "ignored"),
         "the server URL points at an edge server; check DNS or the --server setting", "", 0s, 30s, 0s},
        {"409 other", false, 409, "Conflict", hv, "", h + "refused the connection request (HTTP 409 Conflict)"},
        {"426", false, 426, "Upgrade Required", hv, "",
         "this halvarin version is no longer supported by the server; please upgrade", "protocol_version"},
        {"429 retry", false, 429, "Too Many Requests", {{"Retry-After", "7"}}, "",
         h + "is rate limiting connection requests: too many requests", "", 7s},
        {"429 plain", false, 429, "Too Many Requests", hv, errBody("", "slow down"),
         h + "is rate limiting connection requests: slow down"},
        {"418", false, 418, "I'm a teapot", {}, "", h + "refused the connection request (HTTP 418 I'm a teapot)"},
        {"418 controls in the reason", false, 418, "I'm a\xc2\x9b" "31m\tteapot\xc2\x85", {}, "",
         h + "refused the connection request (HTTP 418 I'm a 31m teapot)"},
        {"503", false, 503, "Service Unavailable", {{"Retry-After", "120"}}, "",
         h + "is unavailable (HTTP 503 Service Unavailable): please wait", "", 120s},
        {"502 message", false, 502, "Bad Gateway", {}, errBody("", "maintenance"),
         h + "is unavailable (HTTP 502 Bad Gateway): maintenance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.reason, c.headers, c.body);
        // A new agent per case keeps one case's last server id and stored credentials out of the
        // next.
        auto a = agent(c.apiKey ? kAPIKey : authtoken());
        auto r = P::resolve(*a);
        // "direct" means the configured server is dialled with the authtoken itself as the token.
        if (c.wantText == "direct") {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->mode, "direct");
            EXPECT_EQ(r->token, authtoken());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.wantText);
        const auto* f = r.error().as<FatalError>();
        // A non-fatal error is compared as an empty code.
        EXPECT_EQ(f ? f->Code : "", c.wantFatal);
        const auto* hint = r.error().as<retryHint>();
        if (c.hintDelay < 0s) {
            EXPECT_FALSE(hint);
        } else {
            ASSERT_TRUE(hint);
            EXPECT_EQ(hint->delay, c.hintDelay);
            EXPECT_EQ(hint->min, c.hintMin);
            EXPECT_EQ(hint->cap, c.hintCap);
        }
        bool unavailable = r.error().as<brokerUnavailable>() != nullptr;
        // Among HTTP answers, only 5xx statuses count as the broker being unavailable.
        // NetworkFailures shows that transport errors count as well.
        EXPECT_EQ(unavailable, c.status >= 500);
    }
}

TEST_F(BrokerFixture, ResumeWhenTheBrokerIsDown) {
    answer(503, "Service Unavailable", {{"Retry-After", "120"}}, "");
    auto a = agent();
    auto now = std::chrono::system_clock::now();
    // The fixed clock makes the expiry comparisons below deterministic.
    P::tuning(*a).now = [&] { return now; };
    // The fields are the resume token, its server id, the dial URL, the expiry, the server info
    // and an account, which is filled in next.
    resumeCred rc{resumeToken(), "srv-7", "ws://127.0.0.1:9/_halvarin/tunnel", now + 10min, {"srv-7", "Seven", "eu"},
                  {}};
    rc.account.Email = "a@b.c";
    P::setResume(*a, rc);

    // Only for the server of the last broker answer.
    P::setLastServerID(*a, "srv-other");
    // The last broker answer named another server, so there is no fallback. The error still
    // carries the 503's Retry-After hint.
    auto r = P::resolve(*a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().as<retryHint>());

    P::setLastServerID(*a, "srv-7");
    r = P::resolve(*a);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->mode, "resume");
    EXPECT_TRUE(r->resume);
    EXPECT_EQ(r->token, resumeToken());
    EXPECT_EQ(r->audience, "srv-7");
    EXPECT_EQ(r->url, "ws://127.0.0.1:9/_halvarin/tunnel");
    ASSERT_TRUE(r->account);
    EXPECT_EQ(r->account->Email, "a@b.c");
    // The fallback is logged once, as a warning-style message naming the resume credential.
    EXPECT_EQ(log.withMsg("broker unavailable; reconnecting to the last server with the resume credential").size(), 1u);

    // 59 s of validity is not enough.
    rc.expires = now + 59s;
    P::setResume(*a, rc);
    r = P::resolve(*a);
    ASSERT_FALSE(r);
    // The credential is too close to expiry to be used. The error keeps the 120 s hint from the
    // 503's Retry-After.
    EXPECT_EQ(r.error().as<retryHint>()->delay, 120s);

    // A refusal other than an outage never falls back to the credential.
    rc.expires = now + 10min;
    P::setResume(*a, rc);
    // A 403 from the broker itself is a refusal, not an outage, so the valid credential is not
    // used.
    answer(403, "Forbidden", {{"X-Halvarin-Broker", "1"}}, errBody("nope", ""));
    EXPECT_FALSE(P::resolve(*a));

    // The run's end forgets it.
    P::endRun(*a);
    // endRun discards the stored resume credential.
    EXPECT_FALSE(P::resume(*a));
}

TEST_F(BrokerFixture, NetworkFailures) {
    int closedPort;
    {
        // The server is destroyed when this scope ends, so its port is expected to refuse
        // connections. The agent is built by hand because the fixture's agent() always targets
        // srv.
        FakeHTTPServer gone([](const FakeRequest&) { return std::string(); });
        closedPort = gone.port();
    }
    Options o;
    o.AuthToken = authtoken();
    o.ServerURL = "ws://127.0.0.1:" + std::to_string(closedPort) + "/_halvarin/tunnel";
    o.Tunnels = {spec("http", "3000", "web")};
    auto a = New(o);
    ASSERT_TRUE(a);
    ASSERT_FALSE(P::startRun(**a));
    auto r = P::resolve(**a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "contact the Halvarin server 127.0.0.1: dial tcp 127.0.0.1:" +
                                    std::to_string(closedPort) + ": connection refused");
    // A refused dial counts as the broker being unavailable.
    EXPECT_TRUE(r.error().as<brokerUnavailable>());

    // A connection closed without an answer.
    auto b = agent();
    r = P::resolve(*b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().as<brokerUnavailable>());
    EXPECT_TRUE(r.error().text().starts_with("contact the Halvarin server 127.0.0.1: ")) << r.error().text();

    // A body cut short.
    srv.setHandler([](const FakeRequest&) {
        // The answer announces 100 body bytes but sends fewer, then closes. The read fails with
        // unexpected EOF, which still counts as unavailability.
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"url\":");
    });
    r = P::resolve(*b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read the answer of 127.0.0.1: unexpected EOF");
    EXPECT_TRUE(r.error().as<brokerUnavailable>());
}

TEST_F(BrokerFixture, CancellationAbortsTheExchange) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // The handler blocks until released, so the exchange can end only through cancellation.
    srv.setHandler([&](const FakeRequest&) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        return std::string();
    });
    auto a = agent();
    base::Context ctx;
    // The thread captures a copy of ctx. Cancelling the copy must reach the resolve call below,
    // which receives the original.
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = P::resolve(*a, ctx);
    auto took = std::chrono::steady_clock::now() - start;
    // The canceller is joined first, then the handler is released. Otherwise the server thread
    // would stay blocked on cv.
    canceller.join();
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrCanceled)) << r.error().text();
    // The bound shows that cancellation ended the wait rather than the handler returning.
    EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace halvarin::agent
