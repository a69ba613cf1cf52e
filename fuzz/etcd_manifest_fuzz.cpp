// libFuzzer target for the etcd manifest rewrite that makes a rebuilt member join the running cluster.
// Input: one byte for the number of masters, the cluster string up to the first line end (its bytes
// mapped onto the characters member lists are made of), then the manifest text. Properties:
//   - the rewrite keeps every line; a line changes only from its first "initial-cluster" on, and only
//     where the input had "initial-cluster=" or "initial-cluster-state=";
//   - a manifest with no "initial-cluster-state=" at all gets one "initial-cluster-state=existing" line
//     after each "initial-cluster=" line, led by what leads that flag, and no other new line;
//   - a line holding one flag ends with the value it must get;
//   - a manifest that parses as YAML still parses, when the flags' values are plain member-list
//     characters up to their line ends (the rewrite replaces to the end of the line, as etcd's manifest
//     writes one flag per line).
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "recovery/etcd_manifest.hpp"
#include "util/strings.hpp"
#include "util/yaml_load.hpp"

using namespace corvane;

namespace {

constexpr std::string_view kMemberChars = "abcdefghijklmnopqrstuvwxyz0123456789=:/.,";

std::size_t Count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The flag opens the line (after the indentation and a list item's "- "), its value runs to the end in
// member-list characters, and the line is not a mapping key (a trailing ":"), which a rewritten value
// would end. Where a state line is added after the flag, only a list item counts: a new line beside a
// flag written as a bare scalar changes what the scalar is.
bool PlainFlags(std::string_view line, bool linesAdded) {
  std::size_t at = line.find("initial-cluster");
  if (at == std::string_view::npos) return true;
  // Shaped as etcd's manifest has it: an item of a block list, "- --initial-cluster...".
  std::string_view head = line.substr(0, at);
  head.remove_prefix(std::min(head.size(), head.find_first_not_of(' ')));
  const bool item = head == "- --" || head == "- ";
  if (!item && (linesAdded || (head != "--" && !head.empty()))) return false;
  return line.substr(at + 15).find_first_not_of(std::string(kMemberChars) + "-") == std::string_view::npos &&
         !line.ends_with(':');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t masters = data[0] % 8;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string cluster;
  for (unsigned char c : rest.substr(0, nl)) cluster += kMemberChars[c % kMemberChars.size()];
  // Member lists end in a port, never in a ":" that would make the line a mapping key.
  while (cluster.ends_with(':')) cluster.pop_back();
  const std::string in(rest.substr(nl + 1));

  const std::string out = recovery::rewriteEtcdManifest(in, cluster, masters);

  const std::vector<std::string> before = utils::Split(in, "\n");
  std::vector<std::string> after = utils::Split(out, "\n");
  const bool linesAdded = in.find("initial-cluster-state=") == std::string::npos;
  if (linesAdded) {
    // Take the added state lines out, checking each, so that the rest compares line by line.
    for (std::size_t i = 0; i < after.size(); ++i) {
      const std::size_t flag = after[i].find("initial-cluster=");
      if (flag == std::string::npos) continue;
      const std::string added = after[i].substr(0, flag) + "initial-cluster-state=existing";
      if (i + 1 == after.size() || after[i + 1] != added) {
        fuzz::Broken("no state line after an initial-cluster line:\n" + out);
      }
      after.erase(after.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
  }
  if (before.size() != after.size()) fuzz::Broken("the number of lines changed:\n" + out);
  const bool whole = utils::Split(cluster, ",").size() == masters;
  bool plain = true;
  std::string first;  // the input's first initial-cluster argument, to its line end
  if (std::size_t at = in.find("initial-cluster="); at != std::string::npos) first = in.substr(at, in.find('\n', at) - at);
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string& b = before[i];
    const std::string& a = after[i];
    plain = plain && PlainFlags(b, linesAdded);
    if (a == b) continue;
    const std::size_t at = b.find("initial-cluster");
    if (at == std::string::npos || (b.find("initial-cluster=") == std::string::npos &&
                                    b.find("initial-cluster-state=") == std::string::npos)) {
      fuzz::Broken("a line without the flags changed: " + b + " -> " + a);
    }
    if (a.compare(0, at, b, 0, at) != 0) fuzz::Broken("a line changed before its flag: " + b + " -> " + a);
    if (Count(b, "initial-cluster") != 1) continue;
    std::string want;
    if (b.find("initial-cluster-state=") != std::string::npos) {
      want = "initial-cluster-state=existing";
    } else {
      want = whole ? "initial-cluster=" + cluster : first + "," + cluster;
      if (Count(first, "initial-cluster") != 1) continue;  // the appended list went into the state value
    }
    if (!a.ends_with(want)) fuzz::Broken("the flag got the wrong value: " + a + " (want " + want + ")");
  }
  if (plain && utils::LoadYaml(in) && !utils::LoadYaml(out)) {
    fuzz::Broken("the rewritten manifest does not parse:\n" + out);
  }
  return 0;
}
