/*
 * Gives the command line its shared behaviour: error texts and their printing, argument-count
 * rules, dashboard links derived from the server URL, and per-stream terminal and colour setup.
 * execute fills unset hooks on the Cli record with defaults, runs the command tree and prints a
 * returned error. It then undoes every console mode that enableVT changed. enableVT caches one
 * answer per stream under vtMu and queues a restore action for each stream it switched on;
 * restoreConsoles runs those in reverse order.
 */
#include "cli/cli.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>

#include "base/text.h"
#include "cli/command.h"
#include "cli/run.h"
#include "proto/paths.h"
#include "termui/terminal.h"
#include "version/version.h"

namespace halvarin::cli {

using base::Error;

namespace {

// Each line is written and flushed at once so it lands in order with other output on the stream.
void writeLine(std::FILE* f, const std::string& s) {
    std::string line = s + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

std::string defaultServer() { return std::string(version::kDefaultServerURL); }

}  // namespace

std::string colored(bool on, const char* color, const std::string& text) {
    // An empty text stays empty, so no bare colour and reset pair is printed.
    if (!on || text.empty()) return text;
    return std::string(color) + text + kReset;
}

// "a\nb" sanitizes "a" and "b" separately and keeps the newline; text ending in "\n" ends with an
// empty piece.
std::string sanitizeLines(std::string_view text) {
    std::string out;
    for (std::size_t start = 0;;) {
        std::size_t nl = text.find('\n', start);
        out += termui::Sanitize(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) return out;
        out += '\n';
        start = nl + 1;
    }
}

// ---- errors -------------------------------------------------------------------

std::string noAuthtokenError::text() const {
    // Both links come from the server URL through dashboardURL, so a custom server gets its own
    // sign-up page.
    return "No authtoken configured. Sign up at " + dashboardURL(serverURL, "/signup") +
           ", then run: halvarin config add-authtoken <TOKEN>\nHalvarin Cloud customers: use your Halvarin API key from " +
           std::string(version::kConsoleHost) + " and run: halvarin config add-api-key";
}

Error usageErrorf(const Command& cmd, std::string message) {
    // Keeps the command's path so printError can point at that command's --help.
    return Error::make<usageError>(cmd.commandPath(), Error::msg(std::move(message)));
}

std::string dashboardURL(const std::string& serverURL, const std::string& path) {
    std::string text(base::trimSpace(serverURL));
    auto parsed = boost::urls::parse_uri_reference(text);
    // A text with no host falls back to the default server; the equality test ends the recursion
    // when the default itself has no host, giving the connect host.
    if (!parsed || parsed->encoded_host().empty()) {
        if (text == defaultServer()) return "https://" + std::string(version::kConnectHost) + path;
        return dashboardURL(defaultServer(), path);
    }
    std::string scheme = base::toLower(parsed->scheme());
    scheme = (scheme == "ws" || scheme == "http") ? "http" : "https";
    std::string basePath = parsed->path();
    if (basePath.ends_with("/")) basePath.pop_back();
    if (basePath.ends_with(proto::kTunnelPath)) basePath.resize(basePath.size() - proto::kTunnelPath.size());
    if (basePath.ends_with("/")) basePath.pop_back();
    boost::urls::url out;
    out.set_scheme(scheme);
    out.set_encoded_host(parsed->encoded_host());
    if (parsed->has_port()) out.set_port(parsed->port());
    out.set_path(basePath + path);
    return std::string(out.buffer());
}

// ---- argument rules -------------------------------------------------------------

std::function<Error(Command&, const std::vector<std::string>&)> noArgs() {
    return [](Command& cmd, const std::vector<std::string>& args) -> Error {
        // No arguments always pass.
        if (args.empty()) return {};
        // With subcommands, the first argument is reported as an unknown command, with suggestions
        // joined by " or ".
        if (cmd.hasSubCommands()) {
            std::string msg = "unknown command " + base::quote(args[0]) + " for " + base::quote(cmd.commandPath());
            auto sugg = cmd.suggestionsFor(args[0]);
            if (!sugg.empty()) msg += "; did you mean " + base::join(sugg, " or ") + "?";
            return usageErrorf(cmd, msg);
        }
        return usageErrorf(cmd, base::quote(cmd.commandPath()) + " takes no arguments, got " +
                                    base::quote(base::join(args, " ")));
    };
}

namespace {

std::string joinFrom(const std::vector<std::string>& args, std::size_t from) {
    // Callers reach this only when args.size() exceeds from, so the slice is never empty.
    return base::join(std::vector<std::string>(args.begin() + static_cast<long>(from), args.end()), " ");
}

}  // namespace

std::function<Error(Command&, const std::vector<std::string>&)> exactArgs(std::size_t n, std::string what) {
    return [n, what](Command& cmd, const std::vector<std::string>& args) -> Error {
        // For n 1 and args {"a", "b", "c"}, the message quotes "b c" as the surplus.
        if (args.size() < n) return usageErrorf(cmd, "missing " + what);
        if (args.size() > n) {
            return usageErrorf(cmd, "too many arguments " + base::quote(joinFrom(args, n)) + "; expected " + what);
        }
        return {};
    };
}

std::function<Error(Command&, const std::vector<std::string>&)> rangeArgs(std::size_t min, std::size_t max,
                                                                       std::string what) {
    return [min, max, what](Command& cmd, const std::vector<std::string>& args) -> Error {
        if (args.size() < min) return usageErrorf(cmd, "missing " + what);
        if (args.size() > max) {
            // The surplus starts at index max, as in exactArgs.
            return usageErrorf(cmd, "too many arguments " + base::quote(joinFrom(args, max)) + "; expected " + what);
        }
        return {};
    };
}

// ---- output conventions -------------------------------------------------------

bool Cli::isTerminalWriter(std::FILE* f) const { return f && termui::IsTerminal(f); }

// Null streams, non-terminals and TERM=dumb return false without touching the console. A set
// isTerminal hook takes precedence over isTerminalWriter. The answer is cached per stream, so
// EnableVT runs at most once per stream until restoreConsoles clears the cache.
bool Cli::enableVT(std::FILE* f) {
    if (!f) return false;
    if (isTerminal ? !isTerminal(f) : !isTerminalWriter(f)) return false;
    if (getenv("TERM") == "dumb") return false;
    std::lock_guard lk(vtMu);
    if (auto it = vt.find(f); it != vt.end()) return it->second;
    auto [restore, ok] = termui::EnableVT(f);
    vt[f] = ok;
    // Only a successful switch queues a restore.
    if (ok) restores.push_back(std::move(restore));
    return ok;
}

bool Cli::colorFor(std::FILE* f) {
    // Any non-empty NO_COLOR disables colour, even on a terminal.
    if (!getenv("NO_COLOR").empty()) return false;
    return enableVT(f);
}

void Cli::restoreConsoles() {
    // Restores are moved out under the lock and run outside it, the last one enabled first.
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard lk(vtMu);
        taken.swap(restores);
        vt.clear();
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) (*it)();
}

void Cli::warnf(const std::string& message) {
    std::string text = "Warning: " + termui::Sanitize(message);
    writeLine(stderr_, colored(colorFor(stderr_), kYellow, text));
}

std::string Cli::fatalHint(const agent::FatalError& fe) const {
    // An unset serverURL falls back to the default server for links.
    std::string server = serverURL.empty() ? defaultServer() : serverURL;
    const std::string& c = fe.Code;
    if (c == "auth_failed") {
        // An API-key credential is sent to the console rather than the authtoken page.
        if (apiKey) {
            return "Create a new key in " + std::string(version::kConsoleHost) + " and run: halvarin config add-api-key";
        }
        return "Check your authtoken at " + dashboardURL(server, "/dashboard/authtokens") +
               ", then run: halvarin config add-authtoken <TOKEN>";
    }
    if (c == "tcp_not_allowed" || c == "domain_not_allowed") {
        return "Compare plans and upgrade at " + dashboardURL(server, "/dashboard/billing");
    }
    if (c == "protocol_version") return "Download the latest halvarin from " + dashboardURL(server, "/downloads");
    if (c == "account_suspended") return "Contact Halvarin support to reactivate your account.";
    if (c == "domain_not_verified" || c == "subdomain_not_reserved") {
        return "Manage your reserved subdomains and custom domains at " + dashboardURL(server, "/dashboard/domains");
    }
    // Codes without a hint give "", and printError then prints no second line.
    return "";
}

void Cli::printError(const Error& err) {
    bool color = colorFor(stderr_);
    // Each special error type prints its own lines and returns; only the remaining errors reach
    // the generic form below.
    if (auto na = err.as<noAuthtokenError>()) {
        writeLine(stderr_, colored(color, kYellow, sanitizeLines(na->text())));
        writeLine(stderr_, "Already have an account? Copy your authtoken from " +
                               dashboardURL(na->serverURL, "/dashboard/authtokens"));
        return;
    }
    if (auto fe = err.as<agent::FatalError>()) {
        writeLine(stderr_, colored(color, kBoldRed, "Error: " + termui::Sanitize(fe->text())));
        std::string hint = fatalHint(*fe);
        if (!hint.empty()) writeLine(stderr_, hint);
        return;
    }
    if (auto ue = err.as<usageError>()) {
        // The usage text may span lines, so it is sanitized per line with its breaks kept.
        writeLine(stderr_, colored(color, kRed, "Error: " + sanitizeLines(ue->err.text())));
        writeLine(stderr_, "Run '" + ue->cmdPath + " --help' for usage.");
        return;
    }
    std::string text = err.text();
    writeLine(stderr_, colored(color, kRed, "Error: " + sanitizeLines(text)));
    // These messages carry no command path, so the root command's help is suggested.
    if (text.starts_with("unknown command") || text.starts_with("unknown flag")) {
        writeLine(stderr_, "Run 'halvarin --help' for usage.");
    }
}

int Cli::execute(const base::Context& ctx, const std::vector<std::string>& args) {
    // Hooks left unset, for example by tests, get defaults before the tree is built; getenv must
    // be set before any colour decision.
    if (!getenv) getenv = [](const std::string& k) -> std::string {
        const char* v = std::getenv(k.c_str());
        return v ? v : "";
    };
    if (!stdinIsTerminal) stdinIsTerminal = [this] { return termui::IsTerminal(stdin_); };
    if (!run) run = [this](const base::Context& ctx, const runConfig& rc) { return runTunnels(ctx, rc); };
    if (!readSecret) {
        readSecret = [this](const base::Context& ctx, const std::string& prompt) { return promptSecret(*this, ctx, prompt); };
    }
    auto root = rootCmd();
    Error err = root->execute(ctx, args, stdout_, stderr_);
    int status = 0;
    if (err) {
        // A statusError with no inner error exits with its code and prints nothing; any other
        // error prints and gives status 1.
        if (auto se = err.as<statusError>()) {
            if (se->err) printError(se->err);
            status = se->code;
        } else {
            printError(err);
            status = 1;
        }
    }
    // Consoles are restored only after the last output has been flushed.
    std::fflush(stdout_);
    restoreConsoles();
    return status;
}

}  // namespace halvarin::cli
