/*
 * Turns a ScreenState into the text of one frame, and that text into the bytes that repaint the
 * terminal. Render draws fixed sections in order: title, notices, session rows, forwarding,
 * connections, then requests. It feeds them through a renderer that appends each line to one
 * buffer, sanitising every segment and cutting it to the width so no line overflows. Rows put a
 * label padded to kLabelWidth before their segments so all values start in one column.
 * composeFrame then splits that text into lines, cuts it to the terminal's rows and wraps each
 * line in cursor and erase sequences.
 */
#include "termui/screen.h"

#include <algorithm>
#include <initializer_list>

#include "base/text.h"
#include "termui/agent_text.h"
#include "termui/terminal.h"
#include "termui/text.h"

namespace halvarin::termui {

namespace {

// Label column width: every row's label is padded to this many columns, and the connection counts
// are indented by it so they sit under their headings.
constexpr int kLabelWidth = 19;

// One piece of a line.
struct seg {
    std::string text;
    Color style{};
};

// Builds the screen text line by line, fitting every line to the width.
class renderer {
public:
    // A non-positive width falls back to 80 columns, as Render promises.
    renderer(int width, bool color) : width_(width > 0 ? width : 80), color_(color) {}

    // Moves the buffer out, so take belongs after the last line has been added.
    std::string take() { return std::move(b_); }
    int width() const { return width_; }

    void line(std::initializer_list<seg> segs) { line(segs.begin(), segs.end()); }

    // Emits one line: each segment is sanitised, measured, and cut with an ellipsis when it
    // exceeds the columns left, and once room reaches zero the remaining segments are dropped.
    // Example: at width 10, segments of 6 and 8 columns give the first whole and the second cut to
    // 4 columns (3 characters and the ellipsis). Styles are applied after measuring, so escape
    // sequences never count toward the width.
    template <class It>
    void line(It first, It last) {
        int room = width_;
        for (It it = first; it != last; ++it) {
            if (room < 1) break;
            std::string text = Sanitize(it->text);
            if (!text.empty()) {
                int w = textWidth(text);
                if (w > room) {
                    text = truncate(text, room);
                    room = 0;
                } else {
                    room -= w;
                }
            }
            b_ += Paint(text, it->style, color_);
        }
        b_ += '\n';
    }

    // Takes the segments by value so the padded label can be inserted in front without touching
    // the caller's list.
    void row(std::string_view label, std::vector<seg> segs) {
        segs.insert(segs.begin(), seg{padRight(label, kLabelWidth), {}});
        line(segs.begin(), segs.end());
    }

    void title() {
        // The two title texts need 24 columns and the filler is width minus 24, so at width 80
        // there are 56 spaces and the hint ends at the last column; narrower screens show the name
        // alone.
        if (width_ >= 26) {
            line({{"halvarin", kStyleBoldCyan},
                  {std::string(static_cast<std::size_t>(width_ - 24), ' '), {}},
                  {"(Ctrl+C to quit)", kStyleGrey}});
        } else {
            line({{"halvarin", kStyleBoldCyan}});
        }
    }

    // A notice takes at most two lines; a message that is empty after trimming falls back to the
    // code, which line() still sanitises.
    void notice(const Notice& n) {
        auto [prefix, style] = noticePrefix(n.Level);
        std::string message = Sanitize(base::trimSpace(n.Message));
        if (message.empty()) message = n.Code;
        auto lines = wrap(prefix + message, width_, 2);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string_view l = lines[i];
            // Continuation lines lose any leading spaces so they start at column 0.
            if (i > 0) l.remove_prefix(std::min(l.find_first_not_of(' '), l.size()));
            line({{std::string(l), style}});
        }
    }

    void sessionStatus(agent::State state, const std::string& lastErr) {
        auto [text, style] = termui::stateText(state);
        std::vector<seg> segs{{text, style}};
        // The last error is shown only while the session is not online, so it disappears once the
        // session is back.
        if (!lastErr.empty() && state != agent::State::Online) segs.push_back({" (" + lastErr + ")", kStyleGrey});
        row("Session Status", std::move(segs));
    }

