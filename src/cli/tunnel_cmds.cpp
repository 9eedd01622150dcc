/*
 * Turns the tunnel subcommands into a prepared run. The http and tcp actions build one TunnelSpec
 * from flags, while start picks named tunnels from the config file and converts their definitions.
 * Every action loads and validates the config, then goes through launch, which resolves log
 * options, server, inspector address, token and key binding into a runConfig, with flags taking
 * priority over the environment and the environment over the file. Flag and selection errors are
 * wrapped as usage errors tagged with the command path, but a missing token passes through
 * unwrapped. launch checks key safety before handing the runConfig to the Cli's run.
 */
#include "cli/tunnel_cmds.h"

#include <algorithm>
#include <set>

#include "agent/agent.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "config/server_url.h"
#include "config/validate.h"
#include "version/build_info.h"

namespace halvarin::cli {

using base::Error;
using base::fail;
using base::quote;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// Case-insensitive prefix test. A prefix longer than s is a mismatch, so substr is never asked for
// more than s holds.
bool startsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && base::equalFold(s.substr(0, prefix.size()), prefix);
}

// The agent's message without its leading "agent: ".
std::string withoutAgentPrefix(std::string text) {
    if (text.starts_with("agent: ")) text.erase(0, 7);
    return text;
}

}  // namespace

// ---- specs from the command line ---------------------------------------------

base::Result<std::string> checkAddrArg(const std::string& text) {
    std::string t = trimmed(text);
    // Only emptiness is checked here. The address's form is checked later, when validateSpecs
    // builds an agent from the spec.
    if (t.empty()) return fail("the local address is empty; pass a port such as 3000 or host:port");
    return t;
}

base::Result<std::string> checkNameFlag(const std::string& text) {
    std::string t = trimmed(text);
    // A blank name is allowed and comes back empty.
    if (t.empty()) return std::string();
    if (!config::validTunnelName(t)) {
        return fail("--name " + quote(t) + " must be 1-64 letters, digits, '.', '_' or '-' and start with a letter or digit");
    }
    return t;
}

// Fills the spec as each check passes, and the first failing check returns its error. Protocol
// rules beyond these are left to validateSpecs.
base::Result<agent::TunnelSpec> buildHTTPSpec(const std::string& address, const httpFlags& f) {
    agent::TunnelSpec s;
    s.Proto = "http";
    s.Inspect = f.inspect;
    s.VerifyUpstreamTLS = f.verifyUpstreamTLS;
    auto addr = checkAddrArg(address);
    if (!addr) return fail(addr.error());
    s.LocalAddr = *addr;
    auto name = checkNameFlag(f.name);
    if (!name) return fail(name.error());
    s.Name = *name;

    std::string sub = base::toLower(base::trimSpace(f.subdomain));
    // A dot or slash means a full domain or a path was passed, so "myapp.example" is rejected with
    // a pointer to --domain.
    if (sub.find_first_of("./") != std::string::npos) {
        return fail("--subdomain takes only the subdomain label, e.g. --subdomain myapp (use --domain for your own domain)");
    }
    s.Subdomain = sub;

    std::string dom = trimmed(f.domain);
    if (startsWithFold(dom, "https://")) dom.erase(0, 8);
    else if (startsWithFold(dom, "http://")) dom.erase(0, 7);
    if (dom.ends_with("/")) dom.pop_back();
    if (dom.find_first_of("/:?#@ ") != std::string::npos) {
        return fail("--domain must be a host name such as " + std::string(config::kExampleDomain) + ", got " +
                    quote(f.domain));
    }
    s.Hostname = dom;
    // Both values are trimmed first, so whitespace-only values do not count as set.
    if (!s.Subdomain.empty() && !s.Hostname.empty()) return fail("--subdomain and --domain cannot be used together");

    for (std::size_t i = 0; i < f.basicAuth.size(); ++i) {
        const std::string& v = f.basicAuth[i];
        auto colon = v.find(':');
        // Needs a non-empty user and password around the first colon. "a:b" and "a:b:c" pass,
        // while ":b", "a:" and "ab" fail; the number in the message counts from 1.
        if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) {
            return fail("--basic-auth value #" + std::to_string(i + 1) + " must look like user:password");
        }
        s.BasicAuth.push_back(v);
    }

    std::string hh = trimmed(f.hostHeader);
    // Any casing of "rewrite" is normalised. Otherwise the value is kept as a host name, and an
    // empty value means no override.
    if (base::equalFold(hh, "rewrite")) hh = "rewrite";
    else if (hh.find_first_of(" \t") != std::string::npos) {
        return fail("--host-header must be " + quote("rewrite") + " or a host name without spaces");
    }
    s.HostHeader = hh;
    return s;
}

