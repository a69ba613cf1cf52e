#include "addons/template_render.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::addons {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9'); }

std::string_view TrimActionSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The key of an action body ".KEY", or an empty view when the body is anything else.
std::string_view KeyOf(std::string_view body) {
  if (body.size() < 2 || body[0] != '.' || !IsKeyStart(body[1])) return {};
  std::string_view key = body.substr(1);
  return std::all_of(key.begin(), key.end(), IsKeyChar) ? key : std::string_view{};
}

}  // namespace

std::string HtmlEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  int line = 1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find(kOpen, pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    out += literal;
    line += static_cast<int>(std::count(literal.begin(), literal.end(), '\n'));
    if (open == std::string_view::npos) break;

    size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) return Fail(fmt::format("template: {}:{}: unclosed action", name, line));
    std::string_view action = text.substr(open, close + kClose.size() - open);
    std::string_view body = TrimActionSpace(text.substr(open + kOpen.size(), close - open - kOpen.size()));
    std::string_view key = KeyOf(body);
    if (key.empty()) return Fail(fmt::format("template: {}:{}: unsupported action {}", name, line, action));
    auto value = values.find(std::string(key));
    if (value == values.end()) {
      return Fail(fmt::format("template: {}:{}: map has no entry for key \"{}\"", name, line, key));
    }
    out += HtmlEscape(value->second);
    line += static_cast<int>(std::count(action.begin(), action.end(), '\n'));
    pos = close + kClose.size();
  }
  return out;
}

}  // namespace corvane::addons
