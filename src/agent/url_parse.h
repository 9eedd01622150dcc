#pragma once
// URL parsing shared by the server URL and local address checks. Keeps
// Boost.URL out of the public headers; include only from .cpp files.

#include <boost/url/url_view.hpp>

#include <string_view>

#include "base/error.h"

namespace halvarin::agent {

/// Parses an absolute or relative URL reference. The error text is the bare
/// reason ("missing protocol scheme", "invalid port \":x\" after host", ...).
/// The view refers to text, which must outlive it.
base::Result<boost::urls::url_view> parseURL(std::string_view text);

}  // namespace halvarin::agent
