/*
 * Parses YAML text with libyaml into a Node tree for the first document, resolving each scalar's
 * tag from its written tag, its quoting style, or the plain-scalar rules in resolvePlain. Builder
 * drives the work: run reads events and builds nodes recursively under depth and node-count
 * limits, then checks that every alias names an anchor completed earlier. placeComments then
 * rescans the same text as tokens, searches the gaps between tokens for comments and blank lines,
 * and attaches them as head, line or foot comments to nodes or to the document. It does this
 * through offset-sorted tables of entry starts, node starts, node ends and collection closers
 * built by collect. Source converts libyaml's character indices to byte offsets and answers the
 * line and column questions of both passes.
 */
#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "config/yaml_node.h"

namespace halvarin::config::yaml {

using base::Error;
using base::Result;

// Builds a scalar node carrying the given tag as is; the tag is not resolved from the value.
Node Node::scalar(std::string value, std::string_view tag) {
    Node n;
    n.kind = NodeKind::Scalar;
    n.value = std::move(value);
    n.tag = std::string(tag);
    return n;
}

// Empty mapping tagged kMapTag; its children are meant to alternate key and value nodes, which is
// the layout collect reads.
Node Node::mapping() {
    Node n;
    n.kind = NodeKind::Mapping;
    n.tag = std::string(kMapTag);
    return n;
}

// Empty sequence tagged kSeqTag.
Node Node::sequence() {
    Node n;
    n.kind = NodeKind::Sequence;
    n.tag = std::string(kSeqTag);
    return n;
}

// True if this node or any descendant has a head, line or foot comment; any_of stops at the first
// subtree that has one.
bool Node::hasComments() const {
    if (!head.empty() || !lineComment.empty() || !foot.empty()) return true;
    return std::any_of(children.begin(), children.end(), [](const Node& c) { return c.hasComments(); });
}

// Depth-first search for an anchor definition or an alias anywhere under node, stopping at the
// first hit.
bool hasAnchorsOrAliases(const Node& node) {
    if (!node.anchor.empty() || node.isAlias()) return true;
    return std::any_of(node.children.begin(), node.children.end(),
                       [](const Node& c) { return hasAnchorsOrAliases(c); });
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True only when s has at least one character from `from` on and every one satisfies pred; an
// empty tail is false, so "0x" or a lone "-" is not a number.
bool allOf(std::string_view s, std::size_t from, bool (*pred)(char)) {
    if (from >= s.size()) return false;
    for (std::size_t i = from; i < s.size(); ++i) {
        if (!pred(s[i])) return false;
    }
    return true;
}

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isOct(char c) { return c >= '0' && c <= '7'; }

// Accepts 0x-hex and 0o-octal forms with no sign, otherwise an optional sign followed by decimal
// digits; "+12" and "0x1F" pass, while "0x", "1_000" and "-0x1" fail.
bool isInt(std::string_view s) {
    if (s.starts_with("0x")) return allOf(s, 2, isHex);
    if (s.starts_with("0o")) return allOf(s, 2, isOct);
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return allOf(s, i, isDigit);
}

// Accepts an optional sign, then either one of the three .inf spellings or digits with an optional
// fraction and at least one digit overall, then an optional signed exponent; "1.5e-3", ".5" and
// "3." pass, while ".", "+" and "1e" fail.
bool isFloat(std::string_view s) {
    std::string_view t = s;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    std::size_t i = 0, digits = 0;
    while (i < t.size() && isDigit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isDigit(t[i])) ++i, ++digits;
    }
    // A lone "." or a sign with no digits is rejected here, before any exponent is read.
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        // The exponent must run as digits to the end of the text, so once it passes nothing is
        // left to check.
        if (!allOf(t, i, isDigit)) return false;
        i = t.size();
    }
    // Any leftover character makes it a string; for "1.2.3" the scan stops at the second dot.
    return i == t.size();
}

}  // namespace

// Picks the implicit tag of a plain scalar: null for empty, "~" and the null spellings, bool for
// the true/false spellings, the merge tag for "<<", int or float when the first character could
// start a number, and str otherwise. Int is tried first, so "10" is an int and "10.0" a float.
std::string_view resolvePlain(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return kNullTag;
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return kBoolTag;
    if (s == "<<") return kMergeTag;
    // s is non-empty here, since the empty case already returned the null tag.
    char c = s[0];
    if (isDigit(c) || c == '-' || c == '+' || c == '.') {
        if (isInt(s)) return kIntTag;
        if (isFloat(s)) return kFloatTag;
    }
    return kStrTag;
}

