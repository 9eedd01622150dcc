#pragma once
// How the server names tunnels: checks of a "tunnel_req", the choice of an
// HTTP tunnel's host name, and the Host header rules of the public side.
// Pure functions; the caller says which names are taken.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.h"

namespace halvarin::server {

/// Why a tunnel request is refused: "error_code" and "error" of the answer.
struct Refusal {
    std::string code;
    std::string text;
};

/// What the server allows when naming tunnels.
struct NamingPolicy {
    std::string baseDomain;                       ///< lower-case, no trailing dot
    std::vector<std::string> reservedSubdomains;  ///< the account's reservations, lower-case
    std::vector<std::string> customHostnames;     ///< verified custom host names, normalised
    int maxCustomDomains = 0;                     ///< 0 forbids custom host names
};

/// Checks the fields every request needs: a request id, "http" or "tcp",
/// a port in range, well-formed basic-auth pairs, HTTP-only fields on HTTP only.
std::optional<Refusal> checkTunnelReq(const proto::TunnelReq& r);

/// The host name for an HTTP tunnel: the custom host name, the subdomain under
/// the base domain, the reclaimed name when still free, or a random label.
/// `taken` says whether a host name is in use by a live tunnel.
std::optional<std::string> chooseHTTPHost(const proto::TunnelReq& r, const NamingPolicy& p,
                                          const std::function<bool(const std::string&)>& taken,
                                          const std::function<std::string()>& randomLabel, Refusal& why);

/// A random subdomain label: ten characters of a-z and 0-9, starting with a letter.
std::string randomLabel();

/// The host of a Host header value: lower-case, the port and one trailing dot
/// removed, brackets kept off IPv6 literals; empty when the value is malformed.
std::string hostOnly(std::string_view hostHeader);

/// Lower-case with one trailing dot removed.
std::string canonicalHost(std::string_view host);

}  // namespace halvarin::server
