/*
 * Parses an HTTP date into a system_clock time point, trying three fixed textual forms in turn. A
 * small cursor struct walks the text. Each of its matchers checks at the current offset and
 * advances only when it succeeds. Each form's parser chains the matchers and gives up on the first
 * mismatch, with no backtracking. It then hands the fields to makeTime, which range-checks the
 * clock and the calendar before building the time point.
 */
#include "httpd/http_date.h"

#include <array>

namespace halvarin::httpd {

namespace {

// Parsers of the three HTTP date forms. Each consumes the whole text.
struct dateScan {
    std::string_view s;
    std::size_t i = 0;

    bool lit(std::string_view t) {
        if (s.substr(i, t.size()) != t) return false;
        i += t.size();
        return true;
    }
    // Reads exactly n ASCII digits. On a short or non-digit run it returns false and leaves both i
    // and out untouched. For example, "06" yields 6.
    bool digits(std::size_t n, int& out) {
        if (i + n > s.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += n;
        out = v;
        return true;
    }
    // With len set, only the first len characters of each name are compared, so len 3 matches
    // "Sun" for "Sunday". The first name that matches is taken.
    bool oneOf(const std::array<std::string_view, 7>& names, std::size_t len = 0) {
        for (auto n : names) {
            std::string_view want = len ? n.substr(0, len) : n;
            if (s.substr(i, want.size()) == want) {
                i += want.size();
                return true;
            }
        }
        return false;
    }
    bool month(int& m) {
        static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (int k = 0; k < 12; ++k) {
            if (s.substr(i, 3) == kMonths[static_cast<std::size_t>(k)]) {
                i += 3;
                m = k + 1;
                return true;
            }
        }
        return false;
    }
    bool clock(int& h, int& mi, int& se) {
        return digits(2, h) && lit(":") && digits(2, mi) && lit(":") && digits(2, se);
    }
    bool end() const { return i == s.size(); }
};

constexpr std::array<std::string_view, 7> kDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};

std::optional<std::chrono::system_clock::time_point> makeTime(int y, int mo, int d, int h, int mi, int se) {
    using namespace std::chrono;
    // Negative values cannot arrive, since digits only yields non-negative numbers. A second of 60
    // is let through and rolls over through the duration addition, so "08:59:60" becomes 09:00:00.
    if (h > 23 || mi > 59 || se > 60) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() rejects impossible dates such as 31 Apr, or 29 Feb in a non-leap year.
    if (!ymd.ok()) return std::nullopt;
    return system_clock::time_point(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(se);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> parseIMF(std::string_view s) {
    dateScan p{s};
    int d, mo, y, h, mi, se;
    if (!p.oneOf(kDays, 3) || !p.lit(", ") || !p.digits(2, d) || !p.lit(" ") || !p.month(mo) || !p.lit(" ") ||
        !p.digits(4, y) || !p.lit(" ") || !p.clock(h, mi, se) || !p.lit(" GMT") || !p.end()) {
        return std::nullopt;
    }
    return makeTime(y, mo, d, h, mi, se);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> parseRFC850(std::string_view s) {
    dateScan p{s};
    int d, mo, yy, h, mi, se;
    if (!p.oneOf(kDays) || !p.lit(", ") || !p.digits(2, d) || !p.lit("-") || !p.month(mo) || !p.lit("-") ||
        !p.digits(2, yy) || !p.lit(" ") || !p.clock(h, mi, se) || !p.lit(" ")) {
        return std::nullopt;
    }
    // A zone abbreviation; every one is read as UTC, as GMT is the only one HTTP allows.
    std::string_view zone = s.substr(p.i);
    // The rest of the text must be 3 to 5 upper-case letters: "GMT" and "UTC" pass, but "gmt" or
    // "GMT " fail.
    if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
    for (char c : zone) {
        if (c < 'A' || c > 'Z') return std::nullopt;
    }
    // Two-digit years 69–99 map to 1969–1999 and 00–68 to 2000–2068, so "94" gives 1994.
    return makeTime(yy >= 69 ? 1900 + yy : 2000 + yy, mo, d, h, mi, se);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::system_clock::time_point> parseAsctime(std::string_view s) {
    dateScan p{s};
    int mo, d, h, mi, se, y;
    if (!p.oneOf(kDays, 3) || !p.lit(" ") || !p.month(mo) || !p.lit(" ")) return std::nullopt;
    // Asctime pads a one-digit day with a space. "Nov  6" takes the extra space and then one
    // digit, while "Nov 16" takes two digits.
    if (p.lit(" ")) {
        if (!p.digits(1, d)) return std::nullopt;
    } else if (!p.digits(2, d)) {
        return std::nullopt;
    }
    if (!p.lit(" ") || !p.clock(h, mi, se) || !p.lit(" ") || !p.digits(4, y) || !p.end()) return std::nullopt;
    return makeTime(y, mo, d, h, mi, se);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text) {
    // The forms are tried in this order, and the first one that parses the text is returned.
    for (auto parse : {parseIMF, parseRFC850, parseAsctime}) {
        if (auto t = parse(text)) return t;
    }
    return std::nullopt;
}

}  // namespace halvarin::httpd
