/*
 * Tests of Render, which turns a ScreenState into newline-terminated text for a given width, and
 * of composeFrame, which wraps that text in cursor and erase sequences. Helpers split the text
 * into lines, find a row by its label and strip escape sequences, so visible width can be measured
 * with textWidth. busyState fills every section with long, two-column and escape-laden text. The
 * tests assert exact rows, colours, ellipsis truncation and the column layout of the connection
 * counters and the request list.
 */
#include "termui/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termui/text.h"

using namespace halvarin;
using namespace halvarin::termui;
using namespace std::chrono_literals;

namespace {

// Splits on '\n' and expects the text to end in one; text after the last break would otherwise be
// dropped silently.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "the last line must end in a line break";
    return out;
}

// The line that starts with prefix; fails when there is none.
std::string lineWith(const std::string& text, const std::string& prefix) {
    for (const auto& l : lines(text)) {
        if (l.starts_with(prefix)) return l;
    }
    ADD_FAILURE() << "no line starts with \"" << prefix << "\" in\n" << text;
    return "";
}

// Removes each ESC followed by '[' together with everything through the next byte between '@' and
// '~'. Other bytes, including an ESC not followed by '[', stay in place.
std::string stripEscapes(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

agent::TunnelStatus tunnel(std::string name, std::string proto, bool up, std::string url, std::string err = "") {
    agent::TunnelStatus t;
    t.Name = std::move(name);
    t.Proto = std::move(proto);
    t.Up = up;
    t.PublicURL = std::move(url);
    t.LocalAddr = "http://localhost:3000";
    t.Err = std::move(err);
    return t;
}

agent::RequestLog request(std::string method, std::string path, int status, base::Duration d) {
    agent::RequestLog r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.Status = status;
    r.Duration = d;
    return r;
}

// A busy screen: everything that can appear, with outside texts that are long,
// wide or hostile.
ScreenState busyState() {
    ScreenState s;
    s.Status.State = agent::State::Reconnecting;
    s.Status.Account.Email = "someone@example.com";
    s.Status.Account.Plan = "Pro";
    s.Status.ServerName = "eu-1.tunnels.example";
    s.Status.ServerRegion = "eu";
    s.Status.Latency = 23ms;
    s.Status.ConnsTotal = 123456789;
    s.Status.ConnsOpen = 42;
    s.Status.Tunnels = {tunnel("web", "http", true, "https://web.example.com"),
                        tunnel("\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D", "tcp", false, "tcp://1.2.3.4:5678", "gone\x1b[2J"),
                        tunnel("api", "http", false, "", "subdomain taken")};
    s.Notices = {{{}, "warn", "W1", "The request inspector listens on 0.0.0.0:4040, so anyone who can reach this "
                                    "machine can read the captured requests."},
                 {{}, "info", "I1", "\xE4\xB8\xAD\xE6\x96\x87 maintenance tonight \x1b]0;pwned\x07"}};
    // Paths, names and messages mix three-byte two-column characters, raw escape bytes and a BEL,
    // so the width and sanitising checks meet all of them.
    s.Requests = {request("GET", "/\xE4\xB8\xAD\xE6\x96\x87/\xE4\xB8\xAD\xE6\x96\x87/\xE4\xB8\xAD\xE6\x96\x87/a/very/long/path/that/goes/on",
                          200, 3400us),
                  request("PROPFIND", "/x\x1b[31m", 503, 1500ms), request("POST", "/", 0, 61s)};
    s.WebURL = "http://127.0.0.1:4040";
    s.WebNote = "(listening on 0.0.0.0:4040: reachable from your network)";
    s.Version = "0.2.1";
    s.LastErr = "dial tcp 127.0.0.1:1: connection refused";
    return s;
}

}  // namespace

TEST(Render, NoLineIsWiderThanTheWidth) {
    ScreenState s = busyState();
    for (bool noColor : {true, false}) {
        s.NoColor = noColor;
        // Every width from 1 to 120, with and without colour: once styles are stripped, no line
        // may take more columns than the width, two-column characters counting as two.
        for (int width = 1; width <= 120; ++width) {
            for (const auto& l : lines(Render(s, width))) {
                EXPECT_LE(textWidth(stripEscapes(l)), width) << "width " << width << ": " << l;
            }
        }
    }
}

