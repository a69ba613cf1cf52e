/*
 * Carries out one master's certificate renewal on disk as a small state machine recorded in the
 * work directory's marker file. StageNewSet writes every renewed file into new/ and only then the
 * marker "staged". SwitchToNewSet marks "switching", hard-links each file in use into old/,
 * renames the staged file over it, and marks "switched". RecoverNode reads the marker at the start
 * of a run and either discards an incomplete staging or finishes an interrupted switch, after
 * returning any manifests HoldManifests parked in held/. FinishNode removes the directory.
 * RenewKinds fixes both which files are touched and the order of every pass over them.
 */
#include "certs/renew_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "x509/x509.hpp"
#include "kube/kubeconfig.hpp"
#include "config/node_layout.hpp"
#include "util/files.hpp"
#include "util/replace_file.hpp"
#include "util/strings.hpp"
#include "util/yaml_load.hpp"

namespace corvane::certs {
namespace {

namespace fs = std::filesystem;

// These are names inside work_dir(). The directory names end in "/" so that a kind's relative
// file, such as "pki/etcd/peer.crt", can be appended directly.
constexpr std::string_view kMarker = "stage";
constexpr std::string_view kNewDir = "new/";
constexpr std::string_view kOldDir = "old/";
constexpr std::string_view kHeldDir = "held/";

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat, not stat: a symbolic link counts as present even when its target is missing, and no
  // link is followed.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string DirOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Makes dir and its missing parents, each new one with mode 0700 (the work directory holds kubeconfigs,
// and with them their client keys).
Status MakeDirs(const std::string& dir) {
  fs::path made;
  for (const fs::path& part : fs::path(dir)) {
    made /= part;
    // Iterating "/etc/kubernetes/certs-renew/new/" yields "/", "etc", ..., "new" and an empty last
    // part; the root and the empty part are skipped because there is nothing to create for them.
    if (part.empty() || made == made.root_path()) continue;
    // EEXIST is accepted, so directories that already exist keep whatever mode they had; only
    // newly made ones get 0700.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(fmt::format("mkdir {}: {}", made.string(), utils::ErrnoText(errno)));
    }
  }
  return Ok();
}

Status WriteMarker(const RenewLayout& layout, RenewStage stage, const StepHook& hook) {
  // The marker is replaced atomically with mode 0600, so a stop leaves either the previous marker
  // or the new one. The hook fires only after the write has succeeded.
  TRY_STATUS(utils::WriteFileAtomic(layout.work_dir() + std::string(kMarker), std::string(StageText(stage)) + "\n",
                                    {.mode = 0600}));
  if (hook) hook("marker " + std::string(StageText(stage)));
  return Ok();
}

Result<std::string> RenewedKubeconfig(const std::string& text, const std::string& ca_pem, const std::string& ca_key,
                                      std::chrono::system_clock::time_point now) {
  auto doc = utils::LoadYaml(text);
  if (!doc) return Fail("not a kubeconfig: " + doc.error().text());
  const YAML::Node users = (*doc)["users"];
  // Edits go into a copy of the raw text rather than re-emitting the parsed YAML; the parse is
  // used only to find the values to replace.
  std::string out = text;
  int renewed = 0;
  if (users && users.IsSequence()) {
    for (const YAML::Node& u : users) {
      // A user without a map-valued "user", or without a non-empty scalar client-certificate-data,
      // is skipped rather than failing the file.
      const YAML::Node data = u.IsMap() && u["user"].IsMap() ? u["user"]["client-certificate-data"] : YAML::Node();
      if (!data || !data.IsScalar() || data.Scalar().empty()) continue;
      const std::string old_b64 = data.Scalar();
      TRY_ASSIGN(std::string pem, kube::DecodeBase64(old_b64));
      TRY_ASSIGN(std::string renewed_pem,
                 RenewCertificate(pem, ca_pem, ca_key, now - kRenewedBackdate, now + kRenewedValidity));
      // The value is replaced where it stands, so the rest of the file, its client key included, stays
      // byte for byte as kubeadm wrote it.
      const size_t at = out.find(old_b64);
      // Replacement works by text search, so the old value must occur exactly once. For example,
      // two users sharing one certificate make the first search find two matches, and the whole
      // file fails.
      if (at == std::string::npos || out.find(old_b64, at + 1) != std::string::npos) {
        return Fail("the embedded client certificate does not appear exactly once in the file");
      }
      out.replace(at, old_b64.size(), kube::EncodeBase64(renewed_pem));
      ++renewed;
    }
  }
  // If nothing was replaced, this kind fails, and the whole staging fails with it, instead of the
  // file being staged unchanged.
  if (renewed == 0) return Fail("no embedded client certificate (client-certificate-data)");
  return out;
}

}  // namespace

