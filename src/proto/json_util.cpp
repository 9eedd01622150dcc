/*
 * Wraps Boost.JSON parsing with a depth limit and an error result, repairs text so that it is
 * valid UTF-8, and converts between RFC 3339 text and system clock time points. parseRFC3339 reads
 * a fixed-width date and time, an optional fraction and a required zone, turns them into seconds
 * since 1970 in UTC, and clamps the result to half the clock's range. formatRFC3339 always writes
 * UTC with a trailing 'Z' and the shortest fraction that keeps every non-zero nanosecond. The
 * functions share no state and can be called in any order.
 */
#include "proto/json_util.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/text.h"

namespace halvarin::proto {

namespace json = boost::json;

base::Result<json::value> parseJSON(std::string_view text) {
    json::parse_options opts;
    // Generous for nesting in keys we skip, yet bounded.
    opts.max_depth = 256;
    boost::system::error_code ec;
    // A default storage_ptr puts the parsed value on the default memory resource. A parse error
    // returns the error code's message text instead of a value.
    json::value v = json::parse(json::string_view(text.data(), text.size()), ec, json::storage_ptr(), opts);
    if (ec) return base::fail(ec.message());
    return v;
}

std::string jsonText(std::string_view s) {
    // Most text is already valid, so it is copied whole without any decoding.
    if (base::validUTF8(s)) return std::string(s);
    std::string out;
    // The extra room covers a few replacements, since each U+FFFD takes three bytes where the bad
    // input may have taken one.
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        base::Rune r = base::decodeRune(s, i);
        if (r.valid) {
            out.append(s.substr(i, static_cast<std::size_t>(r.len)));
        } else {
            // Advancing by r.len even for an invalid rune moves the loop past the bytes the
            // decoder rejected, so each rejected sequence becomes one U+FFFD.
            base::appendRune(out, 0xFFFD);
        }
        i += static_cast<std::size_t>(r.len);
    }
    return out;
}

namespace {

// Reads exactly n ASCII digits at pos as a decimal number. It fails if the field runs past the end
// or holds a non-digit, and it writes out only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::optional<Time> parseRFC3339(std::string_view s) {
    using namespace std::chrono;
    int y, mo, d, h, mi, sec;
    // Checks the fixed 19-character layout "YYYY-MM-DDTHH:MM:SS". The separators are tested only
    // after s.size() >= 19 is known, which keeps s[4] through s[16] in bounds.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
        return std::nullopt;
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ymd.ok() rejects impossible dates such as February 30. Seconds above 59 are refused, so a
    // leap second like ":60" does not parse.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        // The first fraction digit counts 100000000 ns. Each later digit is worth a tenth as much,
        // so ".5" gives 500000000. After nine digits scale reaches 0, so further digits are
        // accepted but add nothing.
        std::int64_t scale = 100000000;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
        }
        // A dot with no digit after it, as in "12:00:00.Z", is refused.
        if (i == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        // The zone must be exactly "+HH:MM" or "-HH:MM". The check i + 3 >= s.size() keeps s[i +
        // 3] in bounds before the colon is read.
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59) {
            return std::nullopt;
        }
        // For "+02:00" the offset is 7200. It is subtracted below, so "12:00:00+02:00" becomes
        // 10:00:00 UTC.
        offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Any text after the zone, such as a trailing space, fails the whole parse.
    if (i != s.size()) return std::nullopt;

    // sys_days gives whole days since 1970. Those days in seconds plus the time of day, minus the
    // zone offset, give seconds since the epoch in UTC.
    std::int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + sec - offset;
    // Keep every time within half the clock's range of 1970, so that the
    // difference of any two times (an expiry minus now) cannot overflow.
    using Rep = Time::duration;
    constexpr std::int64_t perSec = duration_cast<Rep>(seconds(1)).count();
    // limit is the largest whole-second count whose doubled value still fits the clock's
    // representation in ticks.
    constexpr std::int64_t limit = std::numeric_limits<Rep::rep>::max() / perSec / 2;
    // A clamped time keeps no fractional part. It lands exactly on the limit in either direction.
    if (secs >= limit) return Time(duration_cast<Rep>(seconds(limit)));
    if (secs < -limit) return Time(duration_cast<Rep>(seconds(-limit)));
    return Time(duration_cast<Rep>(seconds(secs)) + duration_cast<Rep>(nanoseconds(nanos)));
}

std::string formatRFC3339(Time t) {
    using namespace std::chrono;
    // Whole seconds and the fraction separately, so that times at the edge
    // of the range never overflow on the way.
    auto d = t.time_since_epoch();
    auto secs = duration_cast<seconds>(d);
    // duration_cast truncates toward zero, so a time before 1970 gives a negative fraction. Half a
    // second before the epoch yields secs 0 and frac -500000000 ns here.
    auto frac = duration_cast<nanoseconds>(d - secs);
    // That case becomes secs -1 and frac +500000000 ns, which prints as "1969-12-31T23:59:59.5Z".
    if (frac < nanoseconds::zero()) {
        frac += seconds(1);
        secs -= seconds(1);
    }
    sys_seconds ss{secs};
    auto dp = floor<days>(ss);
    year_month_day ymd{dp};
    hh_mm_ss hms{ss - dp};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (frac.count() != 0) {
        // The fraction is padded to nine digits and its trailing zeros are cut. 500000000 becomes
        // "5" and 120000 becomes "00012".
        std::string f = fmt::format("{:09}", frac.count());
        f.erase(f.find_last_not_of('0') + 1);
        out += '.';
        out += f;
    }
    out += 'Z';
    return out;
}

}  // namespace halvarin::proto
