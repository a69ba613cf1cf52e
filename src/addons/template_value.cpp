/*
 * Builds TemplateValues of each kind and answers the questions the renderer asks of them: a map
 * lookup by name, truthiness, and a kind name for messages.
 */
#include "addons/template_value.hpp"

namespace corvane::addons {

TemplateValue TemplateValue::Text(std::string s) {
  // The default kind is Text, so only the text needs to be set.
  TemplateValue v;
  v.text = std::move(s);
  return v;
}

TemplateValue TemplateValue::Bool(bool b) {
  TemplateValue v;
  v.kind = Kind::Bool;
  v.flag = b;
  return v;
}

TemplateValue TemplateValue::List(std::vector<TemplateValue> items) {
  TemplateValue v;
  v.kind = Kind::List;
  v.items = std::move(items);
  return v;
}

TemplateValue TemplateValue::Map(std::vector<std::pair<std::string, TemplateValue>> fields) {
  TemplateValue v;
  v.kind = Kind::Map;
  v.fields = std::move(fields);
  return v;
}

const TemplateValue* TemplateValue::Field(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  // The lookup is a linear search. If names repeat, the first entry with the name wins.
  for (const auto& [name, value] : fields) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool TemplateValue::Truthy() const {
  switch (kind) {
    case Kind::Text: return !text.empty();
    case Kind::Bool: return flag;
    case Kind::List: return !items.empty();
    case Kind::Map: return !fields.empty();
  }
  // This is reached only for a kind outside the enumeration.
  return false;
}

std::string_view TemplateValue::KindName() const {
  switch (kind) {
    case Kind::Text: return "text";
    case Kind::Bool: return "bool";
    case Kind::List: return "list";
    case Kind::Map: return "map";
  }
  return "value";
}

}  // namespace corvane::addons
