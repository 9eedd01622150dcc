#include "httpd/plain_head.h"

#include <algorithm>

namespace halvarin::httpd::plain {

namespace {

// The first letter of a field name, in lower case.
char lowerFirst(std::string_view name) { return static_cast<char>(name[0] | 0x20); }

}  // namespace

bool allToken(std::string_view v) { return !v.empty() && std::all_of(v.begin(), v.end(), tokenChar); }

// Notes a field the framing depends on; false when its form is not plain.
bool noteField(std::string_view name, std::string_view value, Framing& f) {
    // Sorted by length and first letter before any name is compared.
    switch (name.size()) {
        case 4:
            if (lowerFirst(name) == 'h' && sameName(name, "host")) ++f.hosts;
            return true;
        case 7:
            return lowerFirst(name) != 'u' || !sameName(name, "upgrade");
        case 10:
        case 16:
            if (lowerFirst(name) == 'c' ? !sameName(name, "connection")
                                        : lowerFirst(name) != 'p' || !sameName(name, "proxy-connection")) {
                return true;
            }
            if (!allToken(value)) return false;
            f.closeToken |= sameName(value, "close");
            f.keepAliveToken |= sameName(value, "keep-alive");
            f.upgrade |= sameName(value, "upgrade");
            return true;
        case 14: {
            if (lowerFirst(name) != 'c' || !sameName(name, "content-length")) return true;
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
            if (lowerFirst(name) != 't' || !sameName(name, "transfer-encoding")) return true;
            if (f.length || f.hasTE || !sameName(value, "chunked")) return false;
            f.hasTE = f.chunked = true;
            return true;
        default:
            return true;
    }
}

unsigned version(std::string_view s) {
    if (s.size() < 8 || s.substr(0, 7) != "HTTP/1.") return 0;
    return s[7] == '1' ? 11 : s[7] == '0' ? 10 : 0;
}

bool readRequestLine(std::string_view s, RequestLine& rl, std::size_t& fieldsAt) {
    std::size_t i = 0;
    while (i < s.size() && tokenChar(s[i])) ++i;
    if (i == 0 || i == s.size() || s[i] != ' ') return false;
    rl.method = s.substr(0, i);
    std::size_t t = ++i;
    while (i < s.size() && s[i] > 0x20 && s[i] < 0x7f) ++i;
    if (i == t || i == s.size() || s[i] != ' ') return false;
    rl.target = s.substr(t, i - t);
    ++i;
    rl.version = version(s.substr(i));
    if (!rl.version || s.substr(i + 8, 2) != "\r\n") return false;
    fieldsAt = i + 10;
    return true;
}

bool readStatusLine(std::string_view s, Framing& f, unsigned& v, std::size_t& fieldsAt) {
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

}  // namespace halvarin::httpd::plain
