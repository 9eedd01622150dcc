#pragma once
// Terminal detection and making untrusted text safe to print.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace halvarin::termui {

/// Replaces control characters, line breaks, bidirectional controls and
/// invalid UTF-8 so that peer text cannot act on a terminal. The result has
/// as many characters as the input. Returns the input unchanged (no
/// allocation beyond the copy into the result) when nothing needs replacing.
std::string Sanitize(std::string_view text);

/// True when the text needs no replacement (Sanitize would return it as is).
bool isClean(std::string_view text);

/// True when f is a terminal (a character device that answers the window-size request).
bool IsTerminal(std::FILE* f);

/// Switches f into a mode that accepts colour sequences where the platform needs it.
/// Returns the restore action (always safe to run) and whether colour may be written.
std::pair<std::function<void()>, bool> EnableVT(std::FILE* f);

/// Terminal window size.
struct WinSize {
    unsigned short rows = 0, cols = 0, xpixel = 0, ypixel = 0;
};

/// Queries the window size of f's descriptor; false when it is no terminal.
bool winsize(std::FILE* f, WinSize& out);

}  // namespace halvarin::termui