RenewLayout NodeLayout() {
  const config::NodeLayout node;
  return {.kube_dir = node.kubernetesDir, .manifests_dir = node.manifestsDir};
}

const std::vector<RenewKind>& RenewKinds() {
  // This function-local static is built once on first use. Its order is the order of staging, of
  // switching and of the hook calls. Each CA path gets ".crt" and ".key" appended by
  // RenewedContent.
  static const std::vector<RenewKind> kinds = {
      {"pki/apiserver.crt", "pki/ca"},
      {"pki/apiserver-kubelet-client.crt", "pki/ca"},
      {"pki/apiserver-etcd-client.crt", "pki/etcd/ca"},
      {"pki/front-proxy-client.crt", "pki/front-proxy-ca"},
      {"pki/etcd/server.crt", "pki/etcd/ca"},
      {"pki/etcd/peer.crt", "pki/etcd/ca"},
      {"pki/etcd/healthcheck-client.crt", "pki/etcd/ca"},
      {"admin.conf", "pki/ca", true},
      {"controller-manager.conf", "pki/ca", true},
      {"scheduler.conf", "pki/ca", true},
  };
  return kinds;
}

std::string_view StageText(RenewStage stage) {
  switch (stage) {
    case RenewStage::Staged: return "staged";
    case RenewStage::Switching: return "switching";
    case RenewStage::Switched: return "switched";
    case RenewStage::Idle:
    case RenewStage::Unstaged: break;
  }
  // Idle, Unstaged and any value outside the enumerators give "", which ReadStage never matches,
  // because it compares only against the three stages that have text.
  return "";
}

RenewStage ReadStage(const RenewLayout& layout) {
  // The work directory's absence alone means Idle. A directory whose marker cannot be read, or
  // whose marker holds any other text, is Unstaged, and RecoverNode then removes it.
  if (!Exists(layout.work_dir())) return RenewStage::Idle;
  auto text = utils::ReadWholeFile(layout.work_dir() + std::string(kMarker));
  if (!text) return RenewStage::Unstaged;
  // Trimming drops the line end that WriteMarker adds, so "staged\n" reads as Staged.
  const std::string marker = utils::TrimSpace(*text);
  for (RenewStage s : {RenewStage::Staged, RenewStage::Switching, RenewStage::Switched}) {
    if (marker == StageText(s)) return s;
  }
  return RenewStage::Unstaged;
}

// The renewal signs with OpenSSL here for every release rather than calling kubeadm's own. kubeadm 1.12
// brought "kubeadm alpha phase certs renew", which 1.13 and 1.14 call "kubeadm alpha certs renew"; in all
// three it reads the old certificate's names and usages but signs a certificate for a newly generated
// private key (RenewExistingCert with FileRenewal, which calls pkiutil.NewCertAndKey), writes certificate
// and key in place one file after another, and knows nothing of the certificates embedded in admin.conf,
// controller-manager.conf and scheduler.conf (renewing those came with 1.15). Keeping every key, renewing
// the kubeconfigs too, and switching the whole set at once with a way back from a stop are what this
// file does instead.
Result<std::string> RenewedContent(const RenewLayout& layout, const RenewKind& kind,
                                   std::chrono::system_clock::time_point now) {
  // Every error is prefixed with the renewed file's full path, e.g.
  // "/etc/kubernetes/pki/apiserver.crt: CA key <error>".
  auto fail = [&](const std::string& why) { return Fail(fmt::format("{}{}: {}", layout.kube_dir, kind.file, why)); };
  auto text = utils::ReadWholeFile(layout.kube_dir + kind.file);
  if (!text) return fail(text.error().text());
  auto ca_pem = utils::ReadWholeFile(layout.kube_dir + kind.ca + ".crt");
  if (!ca_pem) return fail("CA " + ca_pem.error().text());
  auto ca_key = utils::ReadWholeFile(layout.kube_dir + kind.ca + ".key");
  if (!ca_key) return fail("CA key " + ca_key.error().text());
  // Both paths sign for the window from now minus kRenewedBackdate to now plus kRenewedValidity;
  // the kubeconfig path signs once per embedded client certificate.
  Result<std::string> renewed =
      kind.kubeconfig ? RenewedKubeconfig(*text, *ca_pem, *ca_key, now)
                      : RenewCertificate(*text, *ca_pem, *ca_key, now - kRenewedBackdate, now + kRenewedValidity);
  // The CA key's text is overwritten before its buffer is freed.
  ca_key->assign(ca_key->size(), '\0');
  // The key buffer is cleared whether or not signing succeeded, because this check comes after the
  // clearing.
  if (!renewed) return fail(renewed.error().text());
  return renewed;
}

