// New: the order and texts of its checks, what it keeps, the handler chain
// of HTTP tunnels; the agent's state setter, events and Status snapshot.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/server_url.h"
#include "names/names.h"
#include "version/build_info.h"

namespace halvarin::agent {

// Reaches the agent's private fields and run-time operations.
struct AgentTestPeer {
    // These accessors read fields without taking mu_, so they suit an agent that no run is
    // touching; markUp is the only one here that locks.
    static const std::vector<tunnel>& tunnels(const Agent& a) { return a.tunnels_; }
    static const Options& opts(const Agent& a) { return a.opts_; }
    static const std::string& token(const Agent& a) { return a.token_; }
    static const std::string& serverURL(const Agent& a) { return a.serverURL_; }
    static const std::string& brokerURL(const Agent& a) { return a.brokerURL_; }
    static bool brokerHTTP(const Agent& a) { return a.brokerHTTP_; }
    static bool platformKey(const Agent& a) { return a.platformKey_; }
    static base::Duration maxBackoff(const Agent& a) { return a.maxBackoff_; }
    static bool hasBus(const Agent& a) { return a.currentBus() != nullptr; }
    static void setState(Agent& a, State s) { a.setState(s); }
    static void emit(Agent& a, Event ev) { a.emit(std::move(ev)); }
    static void openBus(Agent& a) { a.openBus(); }
    static void closeBus(Agent& a) { a.closeBus(); }
    // Fakes a tunnel coming up: i must index an existing tunnel, and the fixed version, latency
    // and connection counts are the values SnapshotAfterNew expects.
    static void markUp(Agent& a, std::size_t i, std::string url, serverInfo srv) {
        std::lock_guard lk(a.mu_);
        a.tunnels_[i].up = true;
        a.tunnels_[i].publicURL = std::move(url);
        a.tunnels_[i].server = srv;
        a.server_ = srv;
        a.serverVersion_ = "1.2.3";
        a.latency_ = std::chrono::milliseconds(42);
        a.connsOpen_ = 2;
        a.connsTotal_ = 7;
    }
};

// Lets gtest print a State by its text in failure messages; it is found by argument-dependent
// lookup in State's namespace.
inline void PrintTo(State s, std::ostream* os) { *os << stateText(s); }

namespace {

using P = AgentTestPeer;

// A token with the build's prefix and no whitespace, which passes New's checks and is not treated
// as a platform key.
std::string authtoken() { return std::string(version::kAuthtokenPrefix) + "_0123456789abcdef"; }

TunnelSpec spec(std::string proto, std::string local, std::string name = "") {
    TunnelSpec s;
    s.Name = std::move(name);
    s.Proto = std::move(proto);
    s.LocalAddr = std::move(local);
    return s;
}

Options opts(std::vector<TunnelSpec> tunnels) {
    Options o;
    o.AuthToken = authtoken();
    o.Tunnels = std::move(tunnels);
    return o;
}

// Returning a marker on success makes an unexpected success fail the EXPECT_EQ with a readable
// value instead of calling error() on a success.
std::string newError(Options o) {
    auto a = New(std::move(o));
    if (a) return "(no error)";
    return a.error().text();
}

TEST(New, ChecksInOrder) {
    Options o = opts({spec("http", "3000")});

    // Whitespace only counts as a missing token rather than as one containing spaces.
    o.AuthToken = " \t ";
    EXPECT_EQ(newError(o), "agent: an authtoken is required");
    // An inner ASCII space, a control byte, and the Unicode whitespace or control code points
    // given by the escapes all get the spaces message.
    for (const char* bad : {"hvat_abc def", "abc\x01", "abc\u0085def", "abc\u3000def", "abc\u0090"}) {
        o.AuthToken = bad;
        EXPECT_EQ(newError(o), "agent: the authtoken must not contain spaces") << bad;
    }

    // A bad server URL is reported before a missing tunnel list, unchanged.
    o.AuthToken = authtoken();
    o.ServerURL = "ftp://x.test";
    o.Tunnels.clear();
    EXPECT_EQ(newError(o), "agent: invalid server URL \"ftp://x.test\": scheme must be wss:// or ws://");
    // With the URL cleared the default is used, so the empty tunnel list is the next error
    // reported.
    o.ServerURL = "";
    EXPECT_EQ(newError(o), "agent: no tunnels to start");
}

TEST(New, TunnelErrorsNameTheTunnel) {
    // An unnamed tunnel is named by its 1-based position, here #3; a named one by its name with
    // surrounding spaces trimmed, as db.
    EXPECT_EQ(newError(opts({spec("http", "3000"), spec("tcp", "22"), spec("udp", "53")})),
              "agent: tunnel #3: proto \"udp\" must be \"http\" or \"tcp\"");
    EXPECT_EQ(newError(opts({spec("tcp", "localhost", "  db  ")})),
              "agent: tunnel db: local address \"localhost\": tcp tunnels need a port (e.g. 22 or localhost:22)");

    TunnelSpec bad = spec("http", "3000", "web");
    bad.Subdomain = "Bad_Label";
    auto a = New(opts({bad}));
    ASSERT_FALSE(a);
    // The subdomain is lowercased before validation, so the message is the one for bad_label, and
    // the error still matches the names sentinel.
    EXPECT_EQ(a.error().text(), "agent: tunnel web: " + names::ValidateSubdomain("bad_label").text());
    EXPECT_TRUE(a.error().is(names::ErrInvalidSubdomain));
}

TEST(New, AutomaticNamesAndDuplicates) {
    auto a = New(opts({spec("http", "3000"), spec("http", "4000"), spec("tcp", "22")}));
    ASSERT_TRUE(a) << a.error().text();
    const auto& ts = P::tunnels(**a);
    ASSERT_EQ(ts.size(), 3u);
    // Automatic names are the proto plus the 1-based position among all tunnels, so the third, a
    // tcp tunnel, is tcp-3.
    EXPECT_EQ(ts[0].spec.Name, "http-1");
    EXPECT_EQ(ts[1].spec.Name, "http-2");
    EXPECT_EQ(ts[2].spec.Name, "tcp-3");

    // An explicit name equal to a later automatic name collides; explicit names are trimmed before
    // comparing, so " web " matches web.
    EXPECT_EQ(newError(opts({spec("http", "3000", "http-2"), spec("http", "4000")})),
              "agent: duplicate tunnel name \"http-2\"");
    EXPECT_EQ(newError(opts({spec("http", "3000", "web"), spec("tcp", "22", " web ")})),
              "agent: duplicate tunnel name \"web\"");
    // Names compare case-sensitively.
    EXPECT_TRUE(New(opts({spec("http", "3000", "web"), spec("http", "4000", "Web")})));
}

TEST(New, KeepsNormalisedSettings) {
    Options o = opts({spec("http", "localhost:443", "web"), spec("tcp", "3000")});
    o.AuthToken = "  " + authtoken() + "\n";
    o.Tunnels[0].HostHeader = "REWRITE";
    o.Tunnels[0].Subdomain = "www";  // reserved labels are the server's call
    auto a = New(o);
    ASSERT_TRUE(a) << a.error().text();
    const Agent& ag = **a;
    // The token is trimmed of spaces and the newline, an empty server URL becomes the default, and
    // the tunnel list is taken out of the kept options.
    EXPECT_EQ(P::token(ag), authtoken());
    EXPECT_EQ(P::serverURL(ag), std::string(version::kDefaultServerURL));
    EXPECT_TRUE(P::opts(ag).Tunnels.empty());
    const auto& ts = P::tunnels(ag);
    // HostHeader is lowercased; the subdomain is kept as given.
    EXPECT_EQ(ts[0].spec.HostHeader, "rewrite");
    EXPECT_EQ(ts[0].spec.Subdomain, "www");
    // An http target on port 443 is shown as https without the port; a bare tcp port gets
    // localhost.
    EXPECT_EQ(ts[0].display, "https://localhost");
    EXPECT_EQ(ts[1].display, "localhost:3000");
    EXPECT_EQ(ts[1].target.hostport(), "localhost:3000");
}

TEST(New, CredentialKindAndBroker) {
    struct Case {
        std::string token;
        std::string server;
        bool disableBroker;
        bool platformKey;
        std::string broker;
        bool brokerHTTP;
    } cases[] = {
        {authtoken(), "", false, false, "", false},
        {"sk_live_0123456789", "ws://127.0.0.1:7000", false, true, "http://127.0.0.1:7000/api/v1/agent/connect", true},
        {std::string(version::kAuthtokenPrefix).substr(0, 3), "wss://t.example.test/other", false, true, "", false},
        {authtoken(), "wss://t.example.test/_halvarin/tunnel", true, false, "", false},
    };
    for (const auto& c : cases) {
        Options o = opts({spec("http", "3000")});
        o.AuthToken = c.token;
        o.ServerURL = c.server;
        o.DisableBroker = c.disableBroker;
        auto a = New(o);
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(P::platformKey(**a), c.platformKey) << c.token;
        if (c.server.empty()) {
            EXPECT_EQ(P::brokerURL(**a), brokerURLFor(version::kDefaultServerURL).url);
            EXPECT_FALSE(P::brokerURL(**a).empty());
        } else {
            EXPECT_EQ(P::brokerURL(**a), c.broker) << c.server;
        }
        EXPECT_EQ(P::brokerHTTP(**a), c.brokerHTTP) << c.server;
    }
}

TEST(New, MaxBackoffDefaults) {
    using namespace std::chrono_literals;
    // Zero or negative falls back to 30 s; any positive value is kept, whether below or above that
    // default.
    for (auto [in, want] : {std::pair{base::Duration(0), base::Duration(30s)},
                            std::pair{base::Duration(-5s), base::Duration(30s)},
                            std::pair{base::Duration(250ms), base::Duration(250ms)},
                            std::pair{base::Duration(2min), base::Duration(2min)}}) {
        Options o = opts({spec("http", "3000")});
        o.MaxBackoff = in;
        auto a = New(o);
        ASSERT_TRUE(a);
        EXPECT_EQ(P::maxBackoff(**a), want);
    }
}

// A stand-in for the request inspector's capture handler.
struct Capture {
    // Forwards to next unchanged; its only use is to be found by type with target<Capture>() in
    // the handler chain.
    Handler next;
    boost::asio::awaitable<void> operator()(httpd::ResponseWriter& w, httpd::Request& r) const { return next(w, r); }
};

TEST(New, HTTPMiddlewareWrapsInspectedTunnels) {
    Options o = opts({spec("http", "8080", "web"), spec("http", "9090", "api"), spec("tcp", "22", "ssh")});
    o.Tunnels[0].Inspect = true;
    o.Tunnels[0].HostHeader = "example.test";
    o.Tunnels[0].VerifyUpstreamTLS = true;
    o.Tunnels[2].Inspect = true;
    std::vector<std::string> seen;
    o.HTTPMiddleware = [&](const TunnelSpec& s, Handler next) -> Handler {
        seen.push_back(s.Name + ":" + s.Proto);
        return Capture{std::move(next)};
    };
    auto a = New(o);
    ASSERT_TRUE(a) << a.error().text();
    // The middleware is called only for inspected http tunnels: api is not inspected and ssh is
    // tcp, so only web appears.
    EXPECT_EQ(seen, std::vector<std::string>{"web:http"});

    const auto& ts = P::tunnels(**a);
    // web: request logger -> capture -> proxy to the target over the tunnel's transport.
    auto* logged = ts[0].handler.target<requestLogHandler>();
    ASSERT_NE(logged, nullptr);
    EXPECT_EQ(logged->tunnelName(), "web");
    auto* capture = logged->next().target<Capture>();
    ASSERT_NE(capture, nullptr);
    auto* proxy = capture->next.target<localProxy>();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->target().hostport(), "localhost:8080");
    EXPECT_EQ(proxy->hostHeader(), "example.test");
    // The proxy uses the same transport object the tunnel keeps, and only web asked for upstream
    // TLS verification.
    EXPECT_EQ(proxy->transport(), ts[0].transport);
    ASSERT_NE(ts[0].transport, nullptr);
    EXPECT_TRUE(ts[0].transport->verifyTLS());

