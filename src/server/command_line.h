#pragma once
// halvarin-server's command line: every setting as a flag, turned into Options.

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "server/server.h"

namespace halvarin::server {

/// What the command line asks for besides the server's Options.
struct CommandLine {
    Options opts;
    bool help = false;     ///< print helpText() and exit 0
    bool version = false;  ///< print the version and exit 0
    std::string logTarget = "stderr";  ///< "stderr", "stdout", "none" or a file path
    std::string logFormat = "text";    ///< "text" or "json"
    std::string logLevel = "info";     ///< "debug", "info", "warn" or "error"
    std::string certOut;               ///< write the TLS certificate in use here
};

/// Parses the arguments (without the program name). Flag errors and invalid
/// values fail with a message for the user; the logger is left to the caller.
base::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

/// One flag as --help lists it.
struct FlagDoc {
    std::string name;   ///< without the leading dashes
    std::string value;  ///< value name; empty for a switch
    std::string help;
};

/// What --help is made of, in its order; the manual page is written from the same pieces.
struct HelpDoc {
    std::string summary;      ///< one line: what the program is
    std::string description;  ///< how agents and visitors reach it
    std::string example;      ///< command lines, one per line
    std::vector<FlagDoc> flags;
    std::string notes;        ///< value formats
};
HelpDoc helpDoc();

/// The --help text: every flag, its value and its default.
std::string helpText();

/// "90s", "5m", "1h30m", "250ms": a positive duration.
base::Result<base::Duration> parseDurationText(std::string_view text);

}  // namespace halvarin::server
