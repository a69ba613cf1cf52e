/*
 * Turns template text into a tree of Nodes in two passes. Lex splits the text into literal pieces
 * and {{...}} actions, applying trim markers and dropping comments. Parser then consumes those
 * items in order, building if/with/range blocks recursively and parsing each pipeline into
 * commands and operands. Errors name the template and the line where the offending item begins,
 * and Parse returns either the whole tree or the first error.
 */
#include "addons/template_parse.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace corvane::addons::tmpl {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9'); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int Lines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// One piece of the text: literal text, or an action with its trimmed body.
struct Item {
  bool action = false;
  std::string text;      // literal text, or the action's body
  std::string raw;       // the action as written, for messages
  int line = 1;
};

Error At(std::string_view name, int line, std::string_view what) {
  return Error(fmt::format("template: {}:{}: {}", name, line, what));
}

// Scans from pos to each "{{", emitting the literal before it and then the action through its
// "}}". line counts the line ends consumed so far, so each item records the line it starts on.
// trim_next carries one action's right trim marker over to the next literal.
Result<std::vector<Item>> Lex(std::string_view name, std::string_view text) {
  std::vector<Item> items;
  size_t pos = 0;
  int line = 1;
  bool trim_next = false;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    // Line ends are counted before trimming, so white space removed by a trim marker still
    // advances line.
    const int literal_lines = Lines(literal);
    if (trim_next) {
      while (!literal.empty() && IsSpace(literal.front())) literal.remove_prefix(1);
    }
    // "{{-" trims only when white space follows it, so "{{-x}}" keeps the dash as part of its
    // body.
    const bool trim_left = open != std::string_view::npos && open + 3 < text.size() && text[open + 2] == '-' &&
                           IsSpace(text[open + 3]);
    if (trim_left) {
      while (!literal.empty() && IsSpace(literal.back())) literal.remove_suffix(1);
    }
    if (!literal.empty()) items.push_back(Item{.text = std::string(literal), .line = line});
    line += literal_lines;
    if (open == std::string_view::npos) break;

    size_t inner = open + (trim_left ? 3 : 2);
    size_t close;
    std::string_view after_marker = text.substr(inner);
    const size_t comment_at = after_marker.find_first_not_of(" \t\r\n");
    if (comment_at != std::string_view::npos && after_marker.substr(comment_at).starts_with("/*")) {
      size_t end = text.find("*/", inner + comment_at + 2);
      if (end == std::string_view::npos) return Fail(At(name, line, "unclosed comment"));
      close = text.find("}}", end + 2);
      if (close == std::string_view::npos || Trim(text.substr(end + 2, close - end - 2)).find_first_not_of('-') !=
                                                 std::string_view::npos) {
        return Fail(At(name, line, "unclosed comment"));
      }
    } else {
      close = text.find("}}", inner);
      if (close == std::string_view::npos) return Fail(At(name, line, "unclosed action"));
    }
    // The test close >= inner + 2 keeps both the space and the dash inside the action. For
    // example, in "{{ .A -}}" the body ends before the dash and trim_next is set.
    const bool trim_right = close >= inner + 2 && text[close - 1] == '-' && IsSpace(text[close - 2]);
    std::string_view body = text.substr(inner, (trim_right ? close - 1 : close) - inner);
    Item item{.action = true, .text = std::string(Trim(body)), .raw = std::string(text.substr(open, close + 2 - open)),
              .line = line};
    // The action's own line ends advance line, so the next item starts on the line after them.
    line += Lines(item.raw);
    if (!item.text.starts_with("/*")) items.push_back(std::move(item));
    trim_next = trim_right;
    pos = close + 2;
  }
  return items;
}

// Splits at the separator outside double-quoted texts; returns nothing when a quote is left open.
std::optional<std::vector<std::string>> SplitOutsideQuotes(std::string_view s, bool (*is_sep)(char)) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  // Inside quotes, a backslash copies itself and the next character, so an escaped quote does not
  // end the text and separators are kept. Adjacent separators produce empty parts; for example "a
  // b" split at spaces gives "a", "" and "b".
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < s.size()) {
        cur += s[++i];
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
      cur += c;
    } else if (is_sep(c)) {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (quoted) return std::nullopt;
  parts.push_back(std::move(cur));
  return parts;
}

