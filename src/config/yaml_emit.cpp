/*
 * Writes a parsed or built YAML document back to text in block style. An Emitter appends
 * everything to one output string: the document's head comments, the root, then its foot comments.
 * Collections that are not empty and need block form go through body and afterIndicator, while
 * scalars, aliases and flow collections become one-line text through inlineText. A scalar keeps
 * the style it asked for only when that style reads back as the same tag; otherwise it falls back
 * to plain, literal, single-quoted or double-quoted text. Lines of a literal body are collected in
 * a separate tail string and written after the line holding the "|" header. The first failure is
 * remembered and returned once output is complete.
 */
#include <algorithm>
#include <string>

#include "base/text.h"
#include "config/yaml_node.h"

namespace halvarin::config::yaml {

using base::Error;
using base::Result;

namespace {

// Each nested block level adds this many spaces.
constexpr int kIndent = 2;
/// libyaml refuses implicit keys of 1024 characters or more.
constexpr std::size_t kMaxSimpleKey = 1000;

// Where a scalar is written: Value is a block value, Key a block mapping key, Flow and FlowKey are
// inside a flow collection. This changes the plain-text rules, how null is shown and whether a
// literal is possible.
enum class Ctx { Value, Key, Flow, FlowKey };

bool inFlow(Ctx c) { return c == Ctx::Flow || c == Ctx::FlowKey; }

// YAML line breaks, including NEL, LS and PS, which plain and single-quoted scalars cannot hold as
// written.
bool isBreak(char32_t c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

/// Characters libyaml writes without escaping.
bool isPrintable(char32_t c) {
    // Tab is not printable here; each caller decides whether to allow it. BOM and the surrogate
    // range are excluded too.
    return c == '\n' || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

/// Decodes the text; false when it is not valid UTF-8.
bool runes(std::string_view s, std::u32string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        base::Rune r = base::decodeRune(s, i);
        if (!r.valid) return false;
        out += r.cp;
        i += r.len;
    }
    return true;
}

bool hasBreak(const std::u32string& r) {
    for (char32_t c : r) {
        if (isBreak(c)) return true;
    }
    return false;
}

/// Whether the text can be written as a plain scalar in this context (syntax only).
bool plainAllowed(std::string_view s, const std::u32string& r, Ctx ctx) {
    if (s.empty() || r.empty()) return false;
    // Leading or trailing blanks would be stripped when the text is read back.
    if (isBlank(s.front()) || isBlank(s.back())) return false;
    if (s.starts_with("---") || s.starts_with("...")) return false;
    bool flow = inFlow(ctx);
    char c0 = s[0];
    switch (c0) {
        // These indicators may start a plain scalar only when a non-blank follows: "-x" is
        // allowed, but "-" and "- x" are not. In flow context "-[" is refused as well.
        case '-': case '?': case ':': {
            if (s.size() < 2 || isBlank(s[1])) return false;
            if (flow && isFlowIndicator(s[1])) return false;
            break;
        }
        case ',': case '[': case ']': case '{': case '}': case '#': case '&': case '*': case '!':
        case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
            return false;
        default:
            break;
    }
    // A trailing colon would be read as a key indicator.
    if (s.back() == ':') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // ": " inside the text starts a mapping value, and in flow so does ":" before ",", "[" and
        // the other flow indicators.
        if (c == ':' && (i + 1 == s.size() || isBlank(s[i + 1]) || (flow && isFlowIndicator(s[i + 1])))) return false;
        // " #" starts a comment, while "a#b" stays text.
        if (c == '#' && i > 0 && isBlank(s[i - 1])) return false;
        if (flow && isFlowIndicator(c)) return false;
    }
    for (char32_t c : r) {
        // Inner tabs are fine, since leading and trailing blanks were already excluded above.
        if (c == '\t') continue;
        if (isBreak(c) || !isPrintable(c)) return false;
    }
    return true;
}

// Single quotes cannot escape anything, and line breaks inside them would be folded on reading.
bool singleAllowed(const std::u32string& r) {
    for (char32_t c : r) {
        if (isBreak(c) || !isPrintable(c)) return false;
    }
    return true;
}

/// Literal style: printable lines joined by "\n", a first line that does not
/// start with white space (so the indentation is found from it), and at most
/// one final line break (kept trailing blank lines would swallow the blank
/// lines of the layout that follows).
bool literalAllowed(const std::u32string& r) {
    if (r.empty() || r[0] == ' ' || r[0] == '\t' || r[0] == '\n') return false;
    if (r.size() >= 2 && r[r.size() - 1] == '\n' && r[r.size() - 2] == '\n') return false;
    for (char32_t c : r) {
        // Tabs and "\n" are the only non-printables a literal body may hold.
        if (c == '\n' || c == '\t') continue;
        if (isBreak(c) || !isPrintable(c)) return false;
    }
    return true;
}

/// Strings that YAML 1.1 readers take for booleans or numbers.
bool ambiguousIn11(std::string_view s) {
    static constexpr std::string_view kBools[] = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                                  "on", "On", "ON", "off", "Off", "OFF"};
    for (auto b : kBools) {
        if (s == b) return true;
    }
    std::string_view t = s;
    // The sign is dropped first, so "-1_0" is judged as "1_0".
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t.empty() || t[0] < '0' || t[0] > '9') return false;
    // Binary, underscores, base 60: digits with "_", ":", "b", "." only.
    bool special = false;
    for (char c : t) {
        if (c == '_' || c == ':') special = true;
        else if (!((c >= '0' && c <= '9') || c == '.' || c == 'b')) return false;
    }
    // Examples: "1_000" and "12:30" set special and give true; "0b101" gives true through its
    // prefix; "1.5" and "123" give false, and their ambiguity is left to resolvePlain.
    return special || t.starts_with("0b");
}

