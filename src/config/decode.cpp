// Strict decoding of the config file and its encoding.

#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "config/internal.h"

namespace halvarin::config {

using base::Error;
using base::Result;
using yaml::Node;

namespace {

// Returned by parse in place of every collected problem once the work budget is exceeded.
constexpr std::string_view kExcessiveAliasing = "yaml: document contains excessive aliasing";
// Each nested merge adds one level; past 32 levels flatten reports a problem instead of recursing.
constexpr int kMaxMergeDepth = 32;

/// Decodes a node tree into a Config, collecting every problem it meets.
class Decoder {
public:
    // Example: a 1,000-byte text allows 8 * 1000 + 100000 = 108,000 units of work. Aliases are
    // indexed once here, before any decoding, and the tree must outlive the decoder since pointers
    // into it are kept.
    Decoder(const Node& root, std::size_t textSize) : limit_(8 * textSize + 100000) { indexAliases(root); }

    void decodeConfig(const Node* n, Config& cfg) {
        // resolve gives null once the budget is spent; excessive() then reports that to parse.
        const Node* m = resolve(n);
        if (!m) return;
        if (isNull(*m)) return;
        if (!m->isMapping()) {
            // The problem is reported at n, where the value was written, even if it came through
            // an alias.
            problem(*n, fmt::format("the config must be a mapping, not {}", describe(*m)));
            return;
        }
        // pairs has already dropped repeated keys, so each known key is decoded once; decoding
        // continues after a problem so every one is collected.
        for (const Pair& p : pairs(m, "")) {
            const std::string& key = p.key->value;
            if (key == "authtoken") {
                str(p.value, "authtoken", cfg.AuthToken);
            } else if (key == "server_url") {
                str(p.value, "server_url", cfg.ServerURL);
            } else if (key == "web_addr") {
                str(p.value, "web_addr", cfg.WebAddr);
            } else if (key == "inspect_secret_headers") {
                strings(p.value, "inspect_secret_headers", cfg.InspectSecretHeaders);
            } else if (key == "tunnels") {
                tunnels(p.value, cfg.Tunnels);
            } else {
                problem(*p.key, fmt::format("unknown key {}", base::quote(key)));
            }
        }
    }

    const std::vector<std::string>& problems() const { return problems_; }
    bool excessive() const { return excessive_; }

private:
    // Both pointers point into the document tree passed to the constructor.
    struct Pair {
        const Node* key;
        const Node* value;
    };

    // A node's anchor is recorded only after its children are walked, so an alias inside the
    // anchored node cannot point back to it; a later anchor with the same name takes over for
    // aliases after it.
    void indexAliases(const Node& root) {
        std::unordered_map<std::string, const Node*> anchors;
        auto walk = [&](auto& self, const Node& n) -> void {
            if (n.isAlias()) {
                auto it = anchors.find(n.value);
                if (it != anchors.end()) aliases_[&n] = it->second;
            }
            for (const Node& c : n.children) self(self, c);
            if (!n.anchor.empty()) anchors[n.anchor] = &n;
        };
        walk(walk, root);
    }

    /// Counts decoding work; aliases and merge keys can make a small text
    /// stand for an enormous tree, so the work is capped by the text's size.
    bool spend(std::size_t units) {
        // Once exceeded the flag stays set, so every later call fails.
        work_ += units;
        if (work_ > limit_) excessive_ = true;
        return !excessive_;
    }

    /// The node an alias stands for.
    const Node* resolve(const Node* n) {
        // Follows a chain of aliases; an alias with no known anchor ends as null.
        while (n && n->isAlias()) {
            auto it = aliases_.find(n);
            n = it == aliases_.end() ? nullptr : it->second;
        }
        // Each visit costs 1 plus the scalar's length, and an alias is charged again every time
        // its target is visited, which is what the cap counts.
        if (!n || !spend(1 + n->value.size())) return nullptr;
        return n;
    }

    void problem(const Node& at, std::string text) { problems_.push_back(fmt::format("line {}: {}", at.line, text)); }

    static bool isNull(const Node& n) { return n.isScalar() && n.tag == yaml::kNullTag; }

    static std::string describe(const Node& n) {
        switch (n.kind) {
            case yaml::NodeKind::Mapping: return "a mapping";
            case yaml::NodeKind::Sequence: return "a list";
            // Scalars are described by their quoted text.
            default: return base::quote(n.value);
        }
    }