namespace {

// Prefix of the core-schema tags that shortTag and writtenTag fold to "!!".
constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

/// Resolved short form of a tag libyaml reports.
std::string shortTag(std::string_view t) {
    // "tag:yaml.org,2002:str" becomes "!!str"; any other tag is kept as written.
    if (t.starts_with(kYamlTagPrefix)) return "!!" + std::string(t.substr(kYamlTagPrefix.size()));
    return std::string(t);
}

/// Owns a libyaml parser over a text.
class Parser {
public:
    explicit Parser(std::string_view text) {
        yaml_parser_initialize(&p_);
        // The encoding is set rather than detected from the input.
        yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
        yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() { yaml_parser_delete(&p_); }
    // Copying is disabled because the destructor frees the yaml_parser_t exactly once.
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    yaml_parser_t* get() { return &p_; }

private:
    yaml_parser_t p_;
};

/// Owns one event.
struct Event {
    yaml_event_t ev{};
    // Marks whether ev holds data that libyaml filled in, so reset frees it only then and an
    // unfilled or already reset Event can be reset or destroyed again.
    bool live = false;
    ~Event() { reset(); }
    void reset() {
        if (live) yaml_event_delete(&ev);
        live = false;
    }
};

/// Positions in the text: libyaml counts characters, we keep byte offsets.
class Source {
public:
    // Builds a character-to-byte table only when a byte is outside ASCII, since otherwise the two
    // indices are equal. Each entry is the byte where a character begins, decoded with
    // base::decodeRune, stepping one byte over an invalid sequence, plus a final entry for the
    // text end. Line starts are then recorded after every break that breakAt recognizes.
    explicit Source(std::string_view text) : text_(text) {
        ascii_ = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii_) {
            byteOf_.reserve(text.size() + 1);
            for (std::size_t i = 0; i < text.size();) {
                byteOf_.push_back(static_cast<std::uint32_t>(i));
                base::Rune r = base::decodeRune(text, i);
                i += r.valid ? r.len : 1;
            }
            byteOf_.push_back(static_cast<std::uint32_t>(text.size()));
        }
        lineStarts_.push_back(0);
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = breakAt(i);
            if (n) {
                i += n;
                lineStarts_.push_back(i);
            } else {
                ++i;
            }
        }
    }

    std::string_view text() const { return text_; }

    // Maps a libyaml character index to a byte offset, clamped to the text size; for "aéb" the
    // table is {0,1,3,4}, so character 2 ("b") is byte 3 and any index past the table gives 4.
    std::size_t byteOf(std::size_t charIndex) const {
        if (ascii_) return std::min(charIndex, text_.size());
        return charIndex < byteOf_.size() ? byteOf_[charIndex] : text_.size();
    }

    /// Length of the line break at i (CR LF, CR, LF, NEL, LS, PS), or 0.
    std::size_t breakAt(std::size_t i) const {
        auto b = [&](std::size_t k) { return k < text_.size() ? static_cast<unsigned char>(text_[k]) : 0u; };
        unsigned c = b(i);
        // CR LF counts as one break of length 2, so it yields a single line start.
        if (c == '\r') return b(i + 1) == '\n' ? 2 : 1;
        if (c == '\n') return 1;
        if (c == 0xC2 && b(i + 1) == 0x85) return 2;
        if (c == 0xE2 && b(i + 1) == 0x80 && (b(i + 2) == 0xA8 || b(i + 2) == 0xA9)) return 3;
        return 0;
    }

    std::size_t lineOf(std::size_t offset) const {
        auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
        return static_cast<std::size_t>(it - lineStarts_.begin()) - 1;
    }

    std::size_t lineStart(std::size_t offset) const { return lineStarts_[lineOf(offset)]; }

    /// Characters between the start of the line and the offset.
    int columnOf(std::size_t offset) const {
        std::size_t from = lineStart(offset);
        int col = 0;
        // An invalid UTF-8 byte counts as one column, the same step the byte table takes over it.
        for (std::size_t i = from; i < offset && i < text_.size();) {
            base::Rune r = base::decodeRune(text_, i);
            i += r.valid ? r.len : 1;
            ++col;
        }
        return col;
    }

private:
    std::string_view text_;
    bool ascii_ = true;
    std::vector<std::uint32_t> byteOf_;
    std::vector<std::size_t> lineStarts_;
};