// Writes the most significant nibble first: v = 0x1F with 2 digits gives "1F".
void appendHex(std::string& out, char32_t v, int digits) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

std::string doubleQuoted(const std::u32string& r) {
    std::string out = "\"";
    for (char32_t c : r) {
        switch (c) {
            case 0: out += "\\0"; continue;
            case 0x07: out += "\\a"; continue;
            case 0x08: out += "\\b"; continue;
            case 0x09: out += "\\t"; continue;
            case 0x0A: out += "\\n"; continue;
            case 0x0B: out += "\\v"; continue;
            case 0x0C: out += "\\f"; continue;
            case 0x0D: out += "\\r"; continue;
            case 0x1B: out += "\\e"; continue;
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case 0x85: out += "\\N"; continue;
            case 0x2028: out += "\\L"; continue;
            case 0x2029: out += "\\P"; continue;
            default: break;
        }
        if (isPrintable(c)) {
            base::appendRune(out, c);
        } else if (c <= 0xFF) {
            out += "\\x";
            appendHex(out, c, 2);
        } else if (c <= 0xFFFF) {
            out += "\\u";
            appendHex(out, c, 4);
        } else {
            out += "\\U";
            appendHex(out, c, 8);
        }
    }
    out += '"';
    return out;
}

// A quote is doubled: it's becomes 'it''s'. Callers have already checked singleAllowed.
std::string singleQuoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

// Returns true for empty text, so callers test for an empty suffix themselves where it matters.
bool tagSafe(std::string_view s) {
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

/// The tag as it must be written: shorthand when its characters allow, else verbatim.
std::string tagText(std::string_view tag) {
    if (tag == "!") return "!";
    // "!!" needs a non-empty suffix, so a bare "!!" falls through to the verbatim form.
    if (tag.starts_with("!!") && !tag.substr(2).empty() && tagSafe(tag.substr(2))) return std::string(tag);
    if (tag.starts_with("!") && !tag.starts_with("!!") && tagSafe(tag.substr(1))) return std::string(tag);
    std::string full(tag);
    // The "!!" shorthand is expanded to the standard prefix, since a verbatim tag has to be a full
    // tag.
    if (tag.starts_with("!!")) full = "tag:yaml.org,2002:" + full.substr(2);
    std::string out = "!<";
    static constexpr std::string_view kKeep = "-;/?:@&=+$_.!~*'()";
    // Every other byte, non-ASCII bytes included, is percent-encoded: "!my tag" becomes
    // "!<!my%20tag>".
    for (char ch : full) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kKeep.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            appendHex(out, c, 2);
        }
    }
    out += '>';
    return out;
}

// Keeps the leading blanks, adds "# " when the text does not already start with "#", and replaces
// every line break with a space so the comment stays on one line: "note" becomes "# note". Bytes
// that do not decode are copied unchanged.
std::string commentLine(std::string_view text) {
    std::string out;
    std::size_t blanks = text.find_first_not_of(" \t");
    if (blanks == std::string_view::npos) blanks = text.size();
    out.append(text.substr(0, blanks));
    text.remove_prefix(blanks);
    if (!text.starts_with('#')) out += "# ";
    for (std::size_t i = 0; i < text.size();) {
        base::Rune r = base::decodeRune(text, i);
        if (r.valid && isBreak(r.cp)) {
            out += ' ';
        } else {
            out.append(text.substr(i, r.len));
        }
        i += r.len;
    }
    return out;
}

