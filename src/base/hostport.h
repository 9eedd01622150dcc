#pragma once
// Host and port text: splitting and joining, port numbers, loopback names,
// and cutting text to a byte limit without breaking a UTF-8 sequence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvarin::base {

/// The value of a port written as 1 to 5 decimal digits (0 to 65535).
std::optional<std::uint16_t> parsePort(std::string_view text);

/// True for a port from 1 to 65535 written as 1 to 5 decimal digits.
bool validPort(std::string_view text);

/// A host (without IPv6 brackets) and its port text.
struct HostPort {
    std::string host;
    std::string port;
};

/// Splits "host:port" or "[host]:port". The port may be any text, also empty;
/// the host may not hold a colon unless bracketed. Errors: "missing port in
/// address", "too many colons in address", "missing ']' in address",
/// "unexpected '[' in address", "unexpected ']' in address", each prefixed
/// with "address <text>: " when the text is not empty.
Result<HostPort> splitHostPort(std::string_view text);

/// host + ":" + port, with the host in brackets when it holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

/// Which names besides the IP loopback addresses count as this machine.
enum class LocalhostNames {
    exact,            ///< only "localhost"
    withSubdomains,   ///< "localhost" and every name under ".localhost"
};

/// True for a loopback host: 127.0.0.0/8 (also IPv4-mapped), ::1, or a
/// localhost name as `names` says. Surrounding space, ASCII case, one
/// trailing dot and one pair of brackets are ignored; zoned addresses never
/// count.
bool isLoopbackHost(std::string_view host, LocalhostNames names);

/// The longest prefix of s of at most n bytes that does not end inside a
/// UTF-8 sequence (valid input stays valid).
std::string_view cutUTF8(std::string_view s, std::size_t n);

}  // namespace halvarin::base