base::Result<agent::TunnelSpec> buildTCPSpec(const std::string& address, const std::string& name, int remotePort) {
    agent::TunnelSpec s;
    s.Proto = "tcp";
    auto addr = checkAddrArg(address);
    if (!addr) return fail(addr.error());
    s.LocalAddr = *addr;
    // This runs after checkAddrArg, so an empty address reports emptiness first. The raw text is
    // searched, not the trimmed copy.
    if (address.find("://") != std::string::npos) {
        return fail("tcp tunnels take a port or host:port, not a URL (got " + quote(trimmed(address)) + ")");
    }
    auto n = checkNameFlag(name);
    if (!n) return fail(n.error());
    s.Name = *n;
    if (remotePort < 0 || remotePort > 65535) {
        return fail("--remote-port must be between 1 and 65535, got " + std::to_string(remotePort));
    }
    s.RemotePort = remotePort;
    return s;
}

base::Result<std::vector<std::string>> selectTunnels(const config::Config& cfg, const std::string& path,
                                                     const std::vector<std::string>& names, bool all) {
    auto available = config::TunnelNames(cfg);
    if (available.empty()) {
        return fail("no tunnels are defined in " + path +
                    "; add them under \"tunnels:\" (see 'halvarin config --help') or use 'halvarin http' / "
                    "'halvarin tcp'");
    }
    if (all) {
        if (!names.empty()) return fail("pass tunnel names or --all, not both");
        return available;
    }
    // Names are trimmed and deduplicated in first-seen order. Unknown names are collected so that
    // one error lists them all, worded singular or plural by count.
    if (names.empty()) return fail("name the tunnels to start or pass --all; available tunnels: " + base::join(available, ", "));
    std::vector<std::string> out, missing;
    std::set<std::string> seen;
    for (const auto& raw : names) {
        std::string n = trimmed(raw);
        // Names are recorded before the lookup, so a repeated unknown name is reported only once.
        if (!seen.insert(n).second) continue;
        if (cfg.Tunnels.count(n)) out.push_back(n);
        else missing.push_back(quote(n));
    }
    if (missing.size() == 1) {
        return fail("no tunnel named " + missing[0] + " in " + path + "; available tunnels: " + base::join(available, ", "));
    }
    if (missing.size() > 1) {
        return fail("no tunnels named " + base::join(missing, ", ") + " in " + path +
                    "; available tunnels: " + base::join(available, ", "));
    }
    return out;
}

agent::TunnelSpec specFromDef(const std::string& name, const config::TunnelDef& def) {
    agent::TunnelSpec s;
    s.Name = name;
    s.Proto = base::toLower(base::trimSpace(def.Proto));
    s.LocalAddr = trimmed(def.Addr);
    s.Subdomain = trimmed(def.Subdomain);
    s.Hostname = trimmed(def.Domain);
    s.RemotePort = static_cast<int>(def.RemotePort);
    s.BasicAuth = def.BasicAuth;
    s.HostHeader = trimmed(def.HostHeader);
    // Inspection is on for http tunnels unless the config explicitly turns it off, and always off
    // for other protocols. Upstream TLS verification is never enabled from a config definition.
    s.Inspect = s.Proto == "http" && (!def.Inspect.has_value() || *def.Inspect);
    s.VerifyUpstreamTLS = false;
    return s;
}

