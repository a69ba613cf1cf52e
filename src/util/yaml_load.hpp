// Loading untrusted YAML text with bounds: its size, how deep collections nest, and how many nodes
// its aliases stand for. yaml-cpp shares an aliased node instead of copying it, so a few lines of
// anchors can describe billions of nodes (or a node that contains itself) and any walk over the tree
// (cloning, writing, converting) would never end; these documents are refused before they are loaded.
#pragma once

#include <cstddef>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "util/error.hpp"

namespace corvane::utils {

struct YamlLimits {
  std::size_t max_bytes = 1 << 20;    // text longer than this is refused unread
  std::size_t max_depth = 64;         // collections inside collections
  std::size_t max_nodes = 100000;     // nodes of the document with every alias counted as a copy
};

// The first document of text as a node tree (an empty text gives a null node). Never throws. Fails with
// "YAML text of N bytes is larger than the limit of M bytes", "line L, column C: the text is not UTF-8"
// (YAML is Unicode text, and bytes that are not UTF-8 would not be written back as they were read), "line
// L, column C: the text holds a control character (U+XXXX)" (any but tab, line feed and carriage return;
// quoted scalars say them with escapes), "line L, column C: collections nested
// deeper than N levels", "line L, column C: the document holds more than N nodes, aliases counted in
// full",
// "line L, column C: alias of a node that contains it", "line L, column C: key K is given twice" (a
// mapping's keys must differ, an alias counting as the text it names), "line L, column C: a mapping key
// is null" or "... is a collection" (keys must be texts), or yaml-cpp's own message for malformed text
// ("line L, column C: <message>"). Line and column count from 1.
Result<YAML::Node> LoadYaml(std::string_view text, const YamlLimits& limits = {});

}  // namespace corvane::utils
