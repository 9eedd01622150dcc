#pragma once
// The one place that mends Boost.URL's reading of a bad port. Keeps
// Boost.URL out of widely included headers; include only from .cpp files.

#include <boost/url/url_view_base.hpp>

#include <optional>
#include <string_view>

namespace halvarin::base {

/// Boost.URL 1.81 reads "h:1a/" as port "1" and path "a/". With an authority
/// the path must start with "/", so such a parse is a bad port: returns that
/// port as written, colon included (":1a"), else nullopt. u is the parse of text.
std::optional<std::string_view> misreadPort(std::string_view text, const boost::urls::url_view_base& u);

}  // namespace halvarin::base
