// The agent against halvarin-server: coming online, the broker and resume
// paths, the handshake's failures, tunnel requests and their retries, the
// control loop's messages, and reconnecting after the server goes away.

#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"
#include "unit/agent/fake_http.h"
#include "proto/messages.h"

namespace halvarin::agent::sessiontest {
namespace {

using server::BrokerReply;
using server::Reply;

// Keeps the last matching event rather than the first, so a tunnel that went up twice yields its
// latest status. Events of other types, events with no Tunnel and other names are skipped. A null
// result means no such event, which callers test before dereferencing.
std::shared_ptr<const TunnelStatus> lastTunnelEvent(const std::vector<Event>& evs, EventType t,
                                                    const std::string& name) {
    std::shared_ptr<const TunnelStatus> out;
    for (const auto& ev : evs) {
        if (ev.Type == t && ev.Tunnel && ev.Tunnel->Name == name) out = ev.Tunnel;
    }
    return out;
}

// Looks the name up in the server's own tunnel list, so tests can compare the agent's reported URL
// with what the server assigned. An empty string means the server holds no tunnel of that name.
std::string publicURLOf(server::Server& s, const std::string& name) {
    for (const auto& t : s.tunnels()) {
        if (t.name == name) return t.publicURL;
    }
    return {};
}

TEST(Session, ComesOnlineAndStops) {
    Harness h;
    h.start(h.options({tunnelSpec("http", "3000", "web"), tunnelSpec("tcp", "22", "db")}));
    // TunnelUp is counted across all tunnels, so 2 here means one for each of "web" and "db".
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 2));

    auto evs = h.events();
    // At least Connecting, Online and the two TunnelUp events; the first two must be the state
    // changes, in that order.
    ASSERT_GE(evs.size(), 4u);
    EXPECT_EQ(evs[0].Type, EventType::StateChanged);
    EXPECT_EQ(evs[0].State, State::Connecting);
    EXPECT_EQ(evs[1].Type, EventType::StateChanged);
    EXPECT_EQ(evs[1].State, State::Online);
    auto web = lastTunnelEvent(evs, EventType::TunnelUp, "web");
    auto db = lastTunnelEvent(evs, EventType::TunnelUp, "db");
    ASSERT_TRUE(web && db);
    EXPECT_TRUE(web->Up);
    EXPECT_EQ(web->PublicURL, publicURLOf(h.srv(), "web"));
    EXPECT_FALSE(web->PublicURL.empty());
    // The spec gave only "3000"; the agent reports it expanded to a full local URL.
    EXPECT_EQ(web->LocalAddr, "http://localhost:3000");
    EXPECT_EQ(web->ServerID, h.srv().options().serverID);
    EXPECT_EQ(db->PublicURL, publicURLOf(h.srv(), "db"));
    EXPECT_TRUE(db->PublicURL.starts_with("tcp://")) << db->PublicURL;

    // The broker gave a ticket; the session went online with it.
    auto auths = h.srv().auths();
    // The harness leaves the broker on, so the one authentication must carry a broker ticket and
    // the log line must say broker mode.
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_TRUE(auths[0].Token.starts_with(version::kTicketPrefix));
    EXPECT_EQ(auths[0].ProtocolVersion, 1);
    auto connected = h.log().withMsg("connected to Halvarin");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_NE(connected[0].find("\"mode\":\"broker\""), std::string::npos) << connected[0];

