/*
 * Tests the config subcommands (add-authtoken, add-api-key, add-server, check) and two validation
 * helpers by driving cli::Cli::execute with its streams, terminal checks, secret prompt and agent
 * runner replaced by test doubles. ConfigDirTest gives each test a fresh config directory, and
 * run() appends --config with that directory's file, so every call in a test works on the same
 * file. Tests then compare the file, its ".api-key-host" side file and the captured stdout and
 * stderr. Calls within a test build on each other: later runs see what earlier runs wrote, and
 * variables set with setenv persist for the rest of the test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/cli.h"
#include "cli/config_cmds.h"
#include "unit/cli/cli_testing.h"
#include "config/server_url.h"
#include "version/build_info.h"

using namespace halvarin;
using cli::testing::slurp;
namespace fs = std::filesystem;

namespace {

// Taken from the build info, so the expectations follow whatever authtoken prefix the build uses.
const std::string kPrefix(version::kAuthtokenPrefix);
// Starts with the prefix, so add-authtoken saves it without the "not an authtoken" warning.
const std::string kToken = kPrefix + "_config_test_token";
// Not prefixed like an authtoken, so maskToken keeps its first six bytes and check shows it as
// "pk_liv...".
const std::string kKey = "pk_live_0123456789abcdef";
// Expected in check's hint when no authtoken is configured.
const std::string kSignup = "https://connect.halvarin.io/signup";

// Adds a runner for the CLI and file helpers on top of the per-test config directory.
class ConfigCommands : public cli::testing::ConfigDirTest {
protected:
    std::string path() const { return configPath(); }
    // Side file where add-api-key records "host fingerprint", binding the key to one server;
    // add-authtoken deletes it and add-server leaves it alone.
    std::string bindingPath() const { return path() + ".api-key-host"; }
    // Binary mode writes the text byte for byte and truncates any existing file; the temporary
    // stream flushes and closes at the end of the statement.
    void write(const fs::path& p, const std::string& text) const { std::ofstream(p, std::ios::binary) << text; }
    // Returns an empty string when the file cannot be opened, because the iterator range is then
    // empty.
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // Exit status of execute plus everything written to standard output and standard error.
    struct Outcome {
        int status;
        std::string out, err;
    };
    /// What the prompt answers, and whether it is "interrupted" first.
    struct Prompt {
        // Defaults to an empty successful answer; a base::fail value makes the prompt report that
        // error instead.
        base::Result<std::string> answer = std::string();
        // When set, the context is cancelled before the answer is returned, as if the user pressed
        // Ctrl-C at the prompt.
        bool interrupt = false;
    };
    // Runs the command with --config; `stdinText` is standard input (not a
    // terminal) unless a prompt is given, which makes standard input a terminal.
    Outcome run(std::vector<std::string> args, const std::string& stdinText = "",
                std::optional<Prompt> prompt = std::nullopt, bool terminal = false) {
        // A fresh Cli per call, so runs share only the files on disk and the environment.
        cli::Cli c;
        // On a terminal, standard output is a pseudo-terminal and its output is read back.
        int master = -1;
        // In terminal mode standard output is the slave side of a pseudo-terminal, so the CLI sees
        // a terminal and may colour its output.
        if (terminal) {
            master = posix_openpt(O_RDWR | O_NOCTTY);
            // Status -1 with "no pty" as output tells CheckColours to skip rather than fail.
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {-1, "no pty", ""};
            c.stdout_ = std::fopen(ptsname(master), "w");
            termios t{};
            tcgetattr(fileno(c.stdout_), &t);
            // Without this the terminal driver would turn each "\n" into "\r\n" and no expected
            // string would match.
            t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no "\r\n" for "\n"
            tcsetattr(fileno(c.stdout_), TCSANOW, &t);
        } else {
            // Otherwise output goes to a temporary file that slurp reads back after execute
            // returns.
            c.stdout_ = std::tmpfile();
        }
        c.stderr_ = std::tmpfile();
        c.stdin_ = std::tmpfile();
        std::fwrite(stdinText.data(), 1, stdinText.size(), c.stdin_);
        // The flush moves the bytes out of the stdio buffer; the lseek then rewinds the descriptor
        // so the CLI reads the input from its start.
        std::fflush(c.stdin_);
        ::lseek(fileno(c.stdin_), 0, SEEK_SET);
        // Delegates to the Cli's own check, so the pseudo-terminal counts as a terminal and the
        // temporary files do not.
        c.isTerminal = [&c](std::FILE* f) { return c.isTerminalWriter(f); };
        // Standard input is a terminal exactly when a Prompt is given, which makes add-api-key
        // prompt instead of reading stdinText.
        c.stdinIsTerminal = [&] { return prompt.has_value(); };
        base::Context ctx;
        // Only reached when a Prompt is given, since it dereferences prompt; it also checks the
        // exact prompt text.
        c.readSecret = [&](const base::Context&, const std::string& text) -> base::Result<std::string> {
            EXPECT_EQ(text, "Halvarin API key: ");
            if (prompt->interrupt) ctx.cancel();
            return prompt->answer;
        };
        // Config commands must never start the agent; reaching this hook would fail the command.
        c.run = [](const base::Context&, const cli::runConfig&) { return base::Error::msg("no run expected"); };
        // Appended last so every subcommand, with whatever flags the test passed, works on the
        // fixture's file.
        args.push_back("--config");
        args.push_back(path());
        Outcome o;
        o.status = c.execute(ctx, args);
        // Closing the slave side first lets the non-blocking read loop drain what was written and
        // stop once no more data is available.
        if (master >= 0) {
            std::fclose(c.stdout_);
            fcntl(master, F_SETFL, O_NONBLOCK);
            char buf[4096];
            for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<std::size_t>(n));
            ::close(master);
        } else {
            o.out = slurp(c.stdout_);
            std::fclose(c.stdout_);
        }
        // Standard error is always a temporary file, also in terminal mode.
        o.err = slurp(c.stderr_);
        std::fclose(c.stderr_);
        std::fclose(c.stdin_);
        return o;
    }
    // Shape of a usage error: the message, then a help hint naming the subcommand; errors that are
    // not usage errors lack the "Run '" line.
    static std::string usage(const std::string& cmd, const std::string& msg) {
        return "Error: " + msg + "\nRun 'halvarin config " + cmd + " --help' for usage.\n";
    }
};

}  // namespace

// maskToken: empty stays empty, the 12-byte value becomes 12 stars, a 13-byte plain value keeps
// six bytes plus "...", and an authtoken keeps its prefix, the underscore and three more bytes.
TEST(ConfigRules, MaskToken) {
    EXPECT_EQ(cli::maskToken(""), "");
    EXPECT_EQ(cli::maskToken("abcdefghijkl"), "************");
    EXPECT_EQ(cli::maskToken(kPrefix + "_abcdefgh"), kPrefix + "_abc...");  // 13 bytes, an authtoken
    EXPECT_EQ(cli::maskToken("abcdefghijklm"), "abcdef...");                 // 13 bytes, anything else
    EXPECT_EQ(cli::maskToken(kToken), kPrefix + "_con...");
}

// checkAPIKey returns an error whose text is empty when the key is accepted; the 4096-byte key
// passes and the 4097-byte one fails.
TEST(ConfigRules, CheckAPIKey) {
    const std::string special =
        "the API key must not contain spaces or special characters; copy it again from console.halvarin.io";
    const std::string temporary =
        "this is a temporary connection credential, not an API key; copy your API key from console.halvarin.io";
    // Tabs, spaces and non-ASCII bytes are rejected, while printable ASCII punctuation is
    // accepted; keys with the ticket or resume prefix are refused as temporary credentials.
    struct Case {
        std::string key, want;
    } cases[] = {
        {"", "the API key is empty"},
        {std::string(4097, 'k'), "the API key is too long"},
        {std::string(4096, 'k'), ""},
        {"ab\tcd", special},
        {"ab cd", special},
        {"kéy", special},
        {std::string(version::kTicketPrefix) + "_abc", temporary},
        {std::string(version::kResumePrefix) + "_abc", temporary},
        {"!~all-printable~!", ""},
    };
    // Only the first 20 bytes are printed, so a failing 4097-byte case does not flood the log.
    for (const auto& c : cases) EXPECT_EQ(cli::checkAPIKey(c.key).text(), c.want) << c.key.substr(0, 20);
}

TEST_F(ConfigCommands, AddAuthtoken) {
    // The same message covers blanks, tabs, a UTF-8 no-break space, an escape sequence and a byte
    // that is not valid UTF-8.
    const std::string spaces = "the authtoken must not contain spaces; copy it again from the dashboard";
    struct Case {
        std::string arg, err;
    } bad[] = {
        {"  ", usage("add-authtoken", "the authtoken is empty")},
        {kPrefix + "_a b", usage("add-authtoken", spaces)},
        {kPrefix + "_a\tb", usage("add-authtoken", spaces)},
        {kPrefix + "_a\xc2\xa0" "b", usage("add-authtoken", spaces)},  // no-break space
        {kPrefix + "_a\x1b[2Jb", usage("add-authtoken", spaces)},
        {kPrefix + "_a\xff", usage("add-authtoken", spaces)},  // not UTF-8: the file could not hold it
    };
    // Each bad token gives status 1, a usage error, nothing on stdout, and no config file is
    // created.
    for (const auto& c : bad) {
        auto o = run({"config", "add-authtoken", c.arg});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(path()));
    }

    // Surrounding blanks and the trailing newline are trimmed before saving, so the file holds
    // kToken exactly.
    auto ok = run({"config", "add-authtoken", "  " + kToken + "\n"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "Authtoken saved to " + path() + "\n");
    EXPECT_EQ(ok.err, "");
    // A new file starts with a one-line comment header before the setting.
    EXPECT_EQ(read(path()), "# Halvarin agent configuration. Validate with: halvarin config check\nauthtoken: " + kToken + "\n");
    // Masking with perms::all drops the special bits, so this asserts mode 0600: owner read and
    // write only.
    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Without the prefix it is saved with a warning; environment credentials are pointed out.
    setenv("HALVARIN_AUTHTOKEN", "x", 1);
    // A blank HALVARIN_API_KEY is ignored, so only the HALVARIN_AUTHTOKEN warning appears below.
    setenv("HALVARIN_API_KEY", " ", 1);  // blank: ignored
    // A token without the prefix still saves with status 0, but first warns that it may be an API
    // key.
    auto other = run({"config", "add-authtoken", "plain-token"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.err, "Warning: Halvarin authtokens start with \"" + kPrefix +
                             "\"; saving this one anyway. If this is your Halvarin API key, use `halvarin config "
                             "add-api-key` instead.\n"
                             "Warning: $HALVARIN_AUTHTOKEN is set and takes precedence over the config file.\n");
    EXPECT_NE(read(path()).find("authtoken: plain-token\n"), std::string::npos);
}

// add-api-key writes the binding, add-server leaves it unchanged, and add-authtoken deletes it,
// because the new credential is no longer the bound key.
TEST_F(ConfigCommands, AuthtokenRemovesTheBindingAndServerKeepsIt) {
    auto key = run({"config", "add-api-key", kKey});
    ASSERT_EQ(key.status, 0) << key.err;
    EXPECT_EQ(key.out, "API key saved to " + path() + "; halvarin sends it only to connect.halvarin.io.\n");
    EXPECT_EQ(read(bindingPath()), "connect.halvarin.io " + config::keyFingerprint(kKey) + "\n");

    // Normalisation example: https becomes wss, the host is lower-cased and the tunnel path is
    // appended.
    auto server = run({"config", "add-server", "https://Tunnel.Example.com"});
    ASSERT_EQ(server.status, 0) << server.err;
    EXPECT_EQ(server.out, "Server wss://tunnel.example.com/_halvarin/tunnel saved to " + path() + "\n");
    EXPECT_EQ(read(bindingPath()), "connect.halvarin.io " + config::keyFingerprint(kKey) + "\n");

    auto token = run({"config", "add-authtoken", kToken});
    ASSERT_EQ(token.status, 0) << token.err;
    EXPECT_FALSE(fs::exists(bindingPath()));
    // The authtoken value is replaced in place and server_url follows it, header line unchanged.
    EXPECT_EQ(read(path()), "# Halvarin agent configuration. Validate with: halvarin config check\nauthtoken: " + kToken +
                                "\nserver_url: wss://tunnel.example.com/_halvarin/tunnel\n");
}

// With "-", only the first line of standard input is used; blanks and the CRLF around the key are
// trimmed and "second line" is ignored.
TEST_F(ConfigCommands, APIKeyFromStandardInput) {
    auto piped = run({"config", "add-api-key", "-"}, "  " + kKey + "  \r\n" + "second line\n");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(read(path()).find("authtoken: " + kKey + "\n"), std::string::npos);
    EXPECT_EQ(read(bindingPath()), "connect.halvarin.io " + config::keyFingerprint(kKey) + "\n");

    // The last line without a line break is accepted at the end of input.
    EXPECT_EQ(run({"config", "add-api-key", "-"}, "other-key-1").status, 0);
    EXPECT_NE(read(path()).find("authtoken: other-key-1\n"), std::string::npos);

    // Snapshot taken so each failing case below can be checked to leave the file unchanged.
    const std::string before = read(path());
    // Cases: an empty first line or empty input gives no key, and 5000 bytes exceed the limit.
    // Without "-" and without a terminal the command fails even though stdin holds a key.
    // Temporary credentials, tabs and blanks fail both from stdin and as arguments.
    struct Case {
        std::vector<std::string> args;
        std::string in, err;
    } bad[] = {
        {{"-"}, "\n", usage("add-api-key", "no API key on standard input")},
        {{"-"}, "", usage("add-api-key", "no API key on standard input")},
        {{"-"}, std::string(5000, 'k'), usage("add-api-key", "the API key on standard input is too long")},
        {{}, kKey + "\n",
         usage("add-api-key", "missing the API key: pass it as an argument, or - to read it from standard input")},
        {{"-"}, std::string(version::kTicketPrefix) + "_abc\n",
         usage("add-api-key",
               "this is a temporary connection credential, not an API key; copy your API key from console.halvarin.io")},
        {{std::string(version::kResumePrefix) + "_abc"}, "",
         usage("add-api-key",
               "this is a temporary connection credential, not an API key; copy your API key from console.halvarin.io")},
        {{"ab\tcd"}, "",
         usage("add-api-key",
               "the API key must not contain spaces or special characters; copy it again from console.halvarin.io")},
        {{"  "}, "", usage("add-api-key", "the API key is empty")},
    };
    // Each case appends its own arguments after "config add-api-key" and feeds its text as
    // standard input.
    for (const auto& c : bad) {
        std::vector<std::string> args{"config", "add-api-key"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto o = run(args, c.in);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(read(path()), before);
    }
    // 4096 bytes on one line are still a key.
    EXPECT_EQ(run({"config", "add-api-key", "-"}, std::string(4096, 'k') + "\n").status, 0);
}

// With a terminal on stdin and no key argument, the key comes from the hidden prompt.
TEST_F(ConfigCommands, APIKeyHiddenPrompt) {
    auto typed = run({"config", "add-api-key"}, "", Prompt{std::string(kKey), false});
    ASSERT_EQ(typed.status, 0) << typed.err;
    EXPECT_NE(read(path()).find("authtoken: " + kKey + "\n"), std::string::npos);

    // "-" at a terminal asks too.
    auto dash = run({"config", "add-api-key", "-"}, "", Prompt{std::string("key-from-prompt"), false});
    ASSERT_EQ(dash.status, 0) << dash.err;
    EXPECT_NE(read(path()).find("authtoken: key-from-prompt\n"), std::string::npos);

    const std::string before = read(path());
    // An empty answer is a usage error; its exit status is not checked here.
    auto empty = run({"config", "add-api-key"}, "", Prompt{std::string(), false});
    EXPECT_EQ(empty.err, usage("add-api-key", "no API key entered"));
    // Once the context is cancelled, the error reads only "canceled", whatever message the prompt
    // returned, and carries no usage hint.
    auto cancelled = run({"config", "add-api-key"}, "", Prompt{base::fail("context canceled"), true});
    EXPECT_EQ(cancelled.status, 1);
    EXPECT_EQ(cancelled.err, "Error: canceled\n");
    // Other prompt failures are wrapped as "read the API key: " plus the message, also without a
    // usage hint.
    auto broken = run({"config", "add-api-key"}, "", Prompt{base::fail("input/output error"), false});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "Error: read the API key: input/output error\n");
    // None of the three failures changed the file.
    EXPECT_EQ(read(path()), before);
}

// With --server, the binding records only the lower-cased host, here "console.example.com" without
// the port. The output also suggests add-server because the configured server differs.
TEST_F(ConfigCommands, APIKeyForAnotherServer) {
    auto o = run({"config", "add-api-key", kKey, "--server", "https://Console.Example.com:8443"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "API key saved to " + path() +
                         "; halvarin sends it only to console.example.com.\n"
                         "To connect to this server by default, run: halvarin config add-server "
                         "wss://console.example.com:8443/_halvarin/tunnel\n");
    EXPECT_EQ(read(bindingPath()), "console.example.com " + config::keyFingerprint(kKey) + "\n");

    // With the server in the file (or the environment) the hint is not needed.
    ASSERT_EQ(run({"config", "add-server", "console.example.com"}).status, 0);
    auto again = run({"config", "add-api-key", kKey, "--server", "https://console.example.com"});
    EXPECT_EQ(again.out, "API key saved to " + path() + "; halvarin sends it only to console.example.com.\n");

    // The effective server from the environment, and its errors as usage errors.
    setenv("HALVARIN_SERVER", "other.example.net", 1);
    auto env = run({"config", "add-api-key", kKey});
    EXPECT_EQ(env.out, "API key saved to " + path() + "; halvarin sends it only to other.example.net.\n");
    // An invalid environment server is a usage error prefixed with the variable's name.
    setenv("HALVARIN_SERVER", "ftp://x", 1);
    EXPECT_EQ(run({"config", "add-api-key", kKey}).err,
              usage("add-api-key", "$HALVARIN_SERVER: invalid server URL \"ftp://x\": scheme must be wss, ws, https or http"));
    unsetenv("HALVARIN_SERVER");
    EXPECT_EQ(run({"config", "add-api-key", kKey, "--server", "https://a.example?x"}).err,
              usage("add-api-key", "--server: invalid server URL \"https://a.example?x\": query strings and fragments "
                                   "are not allowed"));
    // Only the last successful run, the other.example.net one, wrote the binding; the two failing
    // runs left it alone.
    EXPECT_EQ(read(bindingPath()), "other.example.net " + config::keyFingerprint(kKey) + "\n");
}

// " DEFAULT " is trimmed and resets the server: the whole server_url line, trailing comment
// included, is removed.
TEST_F(ConfigCommands, AddServer) {
    write(path(), "server_url: https://old.example # staging\nauthtoken: " + kToken + "\n");
    auto reset = run({"config", "add-server", " DEFAULT "});
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.out, "Server reset to the default (wss://connect.halvarin.io/_halvarin/tunnel) in " + path() + "\n");
    EXPECT_EQ(read(path()), "authtoken: " + kToken + "\n");

    // An http URL maps to ws, and the port is kept.
    auto local = run({"config", "add-server", "http://localhost:8080"});
    EXPECT_EQ(local.out, "Server ws://localhost:8080/_halvarin/tunnel saved to " + path() + "\n");

    const std::string before = read(path());
    // Rejected: other schemes, user credentials in the URL, port 0, and blanks.
    struct Case {
        std::string arg, msg;
    } bad[] = {
        {"ftp://x.example", "invalid server URL \"ftp://x.example\": scheme must be wss, ws, https or http"},
        {"https://u:p@x.example", "invalid server URL \"https://u:p@x.example\": credentials are not allowed (use the "
                                  "authtoken)"},
        {"x.example:0", "invalid server URL \"x.example:0\": bad port"},
        {"  ", "server URL is empty"},
    };
    for (const auto& c : bad) {
        auto o = run({"config", "add-server", c.arg});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, usage("add-server", c.msg));
    }
    // None of the rejected URLs changed the file.
    EXPECT_EQ(read(path()), before);

    // The environment variable wins over the file, even when it is only blanks.
    setenv("HALVARIN_SERVER", "  ", 1);
    // Even a blank HALVARIN_SERVER triggers the precedence warning, unlike the blank
    // HALVARIN_API_KEY earlier.
    EXPECT_EQ(run({"config", "add-server", "x.example"}).err,
              "Warning: $HALVARIN_SERVER is set and takes precedence over the config file.\n");
}

// Edits change only the value of a setting, so comments, blank lines, spacing and quoting in a
// hand-written file survive byte for byte.
TEST_F(ConfigCommands, EditsKeepEveryComment) {
    const std::string handWritten =
        "# My halvarin settings\n"
        "# (hand-written)\n"
        "\n"
        "authtoken: old-token   # from the dashboard\n"
        "\n"
        "# where the inspector listens\n"
        "web_addr: '4041'\n"
        "tunnels:\n"
        "  # the web app\n"
        "  web:\n"
        "    proto: http   # always http\n"
        "    addr: 3000\n"
        "# trailing note\n";
    write(path(), handWritten);

    ASSERT_EQ(run({"config", "add-authtoken", kToken}).status, 0);
    std::string afterToken = handWritten;
    // 9 is the length of "old-token"; only that value is swapped and the trailing comment stays.
    afterToken.replace(afterToken.find("old-token"), 9, kToken);
    EXPECT_EQ(read(path()), afterToken);

    ASSERT_EQ(run({"config", "add-api-key", kKey}).status, 0);
    std::string afterKey = afterToken;
    // add-api-key writes the key into the same authtoken field, replacing the token.
    afterKey.replace(afterKey.find(kToken), kToken.size(), kKey);
    EXPECT_EQ(read(path()), afterKey);

    auto server = run({"config", "add-server", "tunnel.example.com"});
    ASSERT_EQ(server.status, 0) << server.err;
    std::string afterServer = afterKey;
    // The new server_url line goes after the tunnels block and before the final comment, not at
    // the very end.
    afterServer.insert(afterServer.find("# trailing note"), "server_url: wss://tunnel.example.com/_halvarin/tunnel\n");
    EXPECT_EQ(read(path()), afterServer);
}

// A file that does not parse is never rewritten by any of the three add commands, and no binding
// is created.
TEST_F(ConfigCommands, BrokenFileIsNeverOverwritten) {
    const std::string broken = "authtoken: [unclosed\n";
    write(path(), broken);
    for (auto args : std::vector<std::vector<std::string>>{
             {"config", "add-authtoken", kToken}, {"config", "add-api-key", kKey}, {"config", "add-server", "x.example"}}) {
        auto o = run(args);
        EXPECT_EQ(o.status, 1);
        // The error names the file and the parse problem and asks the user to fix or remove it; it
        // is not a usage error, so there is no "Run '" hint.
        EXPECT_TRUE(o.err.starts_with("Error: cannot update the config file: config " + path() + ": ")) << o.err;
        EXPECT_TRUE(o.err.ends_with(" (fix or remove " + path() + " and try again)\n")) << o.err;
        EXPECT_EQ(o.err.find("Run '"), std::string::npos);
        EXPECT_EQ(read(path()), broken);
    }
    EXPECT_FALSE(fs::exists(bindingPath()));
}

// A missing file is not a problem: check exits 0, shows the defaults and the sign-up hint, and
// creates nothing on stderr.
TEST_F(ConfigCommands, CheckMissingFile) {
    auto o = run({"config", "check"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Config file     " + path() + " (does not exist yet; using defaults)\n"
                     "Server          wss://connect.halvarin.io/_halvarin/tunnel (default)\n"
                     "Authtoken       not configured\n"
                     "Web interface   127.0.0.1:4040 (default)\n"
                     "Tunnels         0\n"
                     "\n"
                     "No authtoken configured. Sign up at " + kSignup +
                     ", then run: halvarin config add-authtoken <TOKEN> (Halvarin Cloud customers: halvarin config "
                     "add-api-key)\n");
    EXPECT_EQ(o.err, "");

    // Settings from flags and the environment, with where they came from.
    setenv("HALVARIN_SERVER", "http://localhost:8080", 1);
    setenv("HALVARIN_AUTHTOKEN", kToken.c_str(), 1);
    // "false" disables the web interface; each line names where its value came from.
    auto env = run({"config", "check", "--web-addr", "false"});
    EXPECT_EQ(env.status, 0);
    EXPECT_EQ(env.out, "Config file     " + path() + " (does not exist yet; using defaults)\n"
                       "Server          ws://localhost:8080/_halvarin/tunnel (environment)\n"
                       "Authtoken       " + kPrefix + "_con... (environment variable HALVARIN_AUTHTOKEN)\n"
                       "Web interface   disabled (command line flag)\n"
                       "Tunnels         0\n\nConfiguration OK.\n");
}

// An API key saved with --server shows its bound host as a separate "Key host" line.
TEST_F(ConfigCommands, CheckWithAnAPIKeyAndItsBinding) {
    ASSERT_EQ(run({"config", "add-api-key", kKey, "--server", "https://console.example.com"}).status, 0);
    ASSERT_EQ(run({"config", "add-server", "https://console.example.com"}).status, 0);
    auto o = run({"config", "check"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "Config file     " + path() + "\n"
                     "Server          wss://console.example.com/_halvarin/tunnel (config file)\n"
                     "API key         pk_liv... (config file)\n"
                     "Key host        console.example.com (added with config add-api-key)\n"
                     "Web interface   127.0.0.1:4040 (default)\n"
                     "Tunnels         0\n\nConfiguration OK.\n");

    // A key edited in by hand: the binding is stale, the key goes only to the
    // default server, and the configured server becomes a problem.
    std::string text = read(path());
    // Editing the key by hand changes its fingerprint, so the binding's fingerprint no longer
    // matches and the binding is treated as stale.
    text.replace(text.find(kKey), kKey.size(), "pk_live_edited_by_hand");
    write(path(), text);
    auto stale = run({"config", "check"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.out.find("Key host        connect.halvarin.io (default)\n"
                             "                Warning: the API key changed since it was added with halvarin config "
                             "add-api-key (it was bound to console.example.com), so that binding no longer applies: "
                             "halvarin sends the key only to connect.halvarin.io. Run halvarin config add-api-key again "
                             "to bind it to another server.\n"),
              std::string::npos)
        << stale.out;
    EXPECT_NE(stale.out.find("\nThe configuration has 1 problem(s):\n  - Your Halvarin API key is only sent to "
                             "connect.halvarin.io. To use it with console.example.com, run `halvarin config add-api-key "
                             "--server https://console.example.com` or pass --trust-server.\n"),
              std::string::npos)
        << stale.out;
    // --trust-server lifts that problem.
    EXPECT_EQ(run({"config", "check", "--trust-server"}).status, 0);

    // A binding that cannot be read is a problem of its own.
    fs::remove(bindingPath());
    // A directory at the binding path cannot be read; the reason appears both on the Key host line
    // and in the problem list.
    fs::create_directory(bindingPath());
    auto unreadable = run({"config", "check"});
    EXPECT_EQ(unreadable.status, 1);
    const std::string why = "cannot read the API key's server binding: config: " + bindingPath() +
                            " is not a valid key host file (run halvarin config add-api-key again)";
    EXPECT_NE(unreadable.out.find("Key host        " + why + "\n"), std::string::npos) << unreadable.out;
    EXPECT_NE(unreadable.out.find("problem(s):\n  - " + why + "\n"), std::string::npos) << unreadable.out;
}

// check collects every problem instead of stopping at the first: the tcp tunnel without a port and
// the bad --server. "FALSE" disables the web interface and tunnel names are listed sorted.
TEST_F(ConfigCommands, CheckListsEveryProblem) {
    write(path(), "authtoken: " + kToken +
                      "\nweb_addr: FALSE\ntunnels:\n  web:\n    proto: http\n    addr: 3000\n  db:\n    proto: tcp\n"
                      "    addr: localhost\n");
    auto o = run({"config", "check", "--server", "ftp://x"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Config file     " + path() + "\n"
                     "Server          --server: invalid server URL \"ftp://x\": scheme must be wss, ws, https or http\n"
                     "Authtoken       " + kPrefix + "_con... (config file)\n"
                     "Web interface   disabled (config file)\n"
                     "Tunnels         2 (db, web)\n"
                     "\n"
                     "The configuration has 2 problem(s):\n"
                     "  - tunnels.db: addr \"localhost\": tcp targets need a port (e.g. 22 or localhost:22)\n"
                     "  - --server: invalid server URL \"ftp://x\": scheme must be wss, ws, https or http\n");
    EXPECT_EQ(o.err, "");

    // The same file still runs a command-line tunnel; only the check complains.
    auto bad = run({"config", "check", "--web-addr", "70000"});
    // 70000 is outside 1 to 65535, so the flag's error is shown on its line and listed again as a
    // problem.
    EXPECT_NE(bad.out.find("Web interface   --web-addr: port must be between 1 and 65535\n"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("  - --web-addr: port must be between 1 and 65535\n"), std::string::npos) << bad.out;
}

// Colour codes appear only when standard output is a terminal: yellow (33) for a missing
// authtoken, green (32) for OK, red (31) for errors. NO_COLOR turns them all off.
TEST_F(ConfigCommands, CheckColours) {
    setenv("TERM", "xterm", 1);
    auto o = run({"config", "check"}, "", std::nullopt, true);
    // Some environments cannot open pseudo-terminals; the test is skipped there rather than
    // failed.
    if (o.out == "no pty") GTEST_SKIP() << "no pseudo-terminals here";
    EXPECT_NE(o.out.find("Authtoken       \x1b[33mnot configured\x1b[0m\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\n\x1b[33mNo authtoken configured.\x1b[0m Sign up at "), std::string::npos) << o.out;
    ASSERT_EQ(run({"config", "add-authtoken", kToken}).status, 0);
    EXPECT_TRUE(run({"config", "check"}, "", std::nullopt, true).out.ends_with("\n\x1b[32mConfiguration OK.\x1b[0m\n"));
    auto bad = run({"config", "check", "--server", "ftp://x"}, "", std::nullopt, true);
    EXPECT_NE(bad.out.find("Server          \x1b[31m--server: invalid"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("\x1b[31mThe configuration has 1 problem(s):\x1b[0m\n  - --server"), std::string::npos);
    setenv("NO_COLOR", "1", 1);
    EXPECT_EQ(run({"config", "check"}, "", std::nullopt, true).out.find('\x1b'), std::string::npos);
}

// An unknown key such as "bogus" makes the file unreadable for check, which reports only that and
// exits 1.
TEST_F(ConfigCommands, CheckUnreadableFile) {
    write(path(), "authtoken: x\nbogus: 1\n");
    auto o = run({"config", "check"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.starts_with("Config file     " + path() + "\nThe config file cannot be read: config " + path() +
                                  ": "))
        << o.out;
    // Exactly two lines, the file line and the error, so none of the other summary lines are
    // printed.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2) << o.out;
    EXPECT_EQ(o.err, "");

    fs::remove(path());
    // A directory at the config path gets its own message instead of a parse error.
    fs::create_directory(path());
    auto dirAsFile = run({"config", "check"});
    EXPECT_EQ(dirAsFile.status, 1);
    EXPECT_EQ(dirAsFile.out, "Config file     " + path() + "\nThe config file cannot be read: config: " + path() +
                                 " is a directory\n");
}
