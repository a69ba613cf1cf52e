// One master's share of a certificate renewal: which of its files kubeadm made and how each is renewed,
// and the staging and switching that replace the whole set so that a run stopped at any point leaves the
// node with its old set or its new one, never with some of each once the next run has looked at it.
//
// Everything happens in a work directory beside pki/ (RenewLayout::work_dir, mode 0700):
//   new/<file>   the renewed set, written in full before anything in use changes;
//   old/<file>   each replaced file, linked there before its new one is renamed over it;
//   held/<name>  static pod manifests taken out of the kubelet's directory while its pods restart;
//   stage        the marker: "staged" once new/ is complete, "switching" while the renames run,
//                "switched" once every file in use is the new one (the pods still to restart).
// Without a marker the directory is an unfinished staging, which is removed and made again. A marker of
// "staged" or "switching" is finished: every file still in new/ is renamed into place (a rename is
// atomic, and the new file was flushed before the marker was written). Nothing is ever undone after the
// marker says "staged": the new set is complete and valid from then on.
//
// Private keys stay where they are: a certificate is renewed for the key it already certifies, so only
// certificates and the client certificates embedded in kubeconfigs are written. A kubeconfig also holds
// its client key; its renewed copy is written only inside the 0700 work directory and never with
// permissions for group or others.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::certs {

// Where one node's files are.
struct RenewLayout {
  std::string kube_dir;       // kubeadm's directory, ending in "/": pki/ and the kubeconfigs
  std::string manifests_dir;  // the kubelet's static pod directory, ending in "/"

  std::string work_dir() const { return kube_dir + "certs-renew/"; }
};

// /etc/kubernetes/ and /etc/kubernetes/manifests/.
RenewLayout NodeLayout();

// How long a renewed certificate is valid: a year from the renewal, starting five minutes before it so
// that a master whose clock is a little behind accepts it at once.
inline constexpr std::chrono::hours kRenewedValidity{24 * 365};
inline constexpr std::chrono::minutes kRenewedBackdate{5};

// A kind of file kubeadm makes on a master that holds a certificate of its CAs, relative to kube_dir.
struct RenewKind {
  std::string file;       // "pki/apiserver.crt", "admin.conf"
  std::string ca;         // the CA that signed it, without extension: "pki/ca", "pki/etcd/ca"
  bool kubeconfig = false;  // a kubeconfig whose embedded client certificates are renewed
};

// kubeadm's certificates of a stacked-etcd master, in the order they are renewed: the API server's serving
// certificate, its clients towards the kubelets and etcd, the front proxy's client, etcd's server, peer
// and health-check certificates, and the client certificates of admin.conf, controller-manager.conf and
// scheduler.conf. The CAs (ca, front-proxy-ca, etcd/ca) and the service-account key pair are not among
// them: a CA is not renewed here. kubelet.conf is not either: the kubelet rotates its own client
// certificate, and a certificate written into its kubeconfig would compete with the rotated one.
const std::vector<RenewKind>& RenewKinds();

// The stage a node is in.
enum class RenewStage {
  Idle,       // no work directory
  Unstaged,   // a work directory without a complete new set (no marker, or one this program did not write)
  Staged,     // "staged"
  Switching,  // "switching"
  Switched,   // "switched": the files are new, the pods may still run with the old ones
};

// The text of the marker of a stage ("staged", ...), "" for Idle and Unstaged.
std::string_view StageText(RenewStage stage);
RenewStage ReadStage(const RenewLayout& layout);

// Called after each step that is on disk, with its name ("staged <file>", "marker staged", "linked
// <file>", "switched <file>", "marker switching", "marker switched"). Tests stop the process there.
using StepHook = std::function<void(std::string_view step)>;

// The renewed content of one file of a kind, from the file as it is and the CA's certificate and key
// (read here, kept in memory only): a certificate file gets a renewed certificate, a kubeconfig gets each
// embedded client certificate replaced in place, every other byte kept. Fails with "<file>: <why>" (the
// CA key's content never appears in it).
Result<std::string> RenewedContent(const RenewLayout& layout, const RenewKind& kind,
                                   std::chrono::system_clock::time_point now);

// Writes the renewed set of every kind present on the node into new/ (a fresh work directory), each file
// flushed and with its file's owner and mode (group and others' bits removed for a kubeconfig), then the
// marker "staged". Returns the files staged. Fails with the first file's error, leaving an Unstaged
// work directory and the files in use untouched.
Result<std::vector<std::string>> StageNewSet(const RenewLayout& layout, std::chrono::system_clock::time_point now,
                                             const StepHook& hook = {});

// From Staged or Switching: marker "switching", then for each file of new/ in kind order: the file in
// use linked into old/ (unless already there), the new one renamed over it, the directory flushed; then
// marker "switched". Repeating it after a stop completes it. Fails with the file system's error.
Status SwitchToNewSet(const RenewLayout& layout, const StepHook& hook = {});

// What a run does first: an Unstaged work directory is removed (the old set stays); Staged and Switching
// are finished with SwitchToNewSet; manifests found in held/ are put back into the manifests directory.
// Returns the stage the node is in afterwards (Idle or Switched).
Result<RenewStage> RecoverNode(const RenewLayout& layout, const StepHook& hook = {});

// Takes every static pod manifest out of the manifests directory into held/ (the kubelet stops their
// pods), or puts those in held/ back (the kubelet starts them again). Returns the names moved.
Result<std::vector<std::string>> HoldManifests(const RenewLayout& layout);
Result<std::vector<std::string>> ReleaseManifests(const RenewLayout& layout);

// Removes the work directory (the renewal of this node is complete).
Status FinishNode(const RenewLayout& layout);

}  // namespace corvane::certs