Result<std::vector<std::string>> StageNewSet(const RenewLayout& layout, std::chrono::system_clock::time_point now,
                                             const StepHook& hook) {
  const std::string work = layout.work_dir();
  std::error_code ec;
  // Any earlier work directory is removed first, with its new/, old/, held/ and marker, so staging
  // always starts from an empty directory.
  fs::remove_all(work, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", work, ec.message()));
  TRY_STATUS(MakeDirs(work + std::string(kNewDir)));
  std::vector<std::string> staged;
  for (const RenewKind& kind : RenewKinds()) {
    const std::string in_use = layout.kube_dir + kind.file;
    // Kinds whose file is absent on this node are not staged, so the switch later leaves them
    // alone too.
    if (!Exists(in_use)) continue;
    TRY_ASSIGN(utils::FileOwnership owner, utils::OwnershipOf(in_use));
    // This keeps the owner and special bits and drops the group and other bits, so a 0644
    // admin.conf is staged as 0600. Certificate files keep their mode unchanged.
    if (kind.kubeconfig) owner.mode &= 07700;
    TRY_ASSIGN(std::string content, RenewedContent(layout, kind, now));
    const std::string target = work + std::string(kNewDir) + kind.file;
    TRY_STATUS(MakeDirs(DirOf(target)));
    // A failure from here on returns before the marker is written, which leaves an Unstaged
    // directory.
    TRY_STATUS(utils::WriteFileAtomic(target, content, owner));
    if (hook) hook("staged " + kind.file);
    staged.push_back(kind.file);
  }
  // The marker comes last: the directory reads as Staged only once every kind present has its file
  // in new/.
  TRY_STATUS(WriteMarker(layout, RenewStage::Staged, hook));
  return staged;
}

Status SwitchToNewSet(const RenewLayout& layout, const StepHook& hook) {
  const std::string work = layout.work_dir();
  // Marking "switching" first records that some files in use may already be new; RecoverNode
  // treats Staged and Switching alike and reruns this function.
  TRY_STATUS(WriteMarker(layout, RenewStage::Switching, hook));
  for (const RenewKind& kind : RenewKinds()) {
    const std::string fresh = work + std::string(kNewDir) + kind.file;
    if (!Exists(fresh)) continue;  // not staged, or renamed into place before a stop
    const std::string in_use = layout.kube_dir + kind.file;
    const std::string kept = work + std::string(kOldDir) + kind.file;
    // The hard link keeps the original file reachable under old/ without copying it. It is skipped
    // when old/ already holds the file, as after a run that linked it but stopped before the
    // rename.
    if (!Exists(kept) && Exists(in_use)) {
      TRY_STATUS(MakeDirs(DirOf(kept)));
      if (::link(in_use.c_str(), kept.c_str()) != 0) {
        return Fail(fmt::format("link {} {}: {}", in_use, kept, utils::ErrnoText(errno)));
      }
      TRY_STATUS(utils::SyncDirectory(DirOf(kept)));
      if (hook) hook("linked " + kind.file);
    }
    // rename replaces in_use in one step. Afterwards new/ no longer holds the file, which is what
    // makes a rerun skip it.
    if (::rename(fresh.c_str(), in_use.c_str()) != 0) {
      return Fail(fmt::format("rename {} {}: {}", fresh, in_use, utils::ErrnoText(errno)));
    }
    // Flushing the directory makes the rename durable before the next file or the final marker.
    TRY_STATUS(utils::SyncDirectory(DirOf(in_use)));
    if (hook) hook("switched " + kind.file);
  }
  // "switched" is written only after every staged file has been renamed, and also when none was
  // left to rename.
  return WriteMarker(layout, RenewStage::Switched, hook);
}

Result<std::vector<std::string>> HoldManifests(const RenewLayout& layout) {
  const std::string held = layout.work_dir() + std::string(kHeldDir);
  TRY_STATUS(MakeDirs(held));
  std::vector<std::string> moved;
  std::error_code ec;
  std::vector<std::string> names;
  // With an error code, a failing iterator ends at once, so ec is checked after the loop. Only
  // regular files whose names do not start with "." are taken.
  for (const auto& entry : fs::directory_iterator(layout.manifests_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !utils::HasPrefix(name, ".")) names.push_back(name);
  }
  if (ec) return Fail(fmt::format("open {}: {}", layout.manifests_dir, ec.message()));
  // The names are sorted so the moves happen in a fixed order. If a rename fails midway, the files
  // already moved stay in held/ and ReleaseManifests puts them back.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (::rename((layout.manifests_dir + name).c_str(), (held + name).c_str()) != 0) {
      return Fail(fmt::format("rename {}{} {}{}: {}", layout.manifests_dir, name, held, name, utils::ErrnoText(errno)));
    }
    moved.push_back(name);
  }
  // Only held/ is flushed, and the names returned are only those actually moved.
  TRY_STATUS(utils::SyncDirectory(held));
  return moved;
}