base::Error validateSpecs(const std::vector<agent::TunnelSpec>& specs) {
    agent::Options o;
    o.Tunnels = specs;
    // Checks the specs by constructing an agent with a placeholder server URL and token, so the
    // spec rules are enforced in one place. Only whether construction succeeds is used.
    o.ServerURL = "ws://127.0.0.1/_halvarin/tunnel";
    o.AuthToken = "validate";
    auto a = agent::New(std::move(o));
    if (a) return {};
    std::string text = withoutAgentPrefix(a.error().text());
    // For a single unnamed tunnel the eleven-character "tunnel #1: " prefix is dropped, since the
    // number adds nothing when there is only one tunnel.
    if (specs.size() == 1 && base::trimSpace(specs[0].Name).empty() && text.starts_with("tunnel #1: ")) text.erase(0, 11);
    return Error::msg(text);
}

// ---- precedence ----------------------------------------------------------------

std::string TunnelCommands::env(const std::string& name) const { return c_.getenv(name); }

base::Result<std::string> TunnelCommands::configFile() const {
    std::string p = trimmed(c_.configPath);
    // An explicit --config path wins. Otherwise the default path is used, and its failure tells
    // the user to pass --config.
    if (!p.empty()) return p;
    auto d = config::DefaultPath();
    if (!d) return fail(d.error().text() + "; pass --config <path>");
    return *d;
}

base::Result<std::pair<std::string, config::Config>> TunnelCommands::loadConfig() const {
    auto path = configFile();
    if (!path) return fail(path.error());
    auto cfg = config::Load(*path);
    if (!cfg) return fail(Error::wrapPrefix("cannot read the config file", cfg.error()));
    // The path is returned with the config so that later errors can name the file.
    return std::make_pair(*path, std::move(*cfg));
}

base::Error TunnelCommands::validateForRun(const std::string& path, const config::Config& cfg,
                                           const std::vector<std::string>& names) const {
    // Validates a copy holding only the named tunnels, so broken definitions of tunnels that are
    // not being started do not block the run. With an empty list, only the file's other settings
    // are checked.
    config::Config copy = cfg;
    copy.Tunnels.clear();
    for (const auto& n : names) {
        if (auto it = cfg.Tunnels.find(n); it != cfg.Tunnels.end()) copy.Tunnels.insert(*it);
    }
    Error err = config::Validate(copy);
    if (!err) return {};
    // A ValidationError lists each problem on its own indented line and points to the check
    // command. Other errors get a single prefix.
    if (auto ve = err.as<config::ValidationError>()) {
        return Error::wrap("the config file " + path + " is invalid:\n  - " + base::join(ve->Problems, "\n  - ") +
                               "\nRun 'halvarin config check' for details",
                           err);
    }
    return Error::wrapPrefix("the config file " + path + " is invalid", err);
}

base::Result<std::pair<std::string, config::Config>> TunnelCommands::loadForRun() const {
    auto loaded = loadConfig();
    if (!loaded) return loaded;
    // Passes no tunnel names, so the file's tunnel definitions are left out of the check for the
    // http and tcp actions.
    if (Error e = validateForRun(loaded->first, loaded->second, {})) return fail(e);
    return loaded;
}

base::Result<Sourced> TunnelCommands::effectiveServer(const config::Config& cfg) const {
    std::string flag = trimmed(c_.server);
    // A set --server is normalised and returned as the flag source. A set environment value is
    // checked, and its error names the variable.
    if (!flag.empty()) {
        auto u = config::NormalizeServerURL(flag);
        if (!u) return fail(Error::wrapPrefix("--server", u.error()));
        return Sourced{*u, "flag"};
    }
    std::string e = trimmed(env(std::string(config::kEnvServer)));
    if (!e.empty()) {
        auto u = config::NormalizeServerURL(e);
        if (!u) return fail(Error::wrapPrefix("$" + std::string(config::kEnvServer), u.error()));
        return Sourced{config::EffectiveServerURL(cfg), "env"};
    }
    // Without flag or environment, the source is "config file" or "default" depending on whether
    // the file sets a server.
    std::string source = trimmed(cfg.ServerURL).empty() ? "default" : "config file";
    return Sourced{config::EffectiveServerURL(cfg), source};
}

