/*
 * Measures text in terminal columns, fits it to a width, and formats statuses and durations.
 * eachChar decodes UTF-8 one character at a time and hands each piece, with its width from
 * runeWidth, to a callback that can stop early; textWidth, cutWidth and truncate are built on it.
 * wrap splits text into words at Unicode whitespace, packs them into lines and hard-cuts words too
 * wide for a line. The formatters pick unit and precision by magnitude.
 */
#include "termui/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>

#include "base/duration.h"
#include "base/text.h"

namespace halvarin::termui {

namespace {

struct Range {
    char32_t lo, hi;
};

// Code points that take two columns; sorted, inclusive, not overlapping.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};
// runeWidth's binary search needs kWide sorted by lo and not overlapping; the assertion catches
// ranges added or lost.
static_assert(std::size(kWide) == 59);

constexpr const char* kEllipsis = "\xE2\x80\xA6";

// Calls fn(bytes, width) for each character.
template <class Fn>
void eachChar(std::string_view s, Fn fn) {
    for (std::size_t i = 0; i < s.size();) {
        base::Rune r = base::decodeRune(s, i);
        // An invalid byte counts as one column.
        int w = r.valid ? runeWidth(r.cp) : 1;
        // Returning false from fn stops the walk.
        if (!fn(s.substr(i, static_cast<std::size_t>(r.len)), w)) return;
        i += static_cast<std::size_t>(r.len);
    }
}

}  // namespace

int runeWidth(char32_t c) {
    if (c == 0) return 0;
    // Code points below 0x300 take one column and skip the Unicode lookup.
    if (c < 0x300) return 1;
    int8_t t = u_charType(static_cast<UChar32>(c));
    // Combining marks and format characters take no column.
    if (t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_FORMAT_CHAR) return 0;
    // upper_bound finds the first range starting above c, so only the range before it can hold c.
    // Example: for 0x4E2D it stops at {0xA000, 0xA4CF}; the previous range {0x4E00, 0x9FFF}
    // contains it, so the width is 2.
    auto it = std::upper_bound(std::begin(kWide), std::end(kWide), c, [](char32_t v, const Range& r) { return v < r.lo; });
    if (it != std::begin(kWide) && c <= std::prev(it)->hi) return 2;
    return 1;
}

int textWidth(std::string_view s) {
    int w = 0;
    eachChar(s, [&](std::string_view, int cw) {
        w += cw;
        return true;
    });
    return w;
}

std::string cutWidth(std::string_view s, int width) {
    std::string out;
    int used = 0;
    eachChar(s, [&](std::string_view ch, int cw) {
        // The first character is always taken, even when wider than width, so non-empty text never
        // cuts to empty; after it, the first character that would pass width stops the walk.
        // Example: "ab" followed by a two-column character, at width 3, gives "ab".
        if (!out.empty() && used + cw > width) return false;
        out.append(ch);
        used += cw;
        return true;
    });
    return out;
}

std::string truncate(std::string_view s, int width) {
    if (width < 1) return "";
    if (textWidth(s) <= width) return std::string(s);
    // With one column only the ellipsis fits.
    if (width == 1) return kEllipsis;
    std::string out;
    int used = 0;
    eachChar(s, [&](std::string_view ch, int cw) {
        // One column is kept for the ellipsis: "abcdef" at width 4 becomes "abc" plus the
        // ellipsis.
        if (used + cw > width - 1) return false;
        out.append(ch);
        used += cw;
        return true;
    });
    return out + kEllipsis;
}

std::string padRight(std::string_view s, int width) {
    int w = textWidth(s);
    std::string out(s);
    if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
    return out;
}

std::vector<std::string> wrap(std::string_view s, int width, int maxLines) {
    std::vector<std::string> lines;
    if (width < 1 || maxLines < 1) return lines;
    std::vector<std::string> words;
    {
        std::string cur;
        for (std::size_t i = 0; i < s.size();) {
            base::Rune r = base::decodeRune(s, i);
            // Invalid bytes are never whitespace, so they stay inside words.
            if (r.valid && u_isUWhiteSpace(static_cast<UChar32>(r.cp))) {
                if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
            } else {
                cur.append(s.substr(i, static_cast<std::size_t>(r.len)));
            }
            i += static_cast<std::size_t>(r.len);
        }
        if (!cur.empty()) words.push_back(std::move(cur));
    }
    std::string line;
    int lineW = 0;
    std::size_t k = 0;
    std::string pending;  // the rest of a word cut across lines
    auto nextWord = [&]() -> std::string& { return pending.empty() ? words[k] : pending; };
    auto consume = [&] {
        if (!pending.empty()) pending.clear();
        else ++k;
    };
    // Each pass places a word, flushes the line or hard-cuts a word, so the loop ends once the
    // words run out or maxLines lines are done.
    while ((k < words.size() || !pending.empty()) && static_cast<int>(lines.size()) < maxLines) {
        std::string& word = nextWord();
        int ww = textWidth(word);
        if (line.empty() && ww <= width) {
            line = word, lineW = ww;
            consume();
        } else if (!line.empty() && lineW + 1 + ww <= width) {
            line += " " + word, lineW += 1 + ww;
            consume();
        } else if (!line.empty()) {
            lines.push_back(std::move(line));
            line.clear(), lineW = 0;
        } else {
            // A word too wide for an empty line is cut. rest is taken before consume because
            // consume may clear pending while word still refers to it, and the remainder starts
            // the next line.
            std::string head = cutWidth(word, width);
            std::string rest = word.substr(head.size());
            lines.push_back(head);
            consume();
            if (!rest.empty()) pending = rest;
        }
    }
    // leftover records text that did not fit. Example: "aaa bbb ccc" at width 7 with one line
    // keeps "aaa bbb" and leaves ccc, so the line becomes "aaa bb" plus the ellipsis; with two
    // lines the result is "aaa bbb" and "ccc".
    bool leftover = k < words.size() || !pending.empty();
    if (!line.empty()) {
        if (static_cast<int>(lines.size()) < maxLines) lines.push_back(std::move(line));
        else leftover = true;
    }
    if (leftover && !lines.empty()) {
        std::string& last = lines.back();
        // The ellipsis is appended when a column is spare, else it replaces the last column.
        if (textWidth(last) + 1 <= width) last += kEllipsis;
        else if (width > 1) last = cutWidth(last, width - 1) + kEllipsis;
        else last = kEllipsis;
    }
    return lines;
}

std::string StatusText(int code) {
    if (code < 1) return "-";
    static const std::pair<int, const char*> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // Linear search; a code not in the table shows as its number alone.
    for (const auto& [c, text] : kReasons) {
        if (c == code) return std::to_string(code) + " " + text;
    }
    return std::to_string(code);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    char buf[32];
    // Negative durations show as 0ms.
    if (d < 0ns) return "0ms";
    // Below 10ms it shows milliseconds with one decimal, below 1s whole milliseconds rounded down,
    // below 60s seconds with two decimals.
    if (d < 10ms) {
        std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(d.count()) / 1e6);
        return buf;
    }
    if (d < 1s) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
    if (d < 60s) {
        std::snprintf(buf, sizeof buf, "%.2fs", static_cast<double>(d.count()) / 1e9);
        return buf;
    }
    // Adding 500ms rounds to the nearest second before base::formatDuration, so 61.6s becomes 62s.
    auto secs = duration_cast<seconds>(d + 500ms);
    return base::formatDuration(secs);
}

std::string FormatLatency(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    if (d <= 0ns) return "-";
    if (d < 1ms) return "<1ms";
    // Adding 500us rounds to the nearest millisecond, so 1.5ms shows as 2ms; from 10s on it shows
    // seconds with one decimal.
    if (d < 10s) return std::to_string(duration_cast<milliseconds>(d + 500us).count()) + "ms";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(d.count()) / 1e9);
    return buf;
}

}  // namespace halvarin::termui
