/*
 * Checks a loaded config and collects every problem as a message instead of stopping at the first
 * one, then wraps the list in a ValidationError. Validate checks the authtoken, server_url,
 * web_addr and inspect_secret_headers, then hands each tunnel to validateTunnel, which tags its
 * messages with the tunnel's name. The checks on text look at decoded UTF-8 code points through
 * anyRune, so Unicode spaces and C1 controls are caught as well as ASCII ones. checkLocalAddr and
 * checkWebAddr return an Error that is empty on success, and the caller adds context to its text.
 */
#include "config/validate.h"

#include <fmt/format.h>

#include "base/hostport.h"
#include "base/text.h"
#include "config/server_url.h"
#include "config/url_parse.h"

namespace halvarin::config {

using base::Error;
using base::quote;

// With problems {"a", "b"} the text is "invalid configuration: a; b".
std::string ValidationError::text() const { return "invalid configuration: " + base::join(Problems, "; "); }

namespace {

constexpr std::size_t kMaxTunnelName = 64;

// Unicode white space: the ASCII blanks, NEL, NBSP, U+1680, U+2000 to U+200A (the default branch),
// the line and paragraph separators, U+202F, U+205F and U+3000.
bool isSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// C0 controls, DEL and the C1 range, as code points and not as bytes.
bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Bytes that do not decode are stepped over by their length and never tested, so malformed UTF-8
// on its own does not make the result true.
template <class Pred>
bool anyRune(std::string_view s, Pred pred) {
    for (std::size_t i = 0; i < s.size();) {
        base::Rune r = base::decodeRune(s, i);
        if (r.valid && pred(r.cp)) return true;
        i += r.len;
    }
    return false;
}

bool hasNotTokenChar(std::string_view s) { return anyRune(s, notTokenChar); }

// Empty text is not all digits, so "" falls through to the host:port and URL branches of the
// callers.
bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

/// A single lower-case DNS label: a-z, 0-9 and "-", at most 63 bytes, no "-" at either end.
bool lowercaseLabel(std::string_view s) {
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

}  // namespace

bool notTokenChar(char32_t c) { return isSpace(c) || isControl(c); }

bool validTunnelName(std::string_view name) {
    // Lengths are in bytes, and the first character must be a letter or digit, so ".x" and "-x"
    // fail while "x.-" passes.
    if (name.empty() || name.size() > kMaxTunnelName || !isLetterOrDigit(name[0])) return false;
    for (char c : name) {
        if (!(isLetterOrDigit(c) || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

bool plausibleDomain(std::string_view text) {
    // A single trailing root dot is dropped before the size limits apply, so "example.com." is
    // judged as "example.com".
    if (text.ends_with('.')) text.remove_suffix(1);
    if (text.size() < 3 || text.size() > 253 || text.find('.') == std::string_view::npos) return false;
    // These characters point to a URL, a port, user info, a wildcard or a Windows path, none of
    // which belong in a bare host name.
    if (text.find_first_of("/:@?#*\\") != std::string_view::npos) return false;
    if (hasNotTokenChar(text)) return false;
    // Empty pieces come from ".." or from a leading dot, and both are rejected here.
    for (const std::string& label : base::split(text, ".")) {
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    }
    return true;
}

Error checkPort(std::string_view text) {
    if (base::validPort(text)) return {};
    return Error::msg("port must be between 1 and 65535");
}

// Checks run in this order: white space, URL form (any "://"), digits only, no colon, then
// host:port. Examples: "22" goes to checkPort; "localhost" passes only when URLs are allowed
// (http); "localhost:0" splits but fails the zero-port check.
Error checkLocalAddr(std::string_view addr, bool urlAllowed) {
    if (hasNotTokenChar(addr)) return Error::msg("must not contain spaces");
    if (addr.find("://") != std::string_view::npos) {
        if (!urlAllowed) return Error::msg("tcp targets must be a port or host:port, not a URL");
        auto u = parseURL(addr);
        if (!u) return Error::wrapPrefix("invalid URL", u.error());
        std::string scheme = base::toLower(u->scheme());
        if (scheme != "http" && scheme != "https") return Error::msg("scheme must be http or https");
        if (!u->has_authority() || u->encoded_host().empty()) return Error::msg("missing host");
        // A URL without an explicit port is accepted.
        if (u->has_port()) return checkPort(u->port());
        return {};
    }
    if (allDigits(addr)) return checkPort(addr);
    if (addr.find(':') == std::string_view::npos) {
        if (urlAllowed) return {};
        return Error::msg("tcp targets need a port (e.g. 22 or localhost:22)");
    }
    auto hp = splitHostPortNumber(addr);
    if (!hp) return Error::msg("must be a port, host:port or URL");
    // Port 0 is rejected here explicitly, even when splitHostPortNumber accepts it.
    if (hp->port == 0) return Error::msg("port must be between 1 and 65535");
    return {};
}

// Surrounding blanks are trimmed, and "false" matches in any letter case (e.g. "FALSE"), which
// turns the inspector off.
Error checkWebAddr(std::string_view text) {
    std::string_view t = base::trimSpace(text);
    if (t.empty() || base::equalFold(t, "false")) return {};
    if (allDigits(t)) return checkPort(t);
    if (splitHostPortNumber(t)) return {};
    return Error::msg(fmt::format("must be host:port (e.g. {}), a port, or \"false\" to disable the inspector", kDefaultWebAddr));
}

// Problems are only appended, never cleared, so every message for every tunnel ends up in one
// list.
void validateTunnel(std::vector<std::string>& problems, const std::string& name, const TunnelDef& def) {
    std::string label;
    if (validTunnelName(name)) {
        label = "tunnels." + name;
    } else {
        problems.push_back(fmt::format(
            "tunnel name {} must be 1-{} characters of letters, digits, '.', '_' or '-' and start with a letter or digit",
            quote(name), kMaxTunnelName));
        // A bad name is still quoted in brackets, so the messages that follow can be traced to it.
        label = fmt::format("tunnels[{}]", quote(name));
    }
    auto add = [&](std::string text) { problems.push_back(label + ": " + text); };

    std::string_view addr = base::trimSpace(def.Addr);
    if (addr.empty()) {
        add("addr is required (e.g. 3000 or localhost:8080)");
    } else if (Error e = checkLocalAddr(addr, def.Proto != "tcp")) {
        add(fmt::format("addr {}: {}", quote(def.Addr), e.text()));
    }
    // Zero passes this range check; the http branch below rejects any non-zero value.
    if (def.RemotePort < 0 || def.RemotePort > 65535) {
        add(fmt::format("remote_port {} must be between 1 and 65535", def.RemotePort));
    }
    // With no proto the tunnel type is unknown, so the checks specific to a type are skipped.
    if (def.Proto.empty()) {
        add("proto is required (\"http\" or \"tcp\")");
        return;
    }
    if (def.Proto == "tcp") {
        if (!def.Subdomain.empty()) add("subdomain is only valid for http tunnels");
        if (!def.Domain.empty()) add("domain is only valid for http tunnels");
        if (!def.BasicAuth.empty()) add("basic_auth is only valid for http tunnels");
        if (!def.HostHeader.empty()) add("host_header is only valid for http tunnels");
        return;
    }
    if (def.Proto != "http") {
        add(fmt::format("proto {} must be \"http\" or \"tcp\"", quote(def.Proto)));
        return;
    }
    if (def.RemotePort != 0) add("remote_port is only valid for tcp tunnels");
    if (!def.Subdomain.empty() && !def.Domain.empty()) add("set either subdomain or domain, not both");
    if (!def.Subdomain.empty() && !lowercaseLabel(def.Subdomain)) {
        add(fmt::format("subdomain {} must be a single lowercase DNS label (letters, digits, '-'), without the base domain",
                        quote(def.Subdomain)));
    }
    if (!def.Domain.empty() && !plausibleDomain(def.Domain)) {
        add(fmt::format("domain {} must be a hostname such as {} (no scheme, path or port)", quote(def.Domain),
                        kExampleDomain));
    }
    for (std::size_t k = 0; k < def.BasicAuth.size(); ++k) {
        std::string_view entry = def.BasicAuth[k];
        auto colon = entry.find(':');
        // Only the first colon counts, so the password may contain colons: "u:p:q" passes, while
        // ":p" (empty user) and "u:" (empty password) fail.
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) {
            add(fmt::format("basic_auth[{}] must be \"user:password\"", k));
        } else if (anyRune(entry, isControl)) {
            add(fmt::format("basic_auth[{}] must not contain control characters", k));
        }
    }
    if (!def.HostHeader.empty() && hasNotTokenChar(def.HostHeader)) {
        add(fmt::format("host_header {} must be \"rewrite\" or a host name without spaces", quote(def.HostHeader)));
    }
}

bool ValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        // Bytes from 0x80 up are rejected separately, because std::isalnum can accept them in some
        // locales.
        bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (c >= 0x80 || !ok) return false;
    }
    return true;
}

// A tunnel's messages appear in the order cfg.Tunnels iterates.
Error Validate(const Config& cfg) {
    std::vector<std::string> problems;
    if (hasNotTokenChar(cfg.AuthToken)) {
        problems.push_back("authtoken must not contain spaces or control characters (copy it again from the dashboard)");
    }
    // A server_url made only of blanks counts as unset and is not normalised.
    if (!base::trimSpace(cfg.ServerURL).empty()) {
        if (auto u = NormalizeServerURL(cfg.ServerURL); !u) problems.push_back("server_url: " + u.error().text());
    }
    if (Error e = checkWebAddr(cfg.WebAddr)) problems.push_back(fmt::format("web_addr {}: {}", quote(cfg.WebAddr), e.text()));
    for (std::size_t k = 0; k < cfg.InspectSecretHeaders.size(); ++k) {
        if (!ValidHeaderName(cfg.InspectSecretHeaders[k]))
            problems.push_back(fmt::format("inspect_secret_headers[{}] must be a header name such as X-Session", k));
    }
    for (const auto& [name, def] : cfg.Tunnels) validateTunnel(problems, name, def);
    if (problems.empty()) return {};
    return Error::make<ValidationError>(std::move(problems));
}

}  // namespace halvarin::config