class Emitter {
public:
    // Output is always built to the end; when an error was recorded, the text is discarded and the
    // error is returned.
    Result<std::string> run(const Document& doc) {
        lines(doc.head, 0);
        if (doc.root) root(*doc.root);
        lines(doc.foot, 0);
        if (err_) return base::fail(err_);
        return std::move(out_);
    }

private:
    void indent(int n) { out_.append(static_cast<std::size_t>(n), ' '); }

    // Leading blanks of each line are replaced by n spaces. An empty entry stands for a blank line
    // and becomes a bare newline.
    void lines(const std::vector<std::string>& ls, int n) {
        for (const std::string& l : ls) {
            std::string_view text = l;
            text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t")));
            if (!text.empty()) {
                indent(n);
                out_ += commentLine(text);
            } else if (out_.empty()) {
                continue;  // a text never starts with a blank line
            }
            out_ += '\n';
        }
    }

    void comment(const std::string& c) {
        if (c.empty()) return;
        // Adds a space before the "#" unless the stored comment already begins with a blank.
        if (c[0] != ' ' && c[0] != '\t') out_ += ' ';
        out_ += commentLine(c);
    }

    // Empty collections are always written inline as "{}" or "[]". Flow style cannot hold
    // comments, so a flow collection with a foot, or with any child carrying a comment, is written
    // in block style.
    static bool needsBlock(const Node& n) {
        if (!(n.isMapping() || n.isSequence()) || n.children.empty()) return false;
        if (!n.flow || !n.foot.empty()) return true;
        for (const Node& c : n.children) {
            if (c.hasComments()) return true;
        }
        return false;
    }

    // The anchor comes before the tag, separated by one space, e.g. "&a !t".
    std::string props(const Node& n) {
        std::string p;
        if (!n.anchor.empty()) p = "&" + n.anchor;
        if (!n.writtenTag.empty()) {
            if (!p.empty()) p += ' ';
            p += tagText(n.writtenTag);
        }
        return p;
    }

    void root(const Node& r) {
        std::string p = props(r);
        if (needsBlock(r)) {
            // Properties of a block root go on a "---" line of their own, above its comments.
            if (!p.empty()) out_ += "--- " + p + "\n";
            lines(r.head, 0);
            if (!r.lineComment.empty()) lines({r.lineComment}, 0);
            body(r, 0, false);
            return;
        }
        // A root's line comment is written on a line of its own above it, because the root text
        // comes after the head lines.
        lines(r.head, 0);
        if (!r.lineComment.empty()) lines({r.lineComment}, 0);
        std::string tail;
        std::string text = inlineText(r, Ctx::Value, kIndent, tail);
        if (!p.empty()) text = p + (text.empty() ? "" : " " + text);
        // An empty result, such as a null root, is written as "~" so the document still has a
        // root.
        if (text.empty()) text = "~";
        if (text.starts_with('&') || text.starts_with('!') || text.starts_with('|')) text = "--- " + text;
        out_ += text;
        out_ += '\n';
        // The tail holds any literal body, which has to follow the header line.
        out_ += tail;
        lines(r.foot, 0);
    }