    // Example: label("tunnel \"web\"", "addr") gives tunnel "web": addr.
    static std::string label(std::string_view where, std::string_view field) {
        if (where.empty()) return std::string(field);
        return fmt::format("{}: {}", where, field);
    }

    /// Entries of a mapping with merge keys ("<<") expanded: explicit keys
    /// first, then merged ones; the first occurrence of a key wins.
    std::vector<Pair> pairs(const Node* m, std::string_view where) {
        // Example: {a: 1, <<: {a: 2, b: 3}} gives a: 1 and b: 3 with no problem, because the
        // merged a is not explicit; {a: 1, a: 2} reports the second a as already defined at the
        // first one's line.
        std::vector<Pair> flat;
        std::vector<bool> isExplicit;
        flatten(m, flat, isExplicit, 0, where);
        std::vector<Pair> out;
        std::unordered_map<std::string, int> seen;
        for (std::size_t i = 0; i < flat.size(); ++i) {
            const Node* k = flat[i].key;
            // seen holds the line of the first occurrence for the message.
            auto [it, fresh] = seen.emplace(k->value, k->line);
            if (!fresh) {
                // Only explicit duplicates are reported; merged ones lose quietly.
                if (isExplicit[i]) {
                    std::string in = where.empty() ? "" : fmt::format(" in {}", where);
                    problem(*k, fmt::format("key {}{} already defined at line {}", base::quote(k->value), in, it->second));
                }
                continue;
            }
            out.push_back(flat[i]);
        }
        return out;
    }

    void flatten(const Node* m, std::vector<Pair>& out, std::vector<bool>& isExplicit, int depth, std::string_view where) {
        if (depth > kMaxMergeDepth) {
            problem(*m, "map merges are nested too deeply");
            return;
        }
        std::vector<const Node*> merges;
        for (std::size_t i = 0; i + 1 < m->children.size(); i += 2) {
            const Node* rawKey = &m->children[i];
            const Node* k = resolve(rawKey);
            const Node* v = &m->children[i + 1];
            // Each key costs one unit; keys that fail to resolve are skipped.
            if (!k || !spend(1)) continue;
            if (!k->isScalar()) {
                problem(*rawKey, fmt::format("{}a key must be text, not {}", where.empty() ? "" : std::string(where) + ": ",
                                             describe(*k)));
                continue;
            }
            // Merge keys are recognised by tag, and their values wait until all explicit keys are
            // collected, so explicit keys come first and win.
            if (k->tag == yaml::kMergeTag) {
                merges.push_back(v);
                continue;
            }
            out.push_back({k, v});
            // Only keys at depth 0 count as explicit, so a key repeated inside merged mappings is
            // never reported.
            isExplicit.push_back(depth == 0);
        }
        for (const Node* raw : merges) {
            const Node* v = resolve(raw);
            if (!v) continue;
            if (v->isMapping()) {
                flatten(v, out, isExplicit, depth + 1, where);
            } else if (v->isSequence()) {
                // Mappings in a merged list are flattened in order, so with first-wins the earlier
                // one takes precedence.
                for (const Node& item : v->children) {
                    const Node* im = resolve(&item);
                    if (!im) continue;
                    if (!im->isMapping()) {
                        problem(item, "map merge requires a mapping or a list of mappings");
                        continue;
                    }
                    flatten(im, out, isExplicit, depth + 1, where);
                }
            } else {
                problem(*raw, "map merge requires a mapping or a list of mappings");
            }
        }
    }

    // Null gives an empty string; any other scalar is copied as written, so "addr: 3000" yields
    // the text "3000".
    void str(const Node* raw, std::string_view what, std::string& out) {
        const Node* n = resolve(raw);
        if (!n) return;
        if (!n->isScalar()) {
            problem(*raw, fmt::format("{}: expected text, not {}", what, describe(*n)));
            return;
        }
        out = isNull(*n) ? std::string() : n->value;
    }