    // api: not inspected, so no capture in between.
    auto* apiLogged = ts[1].handler.target<requestLogHandler>();
    ASSERT_NE(apiLogged, nullptr);
    EXPECT_NE(apiLogged->next().target<localProxy>(), nullptr);
    EXPECT_FALSE(ts[1].transport->verifyTLS());

    // ssh: tcp tunnels have neither.
    EXPECT_FALSE(ts[2].handler);
    EXPECT_EQ(ts[2].transport, nullptr);
}

TEST(New, NullMiddlewareResultFails) {
    Options o = opts({spec("http", "3000", "  web  ")});
    o.Tunnels[0].Inspect = true;
    o.HTTPMiddleware = [](const TunnelSpec&, Handler) { return Handler(); };
    // The error names the tunnel by its trimmed name.
    EXPECT_EQ(newError(o), "agent: tunnel web: HTTPMiddleware returned a nil handler");
}

TEST(Status, SnapshotAfterNew) {
    auto a = New(opts({spec("http", "3000", "web"), spec("tcp", "[::]:22")}));
    ASSERT_TRUE(a);
    Status st = (*a)->Status();
    EXPECT_EQ(st.State, State::Connecting);
    ASSERT_EQ(st.Tunnels.size(), 2u);
    EXPECT_EQ(st.Tunnels[0].Name, "web");
    EXPECT_EQ(st.Tunnels[0].Proto, "http");
    EXPECT_EQ(st.Tunnels[0].LocalAddr, "http://localhost:3000");
    EXPECT_FALSE(st.Tunnels[0].Up);
    EXPECT_EQ(st.Tunnels[1].Name, "tcp-2");
    EXPECT_EQ(st.Tunnels[1].LocalAddr, "[::1]:22");
    EXPECT_EQ(st.ConnsOpen, 0);
    EXPECT_EQ(st.ConnsTotal, 0);
    EXPECT_EQ(st.Latency, base::Duration(0));
    EXPECT_TRUE(st.ServerID.empty());

    // Status() returns a copy, so st taken before markUp keeps its old values, as checked at the
    // end.
    P::markUp(**a, 0, "https://web.example.test", serverInfo{"srv-1", "Frankfurt 1", "eu"});
    Status up = (*a)->Status();
    EXPECT_TRUE(up.Tunnels[0].Up);
    EXPECT_EQ(up.Tunnels[0].PublicURL, "https://web.example.test");
    EXPECT_EQ(up.Tunnels[0].ServerID, "srv-1");
    EXPECT_EQ(up.Tunnels[0].ServerName, "Frankfurt 1");
    EXPECT_EQ(up.ServerRegion, "eu");
    EXPECT_EQ(up.ServerVersion, "1.2.3");
    EXPECT_EQ(up.Latency, std::chrono::milliseconds(42));
    EXPECT_EQ(up.ConnsOpen, 2);
    EXPECT_EQ(up.ConnsTotal, 7);
    // The earlier snapshot is unaffected.
    EXPECT_FALSE(st.Tunnels[0].Up);
}

TEST(Events, StateEventsOnlyOnChange) {
    std::mutex mu;
    std::vector<std::string> got;
    Options o = opts({spec("http", "3000")});
    o.OnEvent = [&](const Event& ev) {
        std::lock_guard lk(mu);
        got.push_back(std::string(eventTypeText(ev.Type)) + ":" + std::string(stateText(ev.State)));
    };
    auto a = New(o);
    ASSERT_TRUE(a);
    Agent& ag = **a;

    // State changes are kept even without a bus, but only changes made while the bus is open reach
    // OnEvent, and a repeated state sends nothing: of these seven calls only Reconnecting and the
    // later Online are delivered, and the final Closed still shows in Status().
    P::setState(ag, State::Online);  // before any run: nowhere to deliver
    P::openBus(ag);
    EXPECT_TRUE(P::hasBus(ag));
    P::setState(ag, State::Online);  // unchanged
    P::setState(ag, State::Reconnecting);
    P::setState(ag, State::Reconnecting);
    P::setState(ag, State::Online);
    P::closeBus(ag);
    EXPECT_FALSE(P::hasBus(ag));
    P::setState(ag, State::Closed);  // after the run: discarded
    // An event emitted after closeBus is dropped as well.
    P::emit(ag, Event{});

    EXPECT_EQ(got, (std::vector<std::string>{"state:reconnecting", "state:online"}));
    EXPECT_EQ(ag.Status().State, State::Closed);
}

TEST(Events, NoCallbackMeansNoBus) {
    auto a = New(opts({spec("http", "3000")}));
    ASSERT_TRUE(a);
    // Without OnEvent openBus creates no bus, yet state changes are still recorded: the last of
    // the 5000, i = 4999, is odd and sets Online.
    P::openBus(**a);
    EXPECT_FALSE(P::hasBus(**a));
    for (int i = 0; i < 5000; ++i) P::setState(**a, i % 2 ? State::Online : State::Reconnecting);
    P::closeBus(**a);
    EXPECT_EQ((*a)->Status().State, State::Online);
}

TEST(Events, EmitFromManyThreadsWhileClosing) {
    std::atomic<int> delivered{0};
    Options o = opts({spec("http", "3000")});
    o.OnEvent = [&](const Event&) { delivered++; };
    auto a = New(o);
    ASSERT_TRUE(a);
    Agent& ag = **a;
    P::openBus(ag);
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    // Three threads emit Error events and read Status() concurrently with closeBus.
    for (int t = 0; t < 3; ++t) {
        emitters.emplace_back([&] {
            while (!stop) {
                Event ev;
                ev.Type = EventType::Error;
                P::emit(ag, ev);
                (void)ag.Status();
            }
        });
    }
    while (delivered < 100) std::this_thread::yield();
    P::closeBus(ag);
    // The test requires that no delivery lands after closeBus returns, so the count taken then
    // must equal the count after the emitters stop.
    int atClose = delivered.load();
    stop = true;
    for (auto& th : emitters) th.join();
    EXPECT_EQ(delivered.load(), atClose);
}

}  // namespace
}  // namespace halvarin::agent
