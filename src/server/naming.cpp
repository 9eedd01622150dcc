/*
 * Checks a tunnel request's fields and picks the host name an HTTP tunnel is served under.
 * Anything the client got wrong comes back as a Refusal code and text rather than an exception.
 * chooseHTTPHost tries, in order, a custom host name, a requested subdomain, a reclaimed name and
 * then random labels. It asks the caller's taken callback about each candidate and records nothing
 * itself. randomLabel draws from OpenSSL's generator, and hostOnly and canonicalHost reduce host
 * values to lower case for comparison.
 */
#include "server/naming.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "base/text.h"
#include "names/names.h"

namespace halvarin::server {

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

bool hasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL count as control characters.
        return u < 0x20 || u == 0x7f;
    });
}

// The label of NAME.base, or empty when host is not directly under base.
std::string labelUnder(const std::string& host, const std::string& base) {
    // Example: "a.example.com" under "example.com" passes the size check (13 > 12), finds '.' at
    // index 1 and yields "a". "example.com" itself fails the size check, "xexample.com" fails the
    // dot check, and "a.b.example.com" gives "a.b", which the dot test below turns into empty.
    if (host.size() <= base.size() + 1 || !host.ends_with(base)) return {};
    if (host[host.size() - base.size() - 1] != '.') return {};
    std::string label = host.substr(0, host.size() - base.size() - 1);
    if (label.find('.') != std::string::npos) return {};
    return label;
}

}  // namespace

std::optional<Refusal> checkTunnelReq(const proto::TunnelReq& r) {
    auto bad = [](std::string text) { return Refusal{"invalid_request", std::move(text)}; };
    if (r.ReqID.empty()) return bad("the tunnel request has no request id");
    if (r.Proto != "http" && r.Proto != "tcp") return bad("unknown tunnel protocol " + base::quote(r.Proto));
    if (r.RemotePort < 0 || r.RemotePort > 65535 || r.ReclaimPort < 0 || r.ReclaimPort > 65535) {
        return bad("the requested port is out of range");
    }
    if (r.Proto == "tcp") {
        // A tcp tunnel is addressed by port alone, so any HTTP naming or auth field is refused
        // rather than ignored.
        if (!r.Subdomain.empty() || !r.Hostname.empty() || !r.BasicAuth.empty()) {
            return bad("subdomains, custom domains and basic auth are only supported for http tunnels");
        }
    } else {
        if (r.RemotePort != 0) return bad("a remote port is only supported for tcp tunnels");
        if (!r.Subdomain.empty() && !r.Hostname.empty()) return bad("subdomain and custom domain are mutually exclusive");
    }
    for (const auto& pair : r.BasicAuth) {
        auto colon = pair.find(':');
        // Only the first colon splits the pair, so "user:pa:ss" passes. A colon at 0 means an
        // empty user, and a colon at the end means an empty password.
        if (colon == std::string::npos || colon == 0 || colon + 1 == pair.size() || hasControl(pair)) {
            return bad("basic auth credentials must look like \"user:password\"");
        }
    }
    return std::nullopt;
}