    // Accepts an optional sign and 0x or 0o prefixes in lower case. Examples: "0x1F" gives 31,
    // "-0x10" gives -16, "0x" alone and "0X1F" fail, and "--5" fails because from_chars rejects a
    // second sign.
    static bool parseInt(std::string_view s, std::int64_t& out) {
        bool neg = false;
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            neg = s[0] == '-';
            s.remove_prefix(1);
        }
        int base = 10;
        if (s.starts_with("0x")) base = 16, s.remove_prefix(2);
        else if (s.starts_with("0o")) base = 8, s.remove_prefix(2);
        if (s.empty()) return false;
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
        if (ec != std::errc() || p != s.data() + s.size()) return false;
        constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (neg) {
            if (v > kMax + 1) return false;
            // Negating 9223372036854775808 as int64 would overflow, so the lowest value is set
            // directly.
            out = v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
        } else {
            if (v > kMax) return false;
            out = static_cast<std::int64_t>(v);
        }
        return true;
    }

    void integer(const Node* raw, std::string_view what, std::int64_t& out) {
        const Node* n = resolve(raw);
        if (!n) return;
        if (!n->isScalar()) {
            problem(*raw, fmt::format("{}: expected a number, not {}", what, describe(*n)));
            return;
        }
        if (isNull(*n)) {
            // Null gives 0, which the model treats as unset.
            out = 0;
            return;
        }
        // A scalar not tagged as an integer is rejected even when its text is digits.
        if (n->tag != yaml::kIntTag || !parseInt(n->value, out)) {
            problem(*raw, fmt::format("{}: cannot read {} as a whole number", what, base::quote(n->value)));
        }
    }

    void boolean(const Node* raw, std::string_view what, std::optional<bool>& out) {
        const Node* n = resolve(raw);
        if (!n) return;
        if (!n->isScalar()) {
            problem(*raw, fmt::format("{}: expected true or false, not {}", what, describe(*n)));
            return;
        }
        if (isNull(*n)) {
            // Null resets to unset, so the tunnel falls back to inspecting.
            out.reset();
            return;
        }
        const std::string& v = n->value;
        if (n->tag == yaml::kBoolTag) {
            // The same first-letter rule truthOf uses in config.cpp.
            out = v[0] == 't' || v[0] == 'T';
            return;
        }
        // The YAML 1.1 spellings people still write in config files.
        if (n->tag == yaml::kStrTag && n->style == yaml::ScalarStyle::Plain && n->writtenTag.empty()) {
            static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
            static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
            for (auto t : kTrue) {
                if (v == t) {
                    out = true;
                    return;
                }
            }
            for (auto f : kFalse) {
                if (v == f) {
                    out = false;
                    return;
                }
            }
        }
        problem(*raw, fmt::format("{}: cannot read {} as true or false", what, base::quote(v)));
    }

    void strings(const Node* raw, std::string_view what, std::vector<std::string>& out) {
        const Node* n = resolve(raw);
        if (!n) return;
        // Null clears the list.
        if (isNull(*n)) {
            out.clear();
            return;
        }
        if (!n->isSequence()) {
            problem(*raw, fmt::format("{}: expected a list of text, not {}", what, describe(*n)));
            return;
        }
        // A bad item still adds an empty string, but its problem makes parse fail.
        out.clear();
        for (std::size_t i = 0; i < n->children.size(); ++i) {
            std::string s;
            // Example: item 2 of basic_auth in tunnel "web" is labelled tunnel "web":
            // basic_auth[2].
            str(&n->children[i], fmt::format("{}[{}]", what, i), s);
            out.push_back(std::move(s));
        }
    }

    void tunnels(const Node* raw, std::map<std::string, TunnelDef>& out) {
        const Node* n = resolve(raw);
        if (!n) return;
        if (isNull(*n)) return;
        if (!n->isMapping()) {
            problem(*raw, fmt::format("tunnels: expected a mapping of tunnel names, not {}", describe(*n)));
            return;
        }
        for (const Pair& p : pairs(n, "tunnels")) {
            // A null key names the tunnel with an empty string.
            const std::string name = isNull(*p.key) ? std::string() : p.key->value;
            TunnelDef def;
            tunnel(p.value, fmt::format("tunnel {}", base::quote(name)), def);
            // Each tunnel is decoded into a fresh TunnelDef, so settings never leak between
            // tunnels.
            out[name] = std::move(def);
        }
    }