TEST(Render, NoColorWritesNoEscapeAndOutsideTextIsSanitised) {
    ScreenState s = busyState();
    s.NoColor = true;
    // At width 200 nothing is cut, so the sanitised fragments appear whole.
    std::string text = Render(s, 200);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    // The escape byte in a tunnel error and in a request path becomes ?, and the rest of each
    // sequence stays as plain text.
    EXPECT_NE(text.find("(gone?[2J)"), std::string::npos) << text;
    EXPECT_NE(text.find("/x?[31m"), std::string::npos) << text;

    // With colour the only escapes are our own styles: peer text still arrives as "?".
    s.NoColor = false;
    text = Render(s, 200);
    EXPECT_NE(text.find("(gone?[2J)"), std::string::npos) << text;
    // The BEL that ends the notice's sequence is replaced by ? too.
    EXPECT_NE(text.find("]0;pwned?"), std::string::npos) << text;

    // composeFrame still adds its cursor and erase sequences.
    EXPECT_EQ(composeFrame("a\n", 0, false), "\x1b[Ha\x1b[0m\x1b[K\x1b[J");
}

TEST(Render, TitleFitsTheWidth) {
    ScreenState s;
    s.NoColor = true;
    // Width 25 drops the hint entirely; 26 fits the name, two blanks and the 16-column hint
    // exactly.
    EXPECT_EQ(lines(Render(s, 25))[0], "halvarin");
    EXPECT_EQ(lines(Render(s, 26))[0], "halvarin  (Ctrl+C to quit)");
    std::string eighty = "halvarin" + std::string(56, ' ') + "(Ctrl+C to quit)";
    // Zero and negative widths fall back to 80 columns: 8 + 56 + 16 = 80.
    EXPECT_EQ(lines(Render(s, 0))[0], eighty);
    EXPECT_EQ(lines(Render(s, -3))[0], eighty);
    EXPECT_EQ(Render(s, 0), Render(s, 80));
    // Narrower than the name itself, the title keeps four characters plus an ellipsis: five
    // columns.
    EXPECT_EQ(lines(Render(s, 5))[0], "halv\u2026");

    s.NoColor = false;
    EXPECT_EQ(lines(Render(s, 26))[0], "\x1b[1m\x1b[36mhalvarin\x1b[0m  \x1b[90m(Ctrl+C to quit)\x1b[0m");
}

TEST(Render, TheWholeScreenOfAQuietRun) {
    ScreenState s;
    s.NoColor = true;
    s.Version = "0.2.1";
    s.WebNote = "disabled";
    s.Status.Tunnels = {tunnel("web", "http", false, "")};
    std::string pad19(19, ' ');
    // At width 40 the title gap is 40 - 8 - 16 = 16 blanks. The Forwarding value is cut to 21
    // columns ending in an ellipsis, so its row fills all 40. There is no Server row because no
    // server is known. An HTTP tunnel alone is enough to show the request header.
    EXPECT_EQ(Render(s, 40),
              "halvarin" + std::string(16, ' ') + "(Ctrl+C to quit)\n"
              "\n"
              "Session Status     connecting\n"
              "Account            -\n"
              "Version            0.2.1\n"
              "Latency            -\n"
              "Web Interface      disabled\n"
              "Forwarding         starting... -> http:\u2026\n"
              "\n"
              "Connections        ttl     opn\n" +
                  pad19 + "0       0\n"
                          "\n"
                          "HTTP Requests\n"
                          "-------------\n");
}

TEST(Render, RowsCutTheirTextAndDropWhatFollows) {
    ScreenState s;
    s.NoColor = true;
    s.WebURL = "http://127.0.0.1:4040/" + std::string(18, 'x');  // 40 characters
    ASSERT_EQ(s.WebURL.size(), 40u);
    s.WebNote = "note";
    // Labels take 19 columns, so width 30 leaves 11 for the value: ten characters and the
    // ellipsis; the note does not appear.
    EXPECT_EQ(lineWith(Render(s, 30), "Web Interface"), "Web Interface      http://127\u2026");

    // Two-column characters are never split: 11 columns hold five of them and the ellipsis.
    s.WebURL = "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD";
    EXPECT_EQ(lineWith(Render(s, 30), "Web Interface"),
              "Web Interface      \xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\u2026");
    // 12 columns: five fit before the ellipsis (a sixth would need 13).
    EXPECT_EQ(lineWith(Render(s, 31), "Web Interface"),
              "Web Interface      \xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\u2026");

    // Narrower than the label column: the label itself is cut.
    EXPECT_EQ(lineWith(Render(s, 10), "Web"), "Web Inter\u2026");

    // With a URL the note follows in yellow; without one the note is grey.
    s.NoColor = false;
    s.WebURL = "http://127.0.0.1:4041";
    EXPECT_EQ(lineWith(Render(s, 80), "Web Interface"),
              "Web Interface      http://127.0.0.1:4041\x1b[33m  note\x1b[0m");
    s.WebURL.clear();
    s.WebNote = "unavailable";
    EXPECT_EQ(lineWith(Render(s, 80), "Web Interface"), "Web Interface      \x1b[90munavailable\x1b[0m");
    s.WebNote.clear();
    EXPECT_EQ(lineWith(Render(s, 80), "Web Interface"), "Web Interface      \x1b[90m-\x1b[0m");
}

