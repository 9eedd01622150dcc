#pragma once
// Server URLs as users type them, and the binding of an API key to the server
// host it was added for (the key-host file beside the config file).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvarin::config {

/// Turns a bare host, host:port, an http(s) URL or a ws(s) URL into the
/// canonical WebSocket URL ("wss://host/_halvarin/tunnel" for a bare host).
/// Errors: "server URL is empty", "invalid server URL %q: <reason>".
base::Result<std::string> NormalizeServerURL(std::string_view text);

/// The key host of a server URL: its host name in lower case, without
/// brackets, port or trailing dot.
base::Result<std::string> HostOf(std::string_view serverURL);

/// Kind of every stale binding: "the API key's server binding does not belong to the current key".
extern const base::Error ErrStaleKeyHost;

/// A binding that does not belong to the current key: another key's, or one
/// written by an older version without a fingerprint (`legacy`). `host` is the
/// host it named, possibly empty. Matches ErrStaleKeyHost with `is`.
struct staleKeyHostError final : base::ErrorRep {
    std::string host;
    bool legacy = false;
    staleKeyHostError(std::string h, bool l) : host(std::move(h)), legacy(l) {}
    std::string text() const override;
    base::Error cause() const override { return ErrStaleKeyHost; }
};

/// The host the API key is bound to; empty (and no error) when there is no
/// binding. A binding of another key or a legacy one is a staleKeyHostError.
base::Result<std::string> LoadKeyHost(const std::string& configPath, std::string_view apiKey);

/// Binds the API key to the host: writes "<host> <fingerprint>\n" atomically
/// to configPath + ".api-key-host".
base::Error SaveKeyHost(const std::string& configPath, std::string_view keyHost, std::string_view apiKey);

/// Removes the binding; a missing file is not an error.
base::Error RemoveKeyHost(const std::string& configPath);

/// The key-host file of a config path.
std::string keyHostPath(const std::string& configPath);

/// The file older versions wrote ("api-key-host" in the config directory).
std::string legacyKeyHostPath(const std::string& configPath);

/// First 16 lowercase hex digits of the SHA-256 of the trimmed key.
std::string keyFingerprint(std::string_view apiKey);

/// Trims, drops one trailing dot, lower-cases and removes brackets; accepts
/// an IP address or a name of a-z, 0-9, ".", "-" and "_", at most 253 bytes.
base::Result<std::string> normalizeKeyHost(std::string_view text);

/// Host and port split by the usual rules (brackets around an IPv6 host;
/// base::splitHostPort), with the port read as a decimal number below 65536
/// (0 and a leading "+" allowed). Not the agent's lenient split of a local
/// address (agent::splitHostPortLoose), where the port may be left out.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
base::Result<HostPort> splitHostPortNumber(std::string_view text);

}  // namespace halvarin::config