    Status st = h.agent().Status();
    EXPECT_EQ(st.State, State::Online);
    EXPECT_EQ(st.ServerID, h.srv().options().serverID);
    EXPECT_EQ(st.Account.Email, h.srv().options().account.Email);
    EXPECT_FALSE(st.ServerVersion.empty());
    ASSERT_EQ(st.Tunnels.size(), 2u);
    EXPECT_TRUE(st.Tunnels[0].Up && st.Tunnels[1].Up);
    // The first latency ping is sent at once.
    for (int i = 0; i < 200 && h.agent().Status().Latency == Duration::zero(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GT(h.agent().Status().Latency, Duration::zero());

    // stop cancels the context and joins; Run must return ErrCanceled, not a session error, and
    // quickly.
    Duration took = h.stop();
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(h.result().is(base::ErrCanceled)) << h.result().text();
    evs = h.events();
    EXPECT_EQ(evs.back().Type, EventType::StateChanged);
    EXPECT_EQ(evs.back().State, State::Closed);
    auto down = lastTunnelEvent(evs, EventType::TunnelDown, "web");
    ASSERT_TRUE(down);
    // Shutting down reports each tunnel down with this text while keeping its public URL, and
    // Latency is reset to zero once the run is over.
    EXPECT_EQ(down->Err, "disconnected from the server");
    EXPECT_EQ(down->PublicURL, web->PublicURL);
    EXPECT_TRUE(h.log().withMsg("tasks still running at the end of the run").empty());
    EXPECT_EQ(h.agent().Status().Latency, Duration::zero());
    // The server notices the closed connection on its own schedule, hence the wait rather than a
    // direct check.
    EXPECT_TRUE(h.srv().waitUntil([&] { return h.srv().sessions().empty(); }, 5s));
}

TEST(Session, ForwardsAndEndsCleanly) {
    // A local server that keeps connections open, so the tunnel's transport pools one.
    testing_support::FakeHTTPServer local([](const testing_support::FakeRequest& r) {
        // Echoes the request target as the body with a Content-Length, so the answer is complete
        // without closing the connection.
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.target.size()) + "\r\n\r\n" + r.target;
    });
    Harness h;
    h.start(h.options({tunnelSpec("http", std::to_string(local.port()), "web")}));
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 1));
    std::string url = lastTunnelEvent(h.events(), EventType::TunnelUp, "web")->PublicURL;
    // The Host header carries the tunnel's host, which is how the server's public HTTP port routes
    // the request to this tunnel; the echoed body must then end in "/hello".
    std::string answer = httpGet(h.addrs().publicHTTPPort, hostOfURL(url), "/hello");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("/hello")) << answer;
    ASSERT_TRUE(h.waitCount(EventType::Request, 1));
    EXPECT_EQ(h.agent().Status().ConnsTotal, 1);

    // The pooled connection to the local server is still open here, yet stopping must take under 3
    // s and leave no task running.
    Duration took = h.stop();
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(h.log().withMsg("tasks still running at the end of the run").empty());
}

TEST(Session, DirectWithoutBroker) {
    Harness h;
    Options o = h.options({tunnelSpec("http", "3000", "web")});
    o.DisableBroker = true;
    h.start(o);
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 1));
    // With the broker off the raw authtoken is sent as is, the broker is never called and the log
    // reports direct mode.
    EXPECT_EQ(h.srv().auths().at(0).Token, authtoken());
    EXPECT_EQ(h.srv().counters().brokerCalls, 0u);
    EXPECT_NE(h.log().withMsg("connected to Halvarin").at(0).find("\"mode\":\"direct\""), std::string::npos);
}

