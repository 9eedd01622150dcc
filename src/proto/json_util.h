#pragma once
// JSON helpers private to the proto module.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/messages.h"

namespace halvarin::proto {

/// Parses one JSON document; the error text is the parser's.
base::Result<boost::json::value> parseJSON(std::string_view text);

/// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string jsonText(std::string_view s);

/// An RFC 3339 time ("2024-05-01T12:00:00Z", fractions and offsets allowed).
/// Times more than half the clock's range (about 146 years) from 1970 are
/// clamped to that distance, so that subtracting two times never overflows.
std::optional<Time> parseRFC3339(std::string_view s);

/// The time in UTC as RFC 3339 text with the fraction of a second when non-zero.
std::string formatRFC3339(Time t);

}  // namespace halvarin::proto