    // One Forwarding row per tunnel, styled by how far it got: up (plain), URL known but down
    // (yellow, with its error), failed before any URL (red), or still starting (grey). A bracketed
    // name is added only when there is more than one tunnel.
    void forwarding(const std::vector<agent::TunnelStatus>& tunnels) {
        if (tunnels.empty()) {
            row("Forwarding", {{"-", kStyleGrey}});
            return;
        }
        for (const auto& t : tunnels) {
            std::vector<seg> segs;
            if (t.Up) {
                segs = {{t.PublicURL, {}}, {" -> " + t.LocalAddr, {}}};
            } else if (!t.PublicURL.empty()) {
                segs = {{t.PublicURL, kStyleYellow}, {" -> " + t.LocalAddr, kStyleYellow}};
                if (!t.Err.empty()) segs.push_back({" (" + t.Err + ")", kStyleGrey});
            } else if (!t.Err.empty()) {
                segs = {{"failed: " + t.Err, kStyleRed}, {" (-> " + t.LocalAddr + ")", kStyleGrey}};
            } else {
                segs = {{"starting... -> " + t.LocalAddr, kStyleGrey}};
            }
            if (tunnels.size() > 1 && !t.Name.empty()) segs.push_back({"  [" + t.Name + "]", kStyleGrey});
            row("Forwarding", std::move(segs));
        }
    }

    void connections(std::int64_t total, std::int64_t open) {
        std::string t = std::to_string(total), o = std::to_string(open);
        // Headings and counts share one column width, the total's digits plus one but at least 8:
        // a total of 123 gives "ttl     opn" above "123     4", both after the label column.
        int column = std::max(static_cast<int>(t.size()) + 1, 8);
        row("Connections", {{padRight("ttl", column) + "opn", {}}});
        line({{std::string(kLabelWidth, ' ') + padRight(t, column) + o, {}}});
    }

    void requests(const std::vector<agent::RequestLog>& list) {
        line({{"HTTP Requests", kStyleBold}});
        line({{"-------------", {}}});
        if (list.empty()) return;
        // Widths start at the minimums (method 4, status 11) and grow to the widest sanitised
        // value in the list.
        int methodW = 4, statusW = 11, durW = 0, pathW = 0;
        for (const auto& r : list) {
            methodW = std::max(methodW, textWidth(Sanitize(r.Method)));
            statusW = std::max(statusW, static_cast<int>(StatusText(r.Status).size()));
            durW = std::max(durW, static_cast<int>(FormatDuration(r.Duration).size()));
            pathW = std::max(pathW, textWidth(Sanitize(r.Path)));
        }
        // The path column is one wider than the longest path and at least 26, but shrinks to what
        // the other columns and their two separating spaces leave, never below 8; line() cuts
        // whatever still overflows. Example: width 80 with widths 4, 11 and 5 leaves 58, so a
        // 26-column path stays.
        pathW = std::max(pathW + 1, 26);
        int avail = width_ - methodW - statusW - durW - 2;
        if (pathW > avail) pathW = std::max(avail, 8);
        for (const auto& r : list) {
            // The path is cut to one column less than its field so a space always separates it
            // from the status.
            line({{padRight(Sanitize(r.Method), methodW + 1), {}},
                  {padRight(truncate(Sanitize(r.Path), pathW - 1), pathW), {}},
                  {padRight(StatusText(r.Status), statusW + 1), StatusColor(r.Status)},
                  {FormatDuration(r.Duration), {}}});
        }
    }

private:
    std::string b_;
    int width_;
    bool color_;
};

}  // namespace

// Reserves the exact size needed: style, text and reset.
std::string Paint(std::string_view text, Color style, bool color) {
    if (!color || style.empty() || text.empty()) return std::string(text);
    std::string out;
    out.reserve(style.size() + text.size() + kStyleReset.size());
    out.append(style).append(text).append(kStyleReset);
    return out;
}

std::pair<std::string, Color> stateText(agent::State state) {
    switch (state) {
        case agent::State::Online: return {"online", kStyleGreen};
        case agent::State::Closed: return {"offline", kStyleRed};
        case agent::State::Connecting: return {"connecting", kStyleYellow};
        case agent::State::Reconnecting: return {"reconnecting", kStyleYellow};
    }
    // States outside the switch fall back to the agent's own name for them, in yellow.
    return {std::string(agent::stateText(state)), kStyleYellow};
}

