/*
 * Declares the checks that turn an address, a name flag, http flags or a config tunnel definition
 * into agent::TunnelSpec values, and TunnelCommands, which answers each question of one invocation
 * (config path, server, token, web address, key host) against a borrowed Cli. Checks that can fail
 * return base::Result or base::Error, so callers must test them before using a value. Server and
 * web address come back as Sourced so a message can also name where each value came from.
 */
#pragma once
// The tunnel commands: turning arguments, flags, the environment and the
// config file into a checked run configuration.

#include <string>
#include <utility>
#include <vector>

#include "agent/options.h"
#include "base/error.h"
#include "cli/run.h"
#include "config/config.h"

namespace halvarin::cli {

// Cli and Command are only used by reference here, so forward declarations are enough and their
// headers need not be included.
struct Cli;
class Command;

/// Flag values of `http`.
struct httpFlags {
    std::string name, subdomain, domain;
    std::vector<std::string> basicAuth;
    std::string hostHeader;
    // Defaults to true, the same default InspectEnabled gives a config tunnel whose inspect key is
    // unset.
    bool inspect = true;
    // A default-constructed httpFlags leaves upstream TLS unverified; only setting this to true
    // turns checking on.
    bool verifyUpstreamTLS = false;
};

base::Result<agent::TunnelSpec> buildHTTPSpec(const std::string& address, const httpFlags& flags);
base::Result<agent::TunnelSpec> buildTCPSpec(const std::string& address, const std::string& name, int remotePort);
base::Result<std::string> checkAddrArg(const std::string& text);
base::Result<std::string> checkNameFlag(const std::string& text);
base::Result<std::vector<std::string>> selectTunnels(const config::Config& cfg, const std::string& path,
                                                     const std::vector<std::string>& names, bool all);
// Returns a plain TunnelSpec rather than a Result, so it has no way to report a bad definition by
// itself.
agent::TunnelSpec specFromDef(const std::string& name, const config::TunnelDef& def);
base::Error validateSpecs(const std::vector<agent::TunnelSpec>& specs);

/// A value and where it came from ("flag", "env", "config file", "default", ...).
struct Sourced {
    std::string value;
    // Free text naming the origin, kept next to the value so messages can say both.
    std::string source;
};

/// The command line's view of one invocation: flags and environment.
class TunnelCommands {
public:
    // Only a reference is stored, so the Cli passed in must outlive this object; explicit stops a
    // Cli from converting into TunnelCommands by accident.
    explicit TunnelCommands(Cli& c) : c_(c) {}

    base::Result<std::string> configFile() const;
    base::Result<std::pair<std::string, config::Config>> loadConfig() const;
    base::Result<std::pair<std::string, config::Config>> loadForRun() const;
    base::Error validateForRun(const std::string& path, const config::Config& cfg,
                               const std::vector<std::string>& names) const;
    base::Result<Sourced> effectiveServer(const config::Config& cfg) const;
    // Unlike the server and web address lookups this returns Sourced directly, so finding the
    // token cannot fail here; the value may be empty.
    Sourced effectiveToken(const config::Config& cfg) const;
    base::Result<Sourced> effectiveWebAddr(const config::Config& cfg) const;
    /// The key host, and a warning to print (possibly empty).
    base::Result<std::pair<std::string, std::string>> keyHostFor(const std::string& path, const std::string& source,
                                                                 const std::string& credential) const;
    bool trustServerSet() const;
    base::Result<runConfig> buildRunConfig(const std::string& path, const config::Config& cfg,
                                           const std::vector<agent::TunnelSpec>& specs) const;
    base::Error launch(Command& cmd, const std::string& path, const config::Config& cfg,
                       const std::vector<agent::TunnelSpec>& specs) const;

    base::Error runHTTP(Command& cmd, const std::string& address, const httpFlags& flags) const;
    base::Error runTCP(Command& cmd, const std::string& address, const std::string& name, int remotePort) const;
    base::Error runStart(Command& cmd, const std::vector<std::string>& names, bool all) const;

private:
    std::string env(const std::string& name) const;
    // A reference member makes the class non-copy-assignable, though copies can still be
    // constructed.
    Cli& c_;
};

}  // namespace halvarin::cli
