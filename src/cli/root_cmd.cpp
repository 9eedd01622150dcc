// The command tree: every command, use line, help text, argument rule and flag.

#include <cstdlib>

#include "base/text.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/config_cmds.h"
#include "cli/tunnel_cmds.h"
#include "config/config.h"
#include "version/version.h"

namespace halvarin::cli {

using base::Error;

namespace {

// Puts "\n" between the strings but none after the last one; for example, {"a", "", "b"} gives
// "a\n\nb", and an empty list gives "".
std::string lines(std::initializer_list<std::string> ls) {
    std::string out;
    bool first = true;
    for (const auto& l : ls) {
        if (!first) out += "\n";
        out += l;
        first = false;
    }
    return out;
}

// These copy the version constants into std::string so they can be joined with + inside the help
// text.
std::string prefix() { return std::string(version::kAuthtokenPrefix); }
std::string defaultServer() { return std::string(version::kDefaultServerURL); }
std::string console() { return std::string(version::kConsoleHost); }

// The config file path shown in help.
std::string defaultConfigPathText() {
    // When DefaultPath yields no path, the help shows a generic placeholder instead of failing.
    auto p = config::DefaultPath();
    return p ? *p : "<user config dir>/halvarin/halvarin.yml";
}

// This is the run function for root and config. Running either with no sub-command writes its help
// text to the command's output stream and returns no error.
RunFn printHelp() {
    return [](Command& cmd, const std::vector<std::string>&) -> Error {
        std::string h = cmd.helpText();
        std::fwrite(h.data(), 1, h.size(), cmd.out());
        return {};
    };
}

// Only the use line and the short help are set here; each caller fills in the long help, the
// examples, the argument rule, the flags and run.
std::unique_ptr<Command> makeCommand(std::string use, std::string shortHelp) {
    auto c = std::make_unique<Command>();
    c->use = std::move(use);
    c->shortHelp = std::move(shortHelp);
    return c;
}

}  // namespace

// Flag targets for tcp. They live behind a shared_ptr captured by the run lambda, so the raw
// pointers given to the flags stay valid after rootCmd returns. remotePort stays 0 unless
// --remote-port is given.
struct TCPFlags {
    std::string name;
    int remotePort = 0;
};

// Builds the whole tree on each call, and the returned root owns every sub-command through add.
// Persistent flags write into this Cli's members, and every run lambda captures this, so the Cli
// must outlive the tree it returns.
std::unique_ptr<Command> Cli::rootCmd() {
    auto root = makeCommand("halvarin", "Expose a local web server or TCP service on a public URL");
    // The text is fixed when the tree is built, so the signup link always uses the built-in
    // default server and never the value of --server.
    root->longHelp = lines({
        "Halvarin Tunnels puts a web server or any TCP service running on your machine on the",
        "internet through a secure tunnel: run \"halvarin http 3000\" and share the public https://",
        "URL it prints. While tunnels run, the request inspector (http://127.0.0.1:4040 by default)",
        "lets you browse and replay every HTTP request.",
        "",
        "Get started:",
        "  1. Sign up at " + dashboardURL(defaultServer(), "/signup") + " and copy your authtoken.",
        "  2. halvarin config add-authtoken <TOKEN>",
        "  3. halvarin http 3000",
        "",
        "Halvarin Cloud customers use their Halvarin API key instead of an authtoken:",
        "  halvarin config add-api-key        (asks for the key without showing it)",
        "",
        "Settings live in the config file (see \"halvarin config check\"); the --authtoken and",
        "--server flags and the $HALVARIN_AUTHTOKEN, $HALVARIN_API_KEY and $HALVARIN_SERVER",
        "environment variables override it.",
    });
    root->example = lines({
        "  halvarin http 3000                                         # expose http://localhost:3000",
        "  halvarin http 8080 --subdomain myapp                       # use your reserved subdomain",
        "  halvarin http https://localhost:8443 --domain app.example.com   # local HTTPS on your own domain",
        "  halvarin tcp 22                                            # expose SSH on a public TCP port",
        "  halvarin start --all                                       # every tunnel in the config file",
    });
    root->version = std::string(version::kVersion);
    root->versionText = version::String();
    root->args = noArgs();
    root->run = printHelp();
    // A flag error reaching this hook becomes a usageError that carries the path of the failing
    // command, so the error names the command the user typed.
    root->flagError = [](Command& cmd, Error err) -> Error {
        return Error::make<usageError>(cmd.commandPath(), std::move(err));
    };

    // These flags bind to members of this Cli. The config and tunnel commands read those members
    // through the Cli they are constructed with, after the flags have been parsed.
    auto& pf = root->persistentFlags();
    // The default path is only shown in the help text and computed once, when the tree is built.
    // The flag's own default stays empty.
    pf.addString(&configPath, "config", "", "config file path (default " + defaultConfigPathText() + ")");
    pf.addString(&authtoken, "authtoken", "", "authtoken to use (overrides $HALVARIN_AUTHTOKEN and the config file)");
    pf.addString(&server, "server", "",
                 "Halvarin server, e.g. wss://halvarin.example.com/_halvarin/tunnel (overrides $HALVARIN_SERVER and "
                 "the config file)");
    pf.addString(&webAddr, "web-addr", "",
                 "request inspector address: host:port, or a port (127.0.0.1), or \"false\" to disable it; only a "
                 "named interface such as 0.0.0.0:4040 exposes it to the network (default 127.0.0.1:4040)");
    pf.addStringArray(&secretHeaders, "secret-header",
                      "one more request or response header whose value the request inspector masks, like "
                      "Authorization and Cookie (repeatable)");
    // The default is "none", so no logs are written unless this flag is given.
    pf.addString(&logDest, "log", "none", "where to write logs: stdout, stderr, none or a file path");
    pf.addString(&logLevel, "log-level", "info", "log level: debug, info, warn or error");
    pf.addString(&logFormat, "log-format", "text", "log format: text or json");
    pf.addBool(&insecure, "insecure", false, "skip TLS certificate verification of the server (development only)");
    // The flag defaults to false, so an API key goes only to the server it was bound to unless
    // this flag or the environment variable allows otherwise.
    pf.addBool(&trustServer, "trust-server", false,
               "allow sending your Halvarin API key to a server other than the one it was added for (also "
               "$HALVARIN_TRUST_SERVER=1)");

    // config and its sub-commands
    auto config = makeCommand("config", "Manage the halvarin config file (authtoken, server, tunnels)");
    config->longHelp = lines({
        "Manage the halvarin config file.",
        "",
        "The file is YAML. Besides the authtoken (or your Halvarin API key, saved with",
        "\"halvarin config add-api-key\") and the server it can hold the inspector address and",
        "named tunnels for \"halvarin start\":",
        "",
        "  authtoken: " + prefix() + "...",
        "  server_url: " + defaultServer(),
        "  web_addr: 127.0.0.1:4040        # \"false\" disables the request inspector",
        "  inspect_secret_headers: [X-Session]  # masked in the inspector like Authorization",
        "  tunnels:",
        "    web:",
        "      proto: http",
        "      addr: 3000",
        "      subdomain: myapp            # a subdomain reserved in the dashboard",
        "      basic_auth: [\"user:secret\"]",
        "      host_header: rewrite        # send Host: localhost:3000 to the local server",
        "      inspect: true",
        "    ssh:",
        "      proto: tcp",
        "      addr: 22",
        "      remote_port: 20022          # a TCP port reserved in the dashboard",
    });
    config->args = noArgs();
    config->run = printHelp();

    auto addAuthtoken = makeCommand("add-authtoken <token>", "Save your authtoken to the config file");
    addAuthtoken->longHelp = lines({
        "Save your authtoken to the config file so every halvarin command can use it.",
        "",
        "Copy the authtoken from " + dashboardURL(defaultServer(), "/dashboard/authtokens"),
    });
    // The example token is built from the authtoken prefix constant, so it always shows the prefix
    // this build uses.
    addAuthtoken->example = "  halvarin config add-authtoken " + prefix() + "_2fQx8mExampleToken";
    // Exactly one argument is required, and the text describes it when the count is wrong.
    addAuthtoken->args = exactArgs(1, "the authtoken (e.g. halvarin config add-authtoken " + prefix() + "...)");
    // A fresh ConfigCommands is built from this Cli each time the command runs, so it sees the
    // flag values parsed by then rather than the ones present at construction.
    addAuthtoken->run = [this](Command& cmd, const std::vector<std::string>& args) {
        return ConfigCommands(*this).runAddAuthtoken(cmd, args);
    };

    auto addAPIKey = makeCommand("add-api-key [<key> | -]", "Save your Halvarin API key to the config file");
    addAPIKey->longHelp = lines({
        "Save your Halvarin API key (create one in " + console() + ") to the config file so",
        "every halvarin command can use it.",
        "",
        "The key is bound to one server: halvarin sends it only to the Halvarin control server",
        "it was added for (--server, else the configured server), over HTTPS. Use --trust-server",
        "on a command to send it to another server once. The binding belongs to this config file",
        "and this key: a key edited into the file by hand is sent only to the default server",
        "until you add it again with this command.",
        "",
        "Without an argument halvarin asks for the key without showing it. \"-\" reads the key",
        "from standard input, so it never appears in the command line or your shell history",
        "(at an interactive terminal it is asked for without showing it, too).",
    });
    addAPIKey->example = lines({
        "  halvarin config add-api-key",
        "  printf '%s\\n' \"$HALVARIN_API_KEY\" | halvarin config add-api-key -",
        "  halvarin config add-api-key - --server https://halvarin.example.com",
    });
    // With zero arguments the key is prompted for, and with one it is either the key or "-" for
    // standard input; readAPIKey makes that choice.
    addAPIKey->args = rangeArgs(0, 1, "the API key, or - to read it from standard input");
    addAPIKey->run = [this](Command& cmd, const std::vector<std::string>& args) {
        return ConfigCommands(*this).runAddAPIKey(cmd, args);
    };

    auto addServer = makeCommand("add-server <url>", "Save the Halvarin server to connect to");
    addServer->longHelp = lines({
        "Save the Halvarin server (agent endpoint) to the config file. Only needed for a",
        "self-hosted or staging server; the default is " + defaultServer() + ".",
        "",
        "Accepted forms:",
        "  wss://host/_halvarin/tunnel   used as given (ws:// for servers without TLS)",
        "  https://host                  becomes wss://host/_halvarin/tunnel",
        "  http://host:8080              becomes ws://host:8080/_halvarin/tunnel",
        "  host                          becomes wss://host/_halvarin/tunnel",
        "  default                       removes the setting (use the built-in server)",
    });
    addServer->example = lines({
        "  halvarin config add-server https://halvarin.example.com",
        "  halvarin config add-server http://halvarin.localhost:8080",
    });
    // The single argument may be a URL, a bare host or "default"; runAddServer interprets it.
    addServer->args = exactArgs(1, "the server URL (e.g. halvarin config add-server https://halvarin.example.com)");
    addServer->run = [this](Command& cmd, const std::vector<std::string>& args) {
        return ConfigCommands(*this).runAddServer(cmd, args);
    };

    auto check = makeCommand("check", "Validate the config file and show the effective settings");
    check->longHelp = lines({
        "Validate the config file and show the settings halvarin will use, after applying",
        "command line flags and environment variables. The authtoken is masked.",
        "Exits with status 1 when the config file is invalid.",
    });
    check->args = noArgs();
    // cmd and args are ignored: check takes no arguments, and runCheck gets everything it needs
    // from the Cli.
    check->run = [this](Command&, const std::vector<std::string>&) { return ConfigCommands(*this).runCheck(); };

    config->add(std::move(addAuthtoken));
    config->add(std::move(addAPIKey));
    config->add(std::move(addServer));
    config->add(std::move(check));
    root->add(std::move(config));

    // http
    auto http = makeCommand("http <addr>", "Start an HTTP tunnel to a local web server");
    http->longHelp = lines({
        "Start an HTTP tunnel: Halvarin gives you a public https:// URL and forwards every",
        "request to a web server running on this machine.",
        "",
        "<addr> is the local server:",
        "  3000                       port on localhost (http://localhost:3000)",
        "  192.168.1.20:8080          host:port",
        "  https://localhost:8443     a URL; local HTTPS with a self-signed certificate works",
        "                             unless --verify-upstream-tls is set",
        "",
        "Free plans get a random subdomain. Reserve a fixed subdomain or verify your own",
        "domain in the dashboard, then use --subdomain or --domain.",
    });
    http->example = lines({
        "  halvarin http 3000",
        "  halvarin http 8080 --subdomain myapp",
        "  halvarin http https://localhost:8443 --domain app.example.com",
        "  halvarin http 3000 --basic-auth alice:wonderland --basic-auth bob:builder",
        "  halvarin http 5173 --host-header rewrite      # dev servers that check the Host header",
    });
    http->args = exactArgs(1, "the local port or address to forward to (e.g. halvarin http 3000)");
    // The flag bindings hold raw pointers into this object. The shared_ptr copy captured by the
    // run lambda keeps it alive for as long as the command exists.
    auto hf = std::make_shared<httpFlags>();
    auto& f = http->flags();
    f.addString(&hf->subdomain, "subdomain", "", "use a subdomain reserved in your dashboard, e.g. myapp");
    f.addString(&hf->domain, "domain", "", "use a custom domain verified in your dashboard, e.g. app.example.com");
    f.addStringArray(&hf->basicAuth, "basic-auth", "require HTTP basic auth \"user:password\" from visitors (repeatable)");
    f.addString(&hf->hostHeader, "host-header", "",
                "Host header sent to the local server: \"rewrite\" (use the local host:port) or a literal value "
                "(default: keep the public host)");
    // Inspection is on by default; requests stay out of the inspector only when this flag is set
    // to false.
    f.addBool(&hf->inspect, "inspect", true, "capture requests in the request inspector");
    // An empty name is passed on as it is.
    f.addString(&hf->name, "name", "", "tunnel name shown in the status view and inspector (default \"http-1\")");
    f.addBool(&hf->verifyUpstreamTLS, "verify-upstream-tls", false, "verify the TLS certificate of an https:// local server");
    http->run = [this, hf](Command& cmd, const std::vector<std::string>& args) {
        // args[0] relies on the exactArgs(1) rule above, which allows exactly one argument.
        return TunnelCommands(*this).runHTTP(cmd, args[0], *hf);
    };
    root->add(std::move(http));

    // tcp
    auto tcp = makeCommand("tcp <addr>", "Start a TCP tunnel to a local port (SSH, databases, game servers...)");
    tcp->longHelp = lines({
        "Start a TCP tunnel: Halvarin gives you a public tcp://host:port address and pipes every",
        "connection to a TCP service on this machine. TCP tunnels need a plan that includes them.",
        "",
        "<addr> is the local service: a port (22) or host:port (192.168.1.20:3389).",
        "Use --remote-port to get a TCP port reserved in your dashboard instead of a random one.",
    });
    tcp->example = lines({
        "  halvarin tcp 22",
        "  halvarin tcp 5432 --remote-port 20432",
        "  halvarin tcp 192.168.1.20:3389 --name rdp",
    });
    tcp->args = exactArgs(1, "the local port or host:port to forward to (e.g. halvarin tcp 22)");
    auto tf = std::make_shared<TCPFlags>();
    // 0 is the default and is passed to runTCP unchanged when the flag is absent.
    tcp->flags().addInt(&tf->remotePort, "remote-port", 0, "use a TCP port reserved in your dashboard");
    tcp->flags().addString(&tf->name, "name", "", "tunnel name shown in the status view (default \"tcp-1\")");
    tcp->run = [this, tf](Command& cmd, const std::vector<std::string>& args) {
        // The name and the port go to runTCP as they are; an empty name and port 0 are not
        // replaced here.
        return TunnelCommands(*this).runTCP(cmd, args[0], tf->name, tf->remotePort);
    };
    root->add(std::move(tcp));

    // start
    auto start = makeCommand("start [names...]", "Start tunnels defined in the config file");
    start->longHelp = lines({
        "Start one or more tunnels defined under \"tunnels:\" in the config file, all on one",
        "connection. See \"halvarin config --help\" for the file format.",
    });
    start->example = lines({
        "  halvarin start web",
        "  halvarin start web api ssh",
        "  halvarin start --all",
    });
    // The bool is kept behind a shared_ptr for the same reason as the http and tcp flags: the flag
    // writes through a raw pointer that must outlive rootCmd.
    auto all = std::make_shared<bool>(false);
    start->flags().addBool(all.get(), "all", false, "start every tunnel in the config file");
    start->run = [this, all](Command& cmd, const std::vector<std::string>& args) {
        // args may be empty. Both the names and --all go to runStart, which decides how they
        // combine.
        return TunnelCommands(*this).runStart(cmd, args, *all);
    };
    root->add(std::move(start));

    // version
    auto ver = makeCommand("version", "Print the version of halvarin");
    ver->longHelp = lines({
        "Print the version of halvarin and the server this build connects to by default",
        "(the config file, --server and $HALVARIN_SERVER can override it; see \"halvarin config check\").",
        "The first line is the version alone, for scripts.",
    });
    ver->args = noArgs();
    ver->run = [](Command& cmd, const std::vector<std::string>&) -> Error {
        // version::String() comes first, so scripts can take the first line as the version, and
        // "Default server:" follows on its own line.
        std::string text = version::String() + "\nDefault server: " + defaultServer() + "\n";
        std::fwrite(text.data(), 1, text.size(), cmd.out());
        return {};
    };
    root->add(std::move(ver));

    // Any stock commands are added after the ones above, once the tree is otherwise complete.
    addStockCommands(*root);
    return root;
}

}  // namespace halvarin::cli
