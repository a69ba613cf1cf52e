// The etcd manifest edit that makes a rebuilt member join the running cluster instead of founding one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::recovery {

// The manifest text with its initial-cluster arguments rewritten. "initial-cluster=" up to the end of
// its line is matched everywhere: when `cluster` split at "," has exactly `masters` entries, every match
// becomes "initial-cluster=<cluster>"; otherwise every match becomes the first match (the existing
// argument), "," and `cluster`. Then every "initial-cluster-state=" value, up to the end of its line,
// becomes "existing"; a text with no such argument at all (the manifest of a cluster's first member, as
// kubeadm writes it) gets "initial-cluster-state=existing" on a line of its own after each
// initial-cluster line, with the same lead. Text without a match is returned unchanged in that respect.
// Never fails.
std::string rewriteEtcdManifest(std::string_view text, std::string_view cluster, std::size_t masters);

// Reads "/etc/kubernetes/manifests/etcd.yaml", rewrites it (rewriteEtcdManifest) and puts the new text
// in place through utils::ReplaceFile, keeping the manifest's mode (0600 when the file has to be
// created): a crash leaves the old or the new manifest, never a truncated one, and the temporary file's
// name begins with a dot, so the kubelet never starts it as a second etcd pod. Fails, after logging, with the read error ("open
// <path>: <text>" / "read <path>: <text>") or the write error ("write <path>: <text>").
Status FixEtcdManifests(const std::string& cluster, std::size_t masters);

}  // namespace corvane::recovery