TEST(Session, ResumeWhenTheBrokerIsDown) {
    testsupport::CapturedLog serverLog;
    server::Options so;
    // Port 0 lets the OS pick a free TLS port; addrs() then holds the real URL.
    so.tlsListen = "127.0.0.1:0";
    // A captured server log at Info level makes its "session online" lines, with their mode,
    // readable below.
    so.logger = serverLog.logger(base::Level::Info);
    Harness h(so);
    Options o = h.options({tunnelSpec("http", "3000", "web")});
    o.ServerURL = h.addrs().tlsTunnelURL;
    h.start(o);
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 1));
    std::string url = lastTunnelEvent(h.events(), EventType::TunnelUp, "web")->PublicURL;

    // The broker goes down (asking for two minutes) and the connection drops.
    BrokerReply down;
    down.status = 503;
    // A 503 asking for 120 s: if the agent honoured this it would wait two minutes, which the wait
    // check below rules out.
    down.retryAfter = "120";
    h.srv().setBrokerDefault(down);
    h.srv().dropSessions();
    // A second TunnelUp proves the session came back even though the broker stayed down.
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 2));

    auto sessions = h.srv().sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].tls);
    // The server accepts a resume credential only with a proof bound to this TLS connection.
    auto online = serverLog.withMsg("session online");
    // Two server-side "session online" lines: the first session, then the resumed one.
    ASSERT_EQ(online.size(), 2u);
    EXPECT_NE(online[1].find("\"mode\":\"resume\""), std::string::npos) << online[1];
    auto auths = h.srv().auths();
    ASSERT_EQ(auths.size(), 2u);
    EXPECT_TRUE(auths[1].Token.starts_with(version::kResumePrefix));
    EXPECT_FALSE(auths[1].Proof.empty());
    EXPECT_NE(h.log().withMsg("connected to Halvarin").back().find("\"mode\":\"resume\""), std::string::npos);
    // Only the wait after the lost connection; none for the broker's outage.
    auto waits = h.waits();
    // The only recorded wait is the back-off after the drop, under 2 s; the broker's 503 and its
    // Retry-After added none.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_LT(waits[0].computed, 2s);
    EXPECT_EQ(h.errors(), std::vector<std::string>{"connection to the server was lost"});
    // The resumed session got the same public URL back.
    EXPECT_EQ(lastTunnelEvent(h.events(), EventType::TunnelUp, "web")->PublicURL, url);
}

TEST(Session, RefusedResumeAsksTheBrokerAgain) {
    server::Options so;
    so.tlsListen = "127.0.0.1:0";
    Harness h(so);
    Options o = h.options({tunnelSpec("http", "3000", "web")});
    o.ServerURL = h.addrs().tlsTunnelURL;
    o.MaxBackoff = 500ms;  // so that the refusal's minimum shows
    h.start(o);
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 1));

    // One broker outage, then the resume attempt is refused as an invalid ticket.
    BrokerReply down;
    down.status = 503;
    // Only the next broker call fails; later ones fall back to the default reply, which gives a
    // ticket.
    h.srv().scriptBroker({down});
    // The scripted refusal applies to the next authentication, which is the resume attempt after
    // the drop.
    h.srv().scriptAuth({Reply::refuse("ticket_invalid")});
    h.srv().dropSessions();
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 2));

    auto auths = h.srv().auths();
    // Three authentications: the first ticket, the refused resume, then a fresh ticket.
    ASSERT_EQ(auths.size(), 3u);
    EXPECT_TRUE(auths[1].Token.starts_with(version::kResumePrefix));
    EXPECT_TRUE(auths[2].Token.starts_with(version::kTicketPrefix));  // the credential was forgotten
    auto errs = h.errors();
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[1], "the server refused the session: server error (ticket_invalid)");
    auto waits = h.waits();
    ASSERT_EQ(waits.size(), 2u);
    // With MaxBackoff at 500 ms, a wait of 1 s to 1.2 s after the refusal can only come from a
    // minimum the refusal imposes.
    EXPECT_GE(waits[1].computed, 1s);
    EXPECT_LE(waits[1].computed, 1200ms);
    // Broker calls: the first ticket, the 503, and the one that gave the new ticket.
    EXPECT_EQ(h.srv().counters().brokerCalls, 3u);
}

TEST(Session, HandshakeFailures) {
    struct Case {
        const char* name;
        Reply reply;
        std::string want;
    };
    const Case cases[] = {
        {"never", Reply::never(), "the server did not answer the authentication request within 1.5s"},
        {"notice first", Reply::message("notice", R"({"level":"info","message":"hi"})"),
         "protocol error: expected auth_resp, got \"notice\""},
        {"bad payload", Reply::message("auth_resp", R"({"ok":"yes"})"), "protocol error: "},
        {"tcp limit", Reply::refuse("tcp_limit"),
         "the server refused the session: your plan's TCP tunnel limit has been reached"},
        {"own text", Reply::refuse("tcp_limit", "Too many TCP tunnels."),
         "the server refused the session: Too many TCP tunnels."},
        {"dropped", Reply::drop(), "read authentication response: connection to the server was lost"},
    };
    // Each case gets a fresh server and agent; only the first authentication gets the scripted
    // reply and the retry is answered normally, so exactly one error and one wait are expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Long enough for the next attempt's handshake on a loaded machine under ASan.
        h.tune([](runTuning& t) { t.handshakeTimeout = 1500ms; });
        h.srv().scriptAuth({c.reply});
        h.start(h.options({tunnelSpec("http", "3000", "web")}));
        // The next attempt succeeds.
        ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 1));
        auto errs = h.errors();
        ASSERT_EQ(errs.size(), 1u);
        // A prefix match, so the "bad payload" case checks only that a protocol error was
        // reported, not the decoder's detail.
        EXPECT_TRUE(errs[0].starts_with(c.want)) << errs[0];
        EXPECT_EQ(h.waits().size(), 1u);
    }
}

