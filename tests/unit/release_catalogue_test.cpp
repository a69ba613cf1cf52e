/*
 * Tests the release catalogue: the process-wide vector that releaseImages() hands out by
 * reference, filled from BuiltInReleaseImages(), and the lookups that read it. The fixture resets
 * that vector before and after each test. It also installs a FakeSpawn whose grep answer is what
 * the registry-script lookup reads; by default grep fails as if the script were absent.
 * getLatestGreatest112Image may raise values in row 3, the current 1.12.10 build, and every lookup
 * then sees the raised row. Because the catalogue outlives each test, any test that edits it
 * relies on the fixture to put it back.
 */
#include "release/catalogue.hpp"

#include <gtest/gtest.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace corvane::release {
namespace {

using corvane::testing::FakeAnswer;
using corvane::testing::FakeSpawn;

// The one command the raise runs: grep prints the K8S_VERSION line of the 1.12.10 entry plus the
// five lines after it, which is why each value sits on its own KEY=value line.
const std::string kGrep = "grep -A5 K8S_VERSION=v1.12.10 /usr/bin/kubeadm-registry.sh";
// Failed lookups end their error text with this list. It holds production releases, then developer
// ones. The deprecated v1.13.5, which GetReleaseData still finds, is absent.
const std::string kVersions =
    "Production Channel Supported Versions: [v1.12.10 v1.12.7], Developer Channel Versions: [v1.14.3 v1.13.12]";

// Every test starts from the built-in catalogue with no registry script installed.
class CatalogueTest : public ::testing::Test {
 protected:
  // Resetting in both the constructor and the destructor keeps one test's edits to the shared
  // catalogue from reaching the next test.
  CatalogueTest() {
    releaseImages() = BuiltInReleaseImages();
    // Default grep answer: exit status 2 with grep's missing-file message, which
    // MissingScriptOnlyLogs expects to find in the log.
    fake_.On("grep", FakeAnswer{.err = "grep: /usr/bin/kubeadm-registry.sh: No such file or directory",
                                .exit_status = 2});
  }
  ~CatalogueTest() override { releaseImages() = BuiltInReleaseImages(); }

  // Makes later grep calls print out as the script text, so the next raise or lookup reads it.
  void Script(std::string out) { fake_.On("grep", FakeAnswer{.out = std::move(out)}); }
  // Uses at() so an index past the catalogue throws instead of reading out of bounds.
  const Image& Row(size_t i) const { return releaseImages().at(i); }

