/*
 * Tests that the plain status view turns agent events into timestamped text lines, written to a
 * temporary file and read back. A Fixture builds the view over a tmpfile with a colour flag, a
 * multi-tunnel flag, a server URL, a status callback that reads the fixture's own status field,
 * and a fixed clock. Helper functions build tunnel, request, notice and state events. Each test
 * feeds events through HandleEvent or line and compares the whole output in one assertion.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "agent/errors.h"
#include "cli/plain_view.h"
#include "proto/messages.h"
#include "unit/cli/cli_testing.h"

using namespace halvarin;
using agent::Event;
using agent::EventType;

using cli::testing::slurp;

namespace {

// f and status are declared before view, so both exist by the time view's constructor receives f
// and the lambda that captures this.
struct Fixture {
    std::FILE* f = std::tmpfile();
    agent::Status status;
    cli::plainView view;
    // color turns on escape codes, and multi adds a [tunnel] tag to tunnel lines. The status
    // callback returns status at each call, so tests can fill Account fields after construction
    // and before the Online event.
    Fixture(bool color, bool multi)
        : view(f, color, multi, "wss://t.example/_halvarin/tunnel", [this] { return status; },
               [] { return std::chrono::system_clock::from_time_t(1797227081); }) {
        // UTC makes the fixed clock format to the same wall time on any machine. This runs after
        // view is built but before any line is written.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~Fixture() { std::fclose(f); }
    // Returns everything written to f so far, as read back by slurp.
    std::string out() { return slurp(f); }
};

// err defaults to empty; a TunnelDown event with no error prints "stopped" as its reason, as the
// first test expects.
Event tunnelEvent(EventType t, std::string name, std::string err = "") {
    auto ts = std::make_shared<agent::TunnelStatus>();
    ts->Name = std::move(name);
    ts->PublicURL = "https://web.example";
    ts->LocalAddr = "http://localhost:3000";
    ts->Err = std::move(err);
    Event e;
    e.Type = t;
    e.Tunnel = ts;
    return e;
}

// Method and Duration are fixed, so every expected request line reads "GET ... 12ms".
Event requestEvent(std::string path, int status, std::string tunnel) {
    auto r = std::make_shared<agent::RequestLog>();
    r->Method = "GET";
    r->Path = std::move(path);
    r->Status = status;
    r->Duration = std::chrono::milliseconds(12);
    r->Tunnel = std::move(tunnel);
    Event e;
    e.Type = EventType::Request;
    e.Request = r;
    return e;
}

Event noticeEvent(std::string level, std::string code, std::string message) {
    Event e;
    e.Type = EventType::Notice;
    e.Notice = std::make_shared<proto::Notice>(proto::Notice{std::move(level), std::move(code), std::move(message)});
    return e;
}

Event stateEvent(agent::State s) {
    Event e;
    e.Type = EventType::StateChanged;
    e.State = s;
    return e;
}

}  // namespace

// multi is true, so the Forwarding and request lines carry [web]. Online prints two lines, the
// account and the server, from the status callback. Closed prints nothing, and neither does the
// fatal error.
TEST(PlainView, LinesForEveryEventKind) {
    Fixture fx(false, true);
    fx.status.Account.Email = "dev@example.com";
    fx.status.Account.Plan = "Free";
    fx.status.ServerName = "eu-1";
    fx.status.ServerRegion = "Frankfurt";
    fx.view.line("Web Interface http://127.0.0.1:4040");
    fx.view.HandleEvent(stateEvent(agent::State::Connecting));
    fx.view.HandleEvent(stateEvent(agent::State::Online));
    fx.view.HandleEvent(tunnelEvent(EventType::TunnelUp, "web"));
    fx.view.HandleEvent(requestEvent("/", 200, "web"));
    fx.view.HandleEvent(tunnelEvent(EventType::TunnelDown, "ssh"));
    fx.view.HandleEvent(stateEvent(agent::State::Reconnecting));
    fx.view.HandleEvent(stateEvent(agent::State::Closed));
    Event err;
    err.Type = EventType::Error;
    err.Err = base::Error::msg("dial failed");
    fx.view.HandleEvent(err);
    err.Err = agent::fatalError("auth_failed", "");
    fx.view.HandleEvent(err);  // fatal errors are printed once by the command line
    fx.view.HandleEvent(noticeEvent("warn", "c", "disk low"));
    fx.view.HandleEvent(noticeEvent("error", "c", "bad"));
    // A message of only spaces falls back to the notice code, giving "Notice: maint".
    fx.view.HandleEvent(noticeEvent("info", "maint", "   "));
    EXPECT_EQ(fx.out(),
              "2026-12-14 05:44:41 Web Interface http://127.0.0.1:4040\n"
              "2026-12-14 05:44:41 Connecting to wss://t.example/_halvarin/tunnel\n"
              "2026-12-14 05:44:41 Session online as dev@example.com (Plan: Free)\n"
              "2026-12-14 05:44:41 Server eu-1 (Frankfurt)\n"
              "2026-12-14 05:44:41 Forwarding https://web.example -> http://localhost:3000 [web]\n"
              "2026-12-14 05:44:41 GET / 200 OK 12ms [web]\n"
              "2026-12-14 05:44:41 Tunnel ssh is down: stopped\n"
              "2026-12-14 05:44:41 Session reconnecting...\n"
              "2026-12-14 05:44:41 Connection error: dial failed\n"
              "2026-12-14 05:44:41 Warning: disk low\n"
              "2026-12-14 05:44:41 Error: bad\n"
              "2026-12-14 05:44:41 Notice: maint\n");
}

// multi is false, so no tags appear. The ESC in the tunnel name becomes '?', and the tab and
// newline in the path and error become spaces. Online with an empty status prints only "Session
// online", with no account or server lines.
TEST(PlainView, OutsideTextIsSanitisedAndOneTunnelHasNoTags) {
    Fixture fx(false, false);
    fx.view.HandleEvent(tunnelEvent(EventType::TunnelUp, "we\x1b[2Jb"));
    fx.view.HandleEvent(requestEvent("/a\tb\nc", 404, "web"));
    fx.view.HandleEvent(tunnelEvent(EventType::TunnelDown, "w\x1b", "gone\naway"));
    fx.view.HandleEvent(stateEvent(agent::State::Online));
    EXPECT_EQ(fx.out(),
              "2026-12-14 05:44:41 Forwarding https://web.example -> http://localhost:3000\n"
              "2026-12-14 05:44:41 GET /a b c 404 Not Found 12ms\n"
              "2026-12-14 05:44:41 Tunnel w? is down: gone away\n"
              "2026-12-14 05:44:41 Session online\n");
}

// With colour on, only "Session online" (green) and the 5xx status with its reason (red) are
// wrapped. The Connecting line stays plain.
TEST(PlainView, ColourOnlyOnTheNamedParts) {
    Fixture fx(true, false);
    fx.view.HandleEvent(stateEvent(agent::State::Online));
    // An empty tunnel name leaves no tag even aside from multi being false.
    fx.view.HandleEvent(requestEvent("/x", 502, ""));
    fx.view.HandleEvent(stateEvent(agent::State::Connecting));
    EXPECT_EQ(fx.out(),
              "2026-12-14 05:44:41 \x1b[32mSession online\x1b[0m\n"
              "2026-12-14 05:44:41 GET /x \x1b[31m502 Bad Gateway\x1b[0m 12ms\n"
              "2026-12-14 05:44:41 Connecting to wss://t.example/_halvarin/tunnel\n");
}
