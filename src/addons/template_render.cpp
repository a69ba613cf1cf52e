/*
 * Evaluates a parsed tree against a TemplateValue. Renderer walks the Nodes and appends text and
 * printed values to one output string, with "." rebound by with and range. Run executes each
 * action's pipeline: it resolves operands through Value and applies the five functions in Call,
 * passing each command's result as the last argument of the next. The first error stops rendering,
 * and RenderTemplate then returns the error instead of the partial output.
 */
#include "addons/template_render.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "addons/template_parse.hpp"

namespace corvane::addons {
namespace {

using tmpl::Command;
using tmpl::Node;
using tmpl::Operand;
using tmpl::Pipeline;

class Renderer {
 public:
  explicit Renderer(std::string_view name) : name_(name) {}

  Status Nodes(const std::vector<Node>& nodes, const TemplateValue& dot, std::string& out) {
    for (const Node& n : nodes) TRY_STATUS(One(n, dot, out));
    return Ok();
  }

 private:
  Error At(int line, std::string_view what) const { return Error(fmt::format("template: {}:{}: {}", name_, line, what)); }

  Status One(const Node& n, const TemplateValue& dot, std::string& out) {
    switch (n.kind) {
      case Node::Kind::Text:
        out += n.text;
        return Ok();
      case Node::Kind::Output: {
        TRY_ASSIGN(TemplateValue v, Run(n.pipe, dot, n.line));
        // Booleans print as true or false and texts are escaped unless already html_safe. Lists
        // and maps cannot be printed.
        if (v.kind == TemplateValue::Kind::Bool) {
          out += v.flag ? "true" : "false";
        } else if (v.kind == TemplateValue::Kind::Text) {
          out += v.html_safe ? v.text : HtmlEscape(v.text);
        } else {
          return Fail(At(n.line, fmt::format("can't print a {}", v.KindName())));
        }
        return Ok();
      }
      case Node::Kind::If: {
        TRY_ASSIGN(TemplateValue v, Run(n.pipe, dot, n.line));
        return Nodes(v.Truthy() ? n.body : n.otherwise, dot, out);
      }
      // Unlike if, with runs its body with the pipeline's value as "."; the else branch keeps the
      // outer ".".
      case Node::Kind::With: {
        TRY_ASSIGN(TemplateValue v, Run(n.pipe, dot, n.line));
        return v.Truthy() ? Nodes(n.body, v, out) : Nodes(n.otherwise, dot, out);
      }
      // Each list element or map value becomes "." for one pass of the body. The else branch runs
      // after the loop when the value is empty, so an empty list renders only the else branch. A
      // text fails even when empty.
      case Node::Kind::Range: {
        TRY_ASSIGN(TemplateValue v, Run(n.pipe, dot, n.line));
        if (v.kind == TemplateValue::Kind::List) {
          for (const TemplateValue& item : v.items) TRY_STATUS(Nodes(n.body, item, out));
        } else if (v.kind == TemplateValue::Kind::Map) {
          // Entries in key order.
          std::vector<const std::pair<std::string, TemplateValue>*> entries;
          for (const auto& entry : v.fields) entries.push_back(&entry);
          // Keys are compared as std::string, byte by byte, so "B" sorts before "a". The entries
          // themselves keep their given order.
          std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
          for (const auto* entry : entries) TRY_STATUS(Nodes(n.body, entry->second, out));
        } else {
          return Fail(At(n.line, fmt::format("range can't iterate over a {}", v.KindName())));
        }
        return v.Truthy() ? Ok() : Nodes(n.otherwise, dot, out);
      }
    }
    return Ok();
  }

  Result<TemplateValue> Value(const Operand& op, const TemplateValue& dot, int line) const {
    switch (op.kind) {
      case Operand::Kind::Dot: return dot;
      case Operand::Kind::Literal: return TemplateValue::Text(op.literal);
      case Operand::Kind::Field: break;
    }
    // Walks the path one key at a time. With "." = {A: {B: "x"}}, ".A.B" gives "x". If A is a
    // text, the result is "can't evaluate field B in a text".
    const TemplateValue* at = &dot;
    for (const std::string& key : op.path) {
      if (at->kind != TemplateValue::Kind::Map) {
        return Fail(At(line, fmt::format("can't evaluate field {} in a {}", key, at->KindName())));
      }
      at = at->Field(key);
      if (at == nullptr) return Fail(At(line, fmt::format("map has no entry for key \"{}\"", key)));
    }
    return *at;
  }