std::optional<Operand> ParseOperand(std::string_view word) {
  if (word == ".") return Operand{};
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
    Operand op{.kind = Operand::Kind::Literal};
    for (size_t i = 1; i + 1 < word.size(); ++i) {
      char c = word[i];
      if (c == '\\') {
        // A backslash just before the closing quote is rejected, because it would escape that
        // quote. For example, the word "a\" (size 4) fails at i = 2, since 2 + 2 >= 4.
        if (i + 2 >= word.size()) return std::nullopt;
        c = word[++i];
        if (c == 'n') c = '\n';
        else if (c == 't') c = '\t';
        else if (c != '\\' && c != '"') return std::nullopt;
      }
      op.literal += c;
    }
    return op;
  }
  if (word.empty() || word.front() != '.') return std::nullopt;
  Operand op{.kind = Operand::Kind::Field};
  size_t pos = 0;
  while (pos < word.size()) {
    // Each segment needs a dot followed by a key start. ".a.b" gives the path [a, b], while "..a",
    // ".a." and ".a-b" are all rejected.
    if (word[pos] != '.' || pos + 1 >= word.size() || !IsKeyStart(word[pos + 1])) return std::nullopt;
    size_t end = pos + 1;
    while (end < word.size() && IsKeyChar(word[end])) ++end;
    op.path.emplace_back(word.substr(pos + 1, end - pos - 1));
    pos = end;
  }
  return op;
}

std::optional<Pipeline> ParsePipeline(std::string_view text) {
  auto commands = SplitOutsideQuotes(text, [](char c) { return c == '|'; });
  if (!commands) return std::nullopt;
  Pipeline pipe;
  for (size_t i = 0; i < commands->size(); ++i) {
    auto words = SplitOutsideQuotes(Trim((*commands)[i]), IsSpace);
    if (!words) return std::nullopt;
    // Empty words come from runs of white space. A command with no words left, as in "a || b" or
    // an empty if condition, fails.
    std::erase_if(*words, [](const std::string& w) { return w.empty(); });
    if (words->empty()) return std::nullopt;
    Command cmd;
    size_t first = 0;
    // A first word that starts with a letter or underscore must be one of kFunctions, so "{{ foo
    // }}" fails. A function with no operands, such as "{{ len }}", parses here and fails only when
    // rendered.
    if (IsKeyStart(words->front().front())) {
      if (std::find(std::begin(kFunctions), std::end(kFunctions), words->front()) == std::end(kFunctions)) {
        return std::nullopt;
      }
      cmd.function = words->front();
      first = 1;
    } else if (words->size() != 1 || i > 0) {
      return std::nullopt;  // a bare operand takes no arguments and cannot receive a piped value
    }
    for (size_t w = first; w < words->size(); ++w) {
      auto op = ParseOperand((*words)[w]);
      if (!op) return std::nullopt;
      cmd.args.push_back(std::move(*op));
    }
    pipe.commands.push_back(std::move(cmd));
  }
  return pipe;
}

// The first word of an action body and the rest.
std::pair<std::string_view, std::string_view> Keyword(std::string_view body) {
  // The keyword must be key characters followed by white space or the end. ".A" and "if.A" yield
  // an empty word with the whole body as the rest.
  size_t end = 0;
  while (end < body.size() && IsKeyChar(body[end])) ++end;
  if (end == 0 || (end < body.size() && !IsSpace(body[end]))) return {{}, body};
  return {body.substr(0, end), Trim(body.substr(end))};
}

class Parser {
 public:
  Parser(std::string_view name, std::vector<Item> items) : name_(name), items_(std::move(items)) {}