TEST(Session, StoppingDuringTheHandshake) {
    Harness h;
    h.srv().scriptAuth({Reply::never()});
    h.start(h.options({tunnelSpec("http", "3000", "web")}));
    // Waiting until the server has seen the authentication request puts the agent inside the
    // handshake when it is stopped.
    ASSERT_TRUE(h.srv().waitUntil([&] { return h.srv().counters().auths >= 1; }, 10s));
    Duration took = h.stop();
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(h.result().is(base::ErrCanceled)) << h.result().text();
    // Cancelling mid-handshake must not surface as an error event.
    EXPECT_TRUE(h.errors().empty());
}

TEST(Session, FatalRefusals) {
    {
        Harness h;
        h.srv().scriptAuth({Reply::refuse("auth_failed", "Token revoked on 1 May.")});
        h.start(h.options({tunnelSpec("http", "3000", "web")}));
        // A fatal refusal ends Run by itself, with no retry: one authentication and no waits.
        ASSERT_TRUE(h.waitDone());
        const auto* f = h.result().as<FatalError>();
        ASSERT_TRUE(f) << h.result().text();
        EXPECT_EQ(f->Code, "auth_failed");
        // When the server supplies its own text, the error text is that text verbatim.
        EXPECT_EQ(h.result().text(), "Token revoked on 1 May.");
        EXPECT_EQ(h.srv().counters().auths, 1u);
        EXPECT_TRUE(h.waits().empty());
    }
    {
        // A fatal code in a tunnel answer ends the run at once, without a "tunnel_down".
        Harness h;
        h.srv().scriptTunnel({Reply::refuse("account_suspended")});
        h.start(h.options({tunnelSpec("http", "3000", "web")}));
        ASSERT_TRUE(h.waitDone());
        ASSERT_TRUE(h.result().as<FatalError>());
        EXPECT_EQ(h.result().as<FatalError>()->Code, "account_suspended");
        // Without server text the agent supplies its own wording for the code.
        EXPECT_EQ(h.result().text(), "your Halvarin account is suspended");
        EXPECT_EQ(Harness::count(h.events(), EventType::TunnelDown), 0u);
        // Even a fatal end closes with a Closed state event.
        EXPECT_EQ(h.events().back().State, State::Closed);
    }
}

TEST(Session, EveryTunnelPermanent) {
    {
        Harness h;
        Reply tcp = Reply::refuse("tcp_not_allowed");
        tcp.tunnelName = "db";
        Reply dom = Reply::refuse("domain_not_verified");
        dom.tunnelName = "site";
        // Each scripted refusal names its tunnel, so both requests are refused with codes that
        // never succeed on retry.
        h.srv().scriptTunnel({tcp, dom});
        TunnelSpec site = tunnelSpec("http", "3000", "site");
        site.Hostname = "www.example.com";
        h.start(h.options({tunnelSpec("tcp", "22", "db"), site}));
        ASSERT_TRUE(h.waitDone());
        const auto* f = h.result().as<FatalError>();
        ASSERT_TRUE(f) << h.result().text();
        EXPECT_EQ(f->Code, "tcp_not_allowed");
        // With both tunnels refused for good the run ends fatally; the error is the first
        // tunnel's, its text prefixed with the tunnel name, and both tunnels get a TunnelDown.
        EXPECT_EQ(h.result().text(), "tunnel \"db\": your plan does not include TCP tunnels");
        EXPECT_EQ(Harness::count(h.events(), EventType::TunnelDown), 2u);
        EXPECT_TRUE(h.waits().empty());
    }
    {
        Harness h;
        h.srv().scriptTunnel({Reply::refuse("tcp_not_allowed")});
        h.start(h.options({tunnelSpec("tcp", "22", "db")}));
        ASSERT_TRUE(h.waitDone());
        // With a single tunnel the same code gives the text without the tunnel prefix.
        EXPECT_EQ(h.result().text(), "your plan does not include TCP tunnels");
    }
}

