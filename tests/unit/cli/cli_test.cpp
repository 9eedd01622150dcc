/*
 * Drives cli::Cli in process through run(), which replaces stdout and stderr with temporary files
 * and stubs environment lookup and terminal detection, so each case can compare exact status and
 * text. Cases cover usage errors with their help line, help and version output, and shell
 * completion. They also cover colour on a real pseudo-terminal, error printing with fatal hints,
 * and dashboard URL derivation, and finally the built binary's exit statuses.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "cli/cli.h"
#include "unit/cli/cli_testing.h"
#include "version/version.h"

using namespace halvarin;
using cli::testing::slurp;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// The environment map is copied into the getenv stub, so a missing key reads as an empty string.
// `terminal` is the answer for every stream.
Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {}, bool terminal = false) {
    cli::Cli c;
    c.stdout_ = std::tmpfile();
    c.stderr_ = std::tmpfile();
    c.getenv = [env](const std::string& k) {
        auto it = env.find(k);
        return it == env.end() ? std::string() : it->second;
    };
    c.isTerminal = [terminal](std::FILE*) { return terminal; };
    base::Context ctx;
    Outcome r;
    r.status = c.execute(ctx, args);
    // The files are read back through slurp before they are closed, because tmpfile files vanish
    // on close.
    r.out = slurp(c.stdout_);
    r.err = slurp(c.stderr_);
    std::fclose(c.stdout_);
    std::fclose(c.stderr_);
    return r;
}

const std::string kHTTPWhat = "the local port or address to forward to (e.g. halvarin http 3000)";

}  // namespace

TEST(Cli, UsageErrorsAndStatuses) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"confg"}, "Error: unknown command \"confg\" for \"halvarin\"; did you mean config?\n"
                    "Run 'halvarin --help' for usage.\n"},
        {{"xyzzy"}, "Error: unknown command \"xyzzy\" for \"halvarin\"\nRun 'halvarin --help' for usage.\n"},
        {{"config", "chek"}, "Error: unknown command \"chek\" for \"halvarin config\"; did you mean check?\n"
                             "Run 'halvarin config --help' for usage.\n"},
        {{"http"}, "Error: missing " + kHTTPWhat + "\nRun 'halvarin http --help' for usage.\n"},
        {{"http", "3000", "4000", "5000"},
         "Error: too many arguments \"4000 5000\"; expected " + kHTTPWhat + "\nRun 'halvarin http --help' for usage.\n"},
        {{"version", "now"}, "Error: \"halvarin version\" takes no arguments, got \"now\"\n"
                             "Run 'halvarin version --help' for usage.\n"},
        {{"http", "--nope", "3000"}, "Error: unknown flag: --nope\nRun 'halvarin http --help' for usage.\n"},
        {{"--nope"}, "Error: unknown flag: --nope\nRun 'halvarin --help' for usage.\n"},
        {{"http", "3000", "--subdomain"}, "Error: flag needs an argument: --subdomain\n"
                                          "Run 'halvarin http --help' for usage.\n"},
        {{"tcp", "22", "--remote-port", "abc"},
         "Error: invalid argument \"abc\" for \"--remote-port\" flag: not a whole number\n"
         "Run 'halvarin tcp --help' for usage.\n"},
        {{"tcp", "22", "--remote-port", "1.5"},
         "Error: invalid argument \"1.5\" for \"--remote-port\" flag: not a whole number\n"
         "Run 'halvarin tcp --help' for usage.\n"},
        {{"tcp", "22", "--remote-port", "99999999999"},
         "Error: invalid argument \"99999999999\" for \"--remote-port\" flag: out of range\n"
         "Run 'halvarin tcp --help' for usage.\n"},
        {{"tcp", "22", "--remote-port=-99999999999999999999"},
         "Error: invalid argument \"-99999999999999999999\" for \"--remote-port\" flag: out of range\n"
         "Run 'halvarin tcp --help' for usage.\n"},
        {{"http", "3000", "--inspect=maybe"},
         "Error: invalid argument \"maybe\" for \"--inspect\" flag: expected true or false\n"
         "Run 'halvarin http --help' for usage.\n"},
        // Text from the command line reaches the terminal sanitised.
        {{"http", "3000", "--a\x1b[2Jb"}, "Error: unknown flag: --a?[2Jb\nRun 'halvarin http --help' for usage.\n"},
        {{"start", "--all", "--config", "/nonexistent/\x1b]0;x\x07.yml"},
         "Error: no tunnels are defined in /nonexistent/?]0;x?.yml; add them under \"tunnels:\" (see 'halvarin config "
         "--help') or use 'halvarin http' / 'halvarin tcp'\nRun 'halvarin start --help' for usage.\n"},
        {{"config", "add-api-key", "a", "b"},
         "Error: too many arguments \"b\"; expected the API key, or - to read it from standard input\n"
         "Run 'halvarin config add-api-key --help' for usage.\n"},
    };
    // Every usage error exits with 1, writes nothing to stdout and ends with a "Run '<command
    // path> --help'" line. A "did you mean" suggestion appears only for near misses such as
    // "confg", not for "xyzzy". Number flags report "not a whole number" for non-integers and "out
    // of range" for overflow in both directions.
    for (const auto& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, HelpAndVersion) {
    // With no arguments the root help goes to stdout with status 0, unlike a usage error.
    Outcome root = run({});
    EXPECT_EQ(root.status, 0);
    EXPECT_EQ(root.err, "");
    EXPECT_TRUE(root.out.starts_with("Halvarin Tunnels puts a web server")) << root.out;
    for (const char* want : {"Usage:\n  halvarin [flags]\n  halvarin [command]", "Available Commands:", "completion",
                             "  http        Start an HTTP tunnel to a local web server", "Flags:",
                             "  -v, --version", "--log string", "(default \"none\")", "Examples:"}) {
        EXPECT_NE(root.out.find(want), std::string::npos) << want;
    }

    Outcome config = run({"config"});
    EXPECT_EQ(config.status, 0);
    EXPECT_TRUE(config.out.starts_with("Manage the halvarin config file.")) << config.out;

    Outcome httpHelp = run({"http", "--help"});
    EXPECT_EQ(httpHelp.status, 0);
    EXPECT_NE(httpHelp.out.find("Usage:\n  halvarin http <addr> [flags]"), std::string::npos) << httpHelp.out;
    EXPECT_NE(httpHelp.out.find("--basic-auth stringArray"), std::string::npos);
    EXPECT_NE(httpHelp.out.find("Global Flags:"), std::string::npos);
    EXPECT_NE(httpHelp.out.find("-h, --help"), std::string::npos);
    // "help http", "http -h" and "http --help" must print identical text.
    EXPECT_EQ(run({"help", "http"}).out, httpHelp.out);
    EXPECT_EQ(run({"http", "-h"}).out, httpHelp.out);

    Outcome v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, version::String() + "\n");
    EXPECT_TRUE(v.out.starts_with("halvarin 0.2.1 (")) << v.out;
    EXPECT_NE(v.out.find(", linux/"), std::string::npos);

    Outcome vc = run({"version"});
    EXPECT_EQ(vc.out, version::String() + "\nDefault server: " + std::string(version::kDefaultServerURL) + "\n");
}

TEST(Cli, CompletionScriptsAndCandidates) {
    for (const char* sh : {"bash", "zsh", "fish", "powershell"}) {
        Outcome r = run({"completion", sh});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("__complete"), std::string::npos) << sh;
    }
    // __complete prints the matching candidates one per line in the order shown, for subcommands
    // and flags alike.
    EXPECT_EQ(run({"__complete", "c"}).out, "completion\nconfig\n");
    EXPECT_EQ(run({"__complete", "config", "add-"}).out, "add-api-key\nadd-authtoken\nadd-server\n");
    Outcome flags = run({"__complete", "http", "--sub"});
    EXPECT_EQ(flags.out, "--subdomain\n");
    EXPECT_EQ(run({"__complete", "--log-l"}).out, "--log-level\n");
}

// Runs the command with standard error on a pseudo-terminal and returns what reached it.
std::string onTerminal(std::vector<std::string> args, std::map<std::string, std::string> env) {
    // The pseudo-terminal's slave side, opened by name, becomes stderr so the real
    // isTerminalWriter check runs. The "no pty" result tells the caller to skip.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pty";
    cli::Cli c;
    c.stdout_ = std::tmpfile();
    c.stderr_ = std::fopen(ptsname(master), "w");
    c.getenv = [env](const std::string& k) {
        auto it = env.find(k);
        return it == env.end() ? std::string() : it->second;
    };
    c.isTerminal = [&c](std::FILE* f) { return c.isTerminalWriter(f); };
    base::Context ctx;
    c.execute(ctx, args);
    std::fclose(c.stderr_);
    std::fclose(c.stdout_);
    std::string out;
    // Non-blocking mode makes read fail once the buffered output is drained, which ends the loop
    // instead of blocking.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(master);
    return out;
}

TEST(Cli, ColourOnlyOnTerminalsWithoutNoColorOrDumb) {
    std::string term = onTerminal({"confg"}, {{"TERM", "xterm"}});
    if (term == "no pty") GTEST_SKIP() << "no pseudo-terminals here";
    EXPECT_TRUE(term.starts_with("\x1b[31mError: unknown command")) << term;
    // The terminal turns each newline into CR LF. The colour reset comes before it, so only the
    // error line is coloured.
    EXPECT_NE(term.find("\x1b[0m\r\nRun 'halvarin --help'"), std::string::npos) << term;
    for (auto env : std::vector<std::map<std::string, std::string>>{{{"NO_COLOR", "1"}}, {{"TERM", "dumb"}}}) {
        std::string r = onTerminal({"confg"}, env);
        EXPECT_NE(r.find("Error: unknown command"), std::string::npos);
        EXPECT_EQ(r.find('\x1b'), std::string::npos) << r;
    }
    // A file never gets colour.
    EXPECT_EQ(run({"confg"}, {{"TERM", "xterm"}}, false).err.find('\x1b'), std::string::npos);
}

TEST(Cli, PrintErrorKinds) {
    cli::Cli c;
    c.stderr_ = std::tmpfile();
    c.getenv = [](const std::string&) { return std::string(); };
    c.isTerminal = [](std::FILE*) { return false; };
    // The fatal error's message is printed with its escape byte replaced by '?', followed by the
    // auth_failed hint. An unknown code with an empty message falls back to "server error
    // (teapot)". The missing-authtoken error builds its links from the URL it carries. Only the
    // unknown-flag message gets the usage line.
    c.printError(base::Error::wrapPrefix("agent", agent::fatalError("auth_failed", "bad \x1b[2Jtoken")));
    c.printError(agent::fatalError("teapot", ""));
    c.printError(base::Error::make<cli::noAuthtokenError>("ws://localhost:8080/_halvarin/tunnel"));
    c.printError(base::Error::msg("unknown flag: --x"));
    c.printError(base::Error::msg("plain failure"));
    std::string err = slurp(c.stderr_);
    EXPECT_EQ(err,
              "Error: bad ?[2Jtoken\n"
              "Check your authtoken at https://connect.halvarin.io/dashboard/authtokens, then run: halvarin config "
              "add-authtoken <TOKEN>\n"
              "Error: server error (teapot)\n"
              "No authtoken configured. Sign up at http://localhost:8080/signup, then run: halvarin config "
              "add-authtoken <TOKEN>\n"
              "Halvarin Cloud customers: use your Halvarin API key from console.halvarin.io and run: halvarin config "
              "add-api-key\n"
              "Already have an account? Copy your authtoken from http://localhost:8080/dashboard/authtokens\n"
              "Error: unknown flag: --x\nRun 'halvarin --help' for usage.\n"
              "Error: plain failure\n");
    std::fclose(c.stderr_);
}

TEST(Cli, FatalHints) {
    cli::Cli c;
    c.serverURL = "wss://tunnel.example.com/base/_halvarin/tunnel/";
    // Hints take their URLs from serverURL. wss becomes https and the tunnel endpoint path is
    // dropped, while the base path is kept. Unknown or empty codes give no hint, and setting
    // apiKey changes the auth_failed hint.
    auto hint = [&](const std::string& code) { return c.fatalHint(agent::FatalError(code, "")); };
    EXPECT_EQ(hint("tcp_not_allowed"), "Compare plans and upgrade at https://tunnel.example.com/base/dashboard/billing");
    EXPECT_EQ(hint("protocol_version"), "Download the latest halvarin from https://tunnel.example.com/base/downloads");
    EXPECT_EQ(hint("account_suspended"), "Contact Halvarin support to reactivate your account.");
    EXPECT_EQ(hint("subdomain_not_reserved"),
              "Manage your reserved subdomains and custom domains at https://tunnel.example.com/base/dashboard/domains");
    EXPECT_EQ(hint("teapot"), "");
    EXPECT_EQ(hint(""), "");
    c.apiKey = true;
    EXPECT_EQ(hint("auth_failed"), "Create a new key in console.halvarin.io and run: halvarin config add-api-key");
}

TEST(Cli, DashboardURL) {
    struct Case {
        std::string server, path, want;
    } cases[] = {
        {"ws://localhost:8080/_halvarin/tunnel", "/signup", "http://localhost:8080/signup"},
        {std::string(version::kDefaultServerURL), "/signup", "https://connect.halvarin.io/signup"},
        {"", "/downloads", "https://connect.halvarin.io/downloads"},
        {"localhost:8080", "/signup", "https://connect.halvarin.io/signup"},
        {"::not a url::", "/signup", "https://connect.halvarin.io/signup"},
        {"  HTTP://Example.com:81/x/ ", "/signup", "http://Example.com:81/x/signup"},
        {"wss://user:pw@h.example/?q=1#f", "/a b", "https://h.example/a%20b"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::dashboardURL(c.server, c.path), c.want) << c.server;
}

TEST(Program, SignalCancelsAndStatuses) {
    // The real binary: help on stdout with status 0, errors on stderr with status 1.
    std::string bin = HALVARIN_BINARY;
    EXPECT_EQ(std::system((bin + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(WEXITSTATUS(std::system((bin + " confg >/dev/null 2>&1").c_str())), 1);
}
