#include "recovery/etcd_manifest.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "console/log.hpp"
#include "paths.hpp"
#include "util/files.hpp"
#include "util/replace_file.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

// "." stops at a line end: RE2 leaves the newline out of "." unless told otherwise. The text is read as
// Latin-1, so that "." takes any other byte: in UTF-8 mode a byte that is not UTF-8 would end the match
// before the end of the line.
RE2::Options bytewise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}
const RE2& initialCluster() {
  static const RE2 re("initial-cluster=.*", bytewise());
  return re;
}
const RE2& initialClusterState() {
  static const RE2 re("initial-cluster-state=.*", bytewise());
  return re;
}

// Every match of re in text replaced by the literal `with`.
std::string replaceAllLiteral(std::string text, const RE2& re, std::string_view with) {
  // RE2's rewrite strings treat "\" specially; escape so the value is taken as it is.
  const std::string rewrite = utils::ReplaceAll(with, "\\", "\\\\");
  RE2::GlobalReplace(&text, re, rewrite);
  return text;
}

// A member that kubeadm made as the first of its cluster has no initial-cluster-state argument (only
// joined members get one), and etcd then takes "new": the rebuilt member would found a cluster of its
// own. After each initial-cluster line a state line with the same lead ("    - --" in the command
// list) is added; the caller does so only for a manifest that had no state argument at all before its
// rewrite (which replaces each flag to its line end, and so may take a state flag on the same line).
std::string addStateLines(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    out.append(line);
    if (!last) out.push_back('\n');
    if (const std::size_t flag = line.find("initial-cluster="); flag != std::string_view::npos) {
      if (last) out.push_back('\n');
      out.append(line.substr(0, flag)).append("initial-cluster-state=existing");
      if (!last) out.push_back('\n');
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string rewriteEtcdManifest(std::string_view text, std::string_view cluster, std::size_t masters) {
  const bool hadState = RE2::PartialMatch(text, initialClusterState());
  std::string out(text);
  if (utils::Split(cluster, ",").size() == masters) {
    out = replaceAllLiteral(std::move(out), initialCluster(), "initial-cluster=" + std::string(cluster));
  } else {
    re2::StringPiece first;
    static const RE2 firstMatch("(" + initialCluster().pattern() + ")", bytewise());
    if (RE2::PartialMatch(out, firstMatch, &first)) {
      const std::string existing(first.data(), first.size());
      out = replaceAllLiteral(std::move(out), initialCluster(), existing + "," + std::string(cluster));
    }
  }
  out = replaceAllLiteral(std::move(out), initialClusterState(), "initial-cluster-state=existing");
  return hadState ? out : addStateLines(out);
}

Status FixEtcdManifests(const std::string& cluster, std::size_t masters) {
  const std::string path(paths::kEtcdManifest);
  auto text = utils::ReadWholeFile(path);
  if (!text) {
    olog::Log(text.error().text());
    return Fail(text.error());
  }
  if (Status st = utils::ReplaceFile(path, rewriteEtcdManifest(*text, cluster, masters), 0600); !st) {
    olog::Log(st.error().text());
    return st;
  }
  return Ok();
}

}  // namespace corvane::recovery
