/*
 * Implements the config sub-commands that save an authtoken, an API key or a server URL, and the
 * check command that reports the effective settings. Each edit path validates its input and loads
 * the existing file through loadForEdit, so a broken file is reported rather than overwritten. It
 * then changes one field, saves, and warns when an environment variable overrides the saved value.
 * API keys are also bound to one server host, and that binding is removed before any new
 * credential is saved.
 */
#include "cli/config_cmds.h"

#include <sys/stat.h>

#include <cstdio>

#include "agent/agent.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "config/server_url.h"
#include "config/validate.h"
#include "termui/device.h"
#include "termui/terminal.h"
#include "version/build_info.h"

namespace halvarin::cli {

using base::Error;
using base::fail;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

std::string console() { return std::string(version::kConsoleHost); }

// The host of the built-in server, or the whole URL when it has none.
std::string defaultHost() {
    // Falls back to the whole URL when no host can be taken from it.
    auto h = config::HostOf(version::kDefaultServerURL);
    return h ? *h : std::string(version::kDefaultServerURL);
}

// A white-space or control character anywhere; bytes that are not UTF-8 count too,
// because the YAML file could not hold them.
bool hasSpaceOrControl(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Decodes one UTF-8 character at a time; an invalid byte sequence counts as a forbidden
        // character.
        auto r = base::decodeRune(s, i);
        if (!r.valid || config::notTokenChar(r.cp)) return true;
        i += static_cast<std::size_t>(r.len);
    }
    return false;
}

// Maps the source labels of the effective settings to the suffix shown after a value; an unknown
// label shows nothing.
std::string suffixFor(const std::string& source) {
    if (source == "flag") return " (command line flag)";
    if (source == "env") return " (environment)";
    if (source == "config file") return " (config file)";
    if (source == "default") return " (default)";
    if (source == "env HALVARIN_AUTHTOKEN") return " (environment variable HALVARIN_AUTHTOKEN)";
    if (source == "env HALVARIN_API_KEY") return " (environment variable HALVARIN_API_KEY)";
    return "";
}

// Clears a secret's bytes when it goes out of scope.
struct Wiped {
    // Holds a reference, so the caller's own string is wiped at scope end, on early returns too.
    std::string& s;
    ~Wiped() { termui::wipe(s); }
};

}  // namespace

// ---- rules -------------------------------------------------------------------------

std::string maskToken(std::string_view credential) {
    // Credentials of 12 characters or fewer are fully masked at their own length, so 10 characters
    // give 10 asterisks. Longer ones keep 8 leading characters when they start with the authtoken
    // prefix and 6 otherwise, followed by "...".
    if (credential.size() <= 12) return std::string(credential.size(), '*');
    std::size_t keep = credential.starts_with(version::kAuthtokenPrefix) ? 8 : 6;
    return std::string(credential.substr(0, keep)) + "...";
}

Error checkAPIKey(std::string_view key) {
    if (key.empty()) return Error::msg("the API key is empty");
    // The same 4096 limit as the read from standard input in readAPIKey.
    if (key.size() > 4096) return Error::msg("the API key is too long");
    for (char c : key) {
        // Only printable ASCII from '!' to '~' is allowed, so spaces, tabs and any non-ASCII byte
        // are rejected.
        if (c < '!' || c > '~') {
            return Error::msg("the API key must not contain spaces or special characters; copy it again from " +
                              console());
        }
    }
    if (key.starts_with(version::kTicketPrefix) || key.starts_with(version::kResumePrefix)) {
        return Error::msg("this is a temporary connection credential, not an API key; copy your API key from " +
                          console());
    }
    return {};
}

// ---- helpers ---------------------------------------------------------------------------

void ConfigCommands::out(const std::string& text) const {
    std::fwrite(text.data(), 1, text.size(), c_.stdout_);
    // Flushed on every write so this output keeps its order with warnings written elsewhere.
    std::fflush(c_.stdout_);
}

std::string ConfigCommands::env(std::string_view name) const { return c_.getenv(std::string(name)); }