Sourced TunnelCommands::effectiveToken(const config::Config& cfg) const {
    // Checked in order: flag, the two environment variables, then the config file. Blank values
    // fall through, and an empty value with an empty source means no token was found.
    if (std::string v = trimmed(c_.authtoken); !v.empty()) return {v, "flag"};
    if (std::string v = trimmed(env(std::string(config::kEnvAuthtoken))); !v.empty()) return {v, "env HALVARIN_AUTHTOKEN"};
    if (std::string v = trimmed(env(std::string(config::kEnvAPIKey))); !v.empty()) return {v, "env HALVARIN_API_KEY"};
    if (std::string v = trimmed(cfg.AuthToken); !v.empty()) return {v, "config file"};
    return {"", ""};
}

base::Result<Sourced> TunnelCommands::effectiveWebAddr(const config::Config& cfg) const {
    std::string flag = trimmed(c_.webAddr);
    if (!flag.empty()) {
        // The flag is validated through a Config holding only that address, so flag and file
        // follow the same rules. The "web_addr ...: " lead of the first problem is cut so the
        // message names the flag instead.
        config::Config only;
        only.WebAddr = flag;
        Error err = config::Validate(only);
        if (err) {
            auto ve = err.as<config::ValidationError>();
            if (ve && !ve->Problems.empty()) {
                std::string p = ve->Problems.front();
                std::string prefix = "web_addr " + quote(flag) + ": ";
                if (p.starts_with(prefix)) p.erase(0, prefix.size());
                return fail(Error::wrap("--web-addr: " + p, err));
            }
            return fail(Error::wrapPrefix("--web-addr", err));
        }
        auto w = config::EffectiveWebAddr(only);
        // An address that EffectiveWebAddr reports as disabled becomes empty, which the run treats
        // as no inspector.
        return Sourced{w.enabled ? w.address : "", "flag"};
    }
    auto w = config::EffectiveWebAddr(cfg);
    return Sourced{w.enabled ? w.address : "", trimmed(cfg.WebAddr).empty() ? "default" : "config file"};
}

base::Result<std::pair<std::string, std::string>> TunnelCommands::keyHostFor(const std::string& path,
                                                                             const std::string& source,
                                                                             const std::string& credential) const {
    // A key binding is read only when the credential came from the config file and a path is
    // known. Otherwise the binding and the warning are both empty.
    if (source != "config file" || path.empty()) return std::make_pair(std::string(), std::string());
    auto kh = config::LoadKeyHost(path, credential);
    if (kh) return std::make_pair(*kh, std::string());
    // A stale binding is not fatal. It yields no key host plus a warning naming the one host the
    // key is sent to, taken from the default server URL, or the URL itself if no host can be
    // parsed from it.
    if (kh.error().is(config::ErrStaleKeyHost)) {
        auto host = config::HostOf(version::kDefaultServerURL);
        std::string h = host ? *host : std::string(version::kDefaultServerURL);
        return std::make_pair(std::string(), kh.error().text() + ", so that binding no longer applies: halvarin sends the key only to " +
                                                 h + ". Run halvarin config add-api-key again to bind it to another server.");
    }
    return fail(Error::wrap("cannot read the API key's server binding: " + kh.error().text() +
                                " (run halvarin config add-api-key again)",
                            kh.error()));
}