Result<std::vector<std::string>> ReleaseManifests(const RenewLayout& layout) {
  const std::string held = layout.work_dir() + std::string(kHeldDir);
  std::vector<std::string> moved;
  // No held/ directory means nothing was held, which gives an empty list, not an error.
  if (!Exists(held)) return moved;
  std::error_code ec;
  std::vector<std::string> names;
  // Unlike in HoldManifests, every entry is moved back, with no filter on type or on a leading
  // ".".
  for (const auto& entry : fs::directory_iterator(held, ec)) names.push_back(entry.path().filename().string());
  if (ec) return Fail(fmt::format("open {}: {}", held, ec.message()));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (::rename((held + name).c_str(), (layout.manifests_dir + name).c_str()) != 0) {
      return Fail(fmt::format("rename {}{} {}{}: {}", held, name, layout.manifests_dir, name, utils::ErrnoText(errno)));
    }
    moved.push_back(name);
  }
  // held/ itself stays, empty, until FinishNode removes the work directory.
  TRY_STATUS(utils::SyncDirectory(layout.manifests_dir));
  return moved;
}

Result<RenewStage> RecoverNode(const RenewLayout& layout, const StepHook& hook) {
  // Manifests go back first, whatever the stage, so they are back in the kubelet's directory even
  // when the rest of recovery fails.
  TRY_ASSIGN(std::vector<std::string> released, ReleaseManifests(layout));
  (void)released;
  switch (ReadStage(layout)) {
    case RenewStage::Idle: return RenewStage::Idle;
    // An incomplete staging never touched the files in use, so throwing it away leaves the node
    // with its old set, reading as Idle.
    case RenewStage::Unstaged: TRY_STATUS(FinishNode(layout)); return RenewStage::Idle;
    case RenewStage::Staged:
    case RenewStage::Switching: TRY_STATUS(SwitchToNewSet(layout, hook)); return RenewStage::Switched;
    // Switched is left as is: the files are already new, and restarting the pods is up to the
    // caller.
    case RenewStage::Switched: return RenewStage::Switched;
  }
  return RenewStage::Idle;
}

Status FinishNode(const RenewLayout& layout) {
  std::error_code ec;
  // remove_all with an error code treats a missing work directory as nothing to remove, so
  // finishing twice does not fail. kube_dir is then flushed so the removal persists.
  fs::remove_all(layout.work_dir(), ec);
  if (ec) return Fail(fmt::format("remove {}: {}", layout.work_dir(), ec.message()));
  return utils::SyncDirectory(layout.kube_dir);
}

}  // namespace corvane::certs
