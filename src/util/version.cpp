/*
 * Compares version texts. VersionCompare checks each operand against DottedVersion, drops a
 * leading v, and compares the dot-separated numbers in turn with CompareNumber. RpmVersionCompare
 * first splits each text at its single "-" into version and release, then compares those in turn
 * with VersionCompare.
 */
#include "util/version.hpp"

#include <re2/re2.h>

#include "console/log.hpp"
#include "util/strings.hpp"

namespace corvane::utils {
namespace {

const RE2& DottedVersion() {
  static const RE2 re(R"(^(v?(\d+\.\d+)){1}(\.\d+)?$)");
  return re;
}

// Numbers compared as decimal integers of any length: strip leading zeros, then longer is greater.
int CompareNumber(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // After leading zeros are stripped, "010" against "9" becomes "10" against "9". The longer
  // number wins, so no number is too large to compare.
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  int c = a.compare(b);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace

int VersionCompare(std::string_view a, std::string_view b) {
  // Everything from the first "-" on is ignored, so "1.2.3-rc1" compares as "1.2.3".
  std::string_view pa = a.substr(0, a.find('-'));
  std::string_view pb = b.substr(0, b.find('-'));
  if (!RE2::FullMatch(pa, DottedVersion()) || !RE2::FullMatch(pb, DottedVersion())) return kVersionNotComparable;
  if (pa.starts_with('v')) pa.remove_prefix(1);
  if (pb.starts_with('v')) pb.remove_prefix(1);
  std::vector<std::string> na = Split(pa, "."), nb = Split(pb, ".");
  size_t n = std::min(na.size(), nb.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareNumber(na[i], nb[i]); c != 0) return c;
  }
  return 0;
}

RpmVersionParts GetRpmVersionParts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::string> pieces = Split(v, "-");
  // Exactly one "-" is required: "1.2.3-4.5" splits, while "1.2.3" and "1.2-3-4" give the
  // not-comparable status.
  if (pieces.size() == 2) return {0, pieces[0], pieces[1]};
  olog::LogNPrint(
      "Failed to split version. Expected RPM version to be in the format: U.V.W-X.Y.Z but received " +
      std::string(v) + "\n");
  return {kVersionNotComparable, {}, {}};
}

int RpmVersionCompare(std::string_view a, std::string_view b) {
  RpmVersionParts pa = GetRpmVersionParts(a);
  // Each operand is checked before the next is split, so when a is malformed b is never parsed or
  // reported.
  if (pa.status == kVersionNotComparable) return kVersionNotComparable;
  RpmVersionParts pb = GetRpmVersionParts(b);
  if (pb.status == kVersionNotComparable) return kVersionNotComparable;
  if (int c = VersionCompare(pa.version, pb.version); c != 0) return c;
  return VersionCompare(pa.release, pb.release);
}

}  // namespace corvane::utils