bool TunnelCommands::trustServerSet() const {
    if (c_.trustServer) return true;
    std::string v = base::toLower(base::trimSpace(env("HALVARIN_TRUST_SERVER")));
    // Besides the flag, HALVARIN_TRUST_SERVER set to 1, on, yes or true in any case enables trust;
    // any other value leaves it off.
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

base::Result<runConfig> TunnelCommands::buildRunConfig(const std::string& path, const config::Config& cfg,
                                                       const std::vector<agent::TunnelSpec>& specs) const {
    // The order of checks decides which error the user sees first: log flags, then server,
    // inspector address, specs and finally the token.
    auto log = parseLogOptions(c_.logDest, c_.logLevel, c_.logFormat);
    if (!log) return fail(log.error());
    auto server = effectiveServer(cfg);
    if (!server) return fail(server.error());
    auto web = effectiveWebAddr(cfg);
    if (!web) return fail(web.error());
    if (Error e = validateSpecs(specs)) return fail(e);
    Sourced token = effectiveToken(cfg);
    // This error carries the server URL, and launch passes it through without the usage wrapper.
    if (token.value.empty()) return fail(Error::make<noAuthtokenError>(server->value));
    std::string keyHost;
    // Only a credential that is not an authtoken goes through the key-binding lookup. Any warning
    // it returns is printed right away.
    if (!config::IsAuthtoken(token.value)) {
        auto kh = keyHostFor(path, token.source, token.value);
        if (!kh) return fail(kh.error());
        if (!kh->second.empty()) c_.warnf(kh->second);
        keyHost = kh->first;
    }
    runConfig rc;
    rc.ConfigPath = path;
    rc.ServerURL = server->value;
    rc.AuthToken = token.value;
    rc.WebAddr = web->value;
    // Headers from the config file come first, followed by each trimmed --secret-header. A single
    // invalid flag value fails the whole run.
    rc.SecretHeaders = cfg.InspectSecretHeaders;
    for (const auto& h : c_.secretHeaders) {
        if (!config::ValidHeaderName(trimmed(h)))
            return fail(Error::msg("--secret-header " + base::quote(h) + ": must be a header name such as X-Session"));
        rc.SecretHeaders.push_back(trimmed(h));
    }
    rc.Insecure = c_.insecure;
    rc.Log = *log;
    rc.Tunnels = specs;
    rc.KeyHost = keyHost;
    rc.TrustServer = trustServerSet();
    return rc;
}

base::Error TunnelCommands::launch(Command& cmd, const std::string& path, const config::Config& cfg,
                                   const std::vector<agent::TunnelSpec>& specs) const {
    auto rc = buildRunConfig(path, cfg, specs);
    if (!rc) {
        if (rc.error().as<noAuthtokenError>()) return rc.error();
        // Every other failure from buildRunConfig counts as a usage error for this command.
        return Error::make<usageError>(cmd.commandPath(), rc.error());
    }
    c_.serverURL = rc->ServerURL;
    // Records the server and whether an API key is in use on the Cli before the run starts.
    c_.apiKey = !config::IsAuthtoken(rc->AuthToken);
    // This Options holds only the server, credential, binding and trust settings passed to
    // CheckKeySafety. The run later builds its full Options from rc.
    agent::Options o;
    o.ServerURL = rc->ServerURL;
    o.AuthToken = rc->AuthToken;
    o.KeyHost = rc->KeyHost;
    o.TrustServer = rc->TrustServer;
    o.InsecureSkipVerify = rc->Insecure;
    if (Error e = agent::CheckKeySafety(o)) return e;
    return c_.run(cmd.context(), *rc);
}

// ---- actions -----------------------------------------------------------------------

base::Error TunnelCommands::runHTTP(Command& cmd, const std::string& address, const httpFlags& flags) const {
    // The spec is built before the config is loaded, so a flag error is reported even when the
    // config file is missing or broken.
    auto spec = buildHTTPSpec(address, flags);
    if (!spec) return Error::make<usageError>(cmd.commandPath(), spec.error());
    auto loaded = loadForRun();
    if (!loaded) return loaded.error();
    return launch(cmd, loaded->first, loaded->second, {*spec});
}

base::Error TunnelCommands::runTCP(Command& cmd, const std::string& address, const std::string& name,
                                   int remotePort) const {
    auto spec = buildTCPSpec(address, name, remotePort);
    if (!spec) return Error::make<usageError>(cmd.commandPath(), spec.error());
    auto loaded = loadForRun();
    if (!loaded) return loaded.error();
    return launch(cmd, loaded->first, loaded->second, {*spec});
}

base::Error TunnelCommands::runStart(Command& cmd, const std::vector<std::string>& names, bool all) const {
    // Uses loadConfig rather than loadForRun, so validation below covers the file's settings plus
    // only the selected tunnels.
    auto loaded = loadConfig();
    if (!loaded) return loaded.error();
    auto& [path, cfg] = *loaded;
    auto selected = selectTunnels(cfg, path, names, all);
    if (!selected) return Error::make<usageError>(cmd.commandPath(), selected.error());
    if (Error e = validateForRun(path, cfg, *selected)) return e;
    std::vector<agent::TunnelSpec> specs;
    // at cannot throw here, because selectTunnels returns only names found in cfg.Tunnels.
    for (const auto& n : *selected) specs.push_back(specFromDef(n, cfg.Tunnels.at(n)));
    return launch(cmd, path, cfg, specs);
}

}  // namespace halvarin::cli
