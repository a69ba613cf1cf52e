// libFuzzer target for kubeadm configuration documents: every input is decoded; a document that
// decodes is written in its own version and in the other one, and both are read again. Written in its
// own version it must read back to the same fields, every scalar with the same text and the same type
// (a quoted "30" stays text, a plain 30 a number), and the cluster status to the same endpoints; only
// the access of v1beta1 mounts in a v1alpha3 document is compared by meaning (AsReadBackFromAlpha). Any
// difference aborts with both documents.
#include <stdint.h>

#include <string>

#include <re2/re2.h>

#include "kube/kubeadm_config.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

namespace {

// The type a reader gives a scalar: a quoted or string-tagged one is text whatever it says; a plain
// one is null, a boolean, an integer or a number by its content (YAML 1.1 forms, as kubeadm's reader
// takes them), else text. The writer may quote a plain text (it must, for some characters), but must
// never turn a plain "30" or "false" into text or a quoted one into a number.
std::string TypeOf(const YAML::Node& n) {
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return "text";
  static const RE2 null_re("~|null|Null|NULL|");
  static const RE2 bool_re("y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  static const RE2 int_re("[-+]?(0b[01_]+|0[0-7_]*|[1-9][0-9_]*|0x[0-9a-fA-F_]+|[1-9][0-9_]*(:[0-5]?[0-9])+)");
  static const RE2 float_re(
      "[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|[-+]?[0-9]+([eE][-+]?[0-9]+)");
  const std::string& s = n.Scalar();
  if (RE2::FullMatch(s, null_re)) return "null";
  if (RE2::FullMatch(s, bool_re)) return "bool";
  if (RE2::FullMatch(s, int_re)) return "int";
  if (RE2::FullMatch(s, float_re)) return "float";
  return "text";
}

bool Same(const YAML::Node& a, const YAML::Node& b, std::string& where) {
  if (a.Type() != b.Type()) {
    where += " (kind differs)";
    return false;
  }
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      if (a.Scalar() != b.Scalar() || TypeOf(a) != TypeOf(b)) {
        where += " (" + TypeOf(a) + " " + a.Scalar() + " / " + TypeOf(b) + " " + b.Scalar() + ")";
        return false;
      }
      return true;
    case YAML::NodeType::Sequence:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        std::string w = where + "[" + std::to_string(i) + "]";
        if (!Same(a[i], b[i], w)) return where = w, false;
      }
      return true;
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) {
        where += " (sizes differ)";
        return false;
      }
      // Entries are matched by key, not by place: converting between versions moves fields, and a
      // field moved back lands at the end.
      for (auto ia = a.begin(); ia != a.end(); ++ia) {
        std::string w = where + "." + (ia->first.IsScalar() ? ia->first.Scalar() : "<key>");
        auto ib = b.begin();
        for (std::string ignored; ib != b.end() && !Same(ia->first, ib->first, ignored); ++ib) {
        }
        if (ib == b.end()) return where = w + " (missing)", false;
        if (!Same(ia->second, ib->second, w)) return where = w, false;
      }
      return true;
    }
    default:
      return true;
  }
}

// Look-ups that never throw: a missing node gives an undefined one.
YAML::Node Get(const YAML::Node& map, const char* key) { return map && map.IsMap() ? map[key] : YAML::Node(); }
YAML::Node Item(const YAML::Node& seq, std::size_t i) {
  return seq && seq.IsSequence() && i < seq.size() ? seq[i] : YAML::Node();
}

bool IsPlainBool(const YAML::Node& n) { return n.IsScalar() && TypeOf(n) == "bool"; }

