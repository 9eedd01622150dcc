/*
 * Turns agent events into single time-stamped status lines on a stdio stream. HandleEvent chooses
 * a message for each event type and state, sanitises every piece of text taken from the server or
 * the config, colours it through paint and appends a tunnel tag through tag, then hands it to
 * line. line holds the mutex across the timestamp, the formatting and the write, so lines written
 * from different threads never interleave. The status callback is asked only when the session
 * comes online, to name the account and the server.
 */
#include "cli/plain_view.h"

#include <ctime>

#include "agent/errors.h"
#include "base/text.h"
#include "cli/cli.h"
#include "proto/messages.h"
#include "termui/agent_text.h"
#include "termui/terminal.h"

namespace halvarin::cli {

using termui::Sanitize;

plainView::plainView(std::FILE* w, bool color, bool multi, std::string server, StatusFn status, Clock now)
    : w_(w), color_(color), multi_(multi), server_(std::move(server)), status_(std::move(status)), now_(std::move(now)) {
    // A default Clock is empty, so it falls back to the system clock; line can then call now_
    // without checking it.
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void plainView::line(const std::string& message) {
    std::lock_guard lk(mu_);
    std::time_t t = std::chrono::system_clock::to_time_t(now_());
    std::tm tm{};
    // localtime_r fills this caller-owned tm instead of localtime's shared buffer, so views on
    // different threads do not overwrite each other's time.
    localtime_r(&t, &tm);
    char stamp[32];
    // The format gives 19 characters plus the terminator, which fits in the 32-byte buffer.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = std::string(stamp) + " " + message + "\n";
    // The whole line is built first so it goes out in one fwrite, and the flush shows it at once
    // even on a buffered stream.
    std::fwrite(out.data(), 1, out.size(), w_);
    std::fflush(w_);
}

std::string plainView::paint(const char* colour, const std::string& text) const {
    // Empty text stays empty, so no bare colour and reset codes are written.
    if (!color_ || text.empty()) return text;
    return std::string(colour) + text + kReset;
}

std::string plainView::tag(const std::string& name) const {
    // Runs with a single tunnel get no tag, and neither does an unnamed tunnel.
    if (!multi_ || name.empty()) return "";
    return " [" + Sanitize(name) + "]";
}

std::string plainView::accountLabel(const proto::AccountInfo& account) {
    // E-mail wins over name. For example, Email "  a@b " with Plan "pro" gives "a@b (Plan: pro)",
    // and an empty plan adds nothing.
    std::string label(base::trimSpace(account.Email));
    if (label.empty()) label = base::trimSpace(account.Name);
    label = Sanitize(label);
    std::string plan(base::trimSpace(account.Plan));
    if (!plan.empty()) label += " (Plan: " + Sanitize(plan) + ")";
    return label;
}

void plainView::HandleEvent(const agent::Event& ev) {
    using agent::EventType;
    switch (ev.Type) {
        case EventType::Error:
            // Fatal errors print nothing here; only the other errors are shown, in yellow.
            if (ev.Err && !ev.Err.as<agent::FatalError>()) {
                line(paint(kYellow, "Connection error: " + Sanitize(ev.Err.text())));
            }
            return;
        case EventType::StateChanged:
            switch (ev.State) {
                case agent::State::Connecting: line("Connecting to " + Sanitize(server_)); return;
                case agent::State::Reconnecting: line(paint(kYellow, "Session reconnecting...")); return;
                case agent::State::Online: {
                    // Without a status callback an empty Status is used, so no " as ..." suffix
                    // and no server line appear.
                    agent::Status st = status_ ? status_() : agent::Status{};
                    std::string suffix;
                    if (!st.Account.Email.empty() || !st.Account.Name.empty()) suffix = " as " + accountLabel(st.Account);
                    line(paint(kGreen, "Session online") + suffix);
                    std::string server = termui::ServerText(st);
                    if (!server.empty()) line("Server " + Sanitize(server));
                    return;
                }
                default: return;
            }
        case EventType::Notice: {
            if (!ev.Notice) return;
            std::string text(base::trimSpace(ev.Notice->Message));
            // A notice whose message is blank after trimming falls back to its code.
            if (text.empty()) text = ev.Notice->Code;
            text = Sanitize(text);
            // Any level other than "warn" or "error", including an empty one, prints as a plain
            // "Notice:".
            if (ev.Notice->Level == "warn") line(paint(kYellow, "Warning: " + text));
            else if (ev.Notice->Level == "error") line(paint(kRed, "Error: " + text));
            else line("Notice: " + text);
            return;
        }
        case EventType::Request:
            if (ev.Request) line(termui::FormatRequest(*ev.Request, color_) + tag(ev.Request->Tunnel));
            return;
        case EventType::TunnelUp:
            if (ev.Tunnel) {
                line("Forwarding " + Sanitize(ev.Tunnel->PublicURL) + " -> " + Sanitize(ev.Tunnel->LocalAddr) +
                     tag(ev.Tunnel->Name));
            }
            return;
        case EventType::TunnelDown:
            if (ev.Tunnel) {
                // An empty Err means the tunnel went down without a reported cause, shown as
                // "stopped".
                std::string why = ev.Tunnel->Err.empty() ? "stopped" : ev.Tunnel->Err;
                line(paint(kYellow, "Tunnel " + Sanitize(ev.Tunnel->Name) + " is down: " + Sanitize(why)));
            }
            return;
    }
}

}  // namespace halvarin::cli
