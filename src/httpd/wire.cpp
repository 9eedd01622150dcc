/*
 * Low-level HTTP/1.1 wire helpers that write status lines, header fields, the Date field and chunk
 * sizes into an output string, and that parse Content-Length and format host:port. The field-name
 * check reads a 256-entry table built at compile time from tokenChar, and appendField uses that
 * check to drop any field whose name is not a token. appendDate keeps a per-thread copy of its
 * formatted line and reformats it only when the second changes.
 */
#include "httpd/detail/wire.h"
#include "httpd/handler.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace halvarin::httpd::detail {

namespace {
// Controls, space, DEL, any byte of 0x80 or above, and the separator characters are rejected, and
// every other printable ASCII byte counts as a token character, so 'X-Id' passes and 'X Id' fails
// on its space.
constexpr bool tokenChar(unsigned char c) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
    switch (c) {
        case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '{': case '}': case '"':
            return false;
        default:
            return true;
    }
}

// Every head written goes through these: a table keeps the name check cheap.
constexpr auto kTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = tokenChar(static_cast<unsigned char>(c));
    return t;
}();
}  // namespace

bool validFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!kTokenChars[c]) return false;
    }
    return true;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    // A name that is empty or holds a non-token byte drops the whole field silently, so nothing is
    // written for it.
    if (!validFieldName(name)) return;
    out.reserve(out.size() + name.size() + value.size() + 4);
    out.append(name);
    out.append(": ");
    std::size_t start = out.size();
    out.append(value);
    // Values hardly ever hold CR or LF; look for them with memchr before fixing anything.
    if (std::memchr(value.data(), '\r', value.size()) || std::memchr(value.data(), '\n', value.size())) {
        // Only the value's part of out is rewritten, from start onward, so bytes already in out
        // are left alone; 'a\r\nb' becomes 'a  b'.
        for (std::size_t i = start; i < out.size(); ++i) {
            if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
        }
    }
    out.append("\r\n");
}

void appendStatusLine(std::string& out, int code) {
    char num[8];
    auto r = std::to_chars(num, num + sizeof num, code);
    out.append("HTTP/1.1 ");
    out.append(num, r.ptr);
    out.push_back(' ');
    auto text = statusText(code);
    // A code with no known reason phrase still gets text: 799 gives 'HTTP/1.1 799 status code
    // 799'.
    if (text.empty()) out.append("status code ").append(num, r.ptr);
    else out.append(text);
    out.append("\r\n");
}

void appendDate(std::string& out) {
    thread_local std::time_t cachedAt = 0;
    thread_local char cached[40];
    thread_local std::size_t cachedLen = 0;
    std::time_t now = std::time(nullptr);
    // A cachedLen of zero also forces a format, which covers the first call on a thread and a
    // strftime result that did not fit; the formatted line is 37 bytes, within the 40-byte buffer.
    if (now != cachedAt || cachedLen == 0) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        cachedLen = std::strftime(cached, sizeof cached, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
        cachedAt = now;
    }
    out.append(cached, cachedLen);
}

std::size_t chunkHeader(char (&buf)[20], std::uint64_t n) {
    // Sixteen hex digits hold any 64-bit value, which leaves four bytes for CR LF; 255 gives
    // 'ff\r\n' and a return of 4.
    auto r = std::to_chars(buf, buf + 16, n, 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    return static_cast<std::size_t>(r.ptr + 2 - buf);
}

std::int64_t parseContentLength(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // At most 18 digits keeps n below 10^18, so the sum cannot overflow int64. Signs, empty values
    // and lists such as '12, 12' all give -1.
    if (v.empty() || v.size() > 18) return -1;
    std::int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string joinHostPort(std::string_view host, unsigned short port) {
    std::string out;
    // Any colon marks an IPv6 literal, which needs brackets: '::1' with 8080 gives '[::1]:8080'.
    bool v6 = host.find(':') != std::string_view::npos;
    if (v6) out.push_back('[');
    out.append(host);
    if (v6) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
}

}  // namespace halvarin::httpd::detail
