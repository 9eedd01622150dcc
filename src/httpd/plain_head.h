#pragma once
// A quick reader for HTTP/1.x heads in their plainest form, which is nearly
// every head: one pass over the bytes, field names compared eight bytes at a
// time, no allocation. Lines end in CRLF, nothing is folded, names are tokens
// and values visible ASCII; of the fields that frame a message, a single
// Content-Length of digits, a single Transfer-Encoding of "chunked",
// Connection fields of one token each and no Upgrade field. Whatever it does
// not take (false) is for Beast's parser, which reads every form and gives the
// same result for the heads this reader takes (the fuzz targets compare them).
// Used by halvarin-server's public side and by the agent's HTTP server and proxy.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace halvarin::httpd::plain {

/// What a head's fields say about its message.
struct Framing {
    unsigned status = 0;  ///< responses
    int hosts = 0;
    bool hasTE = false;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    bool keepAlive = false;  ///< requests: from the version and the Connection tokens
    // Connection tokens
    bool closeToken = false;
    bool keepAliveToken = false;
    bool upgrade = false;
};

namespace detail {
inline constexpr auto kTokenChar = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// Visible ASCII, space and tab: what a plain field value or reason phrase is made of.
inline constexpr auto kPlainChar = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
    t['\t'] = true;
    return t;
}();

}  // namespace detail

/// Token characters (field names, methods, Connection tokens).
inline bool tokenChar(char c) { return detail::kTokenChar[static_cast<unsigned char>(c)]; }
inline bool plainChar(char c) { return detail::kPlainChar[static_cast<unsigned char>(c)]; }
/// A non-empty run of token characters.
bool allToken(std::string_view v);
/// Where the run of plain characters that begins at `i` ends: eight bytes at
/// a time while none of them is a control byte, DEL or beyond ASCII.
inline std::size_t plainRun(std::string_view s, std::size_t i) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    for (; s.size() - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // Some byte below 0x20, or some byte above 0x7e. Borrows and carries
        // only move towards later bytes, so the first byte flagged is one.
        std::uint64_t odd = (((w - kOnes * 0x20) & ~w) | ((w + kOnes) | w)) & kHighs;
        if (odd) {
            if constexpr (std::endian::native == std::endian::little) {
                i += static_cast<std::size_t>(std::countr_zero(odd)) / 8;
            }
            break;
        }
    }
    // From the first byte that is not plain ASCII (a tab is still plain).
    while (i < s.size() && plainChar(s[i])) ++i;
    return i;
}
/// A token (or a value of visible ASCII) equals `lower`, a name in lower-case
/// letters, digits and '-', ignoring case. Setting bit 0x20 maps only a
/// letter's two cases onto the same byte among such characters (a CR, the
/// only other byte that becomes '-', is no part of either).
inline bool sameName(std::string_view a, std::string_view lower) {
    std::size_t n = a.size();
    if (n != lower.size()) return false;
    if (n >= 8) {
        constexpr std::uint64_t kCase = 0x2020202020202020ULL;
        std::uint64_t x, y;
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, lower.data() + i, 8);
            if ((x | kCase) != y) return false;
        }
        std::memcpy(&x, a.data() + n - 8, 8);
        std::memcpy(&y, lower.data() + n - 8, 8);
        return (x | kCase) == y;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<char>(a[i] | 0x20) != lower[i]) return false;
    }
    return true;
}
/// "HTTP/1.0" or "HTTP/1.1" at the front of `s`: 10 or 11, else 0.
inline unsigned version(std::string_view s) {
    if (s.size() < 8 || std::memcmp(s.data(), "HTTP/1.", 7) != 0) return 0;
    return s[7] == '1' ? 11 : s[7] == '0' ? 10 : 0;
}

namespace detail {
// The first letter of a field name, in lower case.
inline char lowerFirst(std::string_view name) { return static_cast<char>(name[0] | 0x20); }
}  // namespace detail

/// Notes a field the framing depends on; false when its form is not plain.
/// Inline with the readers: it runs once per field of every head (g++ keeps
/// it out of line unless told).
[[gnu::always_inline]] inline bool noteField(std::string_view name, std::string_view value, Framing& f) {
    // Sorted by length and first letter before any name is compared.
    switch (name.size()) {
        case 4:
            if (detail::lowerFirst(name) == 'h' && sameName(name, "host")) ++f.hosts;
            return true;
        case 7:
            return detail::lowerFirst(name) != 'u' || !sameName(name, "upgrade");
        case 10:
        case 16:
            if (detail::lowerFirst(name) == 'c' ? !sameName(name, "connection")
                                        : detail::lowerFirst(name) != 'p' || !sameName(name, "proxy-connection")) {
                return true;
            }
            if (!allToken(value)) return false;
            f.closeToken |= sameName(value, "close");
            f.keepAliveToken |= sameName(value, "keep-alive");
            f.upgrade |= sameName(value, "upgrade");
            return true;
        case 14: {
            if (detail::lowerFirst(name) != 'c' || !sameName(name, "content-length")) return true;
            if (f.length || f.hasTE || value.empty() || value.size() > 18) return false;
            std::uint64_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return false;
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            f.length = n;
            return true;
        }
        case 17:
            if (detail::lowerFirst(name) != 't' || !sameName(name, "transfer-encoding")) return true;
            if (f.length || f.hasTE || !sameName(value, "chunked")) return false;
            f.hasTE = f.chunked = true;
            return true;
        default:
            return true;
    }
}


