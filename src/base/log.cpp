/*
 * Renders each log record as one line, either key=value text or a JSON object, and hands that line
 * to a sink. Logger::log stamps the wall-clock time, puts the attributes from with() ahead of the
 * call's own, and formats them through format. The sinks take a mutex per line, so lines from
 * different threads do not interleave. The helpers turn each attribute value into text, quoting or
 * escaping it as the format needs.
 */
#include "base/log.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace halvarin::base {

std::string_view levelName(Level l) {
    switch (l) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    // Reached only for a value outside the four enumerators, which is shown as INFO.
    return "INFO";
}

namespace {

class FileSink final : public LogSink {
public:
    explicit FileSink(std::FILE* f) : f_(f) {}
    void write(std::string_view line) override {
        std::lock_guard lk(mu_);
        std::fwrite(line.data(), 1, line.size(), f_);
        // Flushed after each line, so the line reaches the file at once instead of waiting in the
        // stdio buffer.
        std::fflush(f_);
    }

private:
    std::mutex mu_;
    std::FILE* f_;
};

class FuncSink final : public LogSink {
public:
    explicit FuncSink(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
    void write(std::string_view line) override {
        std::lock_guard lk(mu_);
        fn_(line);
    }

private:
    std::mutex mu_;
    std::function<void(std::string_view)> fn_;
};

std::string timeText(std::int64_t nanos, int maxFrac, bool trimZeros) {
    std::time_t secs = static_cast<std::time_t>(nanos / 1'000'000'000);
    std::int64_t frac = nanos % 1'000'000'000;
    // Division truncates toward zero, so a time before the epoch gets a negative fraction;
    // borrowing a second fixes it, e.g. -0.5s gives secs -1 and frac 500000000.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf);
    char fracBuf[16];
    std::snprintf(fracBuf, sizeof fracBuf, "%09lld", static_cast<long long>(frac));
    // Keeps the first maxFrac of the nine zero-padded digits, which cuts rather than rounds.
    std::string f(fracBuf, static_cast<std::size_t>(maxFrac));
    if (trimZeros) {
        while (!f.empty() && f.back() == '0') f.pop_back();
    }
    if (!f.empty()) out += "." + f;
    // tm_gmtoff is the local offset from UTC in seconds; zero is written as Z, otherwise e.g.
    // 19800 gives "+05:30".
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += "Z";
    } else {
        char z[32];
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
        out += z;
    }
    return out;
}

bool needsQuoting(std::string_view s) {
    // An empty value is quoted so it still shows; invalid UTF-8, space, quote, equals sign, C0 and
    // C1 controls, DEL, line and paragraph separators and the no-break space also force quoting.
    if (s.empty()) return true;
    for (std::size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (!r.valid) return true;
        char32_t c = r.cp;
        if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
        if (c == 0x2028 || c == 0x2029 || c == 0xA0) return true;
        i += r.len;
    }
    return false;
}

std::string numberText(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // Shortest text that reads back the same value.
    for (int prec = 1; prec <= 17; ++prec) {
        char t[64];
        std::snprintf(t, sizeof t, "%.*g", prec, d);
        if (std::strtod(t, nullptr) == d) return t;
    }
    return buf;
}

std::string valueText(const LogValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) return x;
            else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) return numberText(x);
            else if constexpr (std::is_same_v<T, Duration>) return formatDuration(x);
            else if constexpr (std::is_same_v<T, Error>) return x ? x.text() : "<nil>";
            else return std::to_string(x);
        },
        v);
}

std::string jsonValue(const LogValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) return jsonString(x);
            else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) {
                // JSON has no NaN or infinity literals, so these go out as the strings "NaN",
                // "+Inf" and "-Inf".
                if (std::isnan(x) || std::isinf(x)) return jsonString(numberText(x));
                return numberText(x);
            } else if constexpr (std::is_same_v<T, Duration>) return jsonString(formatDuration(x));
            else if constexpr (std::is_same_v<T, Error>) return x ? jsonString(x.text()) : "null";
            else return std::to_string(x);
        },
        v);
}

// Each pair starts with a space; the key and the value are each quoted only when needsQuoting asks
// for it.
void appendText(std::string& out, std::string_view key, std::string_view value) {
    out += ' ';
    out += needsQuoting(key) ? quote(key) : std::string(key);
    out += '=';
    out += needsQuoting(value) ? quote(value) : std::string(value);
}

}  // namespace

std::shared_ptr<LogSink> fileSink(std::FILE* f) { return std::make_shared<FileSink>(f); }
std::shared_ptr<LogSink> funcSink(std::function<void(std::string_view)> fn) {
    return std::make_shared<FuncSink>(std::move(fn));
}

std::string rfc3339Millis(std::int64_t nowNanos) { return timeText(nowNanos, 3, false); }
std::string rfc3339Nano(std::int64_t nowNanos) { return timeText(nowNanos, 9, true); }

std::string jsonString(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (!r.valid) {
            // An undecodable byte becomes U+FFFD and the scan moves on by exactly one byte, so the
            // output stays valid UTF-8.
            out += "\ufffd";
            i += 1;
            continue;
        }
        char32_t c = r.cp;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': case '>': case '&': case 0x2028: case 0x2029:
                out += "\\u";
                out += hex[(c >> 12) & 0xF];
                out += hex[(c >> 8) & 0xF];
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out.append(s.substr(i, static_cast<std::size_t>(r.len)));
                }
        }
        i += r.len;
    }
    out += '"';
    return out;
}

Logger::Logger(std::shared_ptr<LogSink> sink, LogFormat format, Level min)
    : sink_(std::move(sink)), format_(format), min_(min) {}

std::string Logger::format(LogFormat f, std::int64_t nowNanos, Level l, std::string_view msg,
                           const std::vector<Attr>& attrs) {
    std::string out;
    // JSON lines carry the time to the nanosecond with trailing zeros dropped; text lines carry
    // exactly three fractional digits.
    if (f == LogFormat::JSON) {
        out = "{\"time\":" + jsonString(rfc3339Nano(nowNanos)) + ",\"level\":\"" + std::string(levelName(l)) +
              "\",\"msg\":" + jsonString(msg);
        for (const auto& a : attrs) {
            out += ',';
            out += jsonString(a.key);
            out += ':';
            out += jsonValue(a.value);
        }
        out += "}\n";
    } else {
        out = "time=" + rfc3339Millis(nowNanos) + " level=" + std::string(levelName(l));
        appendText(out, "msg", msg);
        for (const auto& a : attrs) appendText(out, a.key, valueText(a.value));
        out += '\n';
    }
    return out;
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
    // Checked before the copy into a vector, so a disabled level costs no allocation; the vector
    // overload checks again.
    if (!enabled(l)) return;
    log(l, msg, std::vector<Attr>(attrs));
}

void Logger::log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const {
    if (!enabled(l)) return;
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // Without base attributes the caller's list is formatted as it is, with no merged copy.
    if (base_.empty()) {
        sink_->write(format(format_, now, l, msg, attrs));
        return;
    }
    // Base attributes come first; duplicate keys are not merged, and both are written.
    std::vector<Attr> all(base_);
    all.insert(all.end(), attrs.begin(), attrs.end());
    sink_->write(format(format_, now, l, msg, all));
}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
    // The copy shares the sink pointer, so both loggers write through the same sink and its mutex.
    Logger out = *this;
    out.base_.insert(out.base_.end(), attrs.begin(), attrs.end());
    return out;
}

}  // namespace halvarin::base
