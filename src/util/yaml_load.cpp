#include "util/yaml_load.hpp"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

namespace corvane::utils {
namespace {

std::string Position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

// Thrown from inside the parser's callbacks to stop it at the first breach; caught in LoadYaml.
struct Refused {
  std::string text;
};

// What a node is as a mapping key: a text (any scalar), null, or a collection.
struct KeyOf {
  enum Kind { kText, kNull, kCollection } kind;
  std::string text;
};

// Walks the parser's events, counting every node once and every alias as a copy of what its anchor
// holds. Anchors of collections still open when an alias names them are cycles.
class BoundsCheck : public YAML::EventHandler {
 public:
  explicit BoundsCheck(const YamlLimits& limits) : limits_(limits) { sizes_.push_back(0); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const KeyOf key{KeyOf::kNull, ""};
    Child(mark, key);
    Leaf(mark, anchor, key);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    const KeyOf key{KeyOf::kText, value};
    Child(mark, key);
    Leaf(mark, anchor, key);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= sizes_.size() || sizes_[anchor] == 0) Refuse(mark, "alias of a node that contains it");
    Child(mark, keys_[anchor]);
    Count(mark, sizes_[anchor]);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Child(mark, {KeyOf::kCollection, ""});
    Open(mark, anchor, false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Child(mark, {KeyOf::kCollection, ""});
    Open(mark, anchor, true);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    YAML::anchor_t anchor;
    std::size_t nodes;  // this collection and everything in it so far
    bool map;
    std::size_t children = 0;    // direct ones; in a mapping keys and values alternate
    std::set<std::string> keys;  // a mapping's text keys so far
  };

  [[noreturn]] static void Refuse(const YAML::Mark& mark, const std::string& what) {
    throw Refused{Position(mark) + what};
  }

  // n more nodes, inside the innermost open collection.
  void Count(const YAML::Mark& mark, std::size_t n) {
    total_ += n;
    if (total_ > limits_.max_nodes) {
      Refuse(mark, fmt::format("the document holds more than {} nodes, aliases counted in full", limits_.max_nodes));
    }
    if (!open_.empty()) open_.back().nodes += n;
  }

  void Record(YAML::anchor_t anchor, std::size_t n) {
    if (anchor == YAML::NullAnchor) return;
    if (sizes_.size() <= anchor) sizes_.resize(anchor + 1, 0);
    sizes_[anchor] = n;
  }

  void Leaf(const YAML::Mark& mark, YAML::anchor_t anchor, const KeyOf& key) {
    Count(mark, 1);
    Record(anchor, 1);
    RecordKey(anchor, key);
  }

  void RecordKey(YAML::anchor_t anchor, const KeyOf& key) {
    if (anchor == YAML::NullAnchor) return;
    if (keys_.size() <= anchor) keys_.resize(anchor + 1, KeyOf{KeyOf::kCollection, ""});
    keys_[anchor] = key;
  }

  // One more node directly inside the innermost collection, key saying what it is as a key. A
  // mapping's keys must be texts, and differ: yaml-cpp would keep a key given twice, and any writer merge
  // them; null and collection keys could not be told apart so, and none of our readers (nor kubeadm or
  // kubectl, whose documents are JSON underneath) takes them.
  void Child(const YAML::Mark& mark, const KeyOf& key) {
    if (open_.empty()) return;
    Frame& f = open_.back();
    if (f.map && f.children % 2 == 0) {
      if (key.kind == KeyOf::kNull) Refuse(mark, "a mapping key is null");
      if (key.kind == KeyOf::kCollection) Refuse(mark, "a mapping key is a collection");
      if (!f.keys.insert(key.text).second) Refuse(mark, fmt::format("key {} is given twice", key.text));
    }
    ++f.children;
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, bool map) {
    if (open_.size() >= limits_.max_depth) {
      Refuse(mark, fmt::format("collections nested deeper than {} levels", limits_.max_depth));
    }
    Count(mark, 1);
    // Its size is known when it closes; an alias of it before then is a cycle (its size stays 0).
    Record(anchor, 0);
    RecordKey(anchor, {KeyOf::kCollection, ""});
    open_.push_back(Frame{anchor, 1, map, 0, {}});
  }

  void Close() {
    const Frame f = open_.back();
    open_.pop_back();
    Record(f.anchor, f.nodes);
    // The collection itself was counted in its parent when it opened; its contents join it now.
    if (!open_.empty()) open_.back().nodes += f.nodes - 1;
  }

  const YamlLimits& limits_;
  std::vector<std::size_t> sizes_;  // by anchor: nodes the anchored node stands for (0: still open)
  std::vector<KeyOf> keys_;         // by anchor: what the anchored node is as a key
  std::vector<Frame> open_;
  std::size_t total_ = 0;
};

// The length of the UTF-8 sequence at s[i], or 0 when it is not one (overlong forms, surrogates and
// code points past U+10FFFF included).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  const unsigned c = byte(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return byte(i + 1) >= lo && byte(i + 1) <= hi && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return byte(i + 1) >= lo && byte(i + 1) <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Fails with the position (line and column in characters, from 1) of the first byte that is not UTF-8,
// or of the first control character other than tab and the line breaks: YAML text holds none (escapes
// in quoted scalars stand for them, and yaml-cpp's writer uses those), and yaml-cpp reads some of them
// wrongly ("\0N" as a lone byte 0x85).
Status CheckText(std::string_view text) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size(); ++column) {
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) return Fail(fmt::format("line {}, column {}: the text is not UTF-8", line, column));
    if (const unsigned char c = text[i]; c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return Fail(fmt::format("line {}, column {}: the text holds a control character (U+{:04X})", line, column, c));
    }
    if (text[i] == '\n') {
      ++line;
      column = 0;
    }
    i += n;
  }
  return Ok();
}

}  // namespace

Result<YAML::Node> LoadYaml(std::string_view text, const YamlLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return Fail(fmt::format("YAML text of {} bytes is larger than the limit of {} bytes", text.size(), limits.max_bytes));
  }
  TRY_STATUS(CheckText(text));
  try {
    {
      std::istringstream in{std::string(text)};
      YAML::Parser parser(in);
      BoundsCheck check(limits);
      parser.HandleNextDocument(check);
    }
    return YAML::Load(std::string(text));
  } catch (const Refused& r) {
    return Fail(r.text);
  } catch (const YAML::Exception& e) {
    return Fail(Position(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace corvane::utils
