#pragma once
// A logger for tests that keeps its lines for the checks.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace halvarin::testsupport {

/// Keeps every log line written through logger() (JSON unless asked otherwise).
class CapturedLog {
public:
    base::Logger logger(base::Level min = base::Level::Debug, base::LogFormat format = base::LogFormat::JSON) {
        return base::Logger(base::funcSink([this](std::string_view line) {
                                std::lock_guard lk(mu_);
                                lines_.emplace_back(line);
                            }),
                            format, min);
    }
    /// The lines whose message is msg.
    std::vector<std::string> withMsg(const std::string& msg) const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) out.push_back(l);
        }
        return out;
    }
    /// True when a line contains needle.
    bool has(std::string_view needle) const {
        std::lock_guard lk(mu_);
        for (const auto& l : lines_) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return lines_.size();
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace halvarin::testsupport