// Builds the parser's error message. Reader errors are located by problem_offset, whose line comes
// from Source, while other errors carry a 0-based mark that is printed 1-based. When libyaml gives
// a context, it is appended with its own line.
Error syntaxError(yaml_parser_t* p, const Source& src) {
    std::size_t line;
    if (p->error == YAML_READER_ERROR) {
        line = src.lineOf(std::min(p->problem_offset, src.text().size())) + 1;
    } else {
        line = p->problem_mark.line + 1;
    }
    std::string msg = fmt::format("yaml: line {}: {}", line, p->problem ? p->problem : "unknown problem parsing YAML content");
    if (p->context) msg += fmt::format(" ({} at line {})", p->context, p->context_mark.line + 1);
    return Error::msg(std::move(msg));
}

// A scanned token's byte span. blockScalar marks literal and folded scalars, whose span
// placeComments reads for a header comment and layout blank lines.
struct Token {
    yaml_token_type_t type;
    std::size_t start, end;
    bool blockScalar;
};

/// Reads the node tree of the first document, then places the comments.
class Builder {
public:
    // Both members read the caller's text through views, so the text has to outlive the Builder.
    explicit Builder(std::string_view text) : src_(text), parser_(text) {}

    // Consumes events in a fixed order: stream start, document start, root node, document end. A
    // stream with no document gives an empty Document rather than an error, and only the first
    // document is read. Anchors are checked before any comment work, and docEnd_ bounds the
    // comment pass.
    Result<Document> run() {
        Document doc;
        Event ev;
        if (auto e = next(ev)) return base::fail(e);  // stream start
        ev.reset();
        if (auto e = next(ev)) return base::fail(e);
        // The Document is returned with no root.
        if (ev.ev.type != YAML_DOCUMENT_START_EVENT) return doc;  // no document at all
        ev.reset();
        if (auto e = next(ev)) return base::fail(e);
        Node root;
        if (auto e = build(ev, root, 1)) return base::fail(e);
        ev.reset();
        if (auto e = next(ev)) return base::fail(e);  // document end
        // Byte offset where the document-end event starts; scanTokens and the gap loop stop there.
        docEnd_ = src_.byteOf(ev.ev.start_mark.index);
        ev.reset();
        if (auto e = checkAnchors(root)) return base::fail(e);
        doc.root = std::move(root);
        placeComments(doc);
        return doc;
    }

private:
    // Overwrites ev without freeing it, which is why run resets the Event between calls.
    Error next(Event& ev) {
        if (!yaml_parser_parse(parser_.get(), &ev.ev)) return syntaxError(parser_.get(), src_);
        ev.live = true;
        return {};
    }

    // libyaml marks are 0-based; line and column are stored 1-based and the offset as bytes.
    void setStart(Node& n, const yaml_mark_t& m) {
        n.line = static_cast<int>(m.line) + 1;
        n.column = static_cast<int>(m.column) + 1;
        n.startOffset = src_.byteOf(m.index);
    }

    // A null pointer, such as a missing anchor or tag, becomes an empty string.
    static std::string text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

