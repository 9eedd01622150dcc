#pragma once
// The tunnel server URL the agent is given, and the control server's broker
// URL derived from it.

#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/paths.h"

namespace halvarin::agent {

/// Path of the tunnel endpoint on a control or tunnel server.
using proto::kTunnelPath;
/// Path of the broker endpoint on a control server.
inline constexpr std::string_view kBrokerPath = "/api/v1/agent/connect";

/// Checks a server URL (empty means the built-in default) and returns it,
/// with the tunnel path filled in when the path is empty or "/".
base::Result<std::string> checkServerURL(std::string_view text);

/// The broker endpoint of a server URL, when it has one.
struct brokerEndpoint {
    std::string url;         ///< Empty when the server URL names no broker.
    bool plainHTTP = false;  ///< The broker is reached over plain http.
};
/// The broker URL for a server URL whose path is exactly the tunnel path
/// (without query or fragment); empty otherwise.
brokerEndpoint brokerURLFor(std::string_view serverURL);

}  // namespace halvarin::agent
