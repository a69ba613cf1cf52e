// Null-safe reading of API objects: a missing member or one of another type reads as empty.
#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::kube {

// The member at the path of keys, or a null value when any step is missing or not an object.
inline const nlohmann::json& JsonAt(const nlohmann::json& doc, std::initializer_list<const char*> path) {
  static const nlohmann::json kNull;
  const nlohmann::json* cur = &doc;
  for (const char* key : path) {
    if (!cur->is_object()) return kNull;
    auto it = cur->find(key);
    if (it == cur->end()) return kNull;
    cur = &*it;
  }
  return *cur;
}

// The text at the path, or "" when it is missing or not a text.
inline std::string JsonText(const nlohmann::json& doc, std::initializer_list<const char*> path) {
  const nlohmann::json& v = JsonAt(doc, path);
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace corvane::kube
