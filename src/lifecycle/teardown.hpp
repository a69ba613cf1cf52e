// Node teardown: the `down` command and the clean-up every set-up runs first. Removes kubeadm's state, the
// interfaces the pod network and IPVS leave, the route to the cluster's virtual IP and the state
// directories, so the node can be set up again.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::lifecycle {

// Tears this node down. Without skipConfirmation it first asks on the console and reads one byte of the
// answer from standard input (the second form reads from `in`): only a lower-case "y" proceeds; any other
// byte prints "Canceled" and returns success with nothing changed; an answer that cannot be read (end of
// input: "EOF") is logged and returned. Then, stopping at the first failure (logged and returned):
// "kubeadm reset --force"; removal of the interfaces "flannel.1", "cni0" and "kube-ipvs0" that exist;
// the route to the virtual IP of the run directory's "ha.yaml" when it names one and no load balancer;
// removal of "/var/lib/cni", "/var/lib/etcd", "/etc/kubernetes" and the run directory (missing ones are
// fine). Every command runs through exec::Run with the 180-second deadline.
Status KubeadmCleanUp(bool skipConfirmation);
Status KubeadmCleanUp(bool skipConfirmation, std::istream& in);

// Deletes, in the given order, every interface of `names` that a cluster leaves behind ("flannel.1",
// "cni0", "kube-ipvs0"; other names are left alone), each after printing "[INFO] Removing interface
// NAME". Returns the first "/sbin/ip link del" failure (logged).
Status removeClusterInterfaces(const std::vector<std::string>& names);

// Whether a route listing ("ip route" output lines) holds a route whose destination is exactly the
// address (shown as "ADDR" or "ADDR/32" at the start of a line).
bool hasRouteTo(const std::vector<std::string>& routes, std::string_view address);

// Drops the route to the virtual IP address when "ip route" lists one. Returns the failure of the
// listing or of "/sbin/ip route del ADDR" (logged).
Status removeVipRoute(std::string_view address);

}  // namespace corvane::lifecycle