base::Result<std::pair<std::string, config::Config>> ConfigCommands::loadForEdit() const {
    auto path = t_.configFile();
    if (!path) return fail(path.error());
    auto cfg = config::Load(*path);
    if (!cfg) {
        // The message names the path so the user can fix or remove the file; the cause stays
        // wrapped.
        return fail(Error::wrap("cannot update the config file: " + cfg.error().text() + " (fix or remove " + *path +
                                    " and try again)",
                                cfg.error()));
    }
    return std::make_pair(*path, std::move(*cfg));
}

void ConfigCommands::warnCredentialEnv() const {
    for (std::string_view v : {config::kEnvAuthtoken, config::kEnvAPIKey}) {
        // A variable holding only white space is not reported.
        if (!base::trimSpace(env(v)).empty()) {
            c_.warnf("$" + std::string(v) + " is set and takes precedence over the config file.");
        }
    }
}

// ---- add-authtoken ---------------------------------------------------------------------

Error ConfigCommands::runAddAuthtoken(Command& cmd, const std::vector<std::string>& args) const {
    // at(0) throws std::out_of_range on an empty list, so this relies on the command's argument
    // rule requiring one argument.
    std::string token = trimmed(args.at(0));
    if (token.empty()) return usageErrorf(cmd, "the authtoken is empty");
    if (hasSpaceOrControl(token)) {
        return usageErrorf(cmd, "the authtoken must not contain spaces; copy it again from the dashboard");
    }
    // An unexpected prefix only warns; the token is still saved.
    if (!token.starts_with(version::kAuthtokenPrefix)) {
        c_.warnf("Halvarin authtokens start with " + base::quote(version::kAuthtokenPrefix) +
                 "; saving this one anyway. If this is your Halvarin API key, use `halvarin config add-api-key` "
                 "instead.");
    }
    auto loaded = loadForEdit();
    if (!loaded) return loaded.error();
    auto& [path, cfg] = *loaded;
    // The binding belongs to an API key; an authtoken replaces the key, so it goes first.
    if (Error e = config::RemoveKeyHost(path)) return e;
    cfg.AuthToken = token;
    if (Error e = config::Save(cfg, path)) return e;
    out("Authtoken saved to " + termui::Sanitize(path) + "\n");
    warnCredentialEnv();
    return {};
}

// ---- add-api-key -------------------------------------------------------------------------

base::Result<std::string> ConfigCommands::readAPIKey(Command& cmd, const std::vector<std::string>& args) const {
    bool dash = args.size() == 1 && args[0] == "-";
    bool stdinTerminal = c_.stdinIsTerminal();
    if (dash && !stdinTerminal) {
        // A dash with redirected input reads one line of at most 4096 bytes.
        auto line = termui::ReadSecretLine(fileno(c_.stdin_), 4096);
        if (!line) {
            if (line.error().is(termui::ErrInputTooLong)) {
                return fail(usageErrorf(cmd, "the API key on standard input is too long"));
            }
            return fail(Error::wrapPrefix("read the API key from standard input", line.error()));
        }
        if (line->empty()) return fail(usageErrorf(cmd, "no API key on standard input"));
        return line;
    }
    // A single argument other than "-" is used directly, after trimming.
    if (args.size() == 1 && !dash) return trimmed(args[0]);

    // Otherwise the key is prompted for, which needs a terminal.
    if (!stdinTerminal) {
        return fail(usageErrorf(cmd, "missing the API key: pass it as an argument, or - to read it from standard input"));
    }
    auto key = c_.readSecret(cmd.context(), "Halvarin API key: ");
    if (!key) {
        // A canceled context ends with exit status 1 and the text "canceled".
        if (cmd.context().done()) return fail(Error::make<statusError>(1, Error::msg("canceled")));
        return fail(Error::wrapPrefix("read the API key", key.error()));
    }
    if (key->empty()) return fail(usageErrorf(cmd, "no API key entered"));
    return key;
}

