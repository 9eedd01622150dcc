/*
 * Holds the state behind the terminal dashboard and redraws it on the alternate screen. Agent
 * events and notices update the state under mu_ and then flag a change through sigMu_ and sigCv_.
 * Run is the single drawing loop: it takes a Snapshot, renders a frame, and then sleeps until a
 * change, a one-second tick or cancellation, with frames at least 100ms apart. Output goes through
 * wmu_, and after Restore it is suppressed so that late frames cannot draw over the normal screen.
 */
#include "termui/model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "proto/messages.h"
#include "termui/device.h"
#include "termui/terminal.h"

namespace halvarin::termui {

using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxRequests = 10;
constexpr std::size_t kMaxNotices = 3;
constexpr auto kMinFrameGap = 100ms;
constexpr auto kTick = 1s;

// Alternate screen on, cursor hidden, screen cleared, cursor home.
constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H";
// Attributes reset, cursor shown, alternate screen off.
constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";

}  // namespace

Output Output::File(std::FILE* f) {
    Output o;
    o.file = f;
    o.write = [f](std::string_view b) -> Error {
        // Flushes after every write so that each frame appears at once.
        if (std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fflush(f) != 0) {
            // errno is saved before clearerr so that the message reports the failure itself.
            int e = errno;
            std::clearerr(f);
            return Error::msg("termui: write: " + std::string(std::strerror(e)));
        }
        return {};
    };
    return o;
}

Model::Model(ModelOptions opts) : opts_(std::move(opts)) {
    if (!opts_.Now) opts_.Now = [] { return std::chrono::system_clock::now(); };
    webURL_ = opts_.WebURL;
    webNote_ = opts_.WebNote;
}

std::unique_ptr<Model> NewModel(ModelOptions opts) { return std::make_unique<Model>(std::move(opts)); }

void Model::notify() {
    {
        std::lock_guard lk(sigMu_);
        // A change that is already pending will wake the loop, so further changes only coalesce
        // into it.
        if (changed_) return;
        changed_ = true;
    }
    sigCv_.notify_all();
}

void Model::HandleEvent(const agent::Event& ev) {
    {
        std::lock_guard lk(mu_);
        switch (ev.Type) {
            case agent::EventType::Error:
                if (ev.Err) lastErr_ = Sanitize(ev.Err.text());
                break;
            case agent::EventType::StateChanged:
                state_ = ev.State;
                // Reaching the online state clears the error shown on screen.
                if (state_ == agent::State::Online) lastErr_.clear();
                break;
            case agent::EventType::Notice:
                if (ev.Notice) addNotice({opts_.Now(), ev.Notice->Level, ev.Notice->Code, ev.Notice->Message});
                break;
            case agent::EventType::Request:
                if (ev.Request) {
                    // Newest first; only the ten most recent requests are kept.
                    requests_.insert(requests_.begin(), *ev.Request);
                    if (requests_.size() > kMaxRequests) requests_.pop_back();
                }
                break;
            case agent::EventType::TunnelUp:
            case agent::EventType::TunnelDown:
                if (ev.Tunnel) {
                    // Tunnels are keyed by name: an event updates the existing entry or appends a
                    // new one, so up and down events share one path.
                    auto it = std::find_if(tunnels_.begin(), tunnels_.end(),
                                           [&](const agent::TunnelStatus& t) { return t.Name == ev.Tunnel->Name; });
                    if (it != tunnels_.end()) *it = *ev.Tunnel;
                    else tunnels_.push_back(*ev.Tunnel);
                }
                break;
        }
    }
    notify();
}

void Model::AddNotice(Notice n) {
    // A zero time means unset, so the notice is stamped with the model's clock.
    if (n.Time == std::chrono::system_clock::time_point{}) n.Time = opts_.Now();
    {
        std::lock_guard lk(mu_);
        addNotice(std::move(n));
    }
    notify();
}

