#pragma once
// Checks of a loaded config that report every problem at once.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace halvarin::config {

/// Every problem of a config, in the order found. Text:
/// "invalid configuration: " + the problems joined with "; ".
struct ValidationError final : base::ErrorRep {
    std::vector<std::string> Problems;
    explicit ValidationError(std::vector<std::string> problems) : Problems(std::move(problems)) {}
    std::string text() const override;
};

/// No error when the config is fine, else a ValidationError listing the
/// authtoken, server_url, web_addr and tunnel problems (tunnels by name).
base::Error Validate(const Config& cfg);

/// Example host name shown when a custom domain does not look like one.
inline constexpr std::string_view kExampleDomain = "app.example.com";

// Rules used by Validate, exposed for tests and for the command line.

/// Appends the problems of one tunnel.
void validateTunnel(std::vector<std::string>& problems, const std::string& name, const TunnelDef& def);
/// A local address: port, host:port or (unless urlAllowed is false) an http(s) URL.
base::Error checkLocalAddr(std::string_view addr, bool urlAllowed);
/// 1 to 5 digits with a value from 1 to 65535.
base::Error checkPort(std::string_view text);
/// Empty, "false", a port or host:port.
base::Error checkWebAddr(std::string_view text);
/// An HTTP field name: one or more token characters.
bool ValidHeaderName(std::string_view name);
/// Unicode white space or a control character (U+0000-001F, U+007F-009F).
bool notTokenChar(char32_t c);
/// 1 to 64 bytes of ASCII letters, digits, ".", "_" or "-", starting with a letter or digit.
bool validTunnelName(std::string_view name);
/// Looks like a host name with at least one dot and no scheme, path or port.
bool plausibleDomain(std::string_view text);

}  // namespace halvarin::config
