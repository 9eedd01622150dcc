/*
 * Tests how the http, tcp and start commands turn flags, the config file and environment variables
 * into a runConfig, and the exact errors and warnings they print. The TunnelCommands fixture
 * builds on ConfigDirTest, which supplies configPath and dir. Each call runs a fresh Cli whose
 * output goes to temporary files and whose terminal check always answers no. Its run hook records
 * the runConfig instead of starting anything, so a recorded rc means parsing and validation
 * succeeded. Some tests set process environment variables, which stay set for the later runs in
 * that test unless it unsets them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/cli.h"
#include "cli/run.h"
#include "config/server_url.h"
#include "unit/cli/cli_testing.h"
#include "version/build_info.h"

using namespace halvarin;
using cli::testing::slurp;
namespace fs = std::filesystem;

namespace {

// Starts with the build's authtoken prefix; tests pass it through --authtoken or the config file.
const std::string kToken = std::string(version::kAuthtokenPrefix) + "_test_token";

class TunnelCommands : public cli::testing::ConfigDirTest {
protected:
    // Overwrites the config file at configPath with text.
    void writeConfig(const std::string& text) const { std::ofstream(configPath()) << text; }

    // rc stays empty unless the command reached the run hook.
    struct Outcome {
        int status;
        std::string out, err;
        std::optional<cli::runConfig> rc;
    };
    Outcome run(std::vector<std::string> args) {
        cli::Cli c;
        c.stdout_ = std::tmpfile();
        c.stderr_ = std::tmpfile();
        // No stream counts as a terminal, so output does not depend on where the test runner's own
        // output goes.
        c.isTerminal = [](std::FILE*) { return false; };
        Outcome o;
        // The hook copies the final runConfig into o and returns an empty Error. status 0
        // therefore reflects only argument and config handling.
        c.run = [&o](const base::Context&, const cli::runConfig& rc) {
            o.rc = rc;
            return base::Error();
        };
        // --config is appended last on every call, so each command reads the fixture's file, even
        // when no file has been written.
        args.push_back("--config");
        args.push_back(configPath());
        base::Context ctx;
        // The output files are read back only after execute returns, then closed, which removes
        // them.
        o.status = c.execute(ctx, args);
        o.out = slurp(c.stdout_);
        o.err = slurp(c.stderr_);
        std::fclose(c.stdout_);
        std::fclose(c.stderr_);
        return o;
    }
};

}  // namespace

TEST_F(TunnelCommands, HTTPFlagsBecomeTheSpec) {
    // The domain loses its scheme and trailing slash but keeps its case. The host header is
    // lowercased. A basic-auth value with two colons is still accepted whole.
    auto o = run({"http", "3000", "--authtoken", kToken, "--domain", "HTTPS://App.Example.com/", "--basic-auth",
                  "a:b:c", "--host-header", "REWRITE", "--name", "web_1", "--inspect=false"});
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_TRUE(o.rc);
    ASSERT_EQ(o.rc->Tunnels.size(), 1u);
    const auto& s = o.rc->Tunnels[0];
    EXPECT_EQ(s.Proto, "http");
    EXPECT_EQ(s.LocalAddr, "3000");
    EXPECT_EQ(s.Hostname, "App.Example.com");
    EXPECT_EQ(s.BasicAuth, std::vector<std::string>{"a:b:c"});
    EXPECT_EQ(s.HostHeader, "rewrite");
    EXPECT_EQ(s.Name, "web_1");
    EXPECT_FALSE(s.Inspect);
    EXPECT_EQ(o.rc->AuthToken, kToken);
    EXPECT_EQ(o.rc->ServerURL, std::string(version::kDefaultServerURL));
    EXPECT_EQ(o.rc->WebAddr, "127.0.0.1:4040");
    EXPECT_FALSE(o.rc->TrustServer);

    // A name of only spaces is trimmed to empty, leaving the tunnel unnamed.
    auto named = run({"http", "3000", "--authtoken", kToken, "--name", "  "});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.rc->Tunnels[0].Name, "");
    // --remote-port 0 is accepted, while -1 and 70000 are refused in the next test.
    auto tcp = run({"tcp", "22", "--authtoken", kToken, "--remote-port", "0"});
    ASSERT_EQ(tcp.status, 0) << tcp.err;
    EXPECT_EQ(tcp.rc->Tunnels[0].RemotePort, 0);
    EXPECT_EQ(tcp.rc->Tunnels[0].Proto, "tcp");
}

// Each case must exit with status 1, record no runConfig, and print exactly "Error: " plus the
// message, then a usage hint naming the subcommand.
TEST_F(TunnelCommands, FlagAndArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string first;
        std::string cmd;
    } cases[] = {
        {{"http", "3000", "--subdomain", "my.app"},
         "--subdomain takes only the subdomain label, e.g. --subdomain myapp (use --domain for your own domain)", "http"},
        {{"http", "3000", "--domain", "app.example.com:8080"},
         "--domain must be a host name such as app.example.com, got \"app.example.com:8080\"", "http"},
        {{"http", "3000", "--domain", "https://x.example/path"},
         "--domain must be a host name such as app.example.com, got \"https://x.example/path\"", "http"},
        {{"http", "3000", "--subdomain", "a", "--domain", "b"}, "--subdomain and --domain cannot be used together", "http"},
        {{"http", "3000", "--basic-auth", "a:b", "--basic-auth", "alice"},
         "--basic-auth value #2 must look like user:password", "http"},
        {{"http", "3000", "--host-header", "a b"}, "--host-header must be \"rewrite\" or a host name without spaces", "http"},
        {{"http", "3000", "--name", "_web"},
         "--name \"_web\" must be 1-64 letters, digits, '.', '_' or '-' and start with a letter or digit", "http"},
        {{"http", "3000", "--name", std::string(65, 'a')},
         "--name \"" + std::string(65, 'a') + "\" must be 1-64 letters, digits, '.', '_' or '-' and start with a letter or digit",
         "http"},
        {{"http", " "}, "the local address is empty; pass a port such as 3000 or host:port", "http"},
        {{"tcp", "http://localhost:22"}, "tcp tunnels take a port or host:port, not a URL (got \"http://localhost:22\")", "tcp"},
        {{"tcp", "22", "--remote-port", "70000"}, "--remote-port must be between 1 and 65535, got 70000", "tcp"},
        {{"tcp", "22", "--remote-port", "-1"}, "--remote-port must be between 1 and 65535, got -1", "tcp"},
        {{"http", "3000", "--log-level", "verbose"}, "--log-level \"verbose\" must be debug, info, warn or error", "http"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        // A valid authtoken is added so that each failure comes from the flag under test, not from
        // a missing credential.
        args.push_back("--authtoken");
        args.push_back(kToken);
        auto o = run(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "Error: " + c.first + "\nRun 'halvarin " + c.cmd + " --help' for usage.\n");
        EXPECT_FALSE(o.rc);
    }
}

TEST_F(TunnelCommands, StartSelection) {
    // The file defines web and api as valid tunnels and broken with an unsupported protocol.
    writeConfig("authtoken: " + kToken +
                "\ntunnels:\n  web:\n    proto: http\n    addr: 3000\n  api:\n    proto: http\n    addr: 4000\n"
                "    inspect: false\n  broken:\n    proto: ftp\n    addr: 1\n");
    // The repeated "web" is kept once, and order follows first appearance. inspect is true for
    // web, which does not set it, and false for api, which does.
    auto ok = run({"start", "web", "web", "api"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    ASSERT_EQ(ok.rc->Tunnels.size(), 2u);
    EXPECT_EQ(ok.rc->Tunnels[0].Name, "web");
    EXPECT_TRUE(ok.rc->Tunnels[0].Inspect);
    EXPECT_EQ(ok.rc->Tunnels[1].Name, "api");
    EXPECT_FALSE(ok.rc->Tunnels[1].Inspect);

    // A broken tunnel in the file stops neither a command-line tunnel nor other named tunnels.
    EXPECT_EQ(run({"http", "3000"}).status, 0);
    // Selecting the invalid tunnel reports the file as invalid, lists problems indented under it,
    // and points to the config check command.
    auto broken = run({"start", "broken"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(broken.err.starts_with("Error: the config file " + configPath() + " is invalid:\n  - ")) << broken.err;
    EXPECT_NE(broken.err.find("\nRun 'halvarin config check' for details\n"), std::string::npos) << broken.err;

    auto nope = run({"start", "nope"});
    // An unknown name is reported together with the defined tunnel names in sorted order.
    EXPECT_EQ(nope.err, "Error: no tunnel named \"nope\" in " + configPath() +
                            "; available tunnels: api, broken, web\nRun 'halvarin start --help' for usage.\n");
    auto two = run({"start", "x", "y"});
    // Several unknown names switch to the plural wording and list each one quoted.
    EXPECT_NE(two.err.find("no tunnels named \"x\", \"y\" in"), std::string::npos) << two.err;
    EXPECT_EQ(run({"start", "--all", "web"}).err,
              "Error: pass tunnel names or --all, not both\nRun 'halvarin start --help' for usage.\n");
    EXPECT_EQ(run({"start"}).err, "Error: name the tunnels to start or pass --all; available tunnels: api, broken, "
                                  "web\nRun 'halvarin start --help' for usage.\n");

    // A file with only the authtoken defines no tunnels, so --all has nothing to start.
    writeConfig("authtoken: " + kToken + "\n");
    auto none = run({"start", "--all"});
    EXPECT_TRUE(none.err.starts_with("Error: no tunnels are defined in " + configPath())) << none.err;
}

TEST_F(TunnelCommands, SecretHeadersFromTheFileAndFlags) {
    writeConfig("authtoken: " + kToken + "\ninspect_secret_headers:\n  - X-Session\n");
    auto r = run({"http", "3000", "--secret-header", "X-Csrf", "--secret-header", " X-Other "});
    ASSERT_EQ(r.status, 0) << r.err;
    // Names from the file come first, then the flags in order, with surrounding spaces trimmed.
    EXPECT_EQ(r.rc->SecretHeaders, (std::vector<std::string>{"X-Session", "X-Csrf", "X-Other"}));
}

TEST_F(TunnelCommands, PrecedenceAndTrust) {
    writeConfig("authtoken: " + kToken + "\nserver_url: https://file.example\n");
    auto fromFile = run({"http", "3000"});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    // An https URL from the file becomes wss with the tunnel path added.
    EXPECT_EQ(fromFile.rc->ServerURL, "wss://file.example/_halvarin/tunnel");

    // These variables stay set for the following runs in this test.
    setenv("HALVARIN_SERVER", "http://env.example:8080", 1);
    setenv("HALVARIN_API_KEY", "an-api-key", 1);
    setenv("HALVARIN_TRUST_SERVER", "Yes", 1);
    auto fromEnv = run({"http", "3000", "--web-addr", "4041"});
    EXPECT_EQ(fromEnv.status, 1);  // an API key is refused for a plain-text server, before anything starts
    EXPECT_NE(fromEnv.err.find("Error: "), std::string::npos);
    unsetenv("HALVARIN_API_KEY");
    auto env2 = run({"http", "3000", "--web-addr", "4041", "--server", "ws://flag.example:9/_halvarin/tunnel"});
    ASSERT_EQ(env2.status, 0) << env2.err;
    EXPECT_EQ(env2.rc->ServerURL, "ws://flag.example:9/_halvarin/tunnel");
    EXPECT_EQ(env2.rc->WebAddr, "127.0.0.1:4041");
    EXPECT_TRUE(env2.rc->TrustServer);
    // "2" is not read as true, so the server is no longer trusted.
    setenv("HALVARIN_TRUST_SERVER", "2", 1);
    EXPECT_FALSE(run({"http", "3000"}).rc->TrustServer);
    // --web-addr false disables the inspector, leaving WebAddr empty.
    EXPECT_EQ(run({"http", "3000", "--web-addr", "false"}).rc->WebAddr, "");

    // The API key from the environment replaces the file's authtoken as the credential.
    setenv("HALVARIN_API_KEY", "key-from-env", 1);
    unsetenv("HALVARIN_SERVER");
    writeConfig("authtoken: " + kToken + "\n");
    auto key = run({"http", "3000"});
    ASSERT_EQ(key.status, 0) << key.err;
    EXPECT_EQ(key.rc->AuthToken, "key-from-env");
}

// With no credential from any source, only the sign-up guidance is printed: there is no "Error: "
// prefix and no usage hint, and nothing is run.
TEST_F(TunnelCommands, NoCredentialStartsNothing) {
    auto o = run({"http", "3000"});
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.rc);
    EXPECT_EQ(o.err,
              "No authtoken configured. Sign up at https://connect.halvarin.io/signup, then run: halvarin config "
              "add-authtoken <TOKEN>\nHalvarin Cloud customers: use your Halvarin API key from console.halvarin.io and "
              "run: halvarin config add-api-key\nAlready have an account? Copy your authtoken from "
              "https://connect.halvarin.io/dashboard/authtokens\n");
}

// Table of invalid server, web address and secret-header settings, plus API key binding cases. The
// binding lives next to the config file with an ".api-key-host" suffix, and an older binding is a
// plain "api-key-host" file in dir. A binding whose fingerprint belongs to another key, or that
// comes from the older file, only warns. A directory in its place is an error. A key from the
// environment ignores the binding.
TEST_F(TunnelCommands, RunSettingErrorsAndWarnings) {
    const std::string key = "pk_live_0123456789abcdef";
    const std::string binding = configPath() + ".api-key-host";
    // Shared ending of both binding warnings; the legacy case shows the stored host lowercased.
    const std::string rebind = ", so that binding no longer applies: halvarin sends the key only to connect.halvarin.io. "
                               "Run halvarin config add-api-key again to bind it to another server.\n";
    struct Case {
        std::string name;
        std::string file;                 // config file content
        std::string bindingFile;          // key-host file content ("dir" makes it a directory)
        std::string legacyFile;           // content of the old "api-key-host" file, when any
        std::vector<std::string> env;     // NAME=value pairs
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"bad HALVARIN_SERVER", "authtoken: " + kToken + "\n", "", "", {"HALVARIN_SERVER=ftp://x"}, {}, 1,
         "Error: $HALVARIN_SERVER: invalid server URL \"ftp://x\": scheme must be wss, ws, https or http\n"
         "Run 'halvarin http --help' for usage.\n"},
        {"bad --server", "authtoken: " + kToken + "\n", "", "", {}, {"--server", "https://u@x.example"}, 1,
         "Error: --server: invalid server URL \"https://u@x.example\": credentials are not allowed (use the "
         "authtoken)\nRun 'halvarin http --help' for usage.\n"},
        {"--server wins over a bad variable", "authtoken: " + kToken + "\n", "", "", {"HALVARIN_SERVER=ftp://x"},
         {"--server", "x.example"}, 0, ""},
        {"bad --web-addr", "authtoken: " + kToken + "\n", "", "", {}, {"--web-addr", "nowhere"}, 1,
         "Error: --web-addr: must be host:port (e.g. 127.0.0.1:4040), a port, or \"false\" to disable the inspector\n"
         "Run 'halvarin http --help' for usage.\n"},
        {"--web-addr port 0", "authtoken: " + kToken + "\n", "", "", {}, {"--web-addr", "0"}, 1,
         "Error: --web-addr: port must be between 1 and 65535\nRun 'halvarin http --help' for usage.\n"},
        {"bad --secret-header", "authtoken: " + kToken + "\n", "", "", {}, {"--secret-header", "X Session"}, 1,
         "Error: --secret-header \"X Session\": must be a header name such as X-Session\n"
         "Run 'halvarin http --help' for usage.\n"},
        {"stale binding", "authtoken: " + key + "\n", "console.example.com " + config::keyFingerprint("older-key") + "\n",
         "", {}, {}, 0,
         "Warning: the API key changed since it was added with halvarin config add-api-key (it was bound to "
         "console.example.com)" + rebind},
        {"legacy binding", "authtoken: " + key + "\n", "", "Old.Example.com\n", {}, {}, 0,
         "Warning: the API key's server binding was saved by an older halvarin version and is not tied to the key (it "
         "was bound to old.example.com)" + rebind},
        {"unreadable binding", "authtoken: " + key + "\n", "dir", "", {}, {}, 1,
         "Error: cannot read the API key's server binding: config: " + binding +
             " is not a valid key host file (run halvarin config add-api-key again)\n"
             "Run 'halvarin http --help' for usage.\n"},
        {"binding ignored for a key from the environment", "", "dir", "", {"HALVARIN_API_KEY=" + key}, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both binding files are removed before each case so one case's files cannot affect the
        // next.
        fs::remove_all(binding);
        fs::remove(dir / "api-key-host");
        writeConfig(c.file);
        // "dir" is a marker that puts a directory where the binding file would be.
        if (c.bindingFile == "dir") fs::create_directory(binding);
        else if (!c.bindingFile.empty()) std::ofstream(binding) << c.bindingFile;
        if (!c.legacyFile.empty()) std::ofstream(dir / "api-key-host") << c.legacyFile;
        // Each entry is split at its first '=' into name and value.
        for (const auto& e : c.env) setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
        std::vector<std::string> args{"http", "3000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto o = run(args);
        // Variables are unset right after the run so the next case starts without them.
        for (const auto& e : c.env) unsetenv(e.substr(0, e.find('=')).c_str());
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        // A runConfig is recorded exactly when the case expects success.
        EXPECT_EQ(o.rc.has_value(), c.status == 0);
        if (o.rc) {
            EXPECT_EQ(o.rc->KeyHost, "");  // a stale binding counts as none
        }
    }
}
