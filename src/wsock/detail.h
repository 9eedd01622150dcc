#pragma once
// Helpers shared by the files of this module; not part of its interface.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvarin::wsock::detail {

/// The text of a network error as our messages write it: lower-case start
/// ("connection refused"), operation_aborted from a closed socket included.
std::string netErrorText(const boost::system::error_code& ec);

/// Parses an IP literal (no brackets, no zone); IPv4-mapped IPv6 addresses
/// come back as IPv4.
std::optional<boost::asio::ip::address> parseIP(std::string_view s);

/// True for 127.0.0.0/8, ::1 and "localhost" or a name under ".localhost".
bool isLoopbackHost(std::string_view host);

/// Parses an absolute URL and rejects what Boost.URL accepts but nobody means
/// ("http://h:abc/" parses with an empty port and the path "abc/").
base::Result<boost::urls::url> parseStrictURL(std::string_view s);

/// The host of a URL without IPv6 brackets.
std::string hostOf(const boost::urls::url_view_base& u);

/// True when `port` is 1 to 5 digits with a value of at most 65535.
bool validPort(std::string_view port);

}  // namespace halvarin::wsock::detail
