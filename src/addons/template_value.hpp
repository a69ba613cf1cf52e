// The data a template is rendered with: a text, a truth value, a list or a map of named values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::addons {

struct TemplateValue {
  enum class Kind { Text, Bool, List, Map };
  Kind kind = Kind::Text;
  std::string text;
  bool flag = false;
  std::vector<TemplateValue> items;                             // a list's elements, in order
  std::vector<std::pair<std::string, TemplateValue>> fields;    // a map's entries, in the order given
  bool html_safe = false;  // a text already escaped for HTML (the result of "html")

  static TemplateValue Text(std::string s);
  static TemplateValue Bool(bool b);
  static TemplateValue List(std::vector<TemplateValue> items);
  static TemplateValue Map(std::vector<std::pair<std::string, TemplateValue>> fields);

  // The entry named key of a map, or nullptr (also for anything that is not a map).
  const TemplateValue* Field(std::string_view key) const;
  // Whether an if, with or range takes its first branch: a non-empty text, list or map, or true.
  bool Truthy() const;
  // "text", "bool", "list" or "map", for messages.
  std::string_view KindName() const;
};

}  // namespace corvane::addons