    // Fills n from the event already in ev. For collections it reads further events itself until
    // the matching end event, building each child recursively at depth + 1. The depth limit and
    // the node count, which runs across the whole document, stop oversized input with an error,
    // and errors return straight up to run, which discards the partial tree.
    Error build(Event& ev, Node& n, int depth) {
        if (depth > kMaxDepth) {
            return Error::msg(fmt::format("yaml: line {}: exceeded max depth of {}", ev.ev.start_mark.line + 1, kMaxDepth));
        }
        if (++nodes_ > kMaxNodes) return Error::msg("yaml: document has too many nodes");
        const yaml_event_t& e = ev.ev;
        setStart(n, e.start_mark);
        switch (e.type) {
            case YAML_ALIAS_EVENT:
                n.kind = NodeKind::Alias;
                // An alias keeps the anchor name it refers to in value; checkAnchors later checks
                // that name.
                n.value = text(e.data.alias.anchor);
                n.endOffset = src_.byteOf(e.end_mark.index);
                return {};
            case YAML_SCALAR_EVENT: {
                n.kind = NodeKind::Scalar;
                n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                n.anchor = text(e.data.scalar.anchor);
                n.writtenTag = writtenTag(e.data.scalar.tag);
                switch (e.data.scalar.style) {
                    case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style = ScalarStyle::SingleQuoted; break;
                    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style = ScalarStyle::DoubleQuoted; break;
                    case YAML_LITERAL_SCALAR_STYLE: n.style = ScalarStyle::Literal; break;
                    case YAML_FOLDED_SCALAR_STYLE: n.style = ScalarStyle::Folded; break;
                    default: n.style = ScalarStyle::Plain; break;
                }
                // An explicit "!" forces str, other written tags are shortened, untagged plain
                // scalars are resolved from their text, and untagged quoted or block scalars are
                // str; so 42 is int, '42' is str, and "!!str 42" is !!str.
                if (!n.writtenTag.empty()) {
                    n.tag = n.writtenTag == "!" ? std::string(kStrTag) : shortTag(text(e.data.scalar.tag));
                } else if (n.style == ScalarStyle::Plain) {
                    n.tag = std::string(resolvePlain(n.value));
                } else {
                    n.tag = std::string(kStrTag);
                }
                n.endOffset = src_.byteOf(e.end_mark.index);
                return {};
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                bool isMap = e.type == YAML_MAPPING_START_EVENT;
                n.kind = isMap ? NodeKind::Mapping : NodeKind::Sequence;
                const yaml_char_t* tag = isMap ? e.data.mapping_start.tag : e.data.sequence_start.tag;
                n.anchor = text(isMap ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
                n.writtenTag = writtenTag(tag);
                n.flow = isMap ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                               : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
                std::string_view implicit = isMap ? kMapTag : kSeqTag;
                // With no tag or the non-specific "!", a collection takes its implicit map or seq
                // tag.
                n.tag = n.writtenTag.empty() || n.writtenTag == "!" ? std::string(implicit) : shortTag(text(tag));
                yaml_event_type_t endType = isMap ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
                for (;;) {
                    Event child;
                    if (auto err = next(child)) return err;
                    if (child.ev.type == endType) {
                        // Block collections end where the next token starts; flow ones after the bracket.
                        n.endOffset = src_.byteOf(n.flow ? child.ev.end_mark.index : child.ev.start_mark.index);
                        return {};
                    }
                    // The child is appended before it is built, so a mapping's children alternate
                    // key and value in event order.
                    n.children.emplace_back();
                    if (auto err = build(child, n.children.back(), depth + 1)) return err;
                }
            }
            default:
                return Error::msg(fmt::format("yaml: line {}: unexpected event", e.start_mark.line + 1));
        }
    }

    // The tag as written, with the core prefix folded to "!!", or empty when there is none;
    // callers treat "!" as the non-specific tag.
    static std::string writtenTag(const yaml_char_t* t) {
        if (!t) return {};
        std::string_view s(reinterpret_cast<const char*>(t));
        if (s.starts_with(kYamlTagPrefix)) return "!!" + std::string(s.substr(kYamlTagPrefix.size()));
        return std::string(s);
    }

    /// An alias must name an anchor completed earlier in the document.
    Error checkAnchors(const Node& root) {
        std::unordered_set<std::string> known;
        Error err;
        // Children are walked before n's own anchor is recorded, so an alias inside the node it
        // names is rejected: "&a [*a]" fails. After the first error the walk returns without doing
        // anything.
        auto walk = [&](auto& self, const Node& n) -> void {
            if (err) return;
            if (n.isAlias() && !known.contains(n.value)) {
                err = Error::msg(fmt::format("yaml: line {}: unknown anchor '{}' referenced", n.line, n.value));
                return;
            }
            for (const Node& c : n.children) self(self, c);
            if (!n.anchor.empty()) known.insert(n.anchor);
        };
        walk(walk, root);
        return err;
    }

    // ---- comments -----------------------------------------------------------

    struct EntryRef {
        // Where a mapping key or sequence item begins (the "-" for block items), its column, and
        // the node whose head takes comment lines just above it.
        std::size_t offset;
        int column;
        Node* receiver;
    };
    // Where a node ends and which node takes a comment on that same line; for a mapping key and
    // for its value this is the value node.
    struct EndRef {
        std::size_t offset;
        Node* target;
    };
    // Start offset and column of every node, used as the fallback receiver for comments that come
    // before it.
    struct StartRef {
        std::size_t offset;
        int column;
        Node* node;
    };
    // The closing point of a non-empty collection and the column of its first entry, used to hand
    // deeper-indented comments below it to its foot; flow collections store the bracket's offset
    // with column 0.
    struct CloserRef {
        std::size_t offset;
        int column;
        Node* node;
    };
    // One comment or blank line found in a gap. trailing means it followed other text on its line,
    // and column is the comment's indentation, or 0 when trailing.
    struct Item {
        bool blank;
        bool trailing;
        std::size_t offset;
        int column;
        std::string text;
    };

    // Rescans the text with a second parser to get token spans, which the events do not give. It
    // stops at the stream end, at the first token at or after docEnd_, or silently at a scan
    // error. Tokens arrive in text order, so tokens_ is sorted by start.
    void scanTokens() {
        Parser p(src_.text());
        for (;;) {
            yaml_token_t t;
            if (!yaml_parser_scan(p.get(), &t)) return;
            Token tok{t.type, src_.byteOf(t.start_mark.index), src_.byteOf(t.end_mark.index),
                      t.type == YAML_SCALAR_TOKEN &&
                          (t.data.scalar.style == YAML_LITERAL_SCALAR_STYLE || t.data.scalar.style == YAML_FOLDED_SCALAR_STYLE)};
            yaml_token_delete(&t);
            tokens_.push_back(tok);
            if (tok.type == YAML_STREAM_END_TOKEN || tok.start >= docEnd_) return;
        }
    }

    /// Offset of the "-" that introduces a block sequence item.
    std::size_t dashBefore(std::size_t itemStart, std::size_t notBefore) const {
        // Searches back from the item's start, never before notBefore (the end of the previous
        // item), for the block entry token; when none is found the item's own start is used.
        auto it = std::lower_bound(tokens_.begin(), tokens_.end(), itemStart,
                                   [](const Token& t, std::size_t off) { return t.start < off; });
        while (it != tokens_.begin()) {
            --it;
            if (it->start < notBefore) break;
            if (it->type == YAML_BLOCK_ENTRY_TOKEN) return it->start;
        }
        return itemStart;
    }

    // Records, in tree order, the start, entry, closer and end references of n and its subtree.
    // lineTarget receives a comment found on the line where n ends, so both key and value pass the
    // value node and "key: v # c" lands on v.
    void collect(Node& n, Node* lineTarget) {
        starts_.push_back({n.startOffset, src_.columnOf(n.startOffset), &n});
        std::size_t firstEntry = n.startOffset;
        if (n.isMapping()) {
            // Keys and values are paired two at a time; an unpaired last child is not visited.
            for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
                Node& k = n.children[i];
                Node& v = n.children[i + 1];
                if (i == 0) firstEntry = k.startOffset;
                entries_.push_back({k.startOffset, src_.columnOf(k.startOffset), &k});
                collect(k, &v);
                collect(v, &v);
            }
        } else if (n.isSequence()) {
            std::size_t prevEnd = n.startOffset;
            for (std::size_t i = 0; i < n.children.size(); ++i) {
                Node& item = n.children[i];
                // Flow items start where their node starts, and block items at their dash, so a
                // comment above "- x" counts as above the entry.
                std::size_t at = n.flow ? item.startOffset : dashBefore(item.startOffset, prevEnd);
                if (i == 0) firstEntry = at;
                entries_.push_back({at, src_.columnOf(at), &item});
                collect(item, &item);
                prevEnd = item.endOffset;
            }
        }
        if ((n.isMapping() || n.isSequence()) && !n.children.empty()) {
            if (n.flow) {
                // For a flow collection endOffset lies just past the bracket, so the closer is
                // placed on the bracket itself.
                closers_.push_back({n.endOffset > 0 ? n.endOffset - 1 : 0, 0, &n});
            } else {
                // A block collection closes where the next token starts, and it claims comments by
                // the indentation of its first entry.
                closers_.push_back({n.endOffset, src_.columnOf(firstEntry), &n});
            }
        }
        ends_.push_back({n.endOffset, lineTarget});
    }

