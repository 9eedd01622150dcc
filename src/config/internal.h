#pragma once
// Pieces of the config package below its public surface: decoding, encoding
// and the merge-preserving render. Used by the package itself and its tests.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/file_ops.h"
#include "config/yaml_node.h"

namespace halvarin::config {

/// Strictly decodes YAML text into a fresh Config: unknown keys, repeated keys
/// and values of the wrong kind are errors naming their line, joined with "; ".
/// Empty input gives an empty Config; only the first document is read.
base::Result<Config> parse(std::string_view text);

/// The node tree of a Config: fields in model order, empty ones left out,
/// tunnels by name in byte order.
yaml::Node toNode(const Config& cfg);

/// YAML text of a Config, two-space indentation.
base::Result<std::string> encode(const Config& cfg);

/// The new file content: the config merged into the existing text when that
/// round-trips exactly, else the header comment and the fresh encoding.
base::Result<std::string> render(const Config& cfg, std::string_view existing);

/// The merged text, or nothing when the existing text cannot take the merge
/// (blank, not a single mapping, anchors or aliases, or the result would not
/// read back as exactly `fresh`).
std::optional<std::string> mergeInto(std::string_view existing, const Config& cfg, std::string_view fresh);

/// Rewrites the old mapping's entries in place after the new one: kept keys
/// keep their key node and merged value, others go, new keys are appended.
void mergeMapping(yaml::Node& oldMap, const yaml::Node& newMap);

/// The merged value: old mappings merged, equal scalars and lists kept as
/// written, anything else the new node carrying the old node's comments.
yaml::Node mergeValue(yaml::Node oldValue, const yaml::Node& newValue);

/// Save with the file operations supplied.
base::Error Save(const Config& cfg, const std::string& path, FileOps& ops);

}  // namespace halvarin::config