void Model::addNotice(Notice n) {
    auto same = std::find_if(notices_.begin(), notices_.end(), [&](const Notice& o) {
        return o.Code == n.Code && o.Message == n.Message && o.Level == n.Level;
    });
    // A notice identical in code, message and level moves to the end instead of appearing twice.
    if (same != notices_.end()) notices_.erase(same);
    notices_.push_back(std::move(n));
    // Keeps the last three, e.g. four notices drop the oldest one.
    if (notices_.size() > kMaxNotices) notices_.erase(notices_.begin(), notices_.end() - kMaxNotices);
}

ScreenState Model::Snapshot() const {
    ScreenState s;
    // The agent's status takes the agent's own lock: never call it under mu_.
    if (opts_.Status) s.Status = opts_.Status();
    std::lock_guard lk(mu_);
    // Without a status callback, state and tunnels come from the events seen so far.
    if (!opts_.Status) {
        s.Status.State = state_;
        s.Status.Tunnels = tunnels_;
    }
    s.Requests = requests_;
    s.Notices = notices_;
    s.WebURL = webURL_;
    s.WebNote = webNote_;
    s.Version = opts_.Version;
    s.LastErr = lastErr_;
    s.NoColor = opts_.NoColor;
    return s;
}

Error Model::write(std::string_view bytes) {
    std::lock_guard lk(wmu_);
    // Writes made after Restore, or before the screen was entered, succeed silently without
    // output.
    if (!onScreen_) return {};
    return out_(bytes);
}

void Model::Restore() {
    std::lock_guard lk(wmu_);
    if (!onScreen_) return;
    onScreen_ = false;
    (void)out_(kLeaveScreen);
}

Error Model::Run(const base::Context& ctx, Output out) {
    // Only one Run may be active at a time; ClearRunning releases the flag on every return path.
    if (running_.exchange(true)) return Error::msg("termui: Run is already active");
    struct ClearRunning {
        std::atomic<bool>& flag;
        ~ClearRunning() { flag.store(false); }
    } clearRunning{running_};

    std::function<std::pair<int, int>()> size = opts_.Size;
    if (!size && out.file) size = [f = out.file] { return Size(f); };
    if (!size) size = [] { return envSize(); };

    {
        std::lock_guard lk(wmu_);
        out_ = std::move(out.write);
        // On failure onScreen_ stays false, so the Restore below writes nothing.
        if (Error err = out_(kEnterScreen)) return err;
        onScreen_ = true;
    }
    struct RestoreOnExit {
        Model& m;
        ~RestoreOnExit() { m.Restore(); }
    } restoreOnExit{*this};

    // Notifying under sigMu_ means a cancellation cannot slip in between the loop's done() check
    // and its wait.
    auto wake = ctx.onCancel([this] {
        std::lock_guard lk(sigMu_);
        sigCv_.notify_all();
    });

    using clock = std::chrono::steady_clock;
    auto nextTick = clock::now() + kTick;
    // An impossible previous size makes the first frame count as resized.
    std::pair<int, int> prev{-1, -1};
    for (;;) {
        auto [cols, rows] = size();
        if (cols < 1) cols = 80;
        bool resized = std::pair{cols, rows} != prev;
        {
            // This frame shows every change made until now; later ones ask for the next frame.
            std::lock_guard lk(sigMu_);
            changed_ = false;
        }
        // One column stays free so that no line reaches the last column and wraps.
        if (Error err = write(composeFrame(Render(Snapshot(), cols - 1), rows, resized))) return err;
        auto written = clock::now();

        std::unique_lock lk(sigMu_);
        for (;;) {
            if (ctx.done()) return {};
            if (changed_) break;
            auto now = clock::now();
            if (now >= nextTick) {
                while (nextTick <= now) nextTick += kTick;
                break;
            }
            sigCv_.wait_until(lk, nextTick);
        }
        // At most one frame per gap, however many changes arrive meanwhile.
        auto until = written + kMinFrameGap;
        while (!ctx.done() && clock::now() < until) sigCv_.wait_until(lk, until);
        if (ctx.done()) return {};
        // The size is recorded only after the frame drawn at that size and the wait that followed
        // it.
        prev = {cols, rows};
    }
}

}  // namespace halvarin::termui
