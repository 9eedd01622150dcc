#pragma once
// Paths both sides of the agent's connection agree on.

#include <string_view>

namespace halvarin::proto {

/// The path of the tunnel server's agent endpoint (the WebSocket the agent dials).
inline constexpr std::string_view kTunnelPath = "/_halvarin/tunnel";

}  // namespace halvarin::proto
