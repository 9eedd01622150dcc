#pragma once
// The full-screen status view: its state, fed by agent events and the
// command line's notices, and the loop that draws it on the alternate screen.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "termui/screen.h"

namespace halvarin::termui {

/// How a model is built.
struct ModelOptions {
    /// Live status source (state, account, tunnels, counters, latency, server); may be empty.
    std::function<agent::Status()> Status;
    std::string Version;
    std::string WebURL;   ///< Inspector URL; empty when there is none.
    std::string WebNote;  ///< Shown after or instead of the URL.
    bool NoColor = false;
    /// Terminal size source (columns, rows); may be empty.
    std::function<std::pair<int, int>()> Size;
    /// Clock for notice times; may be empty (the system clock).
    std::function<std::chrono::system_clock::time_point()> Now;
};

/// Where frames go: a write action and, when it is an operating-system file, that file (for its size).
struct Output {
    std::function<base::Error(std::string_view)> write;
    std::FILE* file = nullptr;
    /// Writes to f and flushes after every write.
    static Output File(std::FILE* f);
};

/// The status view's state and drawing loop. HandleEvent, AddNotice, Snapshot
/// and Restore may be called from any thread at any time; Run from one thread at a time.
class Model {
public:
    explicit Model(ModelOptions opts);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    /// The agent's event callback.
    void HandleEvent(const agent::Event& ev);
    /// Adds a notice (stamped now when its time is zero); a repeated one moves to the end; the last 3 stay.
    void AddNotice(Notice n);
    /// What the next frame draws.
    ScreenState Snapshot() const;
    /// Draws on the alternate screen until ctx is cancelled (success) or a write fails (that error),
    /// then restores the terminal. A second Run while one is active fails.
    base::Error Run(const base::Context& ctx, Output out);
    /// Leaves the alternate screen and shows the cursor; later calls and later frames write nothing.
    void Restore();

private:
    base::Error write(std::string_view bytes);
    void notify();
    void addNotice(Notice n);  // mu_ held

    ModelOptions opts_;

    // The changed token (capacity 1) and what Run waits on.
    std::mutex sigMu_;
    std::condition_variable sigCv_;
    bool changed_ = false;

    std::atomic<bool> running_{false};

    mutable std::mutex mu_;
    agent::State state_ = agent::State::Connecting;
    std::vector<agent::TunnelStatus> tunnels_;
    std::vector<agent::RequestLog> requests_;  // newest first, at most 10
    std::vector<Notice> notices_;              // oldest first, at most 3
    std::string lastErr_;
    std::string webURL_;
    std::string webNote_;

    std::mutex wmu_;
    std::function<base::Error(std::string_view)> out_;
    bool onScreen_ = false;
};

/// A model over a copy of opts, with the system clock when opts has none.
std::unique_ptr<Model> NewModel(ModelOptions opts);

}  // namespace halvarin::termui
