/*
 * Parses the halvarin-server arguments into a CommandLine using one table of flags. Each table
 * entry holds a name, a value name, help text and a setter closure. parseCommandLine looks up each
 * argument in that table and calls its setter, and helpDoc and helpText render the same table, so
 * parsing and help always list the same flags. Small factory functions turn a member pointer into
 * a setter that parses, range-checks and stores the value. After all flags are applied, the parser
 * requires a listener, a credential and paired TLS files, unless help or version was asked for.
 */
#include "server/command_line.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <functional>

#include "base/text.h"

namespace halvarin::server {

namespace {

// A flag with an empty value name is a switch: parseCommandLine refuses "--name=x" for it and
// calls set with an empty string. set returns an Error that tests true only on failure.
struct Flag {
    std::string name;   ///< without the leading dashes
    std::string value;  ///< value name; empty for a switch
    std::string help;
    std::function<base::Error(CommandLine&, const std::string&)> set;
};

// std::from_chars reads base 10 with no leading whitespace or '+', and the whole text must be
// consumed. So "12x", " 5" and "+5" fail, as does a number too large for long long. The bounds are
// inclusive: with 1..65535, "65535" passes and "70000" fails.
base::Result<long long> parseInt(const std::string& v, long long lo, long long hi) {
    long long n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi) {
        return base::fail("invalid value " + base::quote(v) + ": want a whole number from " +
                          std::to_string(lo) + " to " + std::to_string(hi));
    }
    return n;
}

// Appends to out rather than replacing it, so several files and repeated flags add up. Each line
// is trimmed, and blank lines or lines starting with '#' are skipped, while a '#' later in a line
// stays part of the value. A readable but empty file adds nothing and is not an error here.
base::Error readLines(const std::string& path, std::vector<std::string>& out) {
    std::ifstream in(path);
    if (!in) return base::Error::msg("cannot read " + path);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view t = base::trimSpace(line);
        if (t.empty() || t.front() == '#') continue;
        out.emplace_back(t);
    }
    return {};
}

// The range is checked before static_cast, so each lo..hi given in the table has to fit T. For
// example, public-port uses 1..65535 for std::uint16_t.
template <class T>
std::function<base::Error(CommandLine&, const std::string&)> intSetter(T Options::* field, long long lo,
                                                                       long long hi) {
    return [field, lo, hi](CommandLine& c, const std::string& v) -> base::Error {
        auto n = parseInt(v, lo, hi);
        if (!n) return n.error();
        c.opts.*field = static_cast<T>(*n);
        return {};
    };
}

// Accepts 0 up to the largest value of T, so negative limits are refused, and the cast never
// narrows.
template <class T>
std::function<base::Error(CommandLine&, const std::string&)> limitSetter(T proto::PlanLimits::* field) {
    return [field](CommandLine& c, const std::string& v) -> base::Error {
        auto n = parseInt(v, 0, std::numeric_limits<T>::max());
        if (!n) return n.error();
        c.opts.account.Limits.*field = static_cast<T>(*n);
        return {};
    };
}

// Prefixes the parser's message with the quoted value, so "--ticket-ttl: invalid value ..." names
// both the flag and the input.
std::function<base::Error(CommandLine&, const std::string&)> durationSetter(base::Duration Options::* field) {
    return [field](CommandLine& c, const std::string& v) -> base::Error {
        auto d = parseDurationText(v);
        if (!d) return base::Error::msg("invalid value " + base::quote(v) + ": " + d.error().text());
        c.opts.*field = *d;
        return {};
    };
}

// Any text is accepted, including an empty string, and a repeated flag overwrites the earlier
// value.
std::function<base::Error(CommandLine&, const std::string&)> textSetter(std::string Options::* field) {
    return [field](CommandLine& c, const std::string& v) -> base::Error {
        c.opts.*field = v;
        return {};
    };
}

