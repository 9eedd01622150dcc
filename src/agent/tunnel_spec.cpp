/*
 * Trims, lower-cases where needed and checks one tunnel spec, giving back the checked copy with
 * its parsed local address, or the first problem found as a bare reason. The result is built field
 * by field into a fresh TunnelSpec, so only the fields copied here survive. A tcp spec must name a
 * port, not a URL, and may not carry any http-only option. An http spec may not set a remote port,
 * may set a subdomain or a custom domain but not both, and has its basic-auth entries and host
 * header checked.
 */
#include "agent/tunnel_spec.h"

#include <fmt/format.h>

#include "base/text.h"
#include "names/names.h"

namespace halvarin::agent {

using base::Error;
using base::fail;
using base::quote;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// Needs a colon with text on both sides: "a:b" passes, while ":b", "a:" and "ab" fail. Only the
// first colon counts, so "u:p:q" passes as user "u" with password "p:q".
Error checkBasicAuth(const std::string& entry) {
    std::size_t colon = entry.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) {
        return Error::msg("basic auth credentials must look like \"user:password\"");
    }
    if (hasControl(entry)) return Error::msg("basic auth credentials must not contain control characters");
    return {};
}

}  // namespace

base::Result<normalizedSpec> normalizeSpec(std::size_t index, const TunnelSpec& in) {
    TunnelSpec s;
    s.Proto = base::toLower(base::trimSpace(in.Proto));
    if (s.Proto != "http" && s.Proto != "tcp") {
        return fail(fmt::format("proto {} must be {} or {}", quote(s.Proto), quote("http"), quote("tcp")));
    }
    s.Name = trimmed(in.Name);
    // An unnamed spec is named after its protocol and its place counted from 1, so the third entry
    // (index 2) of an http spec becomes "http-3".
    if (s.Name.empty()) s.Name = fmt::format("{}-{}", s.Proto, index + 1);
    if (s.Name.size() > 64 || hasControl(s.Name)) {
        return fail(fmt::format("invalid tunnel name {} (at most 64 printable characters)", quote(s.Name)));
    }
    s.LocalAddr = trimmed(in.LocalAddr);
    if (s.LocalAddr.empty()) return fail("a local address is required (e.g. 3000 or localhost:8080)");
    auto tgt = parseTarget(s.LocalAddr);
    if (!tgt) return fail(tgt.error());

    s.Subdomain = base::toLower(base::trimSpace(in.Subdomain));
    s.Hostname = trimmed(in.Hostname);
    s.HostHeader = trimmed(in.HostHeader);
    // Zero passes and means no remote port was asked for; the http branch below rejects any other
    // value.
    if (in.RemotePort < 0 || in.RemotePort > 65535) {
        return fail(fmt::format("remote port {} is out of range (1-65535)", in.RemotePort));
    }
    s.RemotePort = in.RemotePort;
    s.BasicAuth = in.BasicAuth;
    s.Inspect = in.Inspect;
    s.VerifyUpstreamTLS = in.VerifyUpstreamTLS;

    if (s.Proto == "tcp") {
        if (tgt->isURL) {
            return fail(fmt::format("local address {}: tcp tunnels take a port or host:port, not a URL",
                                    quote(s.LocalAddr)));
        }
        if (!tgt->explicitPort) {
            return fail(fmt::format("local address {}: tcp tunnels need a port (e.g. 22 or localhost:22)",
                                    quote(s.LocalAddr)));
        }
        // Only the first http-only option that is set is reported, in this order.
        const char* httpOnly = !s.Subdomain.empty()    ? "subdomain"
                               : !s.Hostname.empty()   ? "custom domain"
                               : !s.BasicAuth.empty()  ? "basic auth"
                               : !s.HostHeader.empty() ? "host header"
                                                       : nullptr;
        if (httpOnly) return fail(fmt::format("{} is only supported for http tunnels", httpOnly));
        // These are forced off, so a tcp tunnel never carries them, even when the input set them.
        s.Inspect = false;
        s.VerifyUpstreamTLS = false;
        return normalizedSpec{std::move(s), std::move(*tgt)};
    }

    if (s.RemotePort != 0) return fail("remote port is only supported for tcp tunnels");
    if (!s.Subdomain.empty() && !s.Hostname.empty()) return fail("subdomain and custom domain are mutually exclusive");
    if (!s.Subdomain.empty()) {
        // A reserved label passes here: whether the account may use it is the server's call.
        if (Error err = names::ValidateSubdomain(s.Subdomain); err && !err.is(names::ErrReservedSubdomain)) {
            return fail(err);
        }
    }
    if (!s.Hostname.empty()) {
        auto host = names::NormalizeHostname(s.Hostname);
        if (!host) return fail(host.error());
        // The stored hostname is the normalised form, not the trimmed input.
        s.Hostname = std::move(*host);
    }
    for (const auto& entry : s.BasicAuth) {
        if (Error err = checkBasicAuth(entry)) return fail(err);
    }
    if (!s.HostHeader.empty()) {
        // Any case of "rewrite" is stored as lower-case "rewrite". Every other value must pass
        // checkHostHeader and is kept as trimmed.
        if (base::equalFold(s.HostHeader, "rewrite")) {
            s.HostHeader = "rewrite";
        } else if (Error err = checkHostHeader(s.HostHeader)) {
            return fail(err);
        }
    }
    return normalizedSpec{std::move(s), std::move(*tgt)};
}

}  // namespace halvarin::agent