    // True when only spaces and tabs precede offset on its line, meaning the text at offset starts
    // the line.
    bool lineStartBefore(std::size_t offset) const {
        std::string_view t = src_.text();
        for (std::size_t i = src_.lineStart(offset); i < offset; ++i) {
            if (t[i] != ' ' && t[i] != '\t') return false;
        }
        return true;
    }

    /// Comments and blank lines in the text between two tokens.
    void scanGap(std::size_t from, std::size_t to, std::vector<Item>& out) const {
        std::string_view t = src_.text();
        bool atLineStart = lineStartBefore(from);
        std::size_t p = from;
        while (p < to) {
            std::size_t brk = p, brkLen = 0;
            while (brk < to && (brkLen = src_.breakAt(brk)) == 0) ++brk;
            std::size_t q = p;
            while (q < brk && (t[q] == ' ' || t[q] == '\t')) ++q;
            if (q < brk && t[q] == '#') {
                std::size_t e = brk;
                while (e > q && (t[e - 1] == ' ' || t[e - 1] == '\t')) --e;
                int col = atLineStart ? static_cast<int>(q - src_.lineStart(q)) : 0;
                // A comment after a value keeps the spaces before it, so aligned comments stay aligned.
                std::size_t from = atLineStart ? q : p;
                out.push_back({false, !atLineStart, q, col, std::string(t.substr(from, e - from))});
            } else if (q == brk && brk < to && atLineStart) {
                out.push_back({true, false, p, 0, {}});
            }
            if (brk >= to) break;
            p = brk + brkLen;
            // After the first break, every line in the gap starts fresh.
            atLineStart = true;
        }
    }

