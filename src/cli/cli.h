#pragma once
// The command line's context record, error records and output conventions.

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace halvarin::cli {

class Command;
struct runConfig;

/// One per process; passed by pointer to every command.
struct Cli {
    std::FILE* stdout_ = ::stdout;
    std::FILE* stderr_ = ::stderr;
    std::FILE* stdin_ = ::stdin;
    /// Runs a prepared tunnel run.
    std::function<base::Error(const base::Context&, const runConfig&)> run;
    std::function<bool(std::FILE*)> isTerminal;
    std::function<bool()> stdinIsTerminal;
    /// Reads a secret after a prompt; the text or an error.
    std::function<base::Result<std::string>(const base::Context&, const std::string&)> readSecret;
    /// Ends the process at once with the status.
    std::function<void(int)> exit;
    /// Installs the handler for signals after the first (none removes it).
    std::function<void(std::function<void(int)>)> onLaterSignal;

    std::string configPath;
    std::string authtoken;
    std::string server;
    std::string webAddr;
    std::vector<std::string> secretHeaders;
    std::string logDest;
    std::string logLevel;
    std::string logFormat;
    bool insecure = false;
    bool trustServer = false;

    std::string serverURL;
    bool apiKey = false;

    std::mutex vtMu;
    std::map<std::FILE*, bool> vt;
    std::vector<std::function<void()>> restores;

    /// The environment lookup (tests replace it).
    std::function<std::string(const std::string&)> getenv;

    // Output conventions.
    bool isTerminalWriter(std::FILE* f) const;
    bool enableVT(std::FILE* f);
    bool colorFor(std::FILE* f);
    void restoreConsoles();
    /// "Warning: " + message on standard error, yellow where colour is allowed.
    void warnf(const std::string& message);
    /// Prints a failed command's error on standard error.
    void printError(const base::Error& err);
    /// The hint line that follows a fatal agent error, possibly empty.
    std::string fatalHint(const agent::FatalError& fe) const;

    /// Runs the command tree; returns the exit status.
    int execute(const base::Context& ctx, const std::vector<std::string>& args);
    /// The root command with its whole tree, bound to this record.
    std::unique_ptr<Command> rootCmd();

    // Running tunnels.
    base::Error runTunnels(const base::Context& ctx, const runConfig& rc);
    bool useFullScreen(const runConfig& rc);
    base::Error finish(const base::Context& ctx, const runConfig& rc, const base::Logger& logger, base::Error agentErr);
};

/// A usage error of a command; its text is the inner error's.
struct usageError final : base::ErrorRep {
    std::string cmdPath;
    base::Error err;
    usageError(std::string path, base::Error e) : cmdPath(std::move(path)), err(std::move(e)) {}
    std::string text() const override { return err.text(); }
    base::Error cause() const override { return err; }
};

/// Formats nothing: wraps the message as a usageError of the command.
base::Error usageErrorf(const Command& cmd, std::string message);

/// An error that carries the exit status.
struct statusError final : base::ErrorRep {
    int code;
    base::Error err;
    statusError(int c, base::Error e) : code(c), err(std::move(e)) {}
    std::string text() const override { return err ? err.text() : "exit status " + std::to_string(code); }
    base::Error cause() const override { return err; }
};

/// No credential is configured.
struct noAuthtokenError final : base::ErrorRep {
    std::string serverURL;
    explicit noAuthtokenError(std::string url) : serverURL(std::move(url)) {}
    std::string text() const override;
};

/// The text wrapped in the colour and the reset when `on` and the text is non-empty.
std::string colored(bool on, const char* color, const std::string& text);

/// Sanitize applied line by line: the message's own line breaks stay, every
/// other control character is made harmless.
std::string sanitizeLines(std::string_view text);

/// A page of the control server derived from a server URL.
std::string dashboardURL(const std::string& serverURL, const std::string& path);

/// Argument rules.
std::function<base::Error(Command&, const std::vector<std::string>&)> noArgs();
std::function<base::Error(Command&, const std::vector<std::string>&)> exactArgs(std::size_t n, std::string what);
std::function<base::Error(Command&, const std::vector<std::string>&)> rangeArgs(std::size_t min, std::size_t max,
                                                                              std::string what);

/// Colour escapes.
inline constexpr const char* kRed = "\x1b[31m";
inline constexpr const char* kBoldRed = "\x1b[1;31m";
inline constexpr const char* kYellow = "\x1b[33m";
inline constexpr const char* kGreen = "\x1b[32m";
inline constexpr const char* kReset = "\x1b[0m";

}  // namespace halvarin::cli
