// The addon template renderer: keys, trim markers, comments, blocks, pipelines, HTML escaping of values,
// and the texts it refuses, naming the file and line.
#include "addons/template_render.hpp"

#include <gtest/gtest.h>

#include "util/strings.hpp"

namespace corvane::addons {
namespace {

using V = TemplateValue;

// A plain string map like the one the product passes. ODD holds every character that the renderer
// escapes.
const std::map<std::string, std::string> kValues = {
    {"IMAGE", "reg.test:5000/k8s/metrics-server:v0.3.1"}, {"HOSTALIAS", ""}, {"ODD", "a&b<c>d\"e'f+g"}};

// Holds each kind of TemplateValue: text, bool, list, empty list, list of maps and nested map.
// Cases rely on PORTS having 2 items and IMAGE being 39 characters: 13 + 4 + 15 + 7.
V Data() {
  return V::Map({{"IMAGE", V::Text("reg.test:5000/k8s/metrics-server:v0.3.1")},
                 {"HOSTALIAS", V::Text("")},
                 {"ODD", V::Text("a&b<c>d\"e'f+g")},
                 {"ON", V::Bool(true)},
                 {"PORTS", V::List({V::Text("80"), V::Text("4<43")})},
                 {"NONE", V::List({})},
                 {"HOSTS", V::List({V::Map({{"IP", V::Text("10.0.0.1")}, {"NAME", V::Text("a")}}),
                                    V::Map({{"IP", V::Text("10.0.0.2")}, {"NAME", V::Text("b")}})})},
                 {"NODE", V::Map({{"NAME", V::Text("m1")}})}});
}

// Printed values are escaped: & < > " ' + become &amp; &lt; &gt; &#34; &#39; &#43;. Because of
// this, "| html" does not escape twice. "{{-" drops whitespace, newlines included, before the
// action, and "-}}" drops it after. So "a  \n {{- .NODE.NAME -}} \n  b" gives "am1b". Empty text
// and empty lists are false, and a non-empty list is true. A comment skips even an action naming a
// missing key.
TEST(AddonTemplateRenderTest, RendersTheCommonCoreOfTheLanguage) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // Keys, escaping, text outside actions.
      {"image: {{ .IMAGE }}\n", "image: reg.test:5000/k8s/metrics-server:v0.3.1\n"},
      {"{{\t.IMAGE\n}}|{{.HOSTALIAS}}|", "reg.test:5000/k8s/metrics-server:v0.3.1||"},
      {"{{ .ODD }}", "a&amp;b&lt;c&gt;d&#34;e&#39;f&#43;g"},
      {"a & b < c + 'd' }} { {.IMAGE}", "a & b < c + 'd' }} { {.IMAGE}"},
      {"", ""},
      {"{{ .NODE.NAME }}", "m1"},
      {"{{ \"a<b\" }}", "a&lt;b"},
      // Pipelines: html escapes once, whatever follows.
      {"{{ .ODD | html }}", "a&amp;b&lt;c&gt;d&#34;e&#39;f&#43;g"},
      {"{{ html .ODD }}", "a&amp;b&lt;c&gt;d&#34;e&#39;f&#43;g"},
      {"{{ .PORTS | len }} {{ len .IMAGE }}", "2 39"},
      {"{{ .ON | not }} {{ eq .NODE.NAME \"m1\" }} {{ ne .NODE.NAME \"m1\" }}", "false true false"},
      // Trim markers and comments.
      {"a  \n {{- .NODE.NAME -}} \n  b", "am1b"},
      {"a {{- .NODE.NAME }} b", "am1 b"},
      {"x\n{{/* a comment, {{ .MISSING }} inside */}}\ny", "x\n\ny"},
      {"x\n{{- /* trimmed */ -}}\ny", "xy"},
      // if / else if / else, with, range.
      {"{{ if .ON }}on{{ else }}off{{ end }}", "on"},
      {"{{ if .HOSTALIAS }}set{{ else if .NONE }}none{{ else if .PORTS }}ports{{ else }}nothing{{ end }}", "ports"},
      {"{{ if not .HOSTALIAS }}empty{{ end }}", "empty"},
      {"{{ with .NODE }}{{ .NAME }}{{ end }}{{ with .HOSTALIAS }}x{{ else }}-{{ end }}", "m1-"},
      {"{{ range .PORTS }}[{{ . }}]{{ end }}", "[80][4&lt;43]"},
      {"{{ range .NONE }}x{{ else }}no ports{{ end }}", "no ports"},
      {"hostAliases:\n{{- range .HOSTS }}\n- ip: {{ .IP }}\n  hostnames: [{{ .NAME }}]\n{{- end }}\n",
       "hostAliases:\n- ip: 10.0.0.1\n  hostnames: [a]\n- ip: 10.0.0.2\n  hostnames: [b]\n"},
      {"{{ range .HOSTS }}{{ if eq .NAME \"b\" }}{{ .IP }}{{ end }}{{ end }}", "10.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::Quote(c.text));
    // The file name only shows in errors, never in output.
    auto got = RenderTemplate("t.yaml.template", c.text, Data());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // The texts of the product's two keys.
  auto got = RenderTemplate("t", "image: {{ .IMAGE }}\nhostAliases: [{{.HOSTALIAS}}]\n", kValues);
  // The string-map overload renders the product's two keys. An empty HOSTALIAS leaves nothing
  // between the brackets.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "image: reg.test:5000/k8s/metrics-server:v0.3.1\nhostAliases: []\n");
}

// Errors read "template: <name>:<line>: <message>". Lines count from 1, at the line where the
// action begins. A missing key fails rather than rendering empty, and keys are case-sensitive. Any
// action outside the supported core is reported whole. This covers bare names, other functions,
// variables, parentheses, two values in a row, and else if inside with.
TEST(AddonTemplateRenderTest, RefusesWhatItCannotRenderNamingFileAndLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a: 1\nimage: {{ .IMAGE }\n", "template: t:2: unclosed action"},
      {"{{", "template: t:1: unclosed action"},
      {"x\n{{/* never closed }}", "template: t:2: unclosed comment"},
      {"x\n\ny: {{ .IMAGE }}\nz: {{ .NAME }}", "template: t:4: map has no entry for key \"NAME\""},
      {"{{ .image }}", "template: t:1: map has no entry for key \"image\""},
      // The line of an action spanning lines is where it begins; later lines count its line ends.
      {"{{\n.IMAGE\n}}\n{{ .X }}", "template: t:4: map has no entry for key \"X\""},
      {"{{ .IMAGE.X }}", "template: t:1: can't evaluate field X in a text"},
      {"{{ . }}", "template: t:1: can't print a map"},
      {"{{ range .IMAGE }}{{ end }}", "template: t:1: range can't iterate over a text"},
      {"{{ eq .IMAGE }}", "template: t:1: wrong number of arguments for eq"},
      {"{{ html .PORTS }}", "template: t:1: html of a list"},
      // Blocks that do not close, or close what is not open.
      {"a\n{{ if .ON }}x\n", "template: t:2: unexpected EOF"},
      {"{{ range .PORTS }}{{ else }}{{ else }}{{ end }}", "template: t:1: unexpected {{else}}"},
      {"x {{ end }}", "template: t:1: unexpected {{end}}"},
      {"{{ else }}", "template: t:1: unexpected {{else}}"},
      // Beyond the core.
      {"{{ IMAGE }}", "template: t:1: unsupported action {{ IMAGE }}"},
      {"{{}}", "template: t:1: unsupported action {{}}"},
      {"{{ .IMAGE | upper }}", "template: t:1: unsupported action {{ .IMAGE | upper }}"},
      {"{{ $x := .IMAGE }}", "template: t:1: unsupported action {{ $x := .IMAGE }}"},
      {"{{ define \"x\" }}{{ end }}", "template: t:1: unsupported action {{ define \"x\" }}"},
      {"\n{{ template \"x\" }}", "template: t:2: unsupported action {{ template \"x\" }}"},
      {"{{ printf \"%s\" .IMAGE }}", "template: t:1: unsupported action {{ printf \"%s\" .IMAGE }}"},
      {"{{-3}}", "template: t:1: unsupported action {{-3}}"},
      {"{{ (.IMAGE) }}", "template: t:1: unsupported action {{ (.IMAGE) }}"},
      {"{{ .IMAGE .ODD }}", "template: t:1: unsupported action {{ .IMAGE .ODD }}"},
      {"{{ \"open }}", "template: t:1: unsupported action {{ \"open }}"},
      {"{{ with .NODE }}{{ else if .ON }}{{ end }}", "template: t:1: unsupported action {{ else if .ON }}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::Quote(c.text));
    auto got = RenderTemplate("t", c.text, Data());
    // On success, streaming *got prints the output that should not have been produced. It is
    // evaluated only when the assertion fails, which is when got holds a value.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace corvane::addons