    /// A comment in the header of a literal or folded scalar ("key: | # note").
    void blockScalarHeaderComment(const Token& tok, std::vector<Item>& out) const {
        std::string_view t = src_.text();
        std::size_t e = tok.start;
        while (e < tok.end && src_.breakAt(e) == 0) ++e;
        // Looks from just after the indicator for a '#' preceded by a blank on the header line;
        // only the first one is taken, and its text keeps the blanks before it, as trailing
        // comments do in scanGap.
        for (std::size_t i = tok.start + 1; i < e; ++i) {
            if (t[i] == '#' && (t[i - 1] == ' ' || t[i - 1] == '\t')) {
                std::size_t end = e;
                while (end > i && (t[end - 1] == ' ' || t[end - 1] == '\t')) --end;
                std::size_t from = i;
                while (from > tok.start + 1 && (t[from - 1] == ' ' || t[from - 1] == '\t')) --from;
                out.push_back({false, true, i, 0, std::string(t.substr(from, end - from))});
                return;
            }
        }
    }

    /// Blank lines at the end of a literal or folded scalar's span that are
    /// layout, not content (all but the "keep" chomping drop them).
    std::size_t blockScalarTrailingBlanks(const Token& tok) const {
        std::string_view t = src_.text();
        std::size_t p = tok.start, e = tok.end;
        std::size_t brk = p, len = 0;
        while (brk < e && (len = src_.breakAt(brk)) == 0) ++brk;
        std::string_view header = t.substr(p, brk - p);
        header = header.substr(0, header.find('#'));
        // A keep indicator "+", an explicit indentation digit, or a span with no break after the
        // header gives no layout blanks.
        if (header.find_first_of("+123456789") != std::string_view::npos || brk >= e) return 0;
        // Lines of spaces no longer than the content's indentation are empty;
        // longer ones are content.
        std::size_t indent = std::string_view::npos, blanks = 0;
        // Counts the run of empty lines at the end, with the first content line setting indent.
        // For "|\n  a\n\n  \n" the indent is 2, and both the empty line and the two-space line
        // count, giving 2.
        p = brk + len;
        while (p < e) {
            std::size_t b = p;
            while (b < e && (len = src_.breakAt(b)) == 0) ++b;
            if (b >= e) break;  // no break: not a whole line
            std::size_t spaces = 0;
            while (p + spaces < b && t[p + spaces] == ' ') ++spaces;
            bool empty = p + spaces == b && (indent == std::string_view::npos || spaces <= indent);
            if (!empty && indent == std::string_view::npos) indent = spaces;
            blanks = empty ? blanks + 1 : 0;
            p = b + len;
        }
        // With no content line at all, nothing counts as layout.
        return indent == std::string_view::npos ? 0 : blanks;
    }

    // Joins several trailing comments on one node, adding a space only when the new text has no
    // leading blank of its own.
    static void appendLine(std::string& lineComment, const std::string& text) {
        if (!lineComment.empty() && !text.starts_with(' ') && !text.starts_with('\t')) lineComment += ' ';
        lineComment += text;
    }

