#pragma once
// The structured logger: a fixed lower-case message with named attributes,
// written as text or JSON lines. A default Logger discards everything.
//
// Loggers are cheap handles and safe to use from any thread; one sink writes
// each record with a single write under its own lock.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace halvarin::base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

/// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view levelName(Level l);

/// One attribute value. Durations are written in the compact duration text,
/// errors as their text.
using LogValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Duration, Error>;

/// A named attribute.
struct Attr {
    std::string key;
    LogValue value;
    Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
    Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
    Attr(std::string k, int v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
    Attr(std::string k, long v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
    Attr(std::string k, long long v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
    Attr(std::string k, unsigned v) : key(std::move(k)), value(static_cast<std::uint64_t>(v)) {}
    Attr(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<std::uint64_t>(v)) {}
    Attr(std::string k, unsigned long long v) : key(std::move(k)), value(static_cast<std::uint64_t>(v)) {}
    Attr(std::string k, double v) : key(std::move(k)), value(v) {}
    Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
    template <class Rep, class Period>
    Attr(std::string k, std::chrono::duration<Rep, Period> v)
        : key(std::move(k)), value(std::chrono::duration_cast<Duration>(v)) {}
    Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
};

/// Where records go. `write` receives one complete line including its newline.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view line) = 0;
};

/// A sink over a stdio FILE (not closed by the sink).
std::shared_ptr<LogSink> fileSink(std::FILE* f);
/// A sink that hands every line to fn (tests).
std::shared_ptr<LogSink> funcSink(std::function<void(std::string_view)> fn);

enum class LogFormat { Text, JSON };

/// The logger handle.
class Logger {
public:
    /// Discards everything.
    Logger() = default;
    Logger(std::shared_ptr<LogSink> sink, LogFormat format, Level min);

    bool enabled(Level l) const { return sink_ && l >= min_; }
    void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
    void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
    void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
    void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
    void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }
    void log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const;
    /// A logger that adds attrs to every record.
    Logger with(std::initializer_list<Attr> attrs) const;

    /// Renders one record (no sink needed); `now` in nanoseconds since the epoch.
    static std::string format(LogFormat f, std::int64_t nowNanos, Level l, std::string_view msg,
                              const std::vector<Attr>& attrs);

private:
    std::shared_ptr<LogSink> sink_;
    LogFormat format_ = LogFormat::Text;
    Level min_ = Level::Info;
    std::vector<Attr> base_;
};

/// RFC 3339 with milliseconds and the local zone offset ("2026-12-14T05:44:41.123+01:00", "Z" for UTC).
std::string rfc3339Millis(std::int64_t nowNanos);
/// RFC 3339 with up to nine fraction digits, trailing zeros dropped, local offset.
std::string rfc3339Nano(std::int64_t nowNanos);

/// A JSON string literal with "<", ">" and "&" escaped as \u003c, \u003e, \u0026,
/// U+2028 and U+2029 escaped, and invalid UTF-8 replaced by U+FFFD.
std::string jsonString(std::string_view s);

}  // namespace halvarin::base
