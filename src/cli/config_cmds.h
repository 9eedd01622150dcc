#pragma once
// The config commands: add-authtoken, add-api-key, add-server and check.
// They edit and inspect the config file and the API key's server binding;
// nothing here touches the network.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/tunnel_cmds.h"
#include "config/config.h"

namespace halvarin::cli {

struct Cli;
class Command;

/// The credential as shown by `config check`: 12 bytes or fewer become as
/// many "*"; an authtoken keeps its first 8 bytes, anything else its first 6,
/// followed by "...".
std::string maskToken(std::string_view credential);

/// Why a text cannot be an API key, or no error: empty, longer than 4096
/// bytes, anything outside printable ASCII, or a ticket or resume credential.
base::Error checkAPIKey(std::string_view key);

/// The config commands of one invocation: flags and environment come from the Cli.
class ConfigCommands {
public:
    explicit ConfigCommands(Cli& c) : c_(c), t_(c) {}

    base::Error runAddAuthtoken(Command& cmd, const std::vector<std::string>& args) const;
    base::Error runAddAPIKey(Command& cmd, const std::vector<std::string>& args) const;
    base::Error runAddServer(Command& cmd, const std::vector<std::string>& args) const;
    /// Prints the effective settings and every problem; a statusError of 1
    /// (already reported) when there are problems or the file cannot be read.
    base::Error runCheck() const;

    /// The config file to change; a file that cannot be read is never overwritten.
    base::Result<std::pair<std::string, config::Config>> loadForEdit() const;
    /// Warns about credential variables that take precedence over the file.
    void warnCredentialEnv() const;
    /// The key from the argument, standard input ("-") or a hidden prompt.
    base::Result<std::string> readAPIKey(Command& cmd, const std::vector<std::string>& args) const;

private:
    void out(const std::string& text) const;
    std::string env(std::string_view name) const;
    Cli& c_;
    TunnelCommands t_;
};

}  // namespace halvarin::cli