Error ConfigCommands::runAddAPIKey(Command& cmd, const std::vector<std::string>& args) const {
    auto read = readAPIKey(cmd, args);
    if (!read) return read.error();
    std::string key = std::move(*read);
    // Set up before any later return, so every exit path clears the key.
    Wiped wiped{key};
    if (Error e = checkAPIKey(key)) return usageErrorf(cmd, e.text());

    auto loaded = loadForEdit();
    if (!loaded) return loaded.error();
    auto& [path, cfg] = *loaded;
    // The key is bound to the host of the server that would be used now, whether it comes from the
    // flag, the environment, the file or the default.
    auto server = t_.effectiveServer(cfg);
    if (!server) return usageErrorf(cmd, server.error().text());
    auto host = config::HostOf(server->value);
    if (!host) return usageErrorf(cmd, "the server URL: " + host.error().text());

    // Old binding out first, so that a failure part-way never leaves the new
    // key bound by an older binding; a key without one goes only to the default server.
    if (Error e = config::RemoveKeyHost(path)) return e;
    // An API key is stored in the same AuthToken field as an authtoken.
    cfg.AuthToken = key;
    if (Error e = config::Save(cfg, path)) return e;
    if (Error e = config::SaveKeyHost(path, *host, key)) return e;

    out("API key saved to " + termui::Sanitize(path) + "; halvarin sends it only to " + *host + ".\n");
    warnCredentialEnv();
    bool flagServer = !base::trimSpace(c_.server).empty();
    // The hint appears only when the server came from the command-line flag, with no server in the
    // file or environment, and its host differs from the default server's host.
    if (flagServer && base::trimSpace(cfg.ServerURL).empty() && base::trimSpace(env(config::kEnvServer)).empty()) {
        auto def = config::HostOf(version::kDefaultServerURL);
        if (def && *def != *host) out("To connect to this server by default, run: halvarin config add-server " + server->value + "\n");
    }
    return {};
}

// ---- add-server ----------------------------------------------------------------------------

Error ConfigCommands::runAddServer(Command& cmd, const std::vector<std::string>& args) const {
    std::string value = trimmed(args.at(0));
    std::string url;
    // "default", matched case-insensitively, leaves url empty, and an empty ServerURL means the
    // built-in server.
    if (!base::equalFold(value, "default")) {
        auto u = config::NormalizeServerURL(value);
        if (!u) return usageErrorf(cmd, u.error().text());
        url = *u;
    }
    auto loaded = loadForEdit();
    if (!loaded) return loaded.error();
    auto& [path, cfg] = *loaded;
    cfg.ServerURL = url;
    if (Error e = config::Save(cfg, path)) return e;
    if (url.empty()) {
        out("Server reset to the default (" + std::string(version::kDefaultServerURL) + ") in " + termui::Sanitize(path) +
            "\n");
    } else {
        out("Server " + termui::Sanitize(url) + " saved to " + termui::Sanitize(path) + "\n");
    }
    // Not trimmed, unlike the credential variables: a variable of blanks is pointed out too.
    if (!env(config::kEnvServer).empty()) {
        c_.warnf("$" + std::string(config::kEnvServer) + " is set and takes precedence over the config file.");
    }
    return {};
}

// ---- check ------------------------------------------------------------------------------------