    // When firstInline is set, the first entry continues the line that holds the parent's "-", so
    // its head comments and indentation are skipped; afterIndicator allows this only when they are
    // empty.
    void body(const Node& n, int ind, bool firstInline) {
        if (n.isMapping()) {
            // Children come in key/value pairs, and a trailing unpaired child is not written.
            for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
                const Node& k = n.children[i];
                const Node& v = n.children[i + 1];
                if (!(i == 0 && firstInline)) {
                    lines(k.head, ind);
                    // The value's head comments are written above the key line, since nothing can
                    // sit between the key and its value.
                    lines(v.head, ind);
                    indent(ind);
                }
                if (simpleKey(k)) {
                    out_ += keyText(k);
                    // Anchor names may contain ":", so a space keeps "*a :" from being read as the
                    // alias "a:".
                    out_ += k.isAlias() ? " :" : ":";
                    afterIndicator(v, ind, k.lineComment, false);
                } else {
                    // A complex key is written as a "?" entry, with ":" on its own line at the
                    // same indentation.
                    out_ += '?';
                    afterIndicator(k, ind, "", false);
                    indent(ind);
                    out_ += ':';
                    afterIndicator(v, ind, "", false);
                }
            }
        } else {
            for (std::size_t i = 0; i < n.children.size(); ++i) {
                const Node& item = n.children[i];
                if (!(i == 0 && firstInline)) {
                    lines(item.head, ind);
                    indent(ind);
                }
                out_ += '-';
                afterIndicator(item, ind, "", true);
            }
        }
        // Foot comments go at the entries' indentation, so they read back as belonging to this
        // collection.
        lines(n.foot, ind);
    }

    /// Writes a node after "key:", "-", "?" or ":" at indentation ind.
    void afterIndicator(const Node& n, int ind, const std::string& extra, bool compact) {
        // The key's line comment and the value's own line comment are merged into one comment on
        // the indicator line.
        std::string cm = extra;
        if (!n.lineComment.empty()) {
            if (!cm.empty() && n.lineComment[0] != ' ' && n.lineComment[0] != '\t') cm += ' ';
            cm += n.lineComment;
        }
        std::string p = props(n);
        if (needsBlock(n)) {
            const Node& first = n.children[0];
            // Compact form applies only to sequence items with no properties and no comments. For
            // a mapping, the first key must be simple and have no head comments on it or its
            // value, which gives "- a: 1" instead of "-" followed by an indented "a: 1".
            bool canCompact = compact && p.empty() && cm.empty() && first.head.empty() &&
                              (n.isSequence() || (simpleKey(first) && n.children[1].head.empty()));
            if (canCompact) {
                out_ += ' ';
                body(n, ind + kIndent, true);
                return;
            }
            if (!p.empty()) out_ += ' ' + p;
            comment(cm);
            out_ += '\n';
            body(n, ind + kIndent, false);
            return;
        }
        std::string tail;
        std::string text = inlineText(n, Ctx::Value, ind + kIndent, tail);
        if (!p.empty()) text = p + (text.empty() ? "" : " " + text);
        // An empty result, such as a null value, leaves a bare "key:" or "-".
        if (!text.empty()) out_ += ' ' + text;
        comment(cm);
        out_ += '\n';
        out_ += tail;
        // Not indented further: below a literal that would read as its text.
        lines(n.foot, n.isScalar() ? ind : ind + kIndent);
    }

    bool simpleKey(const Node& k) {
        if (k.isAlias()) return true;
        // Simple keys are aliases, or scalars of at most kMaxSimpleKey bytes with no foot
        // comments; anything else is written as a "?" key.
        if (!k.isScalar() || k.value.size() > kMaxSimpleKey || !k.foot.empty()) return false;
        return true;
    }

    std::string keyText(const Node& k) {
        if (k.isAlias()) return "*" + k.value;
        std::string tail;
        // Key context never produces a literal, so the tail stays empty and indentation does not
        // matter.
        std::string text = inlineText(k, Ctx::Key, 0, tail);
        std::string p = props(k);
        if (!p.empty()) text = p + " " + text;
        return text;
    }

    /// A scalar, alias, empty collection or flow collection on one line. For a
    /// literal scalar the header is returned and its lines go to tail.
    std::string inlineText(const Node& n, Ctx ctx, int bodyIndent, std::string& tail) {
        switch (n.kind) {
            case NodeKind::Alias:
                return "*" + n.value;
            case NodeKind::Mapping:
            case NodeKind::Sequence:
                return flowText(n);
            case NodeKind::Scalar:
                break;
        }
        return scalarText(n, ctx, bodyIndent, tail);
    }

    // Comments inside are not written; callers reach this only when needsBlock found none on the
    // children, or when the collection is empty.
    std::string flowText(const Node& n) {
        std::string out = n.isMapping() ? "{" : "[";
        if (n.isMapping()) {
            for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
                if (i) out += ", ";
                const Node& k = n.children[i];
                const Node& v = n.children[i + 1];
                std::string kt = flowItem(k, Ctx::FlowKey);
                // Non-scalar or long keys are marked explicitly with "?".
                if (!k.isScalar() || k.value.size() > kMaxSimpleKey) kt = "? " + kt;
                out += kt;
                out += k.isAlias() ? " : " : ": ";
                out += flowItem(v, Ctx::Flow);
            }
        } else {
            for (std::size_t i = 0; i < n.children.size(); ++i) {
                if (i) out += ", ";
                out += flowItem(n.children[i], Ctx::Flow);
            }
        }
        out += n.isMapping() ? "}" : "]";
        return out;
    }

    // Flow contexts never produce a literal, so the discarded tail is always empty.
    std::string flowItem(const Node& n, Ctx ctx) {
        std::string text;
        if (n.isScalar()) {
            std::string tail;
            text = scalarText(n, ctx, 0, tail);
        } else {
            text = n.isAlias() ? "*" + n.value : flowText(n);
        }
        std::string p = props(n);
        if (!p.empty()) text = p + (text.empty() ? "" : " " + text);
        return text;
    }

    std::string scalarText(const Node& n, Ctx ctx, int bodyIndent, std::string& tail) {
        std::u32string r;
        // Only the first error is kept. The placeholder "\"\"" keeps the output well formed while
        // run discards it.
        if (!runes(n.value, r)) {
            if (!err_) err_ = Error::msg("cannot write text that is not valid UTF-8");
            return "\"\"";
        }
        bool written = !n.writtenTag.empty();
        bool isStr = n.tag == kStrTag || n.tag.empty();
        // Quoted text reads back as !!str unless a tag is written, so a quoted style is acceptable
        // only for string nodes or nodes with a written tag.
        bool quotedMeansTag = written || isStr;  // a quoted scalar reads back as this tag
        std::string_view resolved = resolvePlain(n.value);
        // For a !!str value whose plain text resolves to !!int, plainOK is false and the value
        // ends up quoted further down.
        bool plainOK = plainAllowed(n.value, r, ctx) && (written || resolved == n.tag || (n.tag.empty() && resolved == kStrTag));

        // An implicit null is written as nothing after "key:" or "-", and as "~" in keys and flow,
        // where nothing would be unclear.
        if (n.value.empty() && !written && n.tag == kNullTag) {
            return ctx == Ctx::Value ? "" : "~";
        }
        switch (n.style) {
            case ScalarStyle::Plain:
                if (plainOK) return n.value;
                break;
            case ScalarStyle::SingleQuoted:
                if (quotedMeansTag && singleAllowed(r)) return singleQuoted(n.value);
                break;
            case ScalarStyle::DoubleQuoted:
                if (quotedMeansTag) return doubleQuoted(r);
                break;
            case ScalarStyle::Literal:
            case ScalarStyle::Folded:
                // Folded style is written as a literal, which keeps the line breaks exactly.
                if (quotedMeansTag && ctx == Ctx::Value && literalAllowed(r)) return literal(n.value, bodyIndent, tail);
                break;
            case ScalarStyle::Any:
                break;
        }
        if (!quotedMeansTag) {
            // A typed scalar (number, boolean, null) must read back with its tag.
            if (plainOK) return n.value;
            // A typed value that cannot be plain keeps its type through an explicit tag, e.g.
            // !!int followed by the double-quoted text.
            return tagText(n.tag) + " " + doubleQuoted(r);
        }
        // In value context, text with line breaks becomes a literal when literalAllowed permits.
        if (ctx == Ctx::Value && hasBreak(r) && literalAllowed(r)) return literal(n.value, bodyIndent, tail);
        // Strings with no written tag are double-quoted when their plain form would resolve to
        // another tag, or when a YAML 1.1 reader would take them as a boolean or number (e.g.
        // "yes", "1_000").
        bool ambiguous = !written && (resolved != kStrTag || ambiguousIn11(n.value));
        if (plainOK && !ambiguous) return n.value;
        if (ambiguous) return doubleQuoted(r);
        if (singleAllowed(r)) return singleQuoted(n.value);
        return doubleQuoted(r);
    }

    // One final newline gives the clip header "|"; none gives "|-". literalAllowed already rejects
    // two final newlines. Example: "a\nb\n" at ind 2 returns "|" and appends "  a\n  b\n" to tail.
    // Empty lines are written without indentation.
    std::string literal(std::string_view v, int ind, std::string& tail) {
        bool clip = v.ends_with('\n');
        std::string header = clip ? "|" : "|-";
        std::string_view content = v.substr(0, v.size() - (clip ? 1 : 0));
        std::size_t pos = 0;
        for (;;) {
            std::size_t nl = content.find('\n', pos);
            std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            if (!line.empty()) {
                tail.append(static_cast<std::size_t>(ind), ' ');
                tail += line;
            }
            tail += '\n';
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        return header;
    }

    // Output accumulates across calls, and err_ holds the first failure only.
    std::string out_;
    Error err_;
};

}  // namespace

Result<std::string> emit(const Document& doc) {
    // A fresh Emitter for each call, because its output and error build up across calls.
    Emitter e;
    return e.run(doc);
}

}  // namespace halvarin::config::yaml
