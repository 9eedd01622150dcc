#pragma once
// URL parsing shared by server URL normalisation and address validation.

#include <boost/url/url_view.hpp>

#include <string_view>

#include "base/error.h"

namespace halvarin::config {

/// Parses an absolute URL. Rejects what Boost.URL 1.81 lets through by
/// mistake ("http://h:1a/" read as port "1" and path "a/"). Errors name the
/// offending character or port where possible, else "malformed URL".
base::Result<boost::urls::url_view> parseURL(std::string_view text);

}  // namespace halvarin::config
