#pragma once
// A YAML node tree that keeps what a user wrote: key order, scalar styles,
// tags, anchors, line numbers and comments. libyaml scans and parses the text;
// comments (which libyaml drops) are read from the text between its tokens and
// attached to nodes. The emitter writes the tree back in block style with two
// spaces of indentation.
//
// Comment placement:
//  - `head`: whole-line comments (and blank lines, as empty strings) just above
//    a mapping key or a sequence item; stored on the key node or the item.
//  - `lineComment`: a comment at the end of a value's line; stored on the value
//    (also for "key: # note" above a nested block).
//  - `foot`: comment lines after the last entry of a block collection that are
//    indented at least as deep as its entries; stored on the collection.
// Every comment line is kept as written from its "#" on, without trailing blanks.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvarin::config::yaml {

/// Short forms of the standard tags.
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMergeTag = "!!merge";

/// What a node is.
enum class NodeKind { Scalar, Mapping, Sequence, Alias };

/// How a scalar is written. `Any` lets the emitter choose.
enum class ScalarStyle { Any, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

/// One node. A mapping's children alternate key, value.
struct Node {
    NodeKind kind = NodeKind::Scalar;
    /// The resolved tag in short form ("!!str", "!!int", "!!map", or a user tag).
    std::string tag;
    /// The tag as written in the text ("!!str", "!local"); empty when implicit.
    std::string writtenTag;
    /// Scalar text; for an alias, the anchor it names.
    std::string value;
    std::string anchor;
    ScalarStyle style = ScalarStyle::Any;
    /// Collections: written in flow style ("{a: 1}", "[x]").
    bool flow = false;
    std::vector<Node> children;

    std::vector<std::string> head;
    std::string lineComment;
    std::vector<std::string> foot;

    /// 1-based position of the node's first character; 0 for nodes not read from text.
    int line = 0;
    int column = 0;
    /// Byte offsets of the node in the parsed text (end exclusive).
    std::size_t startOffset = 0;
    std::size_t endOffset = 0;

    /// A plain-chosen scalar with the given text and tag.
    static Node scalar(std::string value, std::string_view tag = kStrTag);
    /// An empty block mapping.
    static Node mapping();
    /// An empty block sequence.
    static Node sequence();

    bool isScalar() const { return kind == NodeKind::Scalar; }
    bool isMapping() const { return kind == NodeKind::Mapping; }
    bool isSequence() const { return kind == NodeKind::Sequence; }
    bool isAlias() const { return kind == NodeKind::Alias; }
    /// True when the node or any node below it carries a comment.
    bool hasComments() const;
};

/// A parsed document: comments above and below the root, and the root (absent
/// for a stream without a document, such as an empty or comment-only text).
struct Document {
    std::vector<std::string> head;
    std::optional<Node> root;
    std::vector<std::string> foot;
};

/// Parses the first document of a UTF-8 text. Syntax errors read
/// "yaml: line N: <problem>"; an alias to an unknown anchor, nesting deeper
/// than `kMaxDepth` and a text with more than `kMaxNodes` nodes are errors too.
base::Result<Document> parse(std::string_view text);

/// Writes a document in block style with two-space indentation. Scalars keep
/// their style where it still reads back as the same value; new scalars are
/// plain when that is unambiguous, else quoted. Fails only for text that is not
/// valid UTF-8.
base::Result<std::string> emit(const Document& doc);

/// The tag a plain scalar with this text resolves to.
std::string_view resolvePlain(std::string_view text);

/// True when the tree contains an anchor or an alias.
bool hasAnchorsOrAliases(const Node& node);

/// Deepest nesting that parse accepts.
inline constexpr int kMaxDepth = 256;
/// Most nodes that parse accepts in one document.
inline constexpr std::size_t kMaxNodes = 4u << 20;

}  // namespace halvarin::config::yaml