    void tunnel(const Node* raw, const std::string& where, TunnelDef& def) {
        const Node* n = resolve(raw);
        if (!n) return;
        if (isNull(*n)) return;
        if (!n->isMapping()) {
            problem(*raw, fmt::format("{}: expected a mapping, not {}", where, describe(*n)));
            return;
        }
        for (const Pair& p : pairs(n, where)) {
            const std::string& key = p.key->value;
            std::string what = label(where, key);
            if (key == "proto") {
                str(p.value, what, def.Proto);
            } else if (key == "addr") {
                str(p.value, what, def.Addr);
            } else if (key == "subdomain") {
                str(p.value, what, def.Subdomain);
            } else if (key == "domain") {
                str(p.value, what, def.Domain);
            } else if (key == "remote_port") {
                integer(p.value, what, def.RemotePort);
            } else if (key == "basic_auth") {
                strings(p.value, what, def.BasicAuth);
            } else if (key == "host_header") {
                str(p.value, what, def.HostHeader);
            } else if (key == "inspect") {
                boolean(p.value, what, def.Inspect);
            } else {
                problem(*p.key, fmt::format("unknown key {} in {}", base::quote(key), where));
            }
        }
    }

    // Maps each alias node to the anchored node it stands for.
    std::unordered_map<const Node*, const Node*> aliases_;
    std::size_t work_ = 0;
    std::size_t limit_;
    bool excessive_ = false;
    std::vector<std::string> problems_;
};

// Appends key then value, keeping the alternating layout mergeMapping reads.
void add(Node& m, std::string_view key, Node value) {
    m.children.push_back(Node::scalar(std::string(key)));
    m.children.push_back(std::move(value));
}

// proto and addr are always written, even when empty; other keys appear only when set, so an unset
// inspect stays unset across a save.
Node tunnelNode(const TunnelDef& d) {
    Node m = Node::mapping();
    add(m, "proto", Node::scalar(d.Proto));
    add(m, "addr", Node::scalar(d.Addr));
    if (!d.Subdomain.empty()) add(m, "subdomain", Node::scalar(d.Subdomain));
    if (!d.Domain.empty()) add(m, "domain", Node::scalar(d.Domain));
    // 0 means unset and is left out; the int tag makes the number read back as an integer.
    if (d.RemotePort != 0) add(m, "remote_port", Node::scalar(std::to_string(d.RemotePort), yaml::kIntTag));
    if (!d.BasicAuth.empty()) {
        Node seq = Node::sequence();
        for (const std::string& e : d.BasicAuth) seq.children.push_back(Node::scalar(e));
        add(m, "basic_auth", std::move(seq));
    }
    if (!d.HostHeader.empty()) add(m, "host_header", Node::scalar(d.HostHeader));
    if (d.Inspect) add(m, "inspect", Node::scalar(*d.Inspect ? "true" : "false", yaml::kBoolTag));
    return m;
}

}  // namespace

// A syntax error is returned as is and an empty document gives a default Config. The budget is
// checked before the problems, so excessive aliasing replaces the list; otherwise all problems are
// joined with "; ".
Result<Config> parse(std::string_view text) {
    auto doc = yaml::parse(text);
    if (!doc) return base::fail(doc.error());
    Config cfg;
    if (!doc->root) return cfg;
    Decoder d(*doc->root, text.size());
    d.decodeConfig(&*doc->root, cfg);
    if (d.excessive()) return base::fail(std::string(kExcessiveAliasing));
    if (!d.problems().empty()) return base::fail(base::join(d.problems(), "; "));
    return cfg;
}

// Empty fields are left out, and tunnels follow the map's key order.
Node toNode(const Config& cfg) {
    Node root = Node::mapping();
    if (!cfg.AuthToken.empty()) add(root, "authtoken", Node::scalar(cfg.AuthToken));
    if (!cfg.ServerURL.empty()) add(root, "server_url", Node::scalar(cfg.ServerURL));
    if (!cfg.WebAddr.empty()) add(root, "web_addr", Node::scalar(cfg.WebAddr));
    if (!cfg.InspectSecretHeaders.empty()) {
        Node seq = Node::sequence();
        for (const std::string& h : cfg.InspectSecretHeaders) seq.children.push_back(Node::scalar(h));
        add(root, "inspect_secret_headers", std::move(seq));
    }
    if (!cfg.Tunnels.empty()) {
        Node t = Node::mapping();
        for (const auto& [name, def] : cfg.Tunnels) add(t, name, tunnelNode(def));
        add(root, "tunnels", std::move(t));
    }
    return root;
}

// render uses this both for the fresh text and as the reference that the merged text must match.
Result<std::string> encode(const Config& cfg) {
    yaml::Document doc;
    doc.root = toNode(cfg);
    return yaml::emit(doc);
}

}  // namespace halvarin::config