TEST(Render, StatusRows) {
    ScreenState s;
    s.NoColor = true;
    s.Status.Account.Name = "Team";
    s.Status.ServerID = "srv-7";
    // 1600us appears rounded to whole milliseconds, as 2ms.
    s.Status.Latency = 1600us;
    std::string text = Render(s, 80);
    EXPECT_EQ(lineWith(text, "Account"), "Account            Team");
    // With only ServerID set, the Server row shows it; the Account row likewise shows Name when no
    // Email is given.
    EXPECT_EQ(lineWith(text, "Server"), "Server             srv-7");
    EXPECT_EQ(lineWith(text, "Version"), "Version            -");
    EXPECT_EQ(lineWith(text, "Latency"), "Latency            2ms");

    s.Status = {};
    text = Render(s, 80);
    EXPECT_EQ(text.find("Server"), std::string::npos) << "no server row while the server is unknown";
    EXPECT_EQ(lineWith(text, "Account"), "Account            -");
    EXPECT_EQ(lineWith(text, "Latency"), "Latency            -");
}

TEST(Render, SessionStatesAndTheirColours) {
    struct Case {
        agent::State state;
        std::string lastErr;
        std::string want;
    } cases[] = {
        {agent::State::Online, "", "\x1b[32monline\x1b[0m"},
        {agent::State::Online, "old failure", "\x1b[32monline\x1b[0m"},
        {agent::State::Closed, "", "\x1b[31moffline\x1b[0m"},
        {agent::State::Connecting, "", "\x1b[33mconnecting\x1b[0m"},
        {agent::State::Reconnecting, "", "\x1b[33mreconnecting\x1b[0m"},
        {agent::State::Reconnecting, "connection refused",
         "\x1b[33mreconnecting\x1b[0m\x1b[90m (connection refused)\x1b[0m"},
    };
    for (const auto& c : cases) {
        ScreenState s;
        s.Status.State = c.state;
        s.LastErr = c.lastErr;
        EXPECT_EQ(lineWith(Render(s, 80), "Session Status"), "Session Status     " + c.want);
    }
    ScreenState s;
    s.NoColor = true;
    s.Status.State = agent::State::Reconnecting;
    s.LastErr = "connection refused";
    EXPECT_EQ(lineWith(Render(s, 80), "Session Status"), "Session Status     reconnecting (connection refused)");
}

TEST(Render, NoticesAreWrappedToTwoLines) {
    ScreenState s;
    s.NoColor = true;
    s.Notices = {{{}, "warn", "W", "one two three four five six seven eight nine ten eleven twelve"},
                 {{}, "info", "MAINTENANCE", "   "},
                 {{}, "error", "E", "  quota\tused up  "}};
    // At width 30 the first notice fills two lines, the second cut with an ellipsis (29 characters
    // and the ellipsis make 30). A blank message leaves just the code, and inner tabs and repeated
    // blanks collapse to single blanks. Notices start after the title and its blank line, and one
    // blank line separates them from the status rows.
    auto l = lines(Render(s, 30));
    ASSERT_GE(l.size(), 7u);
    EXPECT_EQ(l[2], "Warning: one two three four");
    EXPECT_EQ(l[3], "five six seven eight nine ten\u2026");
    EXPECT_EQ(l[4], "MAINTENANCE");
    EXPECT_EQ(l[5], "Error: quota used up");
    EXPECT_EQ(l[6], "");
    EXPECT_TRUE(l[7].starts_with("Session Status"));

    s.NoColor = false;
    l = lines(Render(s, 30));
    EXPECT_EQ(l[2], "\x1b[33mWarning: one two three four\x1b[0m");
    EXPECT_EQ(l[4], "\x1b[36mMAINTENANCE\x1b[0m");
    EXPECT_EQ(l[5], "\x1b[31mError: quota used up\x1b[0m");
}

