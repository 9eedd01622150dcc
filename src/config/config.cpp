/*
 * Locates, loads and saves the config file and resolves the settings the environment may override.
 * Save reads the current file and calls render, which encodes the Config freshly and then tries
 * mergeInto: the existing text is parsed, the new model is merged into its root mapping by
 * mergeMapping and mergeValue so comments, key order and unchanged scalars stay, and the merged
 * text is used only when parsing and re-encoding it yields exactly the fresh encoding. Any failure
 * on that path falls back to the header comment plus the fresh encoding. Each Effective and
 * TunnelNames function has a pointer form that accepts null and a reference form that forwards to
 * it.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/hostport.h"
#include "base/text.h"
#include "config/internal.h"
#include "config/server_url.h"
#include "version/build_info.h"

namespace halvarin::config {

using base::Error;
using base::Result;
using yaml::Node;

namespace {

// An unset variable and one set to the empty string both give "", so callers treat them alike.
std::string env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
}

/// The truth value of a scalar read as a boolean, if it reads as one.
std::optional<bool> truthOf(const Node& n) {
    // Only the first character decides a bool-tagged scalar: 't' or 'T' is true, anything else
    // false.
    if (n.tag == yaml::kBoolTag) return n.value[0] == 't' || n.value[0] == 'T';
    // Only plain, untagged text is tried against the spellings below, so a quoted 'yes' stays text
    // and never counts as true.
    if (n.tag != yaml::kStrTag || !n.writtenTag.empty() || n.style != yaml::ScalarStyle::Plain) return std::nullopt;
    // These lists match Decoder::boolean in decode.cpp; keeping them equal lets a value the loader
    // reads as a boolean be recognised as unchanged here.
    static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    for (auto t : kTrue) {
        if (n.value == t) return true;
    }
    for (auto f : kFalse) {
        if (n.value == f) return false;
    }
    return std::nullopt;
}

/// True when the old scalar reads back as the new one, so it can stay as the
/// user wrote it. Whatever this lets through is checked again by the
/// round trip of the merged file.
bool sameScalar(const Node& o, const Node& n) {
    // Mappings and lists never match here; mergeValue handles them in their own cases.
    if (!o.isScalar() || !n.isScalar()) return false;
    if (o.value == n.value) {
        if (o.tag == n.tag) return true;
        // A plain number or boolean where the model holds text ("addr: 3000")
        // reads back as the same text.
        return n.tag == yaml::kStrTag && o.writtenTag.empty() && o.style == yaml::ScalarStyle::Plain &&
               (o.tag == yaml::kIntTag || o.tag == yaml::kFloatTag || o.tag == yaml::kBoolTag);
    }
    // "inspect: yes" or "inspect: True" for true.
    if (n.tag == yaml::kBoolTag) {
        // Example: old plain "off" and new bool "false" both read as false, so the user's "off" is
        // kept.
        auto a = truthOf(o), b = truthOf(n);
        return a && b && *a == *b;
    }
    return false;
}

// Takes the fresh node by value and copies the head, line and foot comments of the old one, so a
// replaced value keeps the comments written around it.
Node withComments(Node fresh, const Node& old) {
    fresh.head = old.head;
    fresh.lineComment = old.lineComment;
    fresh.foot = old.foot;
    return fresh;
}

// An empty list passes, which is why mergeValue checks for emptiness separately.
bool scalarsOnly(const Node& seq) {
    for (const Node& c : seq.children) {
        if (!c.isScalar()) return false;
    }
    return true;
}

}  // namespace

// Cases are tried in order: two mappings merge recursively; an equal scalar keeps the old node;
// same-length scalar lists merge per item; anything else becomes the new value carrying the old
// comments. Example: old [a, b], new [a, c] keeps a as written and puts c in b's place with b's
// comments; old [a], new [a, b] differ in length, so the whole list is replaced.
Node mergeValue(Node oldValue, const Node& newValue) {
    if (oldValue.isMapping() && newValue.isMapping()) {
        mergeMapping(oldValue, newValue);
        // The old node is changed in place and returned, keeping its own style and comments.
        return oldValue;
    }
    if (sameScalar(oldValue, newValue)) return oldValue;
    // A list of the same length is merged item by item, so that the items'
    // comments and quoting stay where their values do.
    if (oldValue.isSequence() && newValue.isSequence() && !oldValue.children.empty() &&
        oldValue.children.size() == newValue.children.size() && scalarsOnly(oldValue) && scalarsOnly(newValue)) {
        for (std::size_t i = 0; i < oldValue.children.size(); ++i) {
            Node& o = oldValue.children[i];
            if (!sameScalar(o, newValue.children[i])) o = withComments(newValue.children[i], o);
        }
        return oldValue;
    }
    return withComments(newValue, oldValue);
}

// Keeps the old keys that the new mapping still has, in the old order with merged values, drops
// the rest, then appends the new keys in new order. Example: old {b: 1, a: 2, x: 3} with new {a:
// 2, b: 5, c: 6} gives b: 5 (in b's old place), a: 2, c: 6; x is gone.
void mergeMapping(Node& oldMap, const Node& newMap) {
    std::unordered_map<std::string, std::size_t> index;
    // Children alternate key, value; the i + 1 bound ignores a trailing key without a value.
    for (std::size_t i = 0; i + 1 < newMap.children.size(); i += 2) {
        const Node& k = newMap.children[i];
        // emplace keeps the first position when the new mapping repeats a key.
        if (k.isScalar()) index.emplace(k.value, i);
    }
    // Recorded before the children are replaced, since the check below needs the old state.
    bool wasEmpty = oldMap.children.empty();
    std::vector<Node> out;
    std::unordered_set<std::string> kept;
    for (std::size_t i = 0; i + 1 < oldMap.children.size(); i += 2) {
        Node& k = oldMap.children[i];
        if (!k.isScalar()) continue;
        auto it = index.find(k.value);
        // A key repeated in the old file is kept only at its first occurrence; old keys that are
        // not text are dropped.
        if (it == index.end() || kept.contains(k.value)) continue;
        kept.insert(k.value);
        // Moving out of the old children is fine because the whole list is replaced after the
        // loop.
        Node v = mergeValue(std::move(oldMap.children[i + 1]), newMap.children[it->second + 1]);
        out.push_back(std::move(k));
        out.push_back(std::move(v));
    }
    for (std::size_t i = 0; i + 1 < newMap.children.size(); i += 2) {
        const Node& k = newMap.children[i];
        // New keys that are not text are always appended, since they can never be matched.
        if (k.isScalar() && kept.contains(k.value)) continue;
        out.push_back(k);
        out.push_back(newMap.children[i + 1]);
    }
    oldMap.children = std::move(out);
    // An old mapping that was empty gets flow style turned off once it gains entries.
    if (wasEmpty && !oldMap.children.empty()) oldMap.flow = false;
}

std::optional<std::string> mergeInto(std::string_view existing, const Config& cfg, std::string_view fresh) {
    // A blank or all-whitespace file has nothing worth keeping, so the caller writes a fresh one.
    if (base::trimSpace(existing).empty()) return std::nullopt;
    auto doc = yaml::parse(existing);
    if (!doc || !doc->root || !doc->root->isMapping()) return std::nullopt;
    // Shared nodes would be rewritten in one place and read in another.
    if (yaml::hasAnchorsOrAliases(*doc->root)) return std::nullopt;
    Node next = toNode(cfg);
    if (!next.isMapping()) return std::nullopt;
    mergeMapping(*doc->root, next);
    auto merged = yaml::emit(*doc);
    if (!merged) return std::nullopt;
    // The merged text is decoded strictly and encoded again; unless that equals the fresh encoding
    // byte for byte, the merge is thrown away, which catches any kept scalar that would read back
    // differently.
    auto back = parse(*merged);
    if (!back) return std::nullopt;
    auto again = encode(*back);
    if (!again || *again != fresh) return std::nullopt;
    return std::move(*merged);
}

Result<std::string> render(const Config& cfg, std::string_view existing) {
    auto fresh = encode(cfg);
    // Encoding is the only failure render reports; a merge that fails silently falls back to a
    // fresh file.
    if (!fresh) return base::fail(fresh.error());
    if (auto merged = mergeInto(existing, cfg, *fresh)) return std::move(*merged);
    // The header comment is added only to fresh files; a merged file keeps whatever the user had
    // at the top.
    return std::string(kHeaderComment) + *fresh;
}

Result<std::string> DefaultPath() {
    std::string dir = env("XDG_CONFIG_HOME");
    // Example: XDG_CONFIG_HOME=cfg is relative, so with HOME=/home/u the result is
    // /home/u/.config/halvarin/halvarin.yml.
    if (dir.empty() || dir[0] != '/') {
        // A relative XDG_CONFIG_HOME is ignored, as the base directory rules say.
        std::string home = env("HOME");
        if (home.empty()) {
            std::string why = dir.empty() ? "neither $XDG_CONFIG_HOME nor $HOME are defined"
                                          : "path in $XDG_CONFIG_HOME is relative and $HOME is not defined";
            return base::fail("locate user config directory: " + why);
        }
        dir = home + "/.config";
    }
    return dir + "/halvarin/halvarin.yml";
}

Result<Config> Load(const std::string& path) {
    if (path.empty()) return base::fail("config: empty path");
    auto data = readFile(path);
    if (!data) {
        // A missing file is not an error, so commands work before any config is saved; other read
        // errors are wrapped without the path.
        if (isNotExist(data.error())) return Config{};
        return base::fail(Error::wrapPrefix("config", data.error()));
    }
    auto cfg = parse(*data);
    if (!cfg) return base::fail(Error::wrapPrefix("config " + path, cfg.error()));
    return cfg;
}

Error Save(const Config& cfg, const std::string& path, FileOps& ops) {
    if (path.empty()) return Error::msg("config: empty path");
    std::string target = path;
    struct stat st;
    // lstat sees the link itself; if canonical fails the link path is kept as the target.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(path, ec);
        if (!ec) target = resolved.string();
    }
    std::string existing;
    // An unreadable existing file counts as empty, so render writes a fresh file over it.
    if (auto data = readFile(target)) existing = std::move(*data);
    auto content = render(cfg, existing);
    if (!content) return Error::wrapPrefix("config: encode", content.error());
    // The message names the path the caller gave, not the resolved target.
    if (Error e = writeFileAtomic(target, *content, ops)) return Error::wrapPrefix("config: save " + path, e);
    return {};
}

Error Save(const Config& cfg, const std::string& path) { return Save(cfg, path, systemFileOps()); }

std::string EffectiveServerURL(const Config* cfg) {
    // Trimming makes a whitespace-only variable count as unset, so the config value is used.
    std::string v(base::trimSpace(env(kEnvServer)));
    if (v.empty() && cfg) v = std::string(base::trimSpace(cfg->ServerURL));
    if (v.empty()) return std::string(version::kDefaultServerURL);
    // When normalising fails the trimmed text is returned as typed.
    if (auto u = NormalizeServerURL(v)) return *u;
    return v;
}
std::string EffectiveServerURL(const Config& cfg) { return EffectiveServerURL(&cfg); }

std::string EffectiveAuthToken(const Config* cfg) {
    for (std::string_view name : {kEnvAuthtoken, kEnvAPIKey}) {
        // A variable holding only spaces is skipped and the next source is tried.
        std::string v(base::trimSpace(env(name)));
        if (!v.empty()) return v;
    }
    // A null config gives an empty token when neither variable is set.
    return cfg ? std::string(base::trimSpace(cfg->AuthToken)) : std::string();
}
std::string EffectiveAuthToken(const Config& cfg) { return EffectiveAuthToken(&cfg); }

WebAddr EffectiveWebAddr(const Config* cfg) {
    // No environment variable is consulted for the web address.
    std::string_view v = cfg ? base::trimSpace(cfg->WebAddr) : std::string_view();
    if (v.empty()) return {std::string(kDefaultWebAddr), true};
    if (base::equalFold(v, "false")) return {"", false};
    if (v.find_first_not_of("0123456789") == std::string_view::npos) return {"127.0.0.1:" + std::string(v), true};
    if (auto hp = base::splitHostPort(v); hp && hp->host.empty()) return {"127.0.0.1:" + hp->port, true};
    return {std::string(v), true};
}
WebAddr EffectiveWebAddr(const Config& cfg) { return EffectiveWebAddr(&cfg); }

std::vector<std::string> TunnelNames(const Config* cfg) {
    std::vector<std::string> names;
    if (!cfg) return names;
    // std::map iterates in key order, so names come out sorted.
    for (const auto& [name, def] : cfg->Tunnels) names.push_back(name);
    return names;
}
std::vector<std::string> TunnelNames(const Config& cfg) { return TunnelNames(&cfg); }

bool InspectEnabled(const TunnelDef& def) { return def.Inspect.value_or(true); }

bool IsAuthtoken(std::string_view credential) {
    // Leading whitespace is trimmed before the prefix test.
    return base::trimSpace(credential).starts_with(version::kAuthtokenPrefix);
}

}  // namespace halvarin::config
