#pragma once
// The plain status view: one time-stamped line per noteworthy agent event.

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "agent/agent.h"

namespace halvarin::cli {

/// Writes whole lines to standard output; safe to use from any thread.
class plainView {
public:
    using StatusFn = std::function<agent::Status()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    plainView(std::FILE* w, bool color, bool multi, std::string server, StatusFn status, Clock now = {});

    /// Writes "YYYY-MM-DD HH:MM:SS message" as one write.
    void line(const std::string& message);
    /// The agent's event callback.
    void HandleEvent(const agent::Event& ev);
    /// " [name]" when several tunnels run; else empty.
    std::string tag(const std::string& name) const;
    /// The account's e-mail or name, with its plan, sanitised.
    static std::string accountLabel(const proto::AccountInfo& account);
    bool color() const { return color_; }

private:
    std::string paint(const char* colour, const std::string& text) const;

    std::mutex mu_;
    std::FILE* w_;
    bool color_;
    bool multi_;
    std::string server_;
    StatusFn status_;
    Clock now_;
};

}  // namespace halvarin::cli