TEST(Session, TunnelRetries) {
    Harness h;
    // Two refusals, then the third request succeeds; the session itself is never dropped.
    h.srv().scriptTunnel({Reply::refuse("subdomain_taken"), Reply::refuse("subdomain_taken")});
    TunnelSpec blog = tunnelSpec("http", "3000", "blog");
    blog.Subdomain = "myblog";
    h.start(h.options({blog}));
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 1));

    auto waits = h.waits();
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].what, "tunnel_retry");
    // The retry delay grows: about 4–6 s after the first refusal, then about 8–12 s after the
    // second.
    EXPECT_GE(waits[0].computed, 4s);
    EXPECT_LT(waits[0].computed, 6s);
    EXPECT_GE(waits[1].computed, 8s);
    EXPECT_LT(waits[1].computed, 12s);
    auto downs = h.events();
    auto down = lastTunnelEvent(downs, EventType::TunnelDown, "blog");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->Err, "this hostname is already in use by another tunnel");
    // The tunnel never came up before failing, so its down event has no public URL.
    EXPECT_TRUE(down->PublicURL.empty());
    // Reported loudly once, then quietly while the reason stays the same.
    std::size_t warn = 0, debug = 0;
    // Two failures with the same reason: the first logged at WARN, the repeat at DEBUG.
    for (const auto& l : h.log().withMsg("tunnel request failed")) {
        warn += l.find("\"level\":\"WARN\"") != std::string::npos;
        debug += l.find("\"level\":\"DEBUG\"") != std::string::npos;
    }
    EXPECT_EQ(warn, 1u);
    EXPECT_EQ(debug, 1u);
    // A failing tunnel request leaves the session Online.
    EXPECT_EQ(h.agent().Status().State, State::Online);
}

TEST(Session, AnswerWithoutTunnelID) {
    Harness h;
    // An answer with a request id but no tunnel id counts as a failed request and is retried.
    h.srv().scriptTunnel({Reply::message("tunnel_resp", R"({"req_id":"req-1"})")});
    h.start(h.options({tunnelSpec("http", "3000", "web")}));
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 1));
    auto down = lastTunnelEvent(h.events(), EventType::TunnelDown, "web");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->Err, "the server did not return a tunnel id");
    EXPECT_EQ(h.waits().at(0).what, "tunnel_retry");
    // The failure is logged with code "internal", as no server code came with it.
    EXPECT_NE(h.log().withMsg("tunnel request failed").at(0).find("\"code\":\"internal\""), std::string::npos);
}