  // List consumes everything it can. A non-null stop at the top level is a stray {{else}} or
  // {{end}}, reported by its first word, for example "unexpected {{end}}".
  Result<std::vector<Node>> Top() {
    std::vector<Node> nodes;
    TRY_ASSIGN(const Item* stop, List(nodes));
    if (stop != nullptr) return Fail(At(name_, stop->line, fmt::format("unexpected {{{{{}}}}}", Keyword(stop->text).first)));
    return nodes;
  }

 private:
  // Parses nodes into out up to an {{else}} or {{end}}, which it returns (nullptr at the end of the text).
  Result<const Item*> List(std::vector<Node>& out) {
    // next_ is shared by the recursive List and Block calls, so each item is consumed exactly once
    // and nested blocks continue where the inner one stopped.
    while (next_ < items_.size()) {
      const Item& item = items_[next_++];
      if (!item.action) {
        out.push_back(Node{.text = item.text, .line = item.line});
        continue;
      }
      auto [word, rest] = Keyword(item.text);
      // The stopping item is returned unconsumed in meaning. Block or Top decides whether it is
      // allowed where it appears.
      if (word == "end" || word == "else") return &item;
      if (word == "if" || word == "with" || word == "range") {
        TRY_ASSIGN(Node block, Block(item, word, rest));
        out.push_back(std::move(block));
        continue;
      }
      // A first word that is neither a block keyword nor a function, such as define, template or
      // break, is unsupported. An empty word means the action starts with an operand.
      if (!word.empty() && std::find(std::begin(kFunctions), std::end(kFunctions), word) == std::end(kFunctions)) {
        return Fail(Unsupported(item));
      }
      auto pipe = ParsePipeline(item.text);
      if (!pipe) return Fail(Unsupported(item));
      out.push_back(Node{.kind = Node::Kind::Output, .pipe = std::move(*pipe), .line = item.line});
    }
    return static_cast<const Item*>(nullptr);
  }

  // The block opened by item (keyword word, pipeline text rest), through its {{end}}.
  Result<Node> Block(const Item& item, std::string_view word, std::string_view rest) {
    auto pipe = ParsePipeline(rest);
    if (!pipe) return Fail(Unsupported(item));
    Node node{.kind = word == "if" ? Node::Kind::If : word == "with" ? Node::Kind::With : Node::Kind::Range,
              .pipe = std::move(*pipe),
              .line = item.line};
    TRY_ASSIGN(const Item* stop, List(node.body));
    // A block with no {{end}} is reported at the line of its opening action.
    if (stop == nullptr) return Fail(At(name_, item.line, "unexpected EOF"));
    auto [stop_word, stop_rest] = Keyword(stop->text);
    if (stop_word == "else") {
      if (!stop_rest.empty()) {
        // "else if": the rest of the chain is one nested block that shares this block's {{end}}.
        auto [chained, chained_rest] = Keyword(stop_rest);
        // "else if" is accepted only inside an if. The nested Block consumes items through the
        // shared {{end}}, so the outer block returns right after it.
        if (word != "if" || chained != "if") return Fail(Unsupported(*stop));
        TRY_ASSIGN(Node nested, Block(*stop, chained, chained_rest));
        node.otherwise.push_back(std::move(nested));
        return node;
      }
      // After a plain {{else}}, the next stop must be {{end}}; a second {{else}} fails.
      TRY_ASSIGN(stop, List(node.otherwise));
      if (stop == nullptr) return Fail(At(name_, item.line, "unexpected EOF"));
      if (Keyword(stop->text).first != "end") return Fail(At(name_, stop->line, "unexpected {{else}}"));
    }
    // Words after end, as in "{{end x}}", make the action unsupported.
    if (!Keyword(stop->text).second.empty()) return Fail(Unsupported(*stop));
    return node;
  }

  Error Unsupported(const Item& item) const { return At(name_, item.line, "unsupported action " + item.raw); }

  std::string_view name_;
  std::vector<Item> items_;
  size_t next_ = 0;
};

}  // namespace

Result<std::vector<Node>> Parse(std::string_view name, std::string_view text) {
  TRY_ASSIGN(std::vector<Item> items, Lex(name, text));
  return Parser(name, std::move(items)).Top();
}

}  // namespace corvane::addons::tmpl