// Trims the value, refuses one that is blank after trimming, and appends, so repeating the flag
// collects every value in order.
std::function<base::Error(CommandLine&, const std::string&)> listSetter(std::vector<std::string> Options::* field) {
    return [field](CommandLine& c, const std::string& v) -> base::Error {
        std::string t(base::trimSpace(v));
        if (t.empty()) return base::Error::msg("empty value");
        (c.opts.*field).push_back(t);
        return {};
    };
}

// Matching is exact and case-sensitive, so "JSON" is refused for log-format. The choices are
// captured by value, so the closure outlives the initializer list.
std::function<base::Error(CommandLine&, const std::string&)> choiceSetter(std::string CommandLine::* field,
                                                                          std::vector<std::string> choices) {
    return [field, choices](CommandLine& c, const std::string& v) -> base::Error {
        for (const auto& ch : choices) {
            if (v == ch) {
                c.*field = v;
                return {};
            }
        }
        return base::Error::msg("invalid value " + base::quote(v) + ": want one of " +
                                base::join(choices, ", "));
    };
}

// The table is a function-local static, built once on first use, and its order is the order the
// help lists flags in.
const std::vector<Flag>& flags() {
    static const std::vector<Flag> table = {
        {"listen", "ADDR",
         "Plain listener for the tunnel endpoint (ws://ADDR/_halvarin/tunnel), the broker and public HTTP "
         "(default 127.0.0.1:8080; \"off\" turns it off)",
         [](CommandLine& c, const std::string& v) -> base::Error {
             c.opts.listen = v == "off" ? std::string() : v;
             return {};
         }},
        {"tls-listen", "ADDR", "TLS listener with the same roles (wss://, https://); off unless given",
         textSetter(&Options::tlsListen)},
        {"public-listen", "ADDR", "Extra plain listener for public HTTP only; off unless given",
         textSetter(&Options::publicListen)},
        {"tls-cert", "FILE", "Certificate chain (PEM) for the TLS listener; a self-signed one is generated when omitted",
         textSetter(&Options::tlsCertFile)},
        {"tls-key", "FILE", "Private key (PEM) for --tls-cert", textSetter(&Options::tlsKeyFile)},
        {"tls-cert-out", "FILE", "Write the certificate in use (PEM) to FILE, for agents that must trust it",
         [](CommandLine& c, const std::string& v) -> base::Error {
             // Kept on CommandLine rather than Options because run writes the file itself after
             // the server starts.
             c.certOut = v;
             return {};
         }},
        {"domain", "NAME", "Base domain: HTTP tunnels are reached at NAME.<domain> (default localhost)",
         textSetter(&Options::baseDomain)},
        {"public-port", "PORT", "Port shown in HTTP tunnels' public URLs (default: the port public HTTP is served on)",
         intSetter<std::uint16_t>(&Options::publicPort, 1, 65535)},
        {"tcp-bind", "IP", "Address TCP tunnels listen on (default 127.0.0.1)", textSetter(&Options::tcpBind)},
        {"tcp-host", "HOST", "Host shown in TCP tunnels' public URLs (default: the --tcp-bind address)",
         textSetter(&Options::tcpHost)},
        {"authtoken", "TOKEN", "Accept this authtoken (repeatable); prefer --authtoken-file, which keeps it out of ps",
         listSetter(&Options::authtokens)},
        {"authtoken-file", "FILE", "Accept every authtoken in FILE (one per line; # starts a comment)",
         [](CommandLine& c, const std::string& v) { return readLines(v, c.opts.authtokens); }},
        {"api-key", "KEY", "Accept this API key at the broker (repeatable); API keys never open a session directly",
         listSetter(&Options::apiKeys)},
        {"api-key-file", "FILE", "Accept every API key in FILE (one per line)",
         [](CommandLine& c, const std::string& v) { return readLines(v, c.opts.apiKeys); }},
        {"no-broker", "", "Do not serve the broker endpoint (/api/v1/agent/connect)",
         [](CommandLine& c, const std::string&) -> base::Error {
             c.opts.broker = false;
             return {};
         }},
        {"reserve-subdomain", "LABEL",
         "A subdomain reserved by the account (repeatable): usable even where the label is kept back (www, api, ...)",
         listSetter(&Options::reservedSubdomains)},
        {"custom-hostname", "HOST", "A custom host name verified for the account (repeatable)",
         listSetter(&Options::customHostnames)},
        {"no-tcp", "", "Refuse TCP tunnels (tcp_not_allowed)",
         [](CommandLine& c, const std::string&) -> base::Error {
             c.opts.allowTCP = false;
             return {};
         }},
        {"account-email", "TEXT", "Account e-mail reported to agents (default dev@localhost)",
         [](CommandLine& c, const std::string& v) -> base::Error {
             c.opts.account.Email = v;
             return {};
         }},
        {"account-name", "TEXT", "Account name reported to agents (default Local Developer)",
         [](CommandLine& c, const std::string& v) -> base::Error {
             c.opts.account.Name = v;
             return {};
         }},
        {"plan", "TEXT", "Plan name reported to agents (default Self-hosted)",
         [](CommandLine& c, const std::string& v) -> base::Error {
             c.opts.account.Plan = v;
             return {};
         }},
        {"plan-slug", "TEXT", "Plan identifier reported to agents (default self-hosted)",
         [](CommandLine& c, const std::string& v) -> base::Error {
             c.opts.account.PlanSlug = v;
             return {};
         }},
        {"max-tunnels", "N", "Tunnels per session; 0 means no limit (default 20)",
         limitSetter<int>(&proto::PlanLimits::MaxTunnels)},
        {"max-tcp-tunnels", "N", "TCP tunnels per session; 0 means no limit (default 10)",
         limitSetter<int>(&proto::PlanLimits::MaxTCPTunnels)},
        {"max-reserved-subdomains", "N", "Reserved subdomains reported in the plan (default 10)",
         limitSetter<int>(&proto::PlanLimits::MaxReservedSubdomains)},
        {"max-custom-domains", "N", "Custom domains in the plan; 0 forbids custom host names (default 10)",
         limitSetter<int>(&proto::PlanLimits::MaxCustomDomains)},
        {"bandwidth-monthly-bytes", "N", "Monthly transfer quota reported in the plan (default 0)",
         limitSetter<std::int64_t>(&proto::PlanLimits::BandwidthMonthlyBytes)},
        {"bandwidth-rate-bps", "N", "Rate limit reported in the plan (default 0)",
         limitSetter<std::int64_t>(&proto::PlanLimits::BandwidthRateBps)},
        {"requests-per-minute", "N", "Request rate limit reported in the plan (default 0)",
         limitSetter<int>(&proto::PlanLimits::RequestsPerMinute)},
        {"server-id", "ID", "This server's id in broker answers (default srv-local-1)", textSetter(&Options::serverID)},
        {"server-name", "TEXT", "This server's name in broker answers (default local)", textSetter(&Options::serverName)},
        {"region", "TEXT", "This server's region in broker answers (default local)", textSetter(&Options::region)},
        {"ticket-ttl", "DURATION", "Lifetime of connection tickets (default 60s)",
         durationSetter(&Options::ticketTTL)},
        {"resume-ttl", "DURATION", "Lifetime of resume credentials (default 1h)",
         durationSetter(&Options::resumeTTL)},
        {"auth-timeout", "DURATION", "Time a new session has to authenticate (default 15s)",
         durationSetter(&Options::authTimeout)},
        {"header-timeout", "DURATION",
         "Time a public client or agent has to send a request head, from its first byte on a kept-alive "
         "connection (default 30s)",
         durationSetter(&Options::headerTimeout)},
        {"idle-timeout", "DURATION", "Close a kept-alive public HTTP connection with nothing in flight after this long "
         "(default 2m)",
         durationSetter(&Options::idleTimeout)},
        {"max-public-conns", "N", "Public connections at once (HTTP and TCP); past it HTTP gets 503 and TCP is refused; "
         "0 means no limit (default 4096)",
         intSetter<std::uint32_t>(&Options::maxPublicConns, 0, 1000000)},
        {"max-conns-per-tunnel", "N", "Public connections at once to one tunnel; 0 means no limit (default 1024)",
         intSetter<std::uint32_t>(&Options::maxConnsPerTunnel, 0, 1000000)},
        {"log", "TARGET", "Where logs go: stderr, stdout, none or a file path (default stderr)",
         [](CommandLine& c, const std::string& v) -> base::Error {
             // An empty target is refused because run would treat it as a file path to open.
             if (v.empty()) return base::Error::msg("empty value");
             c.logTarget = v;
             return {};
         }},
        {"log-format", "FORMAT", "Log format: text or json (default text)",
         choiceSetter(&CommandLine::logFormat, {"text", "json"})},
        {"log-level", "LEVEL", "Lowest level logged: debug, info, warn or error (default info)",
         choiceSetter(&CommandLine::logLevel, {"debug", "info", "warn", "error"})},
        {"version", "", "Print the version and exit",
         [](CommandLine& c, const std::string&) -> base::Error {
             c.version = true;
             return {};
         }},
        {"help", "", "Show this help and exit",
         [](CommandLine& c, const std::string&) -> base::Error {
             c.help = true;
             return {};
         }},
    };
    return table;
}

}  // namespace