TEST(Session, ControlMessages) {
    Harness h;
    h.start(h.options({tunnelSpec("http", "3000", "web"), tunnelSpec("http", "4000", "api")}));
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 2));
    // Recorded so the check below can show that the closed tunnel is not requested again.
    auto reqsBefore = h.srv().counters().tunnelReqs;

    // A closure without a reason; the tunnel stays down for the rest of the session.
    ASSERT_TRUE(h.srv().closeTunnel("web", ""));
    ASSERT_TRUE(h.waitCount(EventType::TunnelDown, 1));
    auto down = lastTunnelEvent(h.events(), EventType::TunnelDown, "web");
    // An empty reason is reported with this wording, and the down event keeps the public URL.
    EXPECT_EQ(down->Err, "closed by the server: no reason given");
    EXPECT_FALSE(down->PublicURL.empty());

    // A notice, an unknown type and a closure of an unknown tunnel change nothing else.
    proto::Notice n{"warn", "quota_soon", "80% of your bandwidth is used"};
    h.srv().sendNotice(n);
    h.srv().sendMessage("ping", "");
    // "ping" is not a known control type and "tun_nope" matches no tunnel; both must be ignored.
    h.srv().sendMessage("tunnel_closed", R"({"tunnel_id":"tun_nope","reason":"x"})");
    ASSERT_TRUE(h.waitCount(EventType::Notice, 1));
    Event notice;
    for (const auto& ev : h.events()) {
        if (ev.Type == EventType::Notice) notice = ev;
    }
    ASSERT_TRUE(notice.Notice);
    EXPECT_EQ(*notice.Notice, n);
    // The ignored closure may be handled after the notice event, so its log line is waited for
    // separately.
    ASSERT_TRUE(h.srv().waitUntil(
        [&] { return !h.log().withMsg("ignoring tunnel_closed for unknown tunnel").empty(); }, 5s));
    EXPECT_EQ(h.log().withMsg("ignoring unknown control message").size(), 1u);
    EXPECT_NE(h.log().withMsg("server notice").at(0).find("\"level\":\"WARN\""), std::string::npos);
    // No new tunnel request since the closure: a server-closed tunnel stays down for this session.
    EXPECT_EQ(h.srv().counters().tunnelReqs, reqsBefore);
    EXPECT_TRUE(h.errors().empty());
    Status st = h.agent().Status();
    // Status lists tunnels in the order of the options: web, then api.
    EXPECT_FALSE(st.Tunnels[0].Up);
    EXPECT_TRUE(st.Tunnels[1].Up);

    // An undecodable payload ends the session; the next one asks for both tunnels again.
    h.srv().sendMessage("tunnel_closed", "[1]");
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 4));
    auto errs = h.errors();
    // The closure, notice and ignored messages produced no error events; only the decode failure
    // did.
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0].starts_with("protocol error: ")) << errs[0];
}

TEST(Session, DuplicateTunnelID) {
    Harness h;
    // The server answers "api" with an id that is already active, here web's.
    Reply dup = Reply::reuseID();
    dup.tunnelName = "api";
    h.srv().scriptTunnel({dup});
    h.start(h.options({tunnelSpec("http", "3000", "web"), tunnelSpec("http", "4000", "api")}));
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 1));
    // The log line shows the answer was handled before the counts are checked.
    ASSERT_TRUE(h.srv().waitUntil([&] { return !h.log().withMsg("server reused an active tunnel id").empty(); }, 5s));
    // The answer counts, but the tunnel is neither up nor retried in this session.
    EXPECT_EQ(Harness::count(h.events(), EventType::TunnelUp), 1u);
    EXPECT_EQ(Harness::count(h.events(), EventType::TunnelDown), 0u);
    EXPECT_TRUE(h.waits().empty());
    Status st = h.agent().Status();
    EXPECT_TRUE(st.Tunnels[0].Up);
    EXPECT_FALSE(st.Tunnels[1].Up);
}

TEST(Session, ReconnectReclaimsAddresses) {
    Harness h;
    h.start(h.options({tunnelSpec("http", "3000", "web"), tunnelSpec("tcp", "22", "db")}));
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 2));
    // Public URLs as the server assigned them, compared after the reconnect.
    std::string web = publicURLOf(h.srv(), "web"), db = publicURLOf(h.srv(), "db");

    h.srv().dropSessions();
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 4));
    EXPECT_EQ(publicURLOf(h.srv(), "web"), web);
    EXPECT_EQ(publicURLOf(h.srv(), "db"), db);
    // The second broker request carried the hints and the last server.
    auto reqs = h.srv().brokerRequests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].second.LastServerID, h.srv().options().serverID);
    ASSERT_EQ(reqs[1].second.Tunnels.size(), 2u);
    // web is http and carries a hostname to reclaim; db is tcp and carries a port.
    EXPECT_FALSE(reqs[1].second.Tunnels[0].ReclaimHostname.empty());
    EXPECT_NE(reqs[1].second.Tunnels[1].ReclaimPort, 0);
    EXPECT_EQ(h.errors(), std::vector<std::string>{"connection to the server was lost"});
    auto downs = h.events();
    EXPECT_EQ(lastTunnelEvent(downs, EventType::TunnelDown, "db")->Err, "disconnected from the server");
    // One drop gives one Reconnecting and a second Online.
    EXPECT_EQ(Harness::count(downs, EventType::StateChanged, State::Reconnecting), 1u);
    EXPECT_EQ(Harness::count(downs, EventType::StateChanged, State::Online), 2u);
}