    // First node that starts at or after offset and before docEnd_, also returning its column when
    // column is given.
    Node* firstStartAtOrAfter(std::size_t offset, int* column) const {
        auto it = std::lower_bound(starts_.begin(), starts_.end(), offset,
                                   [](const StartRef& s, std::size_t off) { return s.offset < off; });
        if (it == starts_.end() || it->offset >= docEnd_) return nullptr;
        if (column) *column = it->column;
        return it->node;
    }

    // Adds a trailing comment to a node's lineComment. For a block scalar header comment the
    // receiver is the node ending exactly at the scalar's token end. Otherwise it is the last node
    // ending at or before the comment on the same line, or else the next node to start, and with
    // none of these it becomes a document foot line.
    void attachTrailing(const Item& item, std::size_t blockScalarEnd, Document& doc) {
        Node* target = nullptr;
        if (blockScalarEnd != std::string_view::npos) {
            auto it = std::lower_bound(ends_.begin(), ends_.end(), blockScalarEnd,
                                       [](const EndRef& e, std::size_t off) { return e.offset < off; });
            if (it != ends_.end() && it->offset == blockScalarEnd) target = it->target;
        } else {
            auto it = std::upper_bound(ends_.begin(), ends_.end(), item.offset,
                                       [](std::size_t off, const EndRef& e) { return off < e.offset; });
            if (it != ends_.begin()) {
                --it;
                if (src_.lineOf(it->offset) == src_.lineOf(item.offset)) target = it->target;
            }
            if (!target) target = firstStartAtOrAfter(item.offset, nullptr);
        }
        if (target) {
            appendLine(target->lineComment, item.text);
        } else {
            doc.foot.push_back(item.text);
        }
    }

    // Places the full-line comments and blank lines of a gap ending at gapEnd. The following node
    // b is the entry starting exactly there, else any node starting there, else the next node when
    // no collection closes there. Comments deeper than b's column go to the foot of a collection
    // closing at gapEnd; once one goes to b's head, all later ones follow. For "a:\n  b: 1\n  #
    // x\nc: 2", "# x" has column 2, which is greater than c's 0, so it goes to the foot of the
    // inner mapping.
    void attachLines(const std::vector<Item>& items, std::size_t gapEnd, Document& doc) {
        Node* b = nullptr;
        int bColumn = -1;
        auto e = std::lower_bound(entries_.begin(), entries_.end(), gapEnd,
                                  [](const EntryRef& r, std::size_t off) { return r.offset < off; });
        if (e != entries_.end() && e->offset == gapEnd) {
            b = e->receiver;
            bColumn = e->column;
        } else {
            auto s = std::lower_bound(starts_.begin(), starts_.end(), gapEnd,
                                      [](const StartRef& r, std::size_t off) { return r.offset < off; });
            if (s != starts_.end() && s->offset == gapEnd) {
                b = s->node;
                bColumn = s->column;
            }
        }
        auto c0 = std::lower_bound(closers_.begin(), closers_.end(), gapEnd,
                                   [](const CloserRef& r, std::size_t off) { return r.offset < off; });
        auto c1 = c0;
        while (c1 != closers_.end() && c1->offset == gapEnd) ++c1;
        if (!b && c0 == c1) b = firstStartAtOrAfter(gapEnd, &bColumn);

        std::size_t blanks = 0;
        bool toHead = false;
        for (const Item& it : items) {
            if (it.blank) {
                ++blanks;
                continue;
            }
            std::vector<std::string>* dst;
            if (!toHead && c0 != c1 && it.column > bColumn) {
                // Closed collections are listed innermost first.
                Node* owner = (c1 - 1)->node;
                for (auto c = c0; c != c1; ++c) {
                    if (c->column <= it.column) {
                        owner = c->node;
                        break;
                    }
                }
                dst = &owner->foot;
            } else {
                toHead = true;
                dst = b ? &b->head : &doc.foot;
            }
            // Blank lines become empty strings placed before the comment that follows them.
            dst->insert(dst->end(), blanks, std::string());
            blanks = 0;
            dst->push_back(it.text);
        }
        // Blank lines after the last comment go to b's head; with no b they are dropped.
        if (blanks && b) b->head.insert(b->head.end(), blanks, std::string());
    }

