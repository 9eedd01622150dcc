#pragma once
// HTTP dates as they appear in header fields such as Retry-After.

#include <chrono>
#include <optional>
#include <string_view>

namespace halvarin::httpd {

/// Parses the three HTTP date forms, in this order: IMF-fixdate
/// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
/// ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
/// ("Sun Nov  6 08:49:37 1994"). The whole text must match; nullopt otherwise.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

}  // namespace halvarin::httpd
