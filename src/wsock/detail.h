#pragma once
// Helpers shared by the files of this module; not part of its interface.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wsock/client_dial.h"

namespace halvarin::wsock::detail {

using wsock::netErrorText;

/// Parses an IP literal (no brackets, no zone); IPv4-mapped IPv6 addresses
/// come back as IPv4.
std::optional<boost::asio::ip::address> parseIP(std::string_view s);

/// Parses an absolute URL and rejects what Boost.URL accepts but nobody means
/// ("http://h:abc/" parses with an empty port and the path "abc/").
base::Result<boost::urls::url> parseStrictURL(std::string_view s);

/// The host of a URL without IPv6 brackets.
std::string hostOf(const boost::urls::url_view_base& u);

}  // namespace halvarin::wsock::detail