// Reads one or more number-and-unit pairs with no spaces between them and adds them up. For
// example, "1h30m" gives 3600s + 1800s = 5400s. Text is trimmed only at the ends, so "1h 30m"
// fails on the inner space, and no sign is accepted.
base::Result<base::Duration> parseDurationText(std::string_view text) {
    std::string_view s = base::trimSpace(text);
    if (s.empty()) return base::fail("empty duration");
    base::Duration total{0};
    while (!s.empty()) {
        std::size_t i = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // At most nine digits per number, so std::stoll never sees a value too large for long
        // long.
        if (i == 0 || i > 9) return base::fail("want a duration such as 90s, 5m, 1h30m or 250ms");
        long long n = std::stoll(std::string(s.substr(0, i)));
        s.remove_prefix(i);
        // "ms" is tried before "m"; otherwise "250ms" would be read as 250 minutes followed by a
        // stray "s".
        if (s.starts_with("ms")) {
            total += std::chrono::milliseconds(n);
            s.remove_prefix(2);
        } else if (s.starts_with("s")) {
            total += std::chrono::seconds(n);
            s.remove_prefix(1);
        } else if (s.starts_with("m")) {
            total += std::chrono::minutes(n);
            s.remove_prefix(1);
        } else if (s.starts_with("h")) {
            total += std::chrono::hours(n);
            s.remove_prefix(1);
        } else {
            return base::fail("want a duration such as 90s, 5m, 1h30m or 250ms");
        }
    }
    // Rejects a total of zero, so "0s" or "0h0m" are refused even though they parse.
    if (total <= base::Duration::zero()) return base::fail("the duration must be positive");
    return total;
}

