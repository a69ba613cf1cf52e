// Thin wrappers around the kubectl program, run with the administrator kubeconfig.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::kube {

// Runs "kubectl --kubeconfig /etc/kubernetes/admin.conf <operation> -f <path>". The operation must be
// "apply" or "delete" ("Only applicable kubectl operations are apply or delete", nothing run). A failed
// run is logged with its output and fails with "failed to <operation> resource. See logs for more details".
Status KubectlApplyOrDeleteFromFile(std::string_view operation, std::string_view path);

// Runs "kubectl --kubeconfig /etc/kubernetes/admin.conf patch <kind> <name> -n <namespace> -p <patch>".
// A failed run is logged and fails with "See logs for more details. <error>".
Status KubectlPatch(std::string_view kind, std::string_view name, std::string_view ns, std::string_view patch);

// The JSON patch that points the "coredns" container at image.
std::string corednsImagePatch(std::string_view image);

// Patches the CoreDNS deployment to "<registry>/coredns:1.3.1". A failure is printed as
// "[ERROR] Failed to patch dns deployment" and the error, and returned.
Status patchCorednsImage(std::string_view registry);

}  // namespace corvane::kube
