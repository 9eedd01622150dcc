#pragma once
// Measuring and fitting text to terminal columns, and formatting durations,
// latencies and HTTP statuses for the views.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace halvarin::termui {

/// Columns one character takes: 0, 1 or 2.
int runeWidth(char32_t c);
/// Columns a UTF-8 text takes (an invalid byte counts as one column).
int textWidth(std::string_view s);
/// Cuts to width columns, ending in "…" when cut.
std::string truncate(std::string_view s, int width);
/// Pads with spaces to width columns; never cuts.
std::string padRight(std::string_view s, int width);
/// The longest leading part of at most width columns, but at least one character.
std::string cutWidth(std::string_view s, int width);
/// Word-wraps into at most maxLines lines of width columns; a cut last line ends in "…".
std::vector<std::string> wrap(std::string_view s, int width, int maxLines);
/// "200 OK", "299", "-" for codes below 1.
std::string StatusText(int code);
/// "3.4ms", "999ms", "1.50s", "1m1s".
std::string FormatDuration(std::chrono::nanoseconds d);
/// "-", "<1ms", "2ms", "12.3s".
std::string FormatLatency(std::chrono::nanoseconds d);

}  // namespace halvarin::termui