// The fields of a v1alpha3 ClusterConfiguration as its second read gives them. The reader keeps a
// component section (apiServer, controllerManager, scheduler) of a v1alpha3 document as v1beta1's, since
// the writer parks v1beta1-only settings there (timeoutForControlPlane); so a v1beta1 extraVolumes in it
// is taken in as it was read. Written in v1alpha3 those mounts go out in v1alpha3's form
// (apiServerExtraVolumes, ...), where access is said by "writable" alone, a plain boolean, from which the
// second read makes readOnly again. v1alpha3 has no way to say what an absent readOnly or a spelling such
// as "yes" said, so there readOnly is compared by what it means to kubeadm: absent or null is false, a
// boolean form its value; any other value (a text, a number) kubeadm refuses, and it only has to come back
// as a plain boolean. A "writable" member in such a mount is v1alpha3's, meaningless to v1beta1, and gives
// way to the written one.
YAML::Node AsReadBackFromAlpha(const YAML::Node& fields, const YAML::Node& back) {
  static const RE2 true_re("y|Y|yes|Yes|YES|true|True|TRUE|on|On|ON");
  YAML::Node expected = YAML::Clone(fields);
  for (const char* component : {"apiServer", "controllerManager", "scheduler"}) {
    const YAML::Node mounts = Get(Get(expected, component), "extraVolumes");
    const YAML::Node back_mounts = Get(Get(back, component), "extraVolumes");
    for (std::size_t i = 0; mounts && mounts.IsSequence() && i < mounts.size(); ++i) {
      YAML::Node mount = mounts[i];
      if (!mount.IsMap()) continue;
      if (Get(mount, "writable")) mount.remove("writable");
      const YAML::Node flag = Get(mount, "readOnly");
      const YAML::Node back_flag = Get(Item(back_mounts, i), "readOnly");
      std::string meaning;
      if (!flag || flag.IsNull() || (flag.IsScalar() && TypeOf(flag) == "null")) {
        meaning = "false";
      } else if (IsPlainBool(flag)) {
        meaning = RE2::FullMatch(flag.Scalar(), true_re) ? "true" : "false";
      } else if (back_flag && IsPlainBool(back_flag)) {
        meaning = back_flag.Scalar();
      } else {
        continue;  // compared as it was: it must come back as it was read
      }
      // A new node: assigning to the old one would keep its tag.
      if (flag) mount.remove("readOnly");
      mount["readOnly"] = meaning;
    }
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto obj = kubeadm::Decode(text);
  if (!obj) return 0;
  const bool alpha = text.find("kubeadm.k8s.io/v1alpha3") != std::string::npos &&
                     text.find("kubeadm.k8s.io/v1beta1") == std::string::npos;
  const std::string_view own = alpha ? kubeadm::kV1alpha3 : kubeadm::kV1beta1;
  const std::string_view other = alpha ? kubeadm::kV1beta1 : kubeadm::kV1alpha3;

  auto written = kubeadm::Encode(*obj, own);
  if (!written) fuzz::Broken("a decoded document could not be written: " + written.error().text());
  auto back = kubeadm::Decode(*written, obj->Kind);
  if (!back) fuzz::Broken("the written document does not read: " + back.error().text() + "\n" + *written);
  const YAML::Node expected =
      alpha && obj->Kind == kubeadm::kClusterConfigurationKind ? AsReadBackFromAlpha(obj->Fields, back->Fields) : obj->Fields;
  std::string where = "fields";
  if (!Same(expected, back->Fields, where)) fuzz::Broken("read back different at " + where + ":\n" + *written);
  if (obj->Kind == kubeadm::kClusterStatusKind) {
    auto before = kubeadm::APIEndpoints(*obj);
    auto after = kubeadm::APIEndpoints(*back);
    if (before.has_value() != after.has_value() || (before && *before != *after)) {
      fuzz::Broken("the cluster status endpoints changed:\n" + *written);
    }
  }
  // The other version is only converted: fields of one version's shape in the other's document are
  // free to move, so it must write and read, nothing more.
  if (auto converted = kubeadm::Encode(*obj, other)) {
    if (!kubeadm::Decode(*converted, obj->Kind)) fuzz::Broken("the converted document does not read:\n" + *converted);
  } else {
    fuzz::Broken("a decoded document could not be converted: " + converted.error().text());
  }
  return 0;
}
