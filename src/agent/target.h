#pragma once
// Local addresses: parsing what the user typed (3000, :8080, host:port,
// [v6]:port, http(s)://host:port/...) into the place the agent dials.

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvarin::agent {

/// A parsed local address.
struct target {
    std::string scheme;         ///< "http" or "https".
    std::string host;           ///< Without brackets.
    std::string port;           ///< Decimal digits.
    bool isURL = false;         ///< Written as a URL.
    bool explicitPort = false;  ///< The address named a port.

    /// host:port, the host bracketed when it contains ":"; what the agent dials.
    std::string hostport() const;
    /// The host alone (bracketed if needed) on the scheme's default port, else hostport().
    std::string hostHeader() const;
    /// The address as shown to users: hostport() for "tcp", else scheme://hostHeader().
    std::string display(std::string_view proto) const;
};

/// Parses a local address (port, :port, host, host:port, [v6]:port or an http(s) URL).
base::Result<target> parseTarget(std::string_view text);
/// Parses a local address written as an http:// or https:// URL; path, query and fragment are ignored.
base::Result<target> parseTargetURL(std::string_view text);

/// Result of splitHostPortLoose.
struct hostPort {
    std::string host;
    std::string port;
    bool hasPort = false;
};
/// Splits host[:port] leniently: a bare IPv6 address is a host without port.
base::Result<hostPort> splitHostPortLoose(std::string_view text);

/// Checks a port text: 1 to 5 digits, 1..65535.
base::Error checkPort(std::string_view text);
/// Checks a host: an IP address comes back in canonical form (wildcards become
/// loopback), a host name unchanged.
base::Result<std::string> checkHost(std::string_view text);
/// Checks a Host header value for length and allowed characters.
base::Error checkHostHeader(std::string_view text);

/// Canonical text of an IPv4 or IPv6 address (with an optional zone), or
/// empty when text is not an IP address.
std::string canonicalIP(std::string_view text);

/// A single byte as a single-quoted character literal ('/', '\x00', 'é').
std::string quoteByte(unsigned char b);

/// True for C0 and C1 control code points (U+0000–U+001F, U+007F–U+009F).
bool isControlRune(char32_t cp);
/// True when text holds a Unicode white-space or control character.
bool hasSpaceOrControl(std::string_view text);
/// True when text holds a control character.
bool hasControl(std::string_view text);

}  // namespace halvarin::agent
