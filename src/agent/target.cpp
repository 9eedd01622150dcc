/*
 * Turns the local addresses users type into a target that the agent dials. parseTarget trims the
 * text and rejects spaces and control characters. It passes anything containing "://" to
 * parseTargetURL and otherwise reads a bare port, ":port" or host[:port] through
 * splitHostPortLoose, defaulting the host to localhost and the port to 80. Both paths return a
 * target only after checkPort and checkHost pass, so its host is a canonical IP or a checked host
 * name, with wildcard IPs replaced by loopback. quoteByte and the rune helpers serve the character
 * checks and error messages.
 */
#include "agent/target.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <boost/url/url_view.hpp>

#include "agent/url_parse.h"
#include "base/hostport.h"
#include "base/text.h"

namespace halvarin::agent {

using base::Error;
using base::fail;
using base::quote;

bool isControlRune(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

namespace {

template <class Pred>
bool anyRune(std::string_view text, Pred pred) {
    // i advances by each rune's reported length; invalid sequences are stepped over but never
    // passed to pred.
    for (std::size_t i = 0; i < text.size();) {
        base::Rune r = base::decodeRune(text, i);
        i += static_cast<std::size_t>(r.len);
        if (r.valid && pred(r.cp)) return true;
    }
    return false;
}

// Empty text counts as not all digits.
bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// ASCII-only and locale-independent, unlike std::isalnum.
bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Error wrapLocal(std::string_view text, const Error& err) {
    return Error::wrap(fmt::format("local address {}: {}", quote(text), err.text()), err);
}

// Any colon is taken to mean an IPv6 literal, so "::1" becomes "[::1]" while "example" is left as
// is.
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

bool hasSpaceOrControl(std::string_view text) {
    return anyRune(text, [](char32_t cp) { return isControlRune(cp) || u_isUWhiteSpace(static_cast<UChar32>(cp)); });
}

bool hasControl(std::string_view text) { return anyRune(text, isControlRune); }

std::string quoteByte(unsigned char b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "'";
    switch (b) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        default:
            // Bytes below 0x20 without a named escape, and DEL, become two lowercase hex digits,
            // e.g. 0x1B gives '\x1b'.
            if (b < 0x20 || b == 0x7F) {
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            } else if (b < 0x7F) {
                out += static_cast<char>(b);
            } else if (b <= 0xA0 || b == 0xAD) {
                // The byte read as a Latin-1 code point; these are not printable.
                out += "\\u00";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            } else {
                // Bytes from 0xA1 up, except 0xAD, are appended as the code point of the same
                // value in UTF-8, e.g. 0xE9 as U+00E9.
                base::appendRune(out, b);
            }
    }
    out += "'";
    return out;
}

std::string canonicalIP(std::string_view text) {
    std::string s(text);
    // Text with no colon can only be IPv4; the inet_pton/inet_ntop round trip yields the canonical
    // dotted form.
    if (s.find(':') == std::string::npos) {
        in_addr a4{};
        if (inet_pton(AF_INET, s.c_str(), &a4) != 1) return {};
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a4, buf, sizeof buf);
        return buf;
    }
    std::string zone;
    // The zone after '%' is kept verbatim and reattached after the address is canonicalised, e.g.
    // "fe80:0:0:0:0:0:0:1%eth0" gives "fe80::1%eth0". A trailing '%' with no zone is not an
    // address.
    if (auto pct = s.find('%'); pct != std::string::npos) {
        zone = s.substr(pct + 1);
        if (zone.empty()) return {};
        s.resize(pct);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return {};
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    std::string out = buf;
    if (!zone.empty()) out += "%" + zone;
    return out;
}

std::string target::hostport() const { return bracketed(host) + ":" + port; }

std::string target::hostHeader() const {
    // Only the scheme's default port is omitted: http on 80 gives "localhost", http on 8080 gives
    // "localhost:8080".
    std::string_view def = scheme == "https" ? "443" : "80";
    if (port == def) return bracketed(host);
    return hostport();
}

std::string target::display(std::string_view proto) const {
    if (proto == "tcp") return hostport();
    return scheme + "://" + hostHeader();
}

Error checkPort(std::string_view text) {
    if (text.empty()) return Error::msg("port is empty");
    if (!base::validPort(text)) {
        return Error::msg(fmt::format("invalid port {} (must be a number between 1 and 65535)", quote(text)));
    }
    return {};
}

base::Result<std::string> checkHost(std::string_view text) {
    std::string ip = canonicalIP(text);
    if (!ip.empty()) {
        // A wildcard address cannot be dialed as a destination, so it is replaced by the loopback
        // address of the same family.
        if (ip == "0.0.0.0") return std::string("127.0.0.1");
        if (ip == "::") return std::string("::1");
        return ip;
    }
    // Host-name rules: 1 to 253 bytes, no leading dot or hyphen, and no empty label from "..". The
    // loop below then allows only ASCII letters, digits, '-', '.' and '_', reporting the first
    // other byte.
    if (text.empty() || text.size() > 253 || text.starts_with(".") || text.starts_with("-") ||
        text.find("..") != std::string_view::npos) {
        return fail(fmt::format("invalid host {}", quote(text)));
    }
    for (unsigned char c : text) {
        if (!isAlnum(c) && c != '-' && c != '.' && c != '_') {
            return fail(fmt::format("invalid character {} in host {}", quoteByte(c), quote(text)));
        }
    }
    return std::string(text);
}

Error checkHostHeader(std::string_view text) {
    if (text.size() > 255) return Error::msg("host header is too long");
    // Besides letters and digits, the unreserved and sub-delimiter characters are allowed, plus
    // ':', '[', ']' and '%', so a bracketed IPv6 host with port and zone passes.
    static constexpr std::string_view kExtra = "-._~:[]%!$&'()*+,;=";
    for (unsigned char c : text) {
        if (!isAlnum(c) && kExtra.find(static_cast<char>(c)) == std::string_view::npos) {
            return Error::msg(fmt::format("invalid character {} in host header {}", quoteByte(c), quote(text)));
        }
    }
    return {};
}

base::Result<hostPort> splitHostPortLoose(std::string_view text) {
    if (text.starts_with("[")) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in IPv6 address");
        // The host excludes both brackets: "[::1]:8080" gives host "::1" and port "8080". "[::1]"
        // alone has no port.
        hostPort hp{std::string(text.substr(1, close - 1)), {}, false};
        std::string_view rest = text.substr(close + 1);
        if (rest.empty()) return hp;
        if (rest[0] != ':') return fail("unexpected characters after IPv6 address");
        hp.port = std::string(rest.substr(1));
        hp.hasPort = true;
        return hp;
    }
    std::size_t first = text.find(':');
    if (first == std::string_view::npos) return hostPort{std::string(text), {}, false};
    if (text.find(':', first + 1) == std::string_view::npos) {
        // With exactly one colon the text splits there; "host:" yields an empty port with hasPort
        // set, which checkPort later rejects as "port is empty".
        return hostPort{std::string(text.substr(0, first)), std::string(text.substr(first + 1)), true};
    }
    // Two or more colons are accepted only as a bare IP, so "fe80::1:80" is one IPv6 host with no
    // port; a port needs the bracket form.
    if (!canonicalIP(text).empty()) return hostPort{std::string(text), {}, false};
    return fail("use [ipv6]:port for IPv6 addresses");
}

base::Result<target> parseTarget(std::string_view raw) {
    std::string_view text = base::trimSpace(raw);
    if (text.empty()) return fail("local address is empty");
    if (hasSpaceOrControl(text)) {
        return fail(fmt::format("local address {} must not contain spaces or control characters", quote(text)));
    }
    if (text.find("://") != std::string_view::npos) return parseTargetURL(text);

    target t;
    t.scheme = "http";
    std::string host;
    // "3000" means localhost:3000 over http.
    if (allDigits(text)) {
        host = "localhost";
        t.port = std::string(text);
        t.explicitPort = true;
    } else if (text.starts_with(":") && !text.starts_with("::")) {
        host = "localhost";
        t.port = std::string(text.substr(1));
        t.explicitPort = true;
    } else {
        auto hp = splitHostPortLoose(text);
        if (!hp) return fail(wrapLocal(text, hp.error()));
        // An empty host, as in "[]:80", falls back to localhost.
        host = hp->host.empty() ? "localhost" : hp->host;
        if (hp->hasPort) {
            t.port = hp->port;
            t.explicitPort = true;
        } else {
            t.port = "80";
        }
    }
    // The port is checked before the host, so text with both wrong reports the port.
    if (Error err = checkPort(t.port)) return fail(wrapLocal(text, err));
    if (t.port == "443") t.scheme = "https";
    auto h = checkHost(host);
    if (!h) return fail(wrapLocal(text, h.error()));
    t.host = std::move(*h);
    return t;
}

base::Result<target> parseTargetURL(std::string_view text) {
    auto parsed = parseURL(text);
    if (!parsed) {
        return fail(Error::wrap(fmt::format("local address {} is not a valid URL: {}", quote(text), parsed.error().text()),
                                parsed.error()));
    }
    const boost::urls::url_view& u = *parsed;
    std::string scheme = base::toLower(u.scheme());
    if (scheme != "http" && scheme != "https") {
        return fail(fmt::format("local address {}: unsupported scheme {} (use http:// or https://)", quote(text),
                                quote(scheme)));
    }
    if (!u.has_authority()) return fail(fmt::format("local address {} is not a valid URL", quote(text)));
    if (u.has_userinfo()) return fail(fmt::format("local address {}: credentials in the URL are not supported", quote(text)));
    std::string host = u.host_address();
    if (host.empty()) return fail(fmt::format("local address {}: missing host", quote(text)));

    target t;
    t.scheme = scheme;
    t.isURL = true;
    if (u.has_port() && !u.port().empty()) {
        t.port = u.port();
        t.explicitPort = true;
    } else if (u.has_port()) {
        return fail(fmt::format("local address {}: empty port", quote(text)));
    } else {
        t.port = scheme == "https" ? "443" : "80";
    }
    if (Error err = checkPort(t.port)) return fail(wrapLocal(text, err));
    auto h = checkHost(host);
    if (!h) return fail(wrapLocal(text, h.error()));
    t.host = std::move(*h);
    return t;
}

}  // namespace halvarin::agent