TEST(Session, ServerRestart) {
    Harness h;
    // Real waits, a twentieth of the computed back-off.
    h.start(h.options({tunnelSpec("http", "3000", "web"), tunnelSpec("tcp", "22", "db")}),
            [](std::string_view, Duration d) { return d / 20; });
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 2));
    std::string web = publicURLOf(h.srv(), "web"), db = publicURLOf(h.srv(), "db");

    // The server is stopped and restarted on the same object; the harness destructor stops it
    // again.
    h.srv().stop();
    ASSERT_TRUE(h.waitWaits("backoff", 3));  // a few attempts fail while it is down
    ASSERT_TRUE(h.srv().start());
    // A longer limit, as the back-off has grown while the server was down.
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 4, State::Connecting, 30s));
    EXPECT_EQ(publicURLOf(h.srv(), "web"), web);
    EXPECT_EQ(publicURLOf(h.srv(), "db"), db);

    auto waits = h.waits();
    ASSERT_GE(waits.size(), 3u);
    // Each of the first three waits exceeds 1.3 times the previous one, e.g. 1 s then 2 s passes
    // since 2 s > 1.3 s.
    for (std::size_t i = 1; i < 3; ++i) EXPECT_GT(waits[i].computed, waits[i - 1].computed * 13 / 10) << i;
    EXPECT_EQ(h.agent().Status().State, State::Online);

    Duration took = h.stop();
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(h.log().withMsg("tasks still running at the end of the run").empty());
}

TEST(Session, LongSessionRestartsTheBackoff) {
    Harness h;
    // Shared and atomic because the tuning lambda runs on the agent's thread while the test
    // changes it.
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    h.tune([offset](runTuning& t) {
        // The agent's clock runs offset seconds ahead, so a session can look long without the test
        // sleeping.
        t.steadyNow = [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); };
    });
    h.start(h.options({tunnelSpec("http", "3000", "web")}));
    std::size_t up = 1;
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, up));
    // Two short sessions double the delay; one that stayed online 31 s starts it afresh.
    for (int jump : {0, 0, 31}) {
        *offset += jump;
        h.srv().dropSessions();
        ASSERT_TRUE(h.waitCount(EventType::TunnelUp, ++up));
    }
    auto waits = h.waits();
    ASSERT_EQ(waits.size(), 3u);
    const Duration want[] = {1s, 2s, 1s};
    for (std::size_t i = 0; i < 3; ++i) {
        // Each wait must be within ±20 % of the expected value, e.g. 2 s → [1.6 s, 2.4 s).
        EXPECT_GE(waits[i].computed, want[i] * 8 / 10) << i;
        EXPECT_LT(waits[i].computed, want[i] * 12 / 10) << i;
    }
}

TEST(Session, RequestIDsAcrossRuns) {
    Harness h;
    h.start(h.options({tunnelSpec("http", "3000", "web")}));
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 1));
    // runAgain needs the last Run to have returned; stop has joined it.
    h.stop();
    h.runAgain();
    ASSERT_TRUE(h.waitCount(EventType::TunnelUp, 2));
    h.stop();
    // Each run requested "web" once; "req-3" shows the request counter carries over between Runs
    // of the same agent instead of restarting at req-1.
    EXPECT_EQ(SessionTestPeer::nextReqID(h.agent()), "req-3");
}

}  // namespace
}  // namespace halvarin::agent::sessiontest
