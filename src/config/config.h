#pragma once
// The user's config file: its model, location, strict loading, environment
// overrides and a save that keeps the user's comments and layout.
//
// Nothing here locks: one command uses the file at a time, and every write
// replaces the file atomically.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvarin::config {

/// One named tunnel of the config file.
struct TunnelDef {
    std::string Proto;                  ///< proto: "http" or "tcp"
    std::string Addr;                   ///< addr: port, host:port or URL
    std::string Subdomain;              ///< subdomain (http)
    std::string Domain;                 ///< domain (http): the custom host name
    std::int64_t RemotePort = 0;        ///< remote_port (tcp); 0 when unset
    std::vector<std::string> BasicAuth; ///< basic_auth: "user:password" entries (http)
    std::string HostHeader;             ///< host_header (http): a host or "rewrite"
    std::optional<bool> Inspect;        ///< inspect: unset means yes

    friend bool operator==(const TunnelDef&, const TunnelDef&) = default;
};

/// The whole config file.
struct Config {
    std::string AuthToken;                    ///< authtoken: authtoken or API key
    std::string ServerURL;                    ///< server_url
    std::string WebAddr;                      ///< web_addr: inspector address, or "false"
    std::vector<std::string> InspectSecretHeaders; ///< inspect_secret_headers: more headers the inspector masks
    std::map<std::string, TunnelDef> Tunnels; ///< tunnels, by name

    friend bool operator==(const Config&, const Config&) = default;
};

/// Environment variables that override the file.
inline constexpr std::string_view kEnvServer = "HALVARIN_SERVER";
inline constexpr std::string_view kEnvAuthtoken = "HALVARIN_AUTHTOKEN";
inline constexpr std::string_view kEnvAPIKey = "HALVARIN_API_KEY";

/// First line of a newly written file.
inline constexpr std::string_view kHeaderComment =
    "# Halvarin agent configuration. Validate with: halvarin config check\n";
/// Largest config file that is read.
inline constexpr std::int64_t kMaxConfigSize = 4 << 20;
/// Inspector address used when web_addr is empty.
inline constexpr std::string_view kDefaultWebAddr = "127.0.0.1:4040";

/// $XDG_CONFIG_HOME (when absolute) or $HOME/.config, then "halvarin/halvarin.yml".
/// Error: "locate user config directory: <reason>".
base::Result<std::string> DefaultPath();

/// Reads and strictly decodes the file. A missing file gives an empty Config.
/// Errors: "config: empty path", "config: <read error>", "config <path>: <decode error>".
base::Result<Config> Load(const std::string& path);

/// Writes the config, merged into the existing file so that comments, key
/// order and the quoting of unchanged values stay; a file that cannot be
/// merged safely is replaced by a fresh one with the header comment. A
/// symbolic link is followed and kept. The write is atomic (0600, directory 0700).
base::Error Save(const Config& cfg, const std::string& path);

/// HALVARIN_SERVER, else server_url, normalised (left as typed when that
/// fails, so validation can report it); else the built-in default server URL.
std::string EffectiveServerURL(const Config* cfg);
std::string EffectiveServerURL(const Config& cfg);

/// HALVARIN_AUTHTOKEN, else HALVARIN_API_KEY, else authtoken; trimmed; may be empty.
std::string EffectiveAuthToken(const Config* cfg);
std::string EffectiveAuthToken(const Config& cfg);

/// Where the request inspector listens, and whether it runs at all.
struct WebAddr {
    std::string address;
    bool enabled = true;
};
/// From web_addr: empty → 127.0.0.1:4040; "false" (any case) → disabled;
/// a bare port or ":port" → on 127.0.0.1; anything else unchanged.
WebAddr EffectiveWebAddr(const Config* cfg);
WebAddr EffectiveWebAddr(const Config& cfg);

/// Tunnel names in byte order; empty for no config.
std::vector<std::string> TunnelNames(const Config* cfg);
std::vector<std::string> TunnelNames(const Config& cfg);

/// The tunnel's inspect setting; true when unset.
bool InspectEnabled(const TunnelDef& def);

/// True when the trimmed credential starts with the authtoken prefix; any
/// other credential is an API key.
bool IsAuthtoken(std::string_view credential);

}  // namespace halvarin::config