  FakeSpawn fake_;
  olog::ScopedLogCapture log_;
};

TEST_F(CatalogueTest, EveryRowCarriesTheMetricsServerAddon) {
  // Eight built-in rows. The other tests rely on index 3 being the current 1.12.10 build, whose
  // built-in tag is v1.12.10-1.
  ASSERT_EQ(releaseImages().size(), 8u);
  for (const Image& img : releaseImages()) {
    ASSERT_EQ(img.OptionalAddons.size(), 1u) << img.Release;
    EXPECT_EQ(img.OptionalAddons[0].Name, "metrics-server");
    EXPECT_EQ(img.OptionalAddons[0].ImageVersion, "v0.3.1");
    EXPECT_EQ(img.OptionalAddons[0].RpmVersion, "0.3.1-2.1.8.el7");
  }
}

TEST_F(CatalogueTest, RegistryScriptRaisesOnlyNewerOrEqualValuesOfTheCurrentBuild) {
  struct Case {
    std::string script;
    std::string tag, dns, flannel, dashboard, etcd, pause;
  } cases[] = {
      // Built-in values stay when the script says nothing newer.
      {"K8S_VERSION=v1.12.9", "v1.12.10-1", "1.14.13", "v0.10.0-1", "v1.10.1-1", "3.2.24-1", "3.1"},
      // Only the part before the first "-" is compared: -2 and -0 both count as equal and replace.
      {"K8S_VERSION=v1.12.10-2", "v1.12.10-2", "1.14.13", "v0.10.0-1", "v1.10.1-1", "3.2.24-1", "3.1"},
      {"K8S_VERSION=v1.12.10-0", "v1.12.10-0", "1.14.13", "v0.10.0-1", "v1.10.1-1", "3.2.24-1", "3.1"},
      // A full block: newer values raise, an older etcd is ignored, the last line of a key wins.
      {"K8S_VERSION=v1.12.10-3\nDNS_VERSION=1.14.14\nFLANNEL_VERSION=v0.11.0\nDASHBOARD_VERSION=v1.10.2\n"
       "ETCD_VERSION=3.2.18\nPAUSE_VERSION=3.2\nPAUSE_VERSION=3.1",
       "v1.12.10-3", "1.14.14", "v0.11.0", "v1.10.2", "3.2.24-1", "3.1"},
      // The value is the text after the last "="; grep's group separator is not a setting.
      {"--\nK8S_VERSION=x=v1.12.10-5", "v1.12.10-5", "1.14.13", "v0.10.0-1", "v1.10.1-1", "3.2.24-1", "3.1"},
      // A value that is not an image tag never reaches an image reference.
      {"K8S_VERSION=v1.12.10-1 other:tag", "v1.12.10-1", "1.14.13", "v0.10.0-1", "v1.10.1-1", "3.2.24-1", "3.1"},
      {"K8S_VERSION=v1.12.10-1/../x", "v1.12.10-1", "1.14.13", "v0.10.0-1", "v1.10.1-1", "3.2.24-1", "3.1"},
  };
  // Each case starts again from the built-in rows, because the raise edits row 3 in place and the
  // cases must not build on each other.
  for (const Case& c : cases) {
    releaseImages() = BuiltInReleaseImages();
    Script(c.script);
    getLatestGreatest112Image();
    const Image& row = Row(3);
    // Tags are compared only on the text before the first '-'. So v1.12.9 loses to v1.12.10 and
    // the built-in v1.12.10-1 stays, while v1.12.10-2 ties and replaces it.
    EXPECT_EQ(row.LastestImageTag, c.tag) << c.script;
    EXPECT_EQ(row.KubeDNS, c.dns) << c.script;
    EXPECT_EQ(row.Flannel, c.flannel) << c.script;
    EXPECT_EQ(row.Dashboard, c.dashboard) << c.script;
    EXPECT_EQ(row.Etcd, c.etcd) << c.script;
    EXPECT_EQ(row.Pause, c.pause) << c.script;
    // The earlier build and every other row stay as built in.
    std::vector<Image> built_in = BuiltInReleaseImages();
    // Every row except index 3 must equal its built-in value, including the earlier 1.12.10 build
    // with the plain v1.12.10 tag.
    for (size_t i = 0; i < built_in.size(); ++i) {
      if (i != 3) {
        EXPECT_EQ(Row(i), built_in[i]) << c.script << " row " << i + 1;
      }
    }
  }
  // Every case ran the same grep; the first recorded command shows the exact pattern and script
  // path.
  EXPECT_EQ(fake_.commands_ran().front(), kGrep);
}

TEST_F(CatalogueTest, MissingScriptOnlyLogs) {
  // Grep fails here, so the catalogue must stay unchanged. The log line quotes stdout, stderr and
  // the exit status in this layout.
  getLatestGreatest112Image();
  EXPECT_EQ(releaseImages(), BuiltInReleaseImages());
  EXPECT_NE(log_.text().find("stdout: [], stderr: [grep: /usr/bin/kubeadm-registry.sh: No such file or directory], "
                             "err: exit status 2"),
            std::string::npos)
      << log_.text();
}

TEST_F(CatalogueTest, LookupsSeeTheRaisedRow) {
  // No explicit raise call follows: the lookups below pick up the script's tag on their own.
  Script("K8S_VERSION=v1.12.10-2");
  EXPECT_EQ(GetLatestSupportedRelease().LastestImageTag, "v1.12.10-2");
  // A kubeadm past the earlier build's 1.12.10-1.0.10 bound gets the raised tag. One exactly at
  // the bound still gets the earlier build's plain v1.12.10.
  EXPECT_EQ(GetImageTag("1.12.10", "1.12.10-1.0.11").value(), "v1.12.10-2");
  EXPECT_EQ(GetRelImage("1.12.10")->LastestImageTag, "v1.12.10-2");
  EXPECT_EQ(GetImageTag("1.12.10", "1.12.10-1.0.10").value(), "v1.12.10");
}

TEST_F(CatalogueTest, ChannelListsAndLatestRelease) {
  EXPECT_EQ(GetFormattedVersions(), kVersions);
  // Only these two flag pairs return lists; the mixed pair returns an empty list.
  EXPECT_EQ(GetAllReleases(true, true), (std::vector<std::string>{"v1.12.10", "v1.12.7"}));
  EXPECT_EQ(GetAllReleases(false, false), (std::vector<std::string>{"v1.14.3", "v1.13.12"}));
  EXPECT_TRUE(GetAllReleases(true, false).empty());

  Image latest = GetLatestSupportedRelease();
  // The latest supported release is row 3, not a developer-channel row with a higher number.
  EXPECT_EQ(latest, BuiltInReleaseImages()[3]);

  // With no row marked supported, the lookup returns a default-constructed Image instead of an
  // error.
  for (Image& img : releaseImages()) img.Supported = false;
  EXPECT_EQ(GetLatestSupportedRelease(), Image{});
}

TEST_F(CatalogueTest, GetReleaseData) {
  // With package set, version is an rpm version-release and only the text before '-' names the
  // release: 1.13.12-1.0.1 gives v1.13.12, while 1.13.12 has no '-' and fails to split. Without
  // package set, the text is the release itself, with or without a leading v. Unknown releases
  // fail with the channel list appended.
  struct Case {
    std::string version;
    bool package;
    std::string release, tag, error;
  } cases[] = {
      {"1.13.12-1.0.1", true, "v1.13.12", "v1.13.12", ""},
      {"1.13.12", false, "v1.13.12", "v1.13.12", ""},
      {"v1.12.10", false, "v1.12.10", "v1.12.10-1", ""},
      {"1.12.10-1.0.9", true, "v1.12.10", "v1.12.10-1", ""},
      {"1.13.5", false, "v1.13.5", "v1.13.5", ""},  // deprecated rows are still found
      {"1.15.0", false, "", "", "Failed to find k8s version v1.15.0. " + kVersions},
      {"1.13.12", true, "", "", "Failed to split rpm version 1.13.12 -2"},
  };
  // One capture for every case keeps the lookups' console output out of the test log.
  olog::ScopedConsoleCapture console;
  for (const Case& c : cases) {
    Result<Image> r = GetReleaseData(c.version, c.package);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.version << ": " << r.error().text();
      EXPECT_EQ(r->Release, c.release) << c.version;
      EXPECT_EQ(r->LastestImageTag, c.tag) << c.version;
    } else {
      ASSERT_FALSE(r) << c.version;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST_F(CatalogueTest, GetImageTagPicksTheBuildForTheInstalledKubeadm) {
  // The installed kubeadm version-release is compared with each row's MaxKubeadmVersion. At or
  // below 1.12.10-1.0.10 the earlier build's v1.12.10 is chosen; above it, the current v1.12.10-1.
  struct Case {
    std::string version, kubeadm, tag;
  } cases[] = {
      {"1.12.10", "1.12.10-1.0.10", "v1.12.10"},    // at the bound: earlier build
      {"v1.12.10", "1.12.10-1.0.9", "v1.12.10"},    // below the bound
      {"1.12.10", "1.12.10-1.0.11", "v1.12.10-1"},  // above it: current build
      {"1.12.10", "1.12.10-2.0.1", "v1.12.10-1"},
      {"1.12.10", "not-comparable", "v1.12.10-1"},  // a bound that cannot be compared does not apply
      {"1.12.7", "1.12.7-1.1.2", "v1.12.7"},
      {"1.13.5", "1.13.5-1.0.0", "v1.13.5"},
  };
  olog::ScopedConsoleCapture console;
  for (const Case& c : cases) {
    Result<std::string> tag = GetImageTag(c.version, c.kubeadm);
    ASSERT_TRUE(tag) << c.version << " " << c.kubeadm << ": " << tag.error().text();
    EXPECT_EQ(*tag, c.tag) << c.version << " " << c.kubeadm;
  }
  // No row exists for 1.11 at all, so the error carries the channel list rather than a bound
  // mismatch.
  Result<std::string> missing = GetImageTag("1.11.0", "1.11.0-1.0.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to find a matching kubernetes version. " + kVersions);
}

TEST_F(CatalogueTest, GetImageTagTightestBoundWinsAndTheLaterRowOnATie) {
  auto row = [](std::string tag, std::string bound) {
    return Image{.Release = "v1.12.10", .LastestImageTag = std::move(tag), .MaxKubeadmVersion = std::move(bound)};
  };
  // Rows of one release, two unbounded. For 1.0.5, three bounds qualify; the smallest is 1.0.10,
  // and of its two rows the later one, tight-later, wins. For 1.0.15 only loose qualifies. For
  // 1.0.30 every bound is exceeded, so the later unbounded row is taken.
  releaseImages() = {row("loose", "1.12.10-1.0.20"), row("unbounded-1", ""), row("tight", "1.12.10-1.0.10"),
                     row("tight-later", "1.12.10-1.0.10"), row("unbounded-2", "")};
  EXPECT_EQ(GetImageTag("1.12.10", "1.12.10-1.0.5").value(), "tight-later");
  EXPECT_EQ(GetImageTag("1.12.10", "1.12.10-1.0.15").value(), "loose");
  EXPECT_EQ(GetImageTag("1.12.10", "1.12.10-1.0.30").value(), "unbounded-2");
}

TEST_F(CatalogueTest, IsVersionTechPreview) {
  const std::pair<std::string, bool> cases[] = {
      {"v1.14.3", true}, {"v1.13.12", true}, {"v1.12.10", false}, {"1.14.3", false}, {"v9.9.9", false}};
  // The text must match a row's release exactly, v included. The two developer-channel releases
  // are true, while a production release and an unknown one are false.
  for (const auto& [release, want] : cases) EXPECT_EQ(IsVersionTechPreview(release), want) << release;
}

TEST_F(CatalogueTest, DidImagesChange) {
  struct Case {
    std::string current, target, in_use;
    bool changed;
  } cases[] = {
      {"1.12.7-1.1.2", "1.12.10-1.0.11", "v1.12.7", true},
      {"1.12.10-1.0.11", "1.12.10-1.0.12", "v1.12.10-1", false},  // same build, same tag in use
      {"1.12.10-1.0.11", "1.12.10-1.0.12", "v1.12.10", true},     // same build, cluster on another tag
      {"1.12.10-1.0.9", "1.12.10-1.0.11", "v1.12.10", true},      // earlier build to current build
  };
  // The answer is true when the target build's tag differs from the tag in use. Both
  // 1.12.10-1.0.11 and 1.0.12 map to v1.12.10-1, so only a cluster already on v1.12.10-1 reports
  // no change.
  for (const Case& c : cases) {
    olog::ScopedConsoleCapture console;
    Result<bool> r = DidImagesChange(c.current, c.target, c.in_use);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.changed) << c.current << " -> " << c.target << " in use " << c.in_use;
    EXPECT_TRUE(console.out().starts_with("Checking if images changed between " + c.current + " -> " + c.target +
                                          "\n"));
  }

  olog::ScopedConsoleCapture console;
  // The target must be an rpm version-release. An unknown current version also fails, so both
  // sides are looked up.
  EXPECT_EQ(DidImagesChange("1.12.7-1.1.2", "1.12.10", "v1.12.7").error().text(),
            "Failed to split rpm version 1.12.10 -2");
  EXPECT_TRUE(DidImagesChange("1.11.0-1.0.0", "1.12.10-1.0.11", "v1.11.0")
                  .error()
                  .text()
                  .starts_with("Failed to find a matching kubernetes version. "));
}

TEST_F(CatalogueTest, GetRelImageMatchesInsideTheTypedTextAndSkipsDeprecatedRows) {
  // A row matches when its release number appears inside the typed text. So 1.12.100 and 1.12.7-1
  // both match, and an empty text matches nothing. For 1.12.10 the current build's tag comes back.
  const std::pair<std::string, std::string> found[] = {
      {"1.12.10", "v1.12.10-1"}, {"v1.12.10", "v1.12.10-1"}, {"1.12.7-1", "v1.12.7"},
      {"1.12.100", "v1.12.10-1"}, {"1.14.3", "v1.14.3"},
  };
  for (const auto& [typed, tag] : found) {
    Result<Image> r = GetRelImage(typed);
    ASSERT_TRUE(r) << typed;
    EXPECT_EQ(r->LastestImageTag, tag) << typed;
  }
  // Deprecated, unknown and empty texts all fail with the typed text in the message. The log
  // records the miss too.
  for (std::string typed : {"1.13.5", "v1.12.6", "1.12.5", "1.15.0", ""}) {
    Result<Image> r = GetRelImage(typed);
    ASSERT_FALSE(r) << typed;
    EXPECT_EQ(r.error().text(), typed + " release not found");
  }
  EXPECT_NE(log_.text().find("release not found"), std::string::npos);
}

TEST_F(CatalogueTest, KubeReleaseImageVersionsUseTheTypedControlPlaneVersion) {
  // Control-plane images take the typed release with a v prefixed, v1.12.10, not the row's build
  // tag v1.12.10-1. Add-on images take the row's own values.
  auto images = getKubeReleaseImageVersions("1.12.10");
  ASSERT_TRUE(images) << images.error().text();
  const std::map<std::string, kubeComponent> want = {
      {"flannel", {"", "v0.10.0-1"}},
      {"etcd", {"", "3.2.24-1"}},
      {"pause", {"", "3.1"}},
      {"kube-controller-manager", {"", "v1.12.10"}},
      {"kube-scheduler", {"", "v1.12.10"}},
      {"kube-apiserver", {"", "v1.12.10"}},
      {"kube-proxy", {"", "v1.12.10"}},
      {"k8s-dns-sidecar", {"", "1.14.13"}},
      {"k8s-dns-kube-dns", {"", "1.14.13"}},
      {"k8s-dns-dnsmasq-nanny", {"", "1.14.13"}},
      {"kubernetes-dashboard", {"", "v1.10.1-1"}},
      {"coredns", {"", "1.3.1"}},
  };
  EXPECT_EQ(*images, want);

  images = getKubeReleaseImageVersions("v1.14.3");
  ASSERT_TRUE(images);
  // The 1.14 row still lists kube-dns images alongside coredns.
  EXPECT_EQ(images->at("kube-proxy").version, "v1.14.3");
  // kubeadm 1.14 still deploys kube-dns when asked, with its own 1.14.13 images.
  EXPECT_EQ(images->at("k8s-dns-kube-dns").version, "1.14.13");
  EXPECT_EQ(images->at("coredns").version, "1.3.1");

  // Deprecated rows are refused with the same not-found text GetRelImage gives.
  EXPECT_EQ(getKubeReleaseImageVersions("1.13.5").error().text(), "1.13.5 release not found");
}

TEST_F(CatalogueTest, CoreDnsOnlyFromRelease111On) {
  releaseImages().push_back(Image{.Release = "v1.10.2", .LastestImageTag = "v1.10.2", .CoreDNS = "1.0.6"});
  // This 1.10 row has a CoreDNS value set, yet the map leaves coredns out, giving 11 entries
  // instead of 12.
  auto images = getKubeReleaseImageVersions("1.10.2");
  ASSERT_TRUE(images);
  EXPECT_FALSE(images->contains("coredns"));
  EXPECT_EQ(images->size(), 11u);
}

TEST_F(CatalogueTest, Addons) {
  Image img = BuiltInReleaseImages()[3];
  EXPECT_EQ(img.getAddonInfo("metrics-server")->ImageVersion, "v0.3.1");
  // Names must match exactly; a prefix of a defined addon is not accepted.
  EXPECT_EQ(img.getAddonInfo("metrics").error().text(), "Addon metrics is not defined in release config");

  {
    olog::ScopedConsoleCapture console;
    // Spaces and tabs around each name are trimmed, and the validated list is printed only on
    // success.
    auto names = img.validateAddonNames({"  metrics-server\t"});
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"metrics-server"});
    EXPECT_EQ(console.out(), "Validated addons: [metrics-server]\n");
  }
  {
    olog::ScopedConsoleCapture console;
    std::vector<std::string> validated;
    // On the invalid second name the call fails and lists the defined addons. validated holds only
    // the name accepted before the failure, and nothing is printed.
    auto names = img.validateAddonNames({"metrics-server", " metrics ", "metrics-server"}, &validated);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().text(), "Invalid addon: metrics Optional Addons: metrics-server");
    EXPECT_EQ(validated, std::vector<std::string>{"metrics-server"});
    EXPECT_EQ(console.out(), "");
  }

  img.OptionalAddons.push_back({.Name = "logging"});
  EXPECT_EQ(img.getAddonsStr(false), "metrics-server, logging");
  // The multi-line form puts a newline and " - " only between names, so the first name has no
  // bullet.
  EXPECT_EQ(img.getAddonsStr(true), "metrics-server\n - logging");
}

}  // namespace
}  // namespace corvane::release