TEST(Render, ForwardingRows) {
    ScreenState s;
    std::string text = Render(s, 80);
    // No tunnels: the value is a single dash in the grey style.
    EXPECT_EQ(lineWith(text, "Forwarding"), "Forwarding         \x1b[90m-\x1b[0m");

    s.Status.Tunnels = {tunnel("web", "http", true, "https://web.example.com")};
    EXPECT_EQ(lineWith(Render(s, 80), "Forwarding"), "Forwarding         https://web.example.com -> http://localhost:3000")
        << "one tunnel: no name tag";

    // With several tunnels each row ends in a grey [name] tag. A down tunnel that has a URL is
    // styled with its error in brackets. One with no URL shows "failed:" and its local address in
    // brackets. A nameless one gets no tag.
    s.Status.Tunnels = {tunnel("web", "http", true, "https://web.example.com"),
                        tunnel("db", "tcp", false, "tcp://h:5432", "server closed it"),
                        tunnel("api", "http", false, "", "subdomain taken"),
                        tunnel("", "http", false, "")};
    std::vector<std::string> rows;
    for (const auto& l : lines(Render(s, 120))) {
        // Each tunnel row repeats the Forwarding label, so cutting the first 19 columns leaves
        // just the value.
        if (l.starts_with("Forwarding")) rows.push_back(l.substr(19));
    }
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "https://web.example.com -> http://localhost:3000\x1b[90m  [web]\x1b[0m");
    EXPECT_EQ(rows[1], "\x1b[33mtcp://h:5432\x1b[0m\x1b[33m -> http://localhost:3000\x1b[0m"
                       "\x1b[90m (server closed it)\x1b[0m\x1b[90m  [db]\x1b[0m");
    EXPECT_EQ(rows[2], "\x1b[31mfailed: subdomain taken\x1b[0m\x1b[90m (-> http://localhost:3000)\x1b[0m"
                       "\x1b[90m  [api]\x1b[0m");
    EXPECT_EQ(rows[3], "\x1b[90mstarting... -> http://localhost:3000\x1b[0m") << "no tag without a name";
}

TEST(Render, ConnectionCounterColumns) {
    struct Case {
        std::int64_t total, open;
        std::string head, values;
    } cases[] = {
        {0, 0, "ttl     opn", "0       0"},
        {1234567, 3, "ttl     opn", "1234567 3"},
        {123456789, 12, "ttl       opn", "123456789 12"},
    };
    for (const auto& c : cases) {
        ScreenState s;
        s.NoColor = true;
        s.Status.ConnsTotal = c.total;
        s.Status.ConnsOpen = c.open;
        auto l = lines(Render(s, 80));
        auto it = std::find_if(l.begin(), l.end(), [](const std::string& x) { return x.starts_with("Connections"); });
        // The values row follows the header directly and is indented by the 19-column label width.
        ASSERT_NE(it + 1, l.end());
        EXPECT_EQ(*it, "Connections        " + c.head);
        EXPECT_EQ(*(it + 1), std::string(19, ' ') + c.values);
    }
}

