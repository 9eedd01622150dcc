#pragma once
// Writing HTTP/1.1 message heads and chunk framing. Private to httpd.

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "httpd/header.h"

namespace halvarin::httpd::detail {

/// True for a non-empty name made of token characters.
bool validFieldName(std::string_view name);

/// removeHopByHop, and in the same pass every field named in `also`.
void removeHopByHopAnd(Header& h, std::span<const std::string_view> also);

/// Appends "name: value\r\n", with CR and LF in the value turned into
/// spaces; a field whose name is not a token is skipped.
void appendField(std::string& out, std::string_view name, std::string_view value);

/// Appends "HTTP/1.1 <code> <reason>\r\n".
void appendStatusLine(std::string& out, int code);

/// Appends the Date field for now, formatted once per second.
void appendDate(std::string& out);

/// The chunk-size line for n bytes ("1a2b\r\n") written into buf; returns its length.
std::size_t chunkHeader(char (&buf)[20], std::uint64_t n);

/// Parses a Content-Length value (digits only); -1 when it is not one.
std::int64_t parseContentLength(std::string_view v);

/// Statuses that never carry a body: 1xx, 204 and 304.
inline bool bodyAllowedForStatus(int status) {
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

/// "host:port" of an endpoint address and port ("[::1]:80" for IPv6).
std::string joinHostPort(std::string_view host, unsigned short port);

}  // namespace halvarin::httpd::detail