std::pair<std::string, Color> noticePrefix(std::string_view level) {
    if (level == "warn") return {"Warning: ", kStyleYellow};
    if (level == "error") return {"Error: ", kStyleRed};
    return {"", kStyleCyan};
}

// Checked from the highest class down, so each status takes the first class whose floor it
// reaches; zero and negative codes get no style.
Color StatusColor(int status) {
    if (status >= 500) return kStyleRed;
    if (status >= 400) return kStyleYellow;
    if (status >= 300) return kStyleCyan;
    if (status >= 200) return kStyleGreen;
    if (status >= 100) return kStyleCyan;
    return {};
}

bool hasHTTP(const std::vector<agent::TunnelStatus>& tunnels) {
    return std::any_of(tunnels.begin(), tunnels.end(), [](const auto& t) { return t.Proto == "http"; });
}

std::string Render(const ScreenState& s, int width) {
    renderer r(width, !s.NoColor);
    const agent::Status& st = s.Status;
    r.title();
    r.line({});
    // The notices block, with its blank line after it, appears only when there are notices.
    if (!s.Notices.empty()) {
        for (const auto& n : s.Notices) r.notice(n);
        r.line({});
    }
    r.sessionStatus(st.State, s.LastErr);
    std::string account = accountText(st.Account);
    r.row("Account", {account.empty() ? seg{"-", kStyleGrey} : seg{account, {}}});
    std::string server = ServerText(st);
    // The Server row appears only when ServerText has something to show.
    if (!server.empty()) r.row("Server", {{server, {}}});
    r.row("Version", {{s.Version.empty() ? "-" : s.Version, {}}});
    // A zero or negative latency counts as not measured and shows a grey dash.
    r.row("Latency", {st.Latency > base::Duration::zero() ? seg{FormatLatency(st.Latency), {}} : seg{"-", kStyleGrey}});
    // With a URL, the note follows it in yellow; without one, the note or a dash takes its place
    // in grey.
    if (!s.WebURL.empty()) {
        std::vector<seg> segs{{s.WebURL, {}}};
        if (!s.WebNote.empty()) segs.push_back({"  " + s.WebNote, kStyleYellow});
        r.row("Web Interface", std::move(segs));
    } else {
        r.row("Web Interface", {{s.WebNote.empty() ? "-" : s.WebNote, kStyleGrey}});
    }
    r.forwarding(st.Tunnels);
    r.line({});
    r.connections(st.ConnsTotal, st.ConnsOpen);
    // The requests table appears when some tunnel is HTTP, even before any request, or when
    // requests were logged.
    if (hasHTTP(st.Tunnels) || !s.Requests.empty()) {
        r.line({});
        r.requests(s.Requests);
    }
    return r.take();
}

std::string composeFrame(std::string_view text, int rows, bool clear) {
    // One trailing newline is dropped so the split does not end with an empty line.
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::vector<std::string_view> lines;
    // Splits at every newline; text without one yields a single line.
    for (std::size_t start = 0;;) {
        std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Lines beyond rows are dropped so the frame does not run past the last row.
    if (rows > 0 && lines.size() > static_cast<std::size_t>(rows)) lines.resize(static_cast<std::size_t>(rows));
    std::string out;
    // Each line adds at most 9 bytes (line break, reset and erase sequences); 16 covers the clear,
    // home and final erase.
    out.reserve(text.size() + 9 * lines.size() + 16);
    if (clear) out += "\x1b[2J";
    out += "\x1b[H";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A carriage return before each line feed makes every line start at column 0.
        if (i > 0) out += "\r\n";
        // Resetting the style and erasing to the line end closes any colour left open and removes
        // the tail of a longer earlier line.
        out.append(lines[i]).append("\x1b[0m\x1b[K");
    }
    // Erases below the last line, removing rows left over from a taller earlier frame.
    out += "\x1b[J";
    return out;
}

}  // namespace halvarin::termui