    // Runs after the tree is built: scan tokens, collect references, sort each table by offset,
    // then visit every gap between consecutive tokens. The sort is stable, so equal offsets keep
    // collect's post-order and inner closers stay ahead of outer ones.
    void placeComments(Document& doc) {
        scanTokens();
        Node& root = *doc.root;
        collect(root, &root);
        auto byOffset = [](const auto& a, const auto& b) { return a.offset < b.offset; };
        std::stable_sort(entries_.begin(), entries_.end(), byOffset);
        std::stable_sort(starts_.begin(), starts_.end(), byOffset);
        std::stable_sort(ends_.begin(), ends_.end(), byOffset);
        std::stable_sort(closers_.begin(), closers_.end(), byOffset);

        // For a non-empty block root, comments up to its first entry are kept apart and split
        // below.
        bool blockRoot = (root.isMapping() || root.isSequence()) && !root.flow && !root.children.empty();
        Node* firstEntry = nullptr;
        std::size_t preRootEnd = root.startOffset;
        if (blockRoot) {
            auto e = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const EntryRef& r) { return r.receiver == &root.children[0]; });
            if (e != entries_.end()) {
                firstEntry = e->receiver;
                preRootEnd = e->offset;
            }
        }

        std::vector<Item> preRoot, afterProps;
        // Each gap runs from one token's end to the next one's start. A block scalar token also
        // contributes its header comment and its layout blank lines, and these come before the
        // gap's own items.
        for (std::size_t i = 0; i + 1 < tokens_.size(); ++i) {
            std::size_t from = tokens_[i].end, to = tokens_[i + 1].start;
            if (to > docEnd_) break;
            std::vector<Item> items;
            if (tokens_[i].blockScalar) blockScalarHeaderComment(tokens_[i], items);
            std::size_t headerItems = items.size();
            if (tokens_[i].blockScalar) {
                items.insert(items.end(), blockScalarTrailingBlanks(tokens_[i]), Item{true, false, from, 0, {}});
            }
            if (from < to) scanGap(from, to, items);
            // Gaps ending at or before the first entry are held back instead of being attached
            // now.
            if (to <= preRootEnd) {
                // Between the root's properties ("--- !tag") and its first entry.
                auto& dst = from >= root.startOffset && firstEntry ? afterProps : preRoot;
                dst.insert(dst.end(), items.begin(), items.end());
                continue;
            }
            std::vector<Item> lines;
            for (std::size_t k = 0; k < items.size(); ++k) {
                // Header comments of a block scalar go to that scalar's receiver, other trailing
                // comments go by position, and full-line items are grouped for attachLines.
                if (k < headerItems) {
                    attachTrailing(items[k], tokens_[i].end, doc);
                } else if (items[k].trailing) {
                    attachTrailing(items[k], std::string_view::npos, doc);
                } else {
                    lines.push_back(std::move(items[k]));
                }
            }
            if (!lines.empty()) attachLines(lines, to, doc);
        }

        // Comments above the root: what stands before the last blank line
        // belongs to the document, the rest to the first entry.
        while (!preRoot.empty() && preRoot.front().blank) preRoot.erase(preRoot.begin());
        // split falls just past the last blank line that follows a comment. For "# doc", a blank
        // line, "# key", then "key: 1", the first two go to doc.head and "# key" to the key's
        // head.
        std::size_t split = 0;
        bool seenComment = false;
        for (std::size_t k = 0; k < preRoot.size(); ++k) {
            if (!preRoot[k].blank) seenComment = true;
            else if (seenComment) split = k + 1;
        }
        // With no first entry, as for a scalar or flow root, everything goes to the document head.
        if (!firstEntry) split = preRoot.size();
        for (std::size_t k = 0; k < preRoot.size(); ++k) {
            std::vector<std::string>& dst = k < split ? doc.head : firstEntry->head;
            dst.push_back(preRoot[k].text);
        }
        for (const Item& it : afterProps) firstEntry->head.push_back(it.text);
    }

    Source src_;
    Parser parser_;
    // Node count checked against kMaxNodes across the whole document.
    std::size_t nodes_ = 0;
    std::size_t docEnd_ = 0;
    // Kept in text order, so the binary searches in dashBefore hold.
    std::vector<Token> tokens_;
    // Reference tables filled by collect and sorted by offset in placeComments before any lookup.
    std::vector<EntryRef> entries_;
    std::vector<StartRef> starts_;
    std::vector<EndRef> ends_;
    std::vector<CloserRef> closers_;
};

}  // namespace

// A leading UTF-8 byte order mark is dropped first, so offsets, lines and columns count from the
// character after it.
Result<Document> parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    Builder b(text);
    return b.run();
}

}  // namespace halvarin::config::yaml
