// The addon template renderer: key actions, HTML escaping of values, and the texts it refuses.
#include "addons/template_render.hpp"

#include <gtest/gtest.h>

#include "util/strings.hpp"

namespace corvane::addons {
namespace {

const std::map<std::string, std::string> kValues = {
    {"IMAGE", "reg.test:5000/k8s/metrics-server:v0.3.1"}, {"HOSTALIAS", ""}, {"ODD", "a&b<c>d\"e'f+g"}};

TEST(AddonTemplateRenderTest, RendersKeysAndCopiesTheRest) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"image: {{ .IMAGE }}\n", "image: reg.test:5000/k8s/metrics-server:v0.3.1\n"},
      {"image: {{.IMAGE}}", "image: reg.test:5000/k8s/metrics-server:v0.3.1"},
      {"{{\t.IMAGE\n}}|{{.IMAGE}}", "reg.test:5000/k8s/metrics-server:v0.3.1|reg.test:5000/k8s/metrics-server:v0.3.1"},
      {"hostAliases: [{{.HOSTALIAS}}]\n", "hostAliases: []\n"},
      {"{{ .ODD }}", "a&amp;b&lt;c&gt;d&#34;e&#39;f&#43;g"},
      // Text outside actions is never escaped, braces that open no action included.
      {"a & b < c + 'd' }} { {.IMAGE}", "a & b < c + 'd' }} { {.IMAGE}"},
      {"", ""},
      {"no actions\n", "no actions\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::Quote(c.text));
    auto got = RenderTemplate("t.yaml.template", c.text, kValues);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AddonTemplateRenderTest, RefusesWhatItCannotRender) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a: 1\nimage: {{ .IMAGE }\n", "template: t:2: unclosed action"},
      {"{{", "template: t:1: unclosed action"},
      {"x\n\ny: {{ .IMAGE }}\nz: {{ .NAME }}", "template: t:4: map has no entry for key \"NAME\""},
      {"{{ .image }}", "template: t:1: map has no entry for key \"image\""},
      {"{{ IMAGE }}", "template: t:1: unsupported action {{ IMAGE }}"},
      {"{{ . }}", "template: t:1: unsupported action {{ . }}"},
      {"{{}}", "template: t:1: unsupported action {{}}"},
      {"{{ .IMAGE | html }}", "template: t:1: unsupported action {{ .IMAGE | html }}"},
      {"{{- .IMAGE -}}", "template: t:1: unsupported action {{- .IMAGE -}}"},
      {"{{ .IMAGE.X }}", "template: t:1: unsupported action {{ .IMAGE.X }}"},
      {"{{/* note */}}", "template: t:1: unsupported action {{/* note */}}"},
      {"{{ if .IMAGE }}x{{ end }}", "template: t:1: unsupported action {{ if .IMAGE }}"},
      // The line of an action spanning lines is where it begins; later lines count its line ends.
      {"{{\n.IMAGE\n}}\n{{ .X }}", "template: t:4: map has no entry for key \"X\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::Quote(c.text));
    auto got = RenderTemplate("t", c.text, kValues);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace corvane::addons