/// The fields of a plain head: `s` runs from the first field line through the
/// empty line that ends the head. Calls onField(name, value) for each field
/// (values without the blanks around them); false when the head is not plain.
template <class OnField>
bool readFields(std::string_view s, Framing& f, OnField&& onField) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    // A plain head ends in CRLF, which also stops every scan for a name below.
    if (n < 2 || s[n - 2] != '\r' || s[n - 1] != '\n') return false;
    for (;;) {
        if (n - i < 2) return false;
        if (s[i] == '\r') return s[i + 1] == '\n' && i + 2 == n;
        std::size_t nameStart = i;
        while (tokenChar(s[i])) ++i;
        if (i == nameStart || i == n || s[i] != ':') return false;  // also a folded line
        std::string_view name(s.data() + nameStart, i - nameStart);
        ++i;
        while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t valueStart = i;
        i = plainRun(s, i);
        if (n - i < 2 || s[i] != '\r' || s[i + 1] != '\n') return false;
        std::size_t valueEnd = i;
        while (valueEnd > valueStart && (s[valueEnd - 1] == ' ' || s[valueEnd - 1] == '\t')) --valueEnd;
        i += 2;
        std::string_view value(s.data() + valueStart, valueEnd - valueStart);
        if (!noteField(name, value, f)) return false;
        onField(name, value);
    }
}

/// The request line of a plain head.
struct RequestLine {
    std::string_view method;
    std::string_view target;
    unsigned version = 11;  ///< 10 or 11
};

/// Reads the request line at the front of a whole head; `fieldsAt` is where
/// its fields begin.
inline bool readRequestLine(std::string_view s, RequestLine& rl, std::size_t& fieldsAt) {
    std::size_t i = 0;
    while (i < s.size() && tokenChar(s[i])) ++i;
    if (i == 0 || i == s.size() || s[i] != ' ') return false;
    rl.method = std::string_view(s.data(), i);
    std::size_t t = ++i;
    while (i < s.size() && s[i] > 0x20 && s[i] < 0x7f) ++i;
    if (i == t || i == s.size() || s[i] != ' ') return false;
    rl.target = std::string_view(s.data() + t, i - t);
    ++i;
    rl.version = version(std::string_view(s.data() + i, s.size() - i));
    if (!rl.version || s.size() - i < 10 || s[i + 8] != '\r' || s[i + 9] != '\n') return false;
    fieldsAt = i + 10;
    return true;
}


/// A whole plain request head (through its empty line). Sets f.keepAlive:
/// HTTP/1.0 keeps the connection only when asked to, HTTP/1.1 unless told to close.
template <class OnField>
bool readRequest(std::string_view head, RequestLine& rl, Framing& f, OnField&& onField) {
    std::size_t at = 0;
    if (!readRequestLine(head, rl, at)) return false;
    bool ok = readFields(std::string_view(head.data() + at, head.size() - at), f, onField);
    f.keepAlive = rl.version == 11 ? !f.closeToken : f.keepAliveToken;
    return ok;
}

/// Reads the status line at the front of a whole response head: f.status and
/// the version; `fieldsAt` is where its fields begin.
inline bool readStatusLine(std::string_view s, Framing& f, unsigned& v, std::size_t& fieldsAt) {
    v = version(s);
    if (!v || s.size() < 13 || s[8] != ' ' || s[12] != ' ') return false;
    f.status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        f.status = f.status * 10 + static_cast<unsigned>(s[i] - '0');
    }
    std::size_t i = plainRun(s, 13);
    if (s.size() - i < 2 || s[i] != '\r' || s[i + 1] != '\n') return false;
    fieldsAt = i + 2;
    return true;
}


/// A whole plain response head (through its empty line).
template <class OnField>
bool readResponse(std::string_view head, Framing& f, unsigned& version, OnField&& onField) {
    std::size_t at = 0;
    return readStatusLine(head, f, version, at) &&
           readFields(std::string_view(head.data() + at, head.size() - at), f, onField);
}

}  // namespace halvarin::httpd::plain
