// Bounded YAML loading: size, nesting and alias expansion limits, and the texts of their errors.
#include "util/yaml_load.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "harness/fakes/yaml_bombs.hpp"

namespace corvane::utils {
namespace {

using ::testing::HasSubstr;

TEST(LoadYamlTest, LimitsAndTheirErrors) {
  const YamlLimits small{.max_bytes = 64, .max_depth = 3, .max_nodes = 10};
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {"", ""},
      {"a: [1, 2, 3]\n", ""},
      {std::string(64, '#'), ""},
      {std::string(65, '#'), "YAML text of 65 bytes is larger than the limit of 64 bytes"},
      {"[[[x]]]", ""},
      {"[[[[x]]]]", "line 1, column 4: collections nested deeper than 3 levels"},
      // 1 map, 2 keys, the list of 3 and its alias: 1 + 1 + 4 + 1 + 4 = 11 nodes.
      {"a: &l [1, 2, 3]\nb: *l\n", "line 2, column 4: the document holds more than 10 nodes, aliases counted in full"},
      // The same without the second key's value copied in: 1 + 1 + 4 + 1 + 1 = 8.
      {"a: &l [1, 2, 3]\nb: x\n", ""},
      // An alias of a scalar counts one node.
      {"a: &s x\nb: *s\nc: *s\nd: *s\n", ""},
      {"a: &l [1, *l]\n", "line 1, column 11: alias of a node that contains it"},
      {"a: [1, 2\n", "line 2, column 1: end of sequence flow not found"},
      // YAML is Unicode text; bytes that are not UTF-8 could not be written back as they were read.
      {"a: \xc3\xa9t\xc3\xa9\n", ""},
      {"a: [x]\nb: \xc3\xa9\xff\n", "line 2, column 5: the text is not UTF-8"},
      {"a: \xc0\xaf\n", "line 1, column 4: the text is not UTF-8"},      // an overlong "/"
      {"a: \xed\xa0\x80\n", "line 1, column 4: the text is not UTF-8"},  // a surrogate
      {"a: \xf4\x90\x80\x80\n", "line 1, column 4: the text is not UTF-8"},  // past U+10FFFF
      {"a: \xe2\x82\n", "line 1, column 4: the text is not UTF-8"},      // cut short
      // Nor may it hold control characters but tab and line breaks; yaml-cpp read "\0N" as a lone
      // byte 0x85 (found by the kubeadm document fuzz target). Written as escapes they load.
      {std::string("a: x\0Ny\n", 8), "line 1, column 5: the text holds a control character (U+0000)"},
      {"a: [x]\nb: \x03\n", "line 2, column 4: the text holds a control character (U+0003)"},
      {"a: \"\\0\\x03\"\r\nb:\tc\n", ""},
      // A key given twice: yaml-cpp keeps both, and a writer would merge them. Found by the kubeadm
      // document fuzz target.
      {"a: 1\nb: 2\na: 3\n", "line 3, column 1: key a is given twice"},
      {"x: {k: 1, j: [k], k: 2}\n", "line 1, column 19: key k is given twice"},
      {"- {k: 1}\n- {k: 1}\n", ""},
      // Keys the text check did not see: null keys (empty entries of a flow mapping among them) and
      // collection keys could be given twice, and an alias stood for a key given before. Found by the
      // kubeadm document fuzz target. No reader of ours, nor kubeadm or kubectl, takes a key that is
      // not text.
      {"{a,,,: x}\n", "line 1, column 4: a mapping key is null"},
      {"~: 1\n", "line 1, column 1: a mapping key is null"},
      {"a: {: 1}\n", "line 1, column 5: a mapping key is null"},
      {"{[a]: 1}\n", "line 1, column 2: a mapping key is a collection"},
      {"a: &l [1]\n? *l\n: 2\n", "line 2, column 3: a mapping key is a collection"},
      {"{&k a: 1, *k : 2}\n", "line 1, column 11: key a is given twice"},
      {"- &k a\n- {*k : 1, b: *k}\n", ""},
      {"{a: ~, b: null, c: }\n", ""},
  };
  for (const Case& c : cases) {
    auto node = LoadYaml(c.text, small);
    if (c.error.empty()) {
      EXPECT_TRUE(node) << c.text << ": " << node.error().text();
    } else {
      EXPECT_EQ(node ? "(loaded)" : node.error().text(), c.error) << c.text;
    }
  }
}

TEST(LoadYamlTest, DefaultLimitsRefuseBombsButNotLargeOrdinaryDocuments) {
  auto bomb = LoadYaml(testdata::kAliasBomb);
  ASSERT_FALSE(bomb);
  EXPECT_THAT(bomb.error().text(), HasSubstr("the document holds more than 100000 nodes"));
  auto deep = LoadYaml(testdata::DeepList(200));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().text(), HasSubstr("collections nested deeper than 64 levels"));
  auto huge = LoadYaml(testdata::HugeComment());
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().text(), HasSubstr("is larger than the limit of 1048576 bytes"));

  std::string many = "nodes:\n";
  for (int i = 0; i < 20000; ++i) many += "- 198.18.0." + std::to_string(i % 256) + "\n";
  auto ok = LoadYaml(many);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["nodes"].size(), 20000u);
  EXPECT_TRUE(LoadYaml(testdata::DeepList(63)));  // and the mapping around it
}

}  // namespace
}  // namespace corvane::utils