Error ConfigCommands::runCheck() const {
    auto path = t_.configFile();
    if (!path) return path.error();
    bool color = c_.colorFor(c_.stdout_);
    auto row = [&](const std::string& label, const std::string& value) {
        std::string l = label;
        // Labels are padded to 16 columns so the values line up.
        if (l.size() < 16) l.append(16 - l.size(), ' ');
        out(l + value + "\n");
    };
    auto paint = [&](const char* code, const std::string& text) { return colored(color, code, termui::Sanitize(text)); };

    struct stat st {};
    // stat is used only to tell a missing file, which loads with defaults, from an existing one.
    bool exists = ::stat(path->c_str(), &st) == 0;
    auto cfg = config::Load(*path);
    if (!cfg) {
        row("Config file", termui::Sanitize(*path));
        out(paint(kRed, "The config file cannot be read: " + cfg.error().text()) + "\n");
        // The reason is already printed, so the command fails with status 1 and an empty error.
        return Error::make<statusError>(1, Error());
    }
    row("Config file", termui::Sanitize(*path) + (exists ? "" : " (does not exist yet; using defaults)"));

    // Resolution errors are collected here and added to the problem list after validation.
    std::string serverErr, webErr, keyErr;
    auto server = t_.effectiveServer(*cfg);
    if (server) {
        row("Server", termui::Sanitize(server->value) + suffixFor(server->source));
    } else {
        serverErr = server.error().text();
        row("Server", paint(kRed, serverErr));
    }

    Sourced token = t_.effectiveToken(*cfg);
    if (token.value.empty()) {
        row("Authtoken", paint(kYellow, "not configured"));
    } else if (config::IsAuthtoken(token.value)) {
        row("Authtoken", termui::Sanitize(maskToken(token.value)) + suffixFor(token.source));
    } else {
        row("API key", termui::Sanitize(maskToken(token.value)) + suffixFor(token.source));
        auto kh = t_.keyHostFor(*path, token.source, token.value);
        if (!kh) {
            keyErr = kh.error().text();
            row("Key host", paint(kRed, keyErr));
        } else if (!kh->first.empty()) {
            row("Key host", kh->first + " (added with config add-api-key)");
        } else {
            row("Key host", defaultHost() + " (default)");
            if (!kh->second.empty()) row("", paint(kYellow, "Warning: " + kh->second));
        }
        // The safety check runs only when both the key host and the server resolved; its error
        // becomes a problem but gets no row of its own.
        if (kh && server) {
            agent::Options o;
            o.ServerURL = server->value;
            o.AuthToken = token.value;
            o.KeyHost = kh->first;
            o.TrustServer = t_.trustServerSet();
            o.InsecureSkipVerify = c_.insecure;
            if (Error e = agent::CheckKeySafety(o)) keyErr = e.text();
        }
    }

    auto web = t_.effectiveWebAddr(*cfg);
    if (!web) {
        webErr = web.error().text();
        row("Web interface", paint(kRed, webErr));
    } else {
        // An empty web address means the web interface is disabled.
        row("Web interface", (web->value.empty() ? "disabled" : termui::Sanitize(web->value)) + suffixFor(web->source));
    }

    auto names = config::TunnelNames(*cfg);
    row("Tunnels", names.empty() ? "0"
                                 : std::to_string(names.size()) + " (" + termui::Sanitize(base::join(names, ", ")) + ")");

    std::vector<std::string> problems;
    if (Error e = config::Validate(*cfg)) {
        // A validation error adds each of its problems; any other error adds one problem.
        if (auto ve = e.as<config::ValidationError>()) {
            problems = ve->Problems;
        } else {
            problems.push_back(e.text());
        }
    }
    for (const auto* p : {&serverErr, &webErr, &keyErr}) {
        if (!p->empty()) problems.push_back(*p);
    }

    out("\n");
    if (problems.empty()) {
        // With no problems but no credential, check still succeeds and prints how to add one.
        if (!token.value.empty()) {
            out(paint(kGreen, "Configuration OK.") + "\n");
        } else {
            std::string url = server ? server->value : std::string(version::kDefaultServerURL);
            out(paint(kYellow, "No authtoken configured.") + " Sign up at " + dashboardURL(url, "/signup") +
                ", then run: halvarin config add-authtoken <TOKEN> (Halvarin Cloud customers: halvarin config "
                "add-api-key)\n");
        }
        return {};
    }
    out(paint(kRed, "The configuration has " + std::to_string(problems.size()) + " problem(s):") + "\n");
    for (const auto& p : problems) out("  - " + termui::Sanitize(p) + "\n");
    // Problems were already listed, so only exit status 1 is returned.
    return Error::make<statusError>(1, Error());
}

}  // namespace halvarin::cli
