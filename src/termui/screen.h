#pragma once
// Drawing the full-screen status view: the screen text of one frame and the
// cursor and erase sequences that repaint it in place.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"

namespace halvarin::termui {

/// A notice shown at the top of the screen: from the server or from the command line.
struct Notice {
    std::chrono::system_clock::time_point Time;  ///< The zero instant means "not stamped yet".
    std::string Level;                           ///< "warn", "error" or anything else (informational).
    std::string Code;
    std::string Message;
};

/// Everything one frame shows; every list is a private copy.
struct ScreenState {
    agent::Status Status;
    std::vector<agent::RequestLog> Requests;  ///< Newest first.
    std::vector<Notice> Notices;              ///< Oldest first.
    std::string WebURL;
    std::string WebNote;
    std::string Version;
    std::string LastErr;
    bool NoColor = false;
};

/// A style, held as the sequence that switches it on; empty means none.
using Color = std::string_view;

inline constexpr Color kStyleReset = "\x1b[0m";
inline constexpr Color kStyleBold = "\x1b[1m";
inline constexpr Color kStyleBoldCyan = "\x1b[1m\x1b[36m";
inline constexpr Color kStyleGrey = "\x1b[90m";
inline constexpr Color kStyleGreen = "\x1b[32m";
inline constexpr Color kStyleYellow = "\x1b[33m";
inline constexpr Color kStyleRed = "\x1b[31m";
inline constexpr Color kStyleCyan = "\x1b[36m";

/// text wrapped in the style and the reset; unchanged when colour is off, the style is empty or the text is.
std::string Paint(std::string_view text, Color style, bool color);
/// The session state as shown ("offline" for closed) and its style.
std::pair<std::string, Color> stateText(agent::State state);
/// The prefix of a notice ("Warning: ", "Error: " or none) and its style.
std::pair<std::string, Color> noticePrefix(std::string_view level);
/// The style of an HTTP status by class; none below 100.
Color StatusColor(int status);
/// True when some tunnel is an HTTP tunnel.
bool hasHTTP(const std::vector<agent::TunnelStatus>& tunnels);

/// The screen text for width columns (80 when width <= 0): lines ending in "\n",
/// none wider than the width, outside texts sanitised.
std::string Render(const ScreenState& state, int width);

/// The bytes that paint text from the top left: cut to rows lines (rows <= 0 keeps all),
/// each line reset and erased to its end, the rest of the screen erased; with clear
/// the whole screen is erased first.
std::string composeFrame(std::string_view text, int rows, bool clear);

}  // namespace halvarin::termui