HelpDoc helpDoc() {
    HelpDoc d;
    d.summary = "a tunnel server and broker for halvarin agents";
    d.description =
        "Agents connect to ws://ADDR/_halvarin/tunnel (or wss:// on --tls-listen) with an accepted\n"
        "authtoken; public HTTP for a tunnel named NAME is served at http://NAME.<domain>:PORT/ on\n"
        "the plain listener (and --public-listen), TCP tunnels get a port on --tcp-bind.\n";
    d.example =
        "halvarin-server --listen 127.0.0.1:8080 --authtoken-file tokens.txt\n"
        "halvarin http 3000 --subdomain web --server ws://127.0.0.1:8080/_halvarin/tunnel\n"
        "curl http://web.localhost:8080/\n";
    // Help rows come straight from the flag table, so a new flag shows up in the help without
    // further changes.
    for (const auto& f : flags()) d.flags.push_back({f.name, f.value, f.help});
    d.notes =
        "ADDR is host:port, [ipv6]:port or :port (every interface); port 0 picks a free port.\n"
        "Durations are written like 90s, 5m, 1h30m or 250ms.\n";
    return d;
}

std::string helpText() {
    HelpDoc d = helpDoc();
    std::string out = "halvarin-server: " + d.summary + "\n\nUsage:\n  halvarin-server [flags]\n\n" + d.description +
                      "\nExample:\n";
    // Indents each example line by two spaces; a last line without a trailing newline is still
    // printed, because npos consumes the rest.
    for (std::string_view rest = d.example; !rest.empty();) {
        auto nl = rest.find('\n');
        out += "  " + std::string(rest.substr(0, nl)) + "\n";
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    out += "\nFlags:\n";
    std::size_t width = 0;
    // width is the longest "name VALUE" text. The padding below works out to width - that length +
    // 4 spaces, so every help column starts at the same place. For example, with width 10, "--abc
    // X" (7 chars, length 5) gets 9 spaces, and the widest entry gets 4.
    for (const auto& f : d.flags) width = std::max(width, f.name.size() + (f.value.empty() ? 0 : f.value.size() + 1));
    for (const auto& f : d.flags) {
        std::string left = "--" + f.name + (f.value.empty() ? "" : " " + f.value);
        out += "  " + left + std::string(width + 4 - left.size() + 2, ' ') + f.help + "\n";
    }
    return out + "\n" + d.notes;
}

// Only "-h" has a short form. Every other argument must be "--name" or "--name=value", and a bare
// "--" or a positional argument is an error. Values are applied left to right, so for
// single-valued flags the last one wins.
base::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
    CommandLine c;
    c.opts.listen = "127.0.0.1:8080";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h") {
            c.help = true;
            continue;
        }
        // A bare "--" is rejected here too, before it could be looked up as an empty flag name.
        if (!a.starts_with("--") || a.size() == 2) return base::fail("unexpected argument " + base::quote(a));
        std::string name = a.substr(2);
        std::optional<std::string> value;
        // Splits at the first '=', so a value may itself contain '='.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const Flag* flag = nullptr;
        // A linear scan of the table; names are unique, so at most one entry matches.
        for (const auto& f : flags()) {
            if (f.name == name) flag = &f;
        }
        if (!flag) return base::fail("unknown flag --" + name);
        // Switches take no value, so "--help=yes" is an error rather than being ignored.
        if (flag->value.empty()) {
            if (value) return base::fail("--" + name + " takes no value");
            value = "";
        } else if (!value) {
            if (i + 1 >= args.size()) return base::fail("--" + name + " needs a value (" + flag->value + ")");
            // The next argument is taken as the value even if it starts with "--". For example,
            // "--log --help" sets the log target to "--help".
            value = args[++i];
        }
        if (auto err = flag->set(c, *value)) return base::fail("--" + name + ": " + err.text());
    }
    // Help and version return before the checks below, so "--help" works without any listener or
    // credential.
    if (c.help || c.version) return c;
    if (c.opts.listen.empty() && c.opts.tlsListen.empty() && c.opts.publicListen.empty()) {
        return base::fail("no listener: give --listen, --tls-listen or --public-listen");
    }
    if (c.opts.authtokens.empty() && c.opts.apiKeys.empty()) {
        return base::fail("no credentials: give at least one --authtoken, --authtoken-file, --api-key or --api-key-file");
    }
    // The two files must be given together or not at all. With neither, the help text says a
    // self-signed certificate is generated.
    if (c.opts.tlsCertFile.empty() != c.opts.tlsKeyFile.empty()) {
        return base::fail("--tls-cert and --tls-key go together");
    }
    return c;
}

}  // namespace halvarin::server