TEST(Render, RequestSectionAndColumns) {
    ScreenState s;
    s.NoColor = true;
    s.Status.Tunnels = {tunnel("db", "tcp", true, "tcp://h:1")};
    // The request section appears only with an HTTP tunnel or logged requests; a lone TCP tunnel
    // leaves it out.
    EXPECT_EQ(Render(s, 80).find("HTTP Requests"), std::string::npos) << "no HTTP tunnel and no requests";

    s.Status.Tunnels.push_back(tunnel("web", "http", true, "https://w"));
    EXPECT_TRUE(Render(s, 80).ends_with("\n\nHTTP Requests\n-------------\n"));

    auto pad = [](std::string t, std::size_t n) { return t + std::string(n - t.size(), ' '); };
    // Method 6+1, path 26 (the minimum), status 11+1, then the duration.
    s.Requests = {request("GET", "/api/items", 200, 3400us), request("DELETE", "/a", 302, 999900us),
                  request("GET", "/hung", 0, 10ms)};
    auto l = lines(Render(s, 80));
    ASSERT_GE(l.size(), 3u);
    // Durations: 3400us shows as 3.4ms, 999900us as 999ms rather than being raised to a second,
    // and status 0 as a dash.
    EXPECT_EQ(l[l.size() - 3], pad("GET", 7) + pad("/api/items", 26) + pad("200 OK", 12) + "3.4ms");
    EXPECT_EQ(l[l.size() - 2], pad("DELETE", 7) + pad("/a", 26) + pad("302 Found", 12) + "999ms");
    EXPECT_EQ(l[l.size() - 1], pad("GET", 7) + pad("/hung", 26) + pad("-", 12) + "10ms");

    // The status column grows to the longest status text; each status has its colour.
    s.Requests = {request("GET", "/a", 204, 3400us), request("GET", "/b", 302, 1ms), request("GET", "/c", 404, 1500ms),
                  request("POST", "/d", 503, 61s), request("GET", "/e", 0, 10ms)};
    l = lines(Render(s, 200));
    ASSERT_GE(l.size(), 5u);
    // The method column shrinks to the longest method plus one (POST gives 5). The status column
    // grows to the longest status text plus one ("503 Service Unavailable" gives 24), and the path
    // keeps its 26-column minimum.
    EXPECT_EQ(l[l.size() - 5], pad("GET", 5) + pad("/a", 26) + pad("204 No Content", 24) + "3.4ms");

    s.NoColor = false;
    l = lines(Render(s, 200));
    // In colour the style wraps the whole padded status cell, so the reset comes right before the
    // duration; each status class has its own style.
    EXPECT_EQ(l[l.size() - 5], pad("GET", 5) + pad("/a", 26) + "\x1b[32m" + pad("204 No Content", 24) + "\x1b[0m3.4ms");
    EXPECT_EQ(l[l.size() - 4], pad("GET", 5) + pad("/b", 26) + "\x1b[36m" + pad("302 Found", 24) + "\x1b[0m1.0ms");
    EXPECT_EQ(l[l.size() - 3], pad("GET", 5) + pad("/c", 26) + "\x1b[33m" + pad("404 Not Found", 24) + "\x1b[0m1.50s");
    EXPECT_EQ(l[l.size() - 2], pad("POST", 5) + pad("/d", 26) + "\x1b[31m" + pad("503 Service Unavailable", 24) + "\x1b[0m1m1s");
    EXPECT_EQ(l[l.size() - 1], pad("GET", 5) + pad("/e", 26) + pad("-", 24) + "10ms") << "0 shows as - without a style";
}

TEST(Render, LongPathsShrinkToTheWidth) {
    ScreenState s;
    s.NoColor = true;
    std::string wide;
    for (int i = 0; i < 30; ++i) wide += "\xE4\xB8\xAD";  // 60 columns
    s.Requests = {request("GET", "/" + wide, 200, 5ms)};
    // avail = 50 - 4 - 11 - 5 - 2 = 28 path columns: 26 of path and ellipsis (no two-column
    // character is split), then blanks.
    auto rows = lines(Render(s, 50));
    std::string row = rows.back();
    // Twelve two-column characters take 24 columns; with the slash and ellipsis the path cell
    // holds 26, and two blanks pad it to 28.
    EXPECT_EQ(row, "GET  /" + wide.substr(0, 12 * 3) + "\u2026  200 OK      5.0ms");
    EXPECT_EQ(textWidth(row), 50);

    // Never below 8 path columns: a narrow screen cuts the row's end instead.
    row = lines(Render(s, 30)).back();
    EXPECT_EQ(row, "GET  /\xE4\xB8\xAD\xE4\xB8\xAD\u2026  200 OK      5.0ms");
    row = lines(Render(s, 28)).back();
    // At 28 columns the path is already at its 8-column floor, so the duration is cut instead.
    EXPECT_EQ(row, "GET  /\xE4\xB8\xAD\xE4\xB8\xAD\u2026  200 OK      5.\u2026");
}

TEST(ComposeFrame, RepaintsInPlaceAndCutsToTheRows) {
    // Without a clear the frame starts by homing the cursor. Each line ends with a reset and an
    // erase, lines are joined by \r\n, and a final erase follows the last line.
    EXPECT_EQ(composeFrame("a\nb\n", 0, false), "\x1b[Ha\x1b[0m\x1b[K\r\nb\x1b[0m\x1b[K\x1b[J");
    // With clear set, a full clear comes first; text without a final line break still forms one
    // line.
    EXPECT_EQ(composeFrame("a", 5, true), "\x1b[2J\x1b[Ha\x1b[0m\x1b[K\x1b[J");

    std::string text;
    for (int i = 0; i < 50; ++i) text += "line " + std::to_string(i) + "\n";
    std::string frame = composeFrame(text, 20, false);
    EXPECT_NE(frame.find("line 19\x1b[0m\x1b[K\x1b[J"), std::string::npos);
    EXPECT_EQ(frame.find("line 20"), std::string::npos);
    frame = composeFrame(text, 0, false);
    EXPECT_NE(frame.find("line 49\x1b[0m\x1b[K\x1b[J"), std::string::npos);
    frame = composeFrame(text, -1, false);
    EXPECT_NE(frame.find("line 49"), std::string::npos);
}
