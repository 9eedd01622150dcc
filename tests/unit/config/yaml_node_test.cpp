/*
 * Tests the YAML layer: parse turns text into a Document with head comments and an optional root
 * Node, or into an error naming the line, and emit writes a Document back. Mappings store a flat
 * children list alternating key and value nodes. Each node carries its value, style, tag, line and
 * head, line and foot comments. The tests cover exact round trips, comment placement, styles and
 * tags, new strings surviving emit then parse, the emitter's style choices, errors and the nesting
 * limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/yaml_node.h"

using namespace halvarin::config;
using yaml::Node;

namespace {

// On a parse failure the error text is reported and an empty string returned, so the caller's
// comparison fails instead of dereferencing an empty result.
std::string roundTrip(const std::string& text) {
    auto doc = yaml::parse(text);
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().text());
    if (!doc) return {};
    auto out = yaml::emit(*doc);
    EXPECT_TRUE(out.has_value());
    return out ? *out : std::string();
}

const Node& valueOf(const Node& map, std::string_view key) {
    // Children alternate key and value, so the loop steps by two; the i + 1 < size test stops
    // before an unpaired trailing key.
    for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
        if (map.children[i].value == key) return map.children[i + 1];
    }
    // A missing key is a non-fatal failure; the static empty node lets the caller's checks run on.
    static Node none;
    ADD_FAILURE() << "no key " << key;
    return none;
}

// The same lookup, but it returns the key node, which holds the entry's head comments and line
// number.
const Node& keyOf(const Node& map, std::string_view key) {
    for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
        if (map.children[i].value == key) return map.children[i];
    }
    static Node none;
    ADD_FAILURE() << "no key " << key;
    return none;
}

}  // namespace

// Documents already in the emitter's layout come back byte for byte: every
// comment, blank line, key order and quoting style survives.
TEST(YamlNode, WellFormedDocumentsRoundTripExactly) {
    // The samples cover nested comments, chomping indicators with a header comment, flow
    // collections, nested and empty sequence items, anchors, aliases and tags.
    const char* docs[] = {
        "# header\n"
        "\n"
        "# above a\n"
        "a: 1   # beside a\n"
        "b: 'single'\n"
        "c: \"double\"\n"
        "\n"
        "d:\n"
        "  # above x\n"
        "  x: plain text\n"
        "  y: ~\n"
        "  # foot of d\n"
        "# above e\n"
        "e:   # beside e\n"
        "  - one # first\n"
        "  - 'two'\n"
        "  # foot of e\n"
        "# foot of the document\n",

        "lit: |\n  line one\n  line two\n"
        "strip: |- # header note\n  kept\n"
        "keep: \"text\\n\\n\"\n"
        "next: x\n"
        "clip: |\n  text\n"
        "\n"
        "# after a blank line\n"
        "last: y\n",

        "flow: {a: 1, b: [x, y]}\n"
        "empty_map: {}\n"
        "empty_list: []\n",

        "list:\n  - name: a\n    port: 1\n  - - nested\n    - list\n  -\n",

        "anchors:\n  base: &b\n    k: v\n  use: *b\n  tagged: !!str 80\n  local: !thing x\n",
    };
    for (const char* d : docs) EXPECT_EQ(roundTrip(d), d);
}

TEST(YamlNode, CommentsAttachWhereUsersExpectThem) {
    const std::string text =
        "# doc head\n"
        "\n"
        "# head of a\n"
        "a: 1 # line of a\n"
        "m:\n"
        "  k: v\n"
        "    # deeper than the next key: foot of m\n"
        "# head of z\n"
        "z: [p, q] # line of z\n"
        "# document end\n";
    auto doc = yaml::parse(text);
    ASSERT_TRUE(doc) << doc.error().text();
    const Node& root = *doc->root;
    // A comment followed by a blank line stays with the document head, while the comment directly
    // above a becomes the key's head.
    EXPECT_EQ(doc->head, (std::vector<std::string>{"# doc head", ""}));
    EXPECT_EQ(keyOf(root, "a").head, std::vector<std::string>{"# head of a"});
    // The line comment is stored with its leading space so it is written back as it was.
    EXPECT_EQ(valueOf(root, "a").lineComment, " # line of a");
    // Because it is indented deeper than the next key, this comment is the foot of m's value
    // rather than the head of z.
    EXPECT_EQ(valueOf(root, "m").foot, std::vector<std::string>{"# deeper than the next key: foot of m"});
    EXPECT_EQ(keyOf(root, "z").head, std::vector<std::string>{"# head of z"});
    EXPECT_EQ(valueOf(root, "z").lineComment, " # line of z");
    EXPECT_EQ(root.foot, std::vector<std::string>{"# document end"});
    EXPECT_EQ(valueOf(root, "a").line, 4);
    EXPECT_EQ(keyOf(root, "z").line, 9);
}

TEST(YamlNode, StylesAndTagsAreRecorded) {
    // Plain 80 resolves to the int tag but '80' to str. The explicit !!str on 5 overrides
    // resolution, and its spelling is kept in writtenTag.
    auto doc = yaml::parse("p: 80\nq: '80'\nr: \"x\"\ns: |\n  t\nu: >-\n  f\nv: true\nw: ~\nx: !!str 5\ny: 1.5\n");
    ASSERT_TRUE(doc);
    const Node& r = *doc->root;
    struct Case {
        const char* key;
        yaml::ScalarStyle style;
        std::string_view tag;
    } cases[] = {
        {"p", yaml::ScalarStyle::Plain, yaml::kIntTag},       {"q", yaml::ScalarStyle::SingleQuoted, yaml::kStrTag},
        {"r", yaml::ScalarStyle::DoubleQuoted, yaml::kStrTag}, {"s", yaml::ScalarStyle::Literal, yaml::kStrTag},
        {"u", yaml::ScalarStyle::Folded, yaml::kStrTag},       {"v", yaml::ScalarStyle::Plain, yaml::kBoolTag},
        {"w", yaml::ScalarStyle::Plain, yaml::kNullTag},       {"x", yaml::ScalarStyle::Plain, yaml::kStrTag},
        {"y", yaml::ScalarStyle::Plain, yaml::kFloatTag},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valueOf(r, c.key).style, c.style) << c.key;
        EXPECT_EQ(valueOf(r, c.key).tag, c.tag) << c.key;
    }
    // The literal block keeps its final newline under the default clip chomping.
    EXPECT_EQ(valueOf(r, "s").value, "t\n");
    EXPECT_EQ(valueOf(r, "x").writtenTag, "!!str");
}

// New text of any shape must read back as the same text (and as a string).
TEST(YamlNode, NewScalarsReadBackUnchanged) {
    const std::string values[] = {
        "", " lead", "trail ", "a: b", "#x", "a #b", "- x", "-x", "yes", "No", "null", "~", "123", "0x1F", "1.5",
        "true", "1:20", "multi\nline", "multi\nline\n", "two\n\n", "\ttab", "quote'd", "\"dq\"", "üñí", "emoji 😀",
        std::string("\x01" "ctrl"), "line\u2028sep", "[x]", "{y}", "a,b", "*star", "&amp", "!bang", "%pct", "@at",
        "`bt", "|pipe", ">gt", "---", "...", "? q", ":colon", "key:", std::string("nul\0in", 6), "\n lead break",
        " \n", "x\r\ny", "\xEF\xBB\xBF" "bom", std::string(1200, 'k'),
    };
    // Each value is written as a key, as its value and as a sequence item, then parsed back. The
    // values look like other types, start with indicators, or hold breaks, controls, NUL or a BOM,
    // or are long.
    for (const std::string& v : values) {
        yaml::Document doc;
        doc.root = Node::mapping();
        doc.root->children.push_back(Node::scalar(v));
        doc.root->children.push_back(Node::scalar(v));
        Node list = Node::sequence();
        list.children.push_back(Node::scalar(v));
        doc.root->children.push_back(Node::scalar("list"));
        doc.root->children.push_back(std::move(list));
        auto text = yaml::emit(doc);
        ASSERT_TRUE(text);
        auto back = yaml::parse(*text);
        ASSERT_TRUE(back) << *text << back.error().text();
        const Node& r = *back->root;
        ASSERT_EQ(r.children.size(), 4u) << *text;
        EXPECT_EQ(r.children[0].value, v) << *text;
        EXPECT_EQ(r.children[1].value, v) << *text;
        // The str tag must come back even for text like 123 or yes, so the emitter has to quote
        // such values.
        EXPECT_EQ(r.children[1].tag, yaml::kStrTag) << *text;
        EXPECT_EQ(r.children[3].children.at(0).value, v) << *text;
    }
}

TEST(YamlNode, EmitterChoosesReadableStyles) {
    yaml::Document doc;
    doc.root = Node::mapping();
    auto add = [&](std::string k, Node v) {
        doc.root->children.push_back(Node::scalar(std::move(k)));
        doc.root->children.push_back(std::move(v));
    };
    add("plain", Node::scalar("hello world"));
    add("number_text", Node::scalar("8080"));
    add("yes_text", Node::scalar("yes"));
    add("colon", Node::scalar("a: b"));
    // An int or bool tag lets 8080 and false stay plain, while the same text untagged is
    // double-quoted. "a: b" is single-quoted because ": " would start a mapping. An empty string
    // becomes "" and an empty mapping {}.
    add("number", Node::scalar("8080", yaml::kIntTag));
    add("flag", Node::scalar("false", yaml::kBoolTag));
    add("multi", Node::scalar("one\ntwo\n"));
    add("empty", Node::scalar(""));
    Node list = Node::sequence();
    list.children.push_back(Node::scalar("x"));
    add("list", std::move(list));
    add("none", Node::mapping());
    EXPECT_EQ(*yaml::emit(doc),
              "plain: hello world\n"
              "number_text: \"8080\"\n"
              "yes_text: \"yes\"\n"
              "colon: 'a: b'\n"
              "number: 8080\n"
              "flag: false\n"
              "multi: |\n  one\n  two\n"
              "empty: \"\"\n"
              "list:\n  - x\n"
              "none: {}\n");
}

// The folded block "one\ntwo" reads as "one two\n", which the literal form holds on one line.
TEST(YamlNode, FoldedScalarsAndFlowWithCommentsStayReadable) {
    // A folded scalar is written as literal text with the same value; a flow
    // list with a comment inside becomes a block list so the comment can stay.
    EXPECT_EQ(roundTrip("f: >\n  one\n  two\nl: [a,  # about a\n  b]\n"),
              "f: |\n  one two\nl:\n  - a  # about a\n  - b\n");
}

// Messages take the form "yaml: line N: ...". The &x [*x] case shows that an alias inside the node
// it names is unknown, so a node cannot refer to itself.
TEST(YamlNode, ErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"a: 1\nb: c: d\n", "yaml: line 2: mapping values are not allowed in this context"},
        {"a: 1\n\tb: 2\n", "yaml: line 2: found a tab character that violates indentation (while scanning a plain scalar at line 1)"},
        {"a: [1, 2\nb: 3\n", "yaml: line 2: did not find expected ',' or ']' (while parsing a flow sequence at line 1)"},
        {"a: *nope\n", "yaml: line 1: unknown anchor 'nope' referenced"},
        {"a: &x [*x]\n", "yaml: line 1: unknown anchor 'x' referenced"},
        {"a: b\nc: \xff\n", "yaml: line 2: invalid leading UTF-8 octet"},
    };
    for (const auto& c : cases) {
        auto doc = yaml::parse(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().text(), c.want);
    }
}

TEST(YamlNode, NestingIsBounded) {
    // kMaxDepth + 10 unclosed brackets must fail with the depth error rather than a
    // missing-bracket error, while 100 balanced levels stay within the limit.
    std::string deep(yaml::kMaxDepth + 10, '[');
    auto doc = yaml::parse(deep);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(), "yaml: line 1: exceeded max depth of 256");
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(yaml::parse(ok));
}

TEST(YamlNode, EmptyAndCommentOnlyTextsHaveNoDocument) {
    // Whitespace or comments alone parse successfully with a null root, so callers must check root
    // before use.
    for (const char* t : {"", "   \n", "# only a comment\n"}) {
        auto doc = yaml::parse(t);
        ASSERT_TRUE(doc);
        EXPECT_FALSE(doc->root) << t;
    }
    // Text after --- is dropped: emit gives back only the first document.
    auto two = yaml::parse("a: 1\n---\nb: 2\n");
    ASSERT_TRUE(two);
    EXPECT_EQ(*yaml::emit(*two), "a: 1\n");  // only the first document is read
}