std::optional<std::string> chooseHTTPHost(const proto::TunnelReq& r, const NamingPolicy& p,
                                          const std::function<bool(const std::string&)>& taken,
                                          const std::function<std::string()>& random, Refusal& why) {
    auto refuse = [&](std::string code, std::string text) -> std::optional<std::string> {
        why = Refusal{std::move(code), std::move(text)};
        return std::nullopt;
    };

    if (!r.Hostname.empty()) {
        auto host = names::NormalizeHostname(r.Hostname);
        if (!host) return refuse("invalid_request", host.error().text());
        // The checks run in a fixed order, so a name that is both unverified and in use is
        // reported as domain_not_verified.
        if (p.maxCustomDomains <= 0) return refuse("domain_not_allowed", "");
        if (!contains(p.customHostnames, *host)) return refuse("domain_not_verified", "");
        if (taken(*host)) return refuse("subdomain_taken", "");
        return *host;
    }

    if (!r.Subdomain.empty()) {
        // The label is trimmed and lower-cased before validation, so "  Foo " is checked as "foo".
        // A reserved label passes only when it is among this account's reservations; any other
        // validation error refuses.
        std::string label = base::toLower(base::trimSpace(r.Subdomain));
        bool ownReservation = contains(p.reservedSubdomains, label);
        if (auto err = names::ValidateSubdomain(label)) {
            if (!err.is(names::ErrReservedSubdomain)) return refuse("invalid_request", err.text());
            if (!ownReservation) return refuse("subdomain_not_reserved", "");
        }
        std::string host = label + "." + p.baseDomain;
        if (taken(host)) return refuse("subdomain_taken", "");
        return host;
    }

    // A reclaimed name is a hint: used when it is still ours to give, else ignored.
    if (!r.ReclaimHostname.empty()) {
        // Any failure here, whether the wrong base, an invalid label, an unverified domain or a
        // name in use, falls through silently to a random name.
        std::string host = canonicalHost(base::trimSpace(r.ReclaimHostname));
        std::string label = labelUnder(host, p.baseDomain);
        bool usable = false;
        if (!label.empty()) {
            auto err = names::ValidateSubdomain(label);
            usable = !err || (err.is(names::ErrReservedSubdomain) && contains(p.reservedSubdomains, label));
        } else {
            usable = p.maxCustomDomains > 0 && contains(p.customHostnames, host);
        }
        if (usable && !taken(host)) return host;
    }

    // Each random label is still validated, since a draw may hit a reserved name. After 64 misses
    // the request is refused as internal.
    for (int i = 0; i < 64; ++i) {
        std::string label = random();
        std::string host = label + "." + p.baseDomain;
        if (!names::ValidateSubdomain(label) && !taken(host)) return host;
    }
    return refuse("internal", "no free host name was found");
}

std::string randomLabel() {
    static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < 10) {
        unsigned char b[16];
        if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("server: the random source failed");
        for (unsigned char c : b) {
            if (out.size() == 10) break;
            // The first character is a letter so that a name never reads as a
            // number; bytes past the last whole multiple are skipped to keep
            // every character equally likely.
            unsigned n = out.empty() ? 26 : 36;
            // For letters n is 26, so bytes from 234 (9 × 26) up are skipped. For later characters
            // n is 36, so 252 to 255 are skipped. The outer loop draws another 16 bytes until ten
            // characters are kept.
            if (c >= 256 / n * n) continue;
            out.push_back(kAlnum[c % n]);
        }
    }
    return out;
}

std::string canonicalHost(std::string_view host) {
    std::string h = base::toLower(host);
    // Only one trailing dot is removed: "a.com.." becomes "a.com.".
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

std::string hostOnly(std::string_view v) {
    v = base::trimSpace(v);
    if (v.empty()) return {};
    std::string_view host = v;
    if (v.front() == '[') {
        auto close = v.find(']');
        if (close == std::string_view::npos) return {};
        // "[::1]:8080" gives "::1"; the brackets are dropped from the result.
        host = v.substr(1, close - 1);
        auto rest = v.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
    } else {
        auto colon = v.rfind(':');
        if (colon != std::string_view::npos) {
            host = v.substr(0, colon);
            // A second colon means an unbracketed IPv6 literal, which is refused.
            if (host.find(':') != std::string_view::npos) return {};
            auto port = v.substr(colon + 1);
            if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
        }
    }
    for (char c : host) {
        auto u = static_cast<unsigned char>(c);
        // Space, control bytes, '/', '@' and '\\' are refused, so the value cannot carry a path or
        // user info.
        if (u <= 0x20 || u == 0x7f || c == '/' || c == '@' || c == '\\') return {};
    }
    return canonicalHost(host);
}

}  // namespace halvarin::server
