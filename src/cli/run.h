#pragma once
// A prepared tunnel run and the pieces of running it: log options, the
// inspector's candidate addresses, the secret prompt.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/events.h"
#include "agent/options.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "inspect/inspector.h"

namespace halvarin::cli {

struct Cli;

/// Where, how much and in which form to log.
struct logOptions {
    std::string Dest = "none";  ///< "none", "stdout", "stderr" or a file path.
    base::Level Level = base::Level::Info;
    std::string Format = "text";  ///< "text" or "json".
};

/// Everything a run needs, built once before it starts.
struct runConfig {
    std::string ConfigPath;
    std::string ServerURL;
    std::string AuthToken;
    std::string WebAddr;  ///< Empty: no inspector.
    std::vector<std::string> SecretHeaders;  ///< more headers the inspector masks (file, then flags)
    bool Insecure = false;
    logOptions Log;
    std::vector<agent::TunnelSpec> Tunnels;
    std::string KeyHost;
    bool TrustServer = false;
};

/// Parses the --log, --log-level and --log-format values.
base::Result<logOptions> parseLogOptions(const std::string& dest, const std::string& level, const std::string& format);

/// An open log: the logger and the action that closes its file.
struct OpenLog {
    base::Logger logger;
    std::function<void()> close;
};

/// Opens the log destination (a file is created 0600 in a 0700 directory and appended to).
base::Result<OpenLog> openLog(const logOptions& opts, std::FILE* out, std::FILE* err);

/// The addresses the inspector tries: the one given and up to nine following ports.
std::vector<std::string> inspectorCandidates(const std::string& address);

/// The warning shown when no candidate address could be used.
std::string inspectorWarning(const std::string& address, const base::Error& err);

/// Starts the request inspector on the first free candidate address of
/// address; the first failure's error when none can be used.
base::Result<std::unique_ptr<inspect::Inspector>> startInspector(const base::Context& runCtx, const std::string& address,
                                                                 const base::Logger& logger, inspect::TunnelsFunc tunnels);

/// The tunnel list as the inspector serves it: an object per tunnel with the
/// status record's field names, null before there are any.
boost::json::value tunnelsJSON(const std::vector<agent::TunnelStatus>& tunnels);

/// Prompts on standard error and reads a secret from standard input with echo off.
base::Result<std::string> promptSecret(Cli& c, const base::Context& ctx, const std::string& prompt);

}  // namespace halvarin::cli