  // The text of a scalar argument of a function.
  Result<std::string> Scalar(const std::string& function, const TemplateValue& v, int line) const {
    // eq and ne compare these texts, so a true boolean equals the text "true".
    if (v.kind == TemplateValue::Kind::Text) return v.text;
    if (v.kind == TemplateValue::Kind::Bool) return std::string(v.flag ? "true" : "false");
    return Fail(At(line, fmt::format("{} of a {}", function, v.KindName())));
  }

  Result<TemplateValue> Call(const Command& cmd, const std::vector<TemplateValue>& args, int line) const {
    const std::string& f = cmd.function;
    // The piped value counts as an argument. For example, ".A | eq \"x\"" calls eq with ["x", A].
    const size_t want = (f == "eq" || f == "ne") ? 2 : 1;
    if (args.size() != want) return Fail(At(line, "wrong number of arguments for " + f));
    if (f == "html") {
      TRY_ASSIGN(std::string text, Scalar(f, args[0], line));
      // An argument that is already html_safe is not escaped a second time.
      TemplateValue v = TemplateValue::Text(args[0].html_safe ? text : HtmlEscape(text));
      v.html_safe = true;
      return v;
    }
    if (f == "not") return TemplateValue::Bool(!args[0].Truthy());
    if (f == "len") {
      const TemplateValue& a = args[0];
      if (a.kind == TemplateValue::Kind::Bool) return Fail(At(line, "len of a bool"));
      // A text's length is its byte count. The count is returned as text so it can be printed or
      // compared.
      const size_t n = a.kind == TemplateValue::Kind::Text ? a.text.size()
                       : a.kind == TemplateValue::Kind::List ? a.items.size()
                                                             : a.fields.size();
      return TemplateValue::Text(std::to_string(n));
    }
    TRY_ASSIGN(std::string left, Scalar(f, args[0], line));
    TRY_ASSIGN(std::string right, Scalar(f, args[1], line));
    // The result is true for eq when the texts are equal and true for ne when they differ.
    return TemplateValue::Bool((left == right) == (f == "eq"));
  }

  Result<TemplateValue> Run(const Pipeline& pipe, const TemplateValue& dot, int line) const {
    std::optional<TemplateValue> piped;
    for (const Command& cmd : pipe.commands) {
      std::vector<TemplateValue> args;
      for (const Operand& op : cmd.args) {
        TRY_ASSIGN(TemplateValue v, Value(op, dot, line));
        args.push_back(std::move(v));
      }
      if (piped) args.push_back(std::move(*piped));
      if (cmd.function.empty()) {
        // The parser allows a bare operand only as the first command, with exactly one operand, so
        // args holds just that value.
        piped = std::move(args.front());
      } else {
        TRY_ASSIGN(TemplateValue v, Call(cmd, args, line));
        piped = std::move(v);
      }
    }
    // The parser guarantees at least one command, so piped is set here.
    return std::move(*piped);
  }

  std::string_view name_;
};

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

Result<std::string> RenderTemplate(std::string_view name, std::string_view text, const TemplateValue& data) {
  TRY_ASSIGN(std::vector<Node> nodes, tmpl::Parse(name, text));
  std::string out;
  // The template's size serves only as a first guess for the output's capacity.
  out.reserve(text.size());
  TRY_STATUS(Renderer(name).Nodes(nodes, data, out));
  return out;
}

Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const std::map<std::string, std::string>& values) {
  std::vector<std::pair<std::string, TemplateValue>> fields;
  // The std::map is iterated in key order, so the Map's entries are sorted by key.
  for (const auto& [key, value] : values) fields.emplace_back(key, TemplateValue::Text(value));
  return RenderTemplate(name, text, TemplateValue::Map(std::move(fields)));
}

}  // namespace corvane::addons
