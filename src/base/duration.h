#pragma once
// The compact duration text used in messages and log attributes:
// "15s", "4.217s", "350ms", "1m30s", "2h0m0s", "0s".

#include <chrono>
#include <string>

namespace halvarin::base {

using Duration = std::chrono::nanoseconds;

/// Hours, minutes and seconds with a unit letter each, fractions of a second
/// in decimals without trailing zeros; below a second "ms", "µs" or "ns".
std::string formatDuration(Duration d);

}  // namespace halvarin::base
