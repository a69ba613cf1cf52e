// The highly available control plane, shown on the multi-master lab (tests/harness/lab/): three masters
// and a worker, each a host of its own on a private network inside this machine, with real etcd
// members, real keepalived, a real Docker engine and registry, and the Kubernetes API test double.
// Nothing on this machine changes; everything goes when the program ends.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "harness/lab/multi_master_lab.hpp"

using corvane::testing::LabOptions;
using corvane::testing::MultiMasterLab;
using corvane::testing::RunResult;

namespace {

using Clock = std::chrono::steady_clock;
// Set during static initialization, before main runs, so the elapsed times in every heading also
// count the lab's start-up.
const Clock::time_point kStart = Clock::now();

// Prints a bold heading with the whole seconds elapsed, right-aligned in three columns, and
// flushes so the heading appears before the long-running command that follows.
void Title(const std::string& text) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - kStart).count();
  std::printf("\n\033[1m# [%3llds] %s\033[0m\n", static_cast<long long>(seconds), text.c_str());
  std::fflush(stdout);
}

// The command's standard output and error are printed one after the other, not in the order they
// were produced.
void Print(const RunResult& r) {
  std::printf("%s%s(exit status %d)\n", r.out.c_str(), r.err.c_str(), r.status);
  std::fflush(stdout);
}

// Runs a command on a node, showing where and what.
RunResult On(const MultiMasterLab& lab, int node, const std::string& script) {
  std::printf("\033[1mroot@%s$ %s\033[0m\n", lab.hostname(node).c_str(), script.c_str());
  std::fflush(stdout);
  RunResult r = lab.Shell(node, script, 900);
  Print(r);
  return r;
}

const std::string kEtcdctl =
    "ETCDCTL_API=3 etcdctl --endpoints https://127.0.0.1:2379 --cacert /etc/kubernetes/pki/etcd/ca.crt "
    "--cert /etc/kubernetes/pki/etcd/server.crt --key /etc/kubernetes/pki/etcd/server.key ";

// Leaves a master's etcd with data it cannot start on, as a broken disk would.
void BreakEtcd(const MultiMasterLab& lab, int master) {
  // The stop, the overwrite of the etcd database file and the start run as one shell script on
  // that master, with kubelet stopped while the file is replaced.
  On(lab, master, "systemctl stop kubelet; printf 'not a database' > /var/lib/etcd/member/snap/db; systemctl start kubelet");
}

// The worker join line that `up` printed.
std::string JoinLine(const std::string& up_output) {
  // For "a\ncorvane join X\nb" this gives "corvane join X"; with no newline after the match, npos
  // minus at takes the rest of the text, and with no match the result is empty.
  const size_t at = up_output.find("corvane join ");
  if (at == std::string::npos) return "";
  return up_output.substr(at, up_output.find('\n', at) - at);
}

}  // namespace

int main() {
  Title("Starting the lab: three masters and a worker on a slice of 198.18.0.0/24, a Docker engine and a registry");
  // The shared directory is where the backups step puts its archives, so every master can reach
  // them.
  MultiMasterLab lab(LabOptions{.masters = 3, .workers = 1, .shared_dir = true});
  if (!lab.ok()) {
    std::printf("the lab could not start: %s\n", lab.why().c_str());
    return 1;
  }
  // Lists each node's host name, left-aligned in nine columns, and its address.
  for (int n = 0; n < lab.nodes(); ++n) std::printf("  %-9s %s\n", lab.hostname(n).c_str(), lab.address(n).c_str());

  Title("The cluster description on the first master");
  std::printf("%s", lab.Description().c_str());

  Title("corvane up: pre-flight on every master, kubeadm, keepalived, the other masters joined over SSH");
  const RunResult up = lab.Up();
  Print(up);
  // Every later step needs the cluster that up created, so the demo ends here when up fails.
  if (up.status != 0) return 1;

  Title("A worker joins through the virtual IP address with the line up printed");
  const std::string join = JoinLine(up.out);
  // The join line begins with the command word, so it is prefixed with /usr/bin/ to run the
  // installed binary.
  if (On(lab, lab.worker(0), "/usr/bin/" + join).status != 0) return 1;

  Title("A master checked over SSH, as the pre-flight does");
  On(lab, 0, "ssh " + lab.address(1) + " /usr/bin/corvane dry-run ha-master --port=6443");

  Title("The etcd members, and the nodes the API server knows (asked through the virtual IP address)");
  On(lab, 0, kEtcdctl + "member list -w table");
  const std::string nodes_query =
      "sed -n 's/^ *client-certificate-data: //p' /root/.kube/config | base64 -d > /tmp/c.crt; "
      "sed -n 's/^ *client-key-data: //p' /root/.kube/config | base64 -d > /tmp/c.key; "
      "sed -n 's/^ *certificate-authority-data: //p' /root/.kube/config | base64 -d > /tmp/ca.crt; "
      "curl -sS --cacert /tmp/ca.crt --cert /tmp/c.crt --key /tmp/c.key https://" +
      lab.vip() +
      ":6443/api/v1/nodes | jq -r '.items[] | [.metadata.name, .status.addresses[0].address, "
      "(.metadata.labels | has(\"node-role.kubernetes.io/master\") | if . then \"master\" else \"worker\" end)] | @tsv'";
  On(lab, 0, nodes_query);

  Title("The virtual IP address moves when its holder's keepalived stops");
  std::printf("holder now: %s\n", lab.hostname(lab.VipHolder().value_or(0)).c_str());
  // When no node holds the address, both the printed name and the node stopped fall back to node
  // 0.
  const int holder = lab.VipHolder().value_or(0);
  On(lab, holder, "systemctl stop keepalived");
  // The wait is satisfied only once some node holds the address and that node is not the one whose
  // keepalived was stopped; "none" is printed if it returns empty.
  const std::optional<int> next = lab.WaitForVip([&](std::optional<int> h) { return h && *h != holder; });
  std::printf("holder after: %s\n", next ? lab.hostname(*next).c_str() : "none");
  On(lab, lab.worker(0), std::string("curl -sk https://") + lab.vip() + ":6443/healthz; echo");
  On(lab, holder, "systemctl start keepalived");
  // The first master has the highest priority: the address comes back to it.
  const std::optional<int> back = lab.WaitForVip([&](std::optional<int> h) { return h == std::optional<int>(holder); });
  std::printf("holder again: %s\n", back ? lab.hostname(*back).c_str() : "none");

  Title("corvane upgrade --registry=...: every master moves to the mirror registry");
  const std::string mirror = lab.registry().address() + "/mirror";
  // PushImages answers with an empty string on success and otherwise with the text that is
  // printed.
  if (std::string failed = lab.PushImages(mirror, {"pause:3.1", "etcd:" + lab.etcd_tag(), "kube-proxy:" + lab.image_tag()});
      !failed.empty()) {
    std::printf("%s\n", failed.c_str());
    return 1;
  }
  for (int m = 0; m < lab.options().masters; ++m) {
    lab.tools(m).SetPackage("kubelet", "kubelet-1.13.12-1.0.0.el7.x86_64");
  }
  // The "y\n" given as input answers upgrade's confirmation question.
  const RunResult upgrade = lab.Corvane(0, {"upgrade", "--registry=" + mirror}, "y\n");
  Print(upgrade);
  On(lab, 1, "grep -h 'image:' /etc/kubernetes/manifests/etcd.yaml; cat /etc/sysconfig/kubelet");

  Title("corvane backup: every master's archive and an etcd snapshot, into storage all masters share");
  const std::string backups = lab.shared_dir() + "/backups";
  // One value is written before the backup and another after it, so the get after each restore
  // shows which of the two the restored etcd holds.
  On(lab, 0, kEtcdctl + "put greeting written-before-the-backup");
  On(lab, 0, "mkdir -m 0700 " + backups + " && /usr/bin/corvane backup " + backups + " | tail -n 4");
  On(lab, 0, "ls -l " + backups);
  const std::string archive = lab.Shell(0, "ls " + backups + "/fulldir-*.tar | head -n 1").out;
  // The ls output ends with a newline, which is cut off here so the path can be used as an
  // argument.
  const std::string restore = "/usr/bin/corvane restore " + archive.substr(0, archive.find('\n'));
  On(lab, 0, kEtcdctl + "put greeting written-after-the-backup");

  Title("One master loses its etcd data; corvane restore rebuilds it from its archive");
  BreakEtcd(lab, 1);
  On(lab, 0, restore);
  On(lab, 0, "sleep 5; " + kEtcdctl + "member list -w table");
  On(lab, 1, kEtcdctl + "get greeting");

  Title("Two masters lose their etcd data; corvane restore asks, then restores the whole cluster");
  // Breaking two masters takes restore down its other path, which asks before restoring the whole
  // cluster; the echo y on the restore line answers it.
  BreakEtcd(lab, 1);
  BreakEtcd(lab, 2);
  On(lab, 0, "echo y | " + restore);
  On(lab, 0, "sleep 5; " + kEtcdctl + "member list -w table");
  On(lab, 2, kEtcdctl + "get greeting");

  Title("corvane down on every node");
  // Runs from the last node index down to 0, so the first master is the last to go.
  for (int n = lab.nodes() - 1; n >= 0; --n) On(lab, n, "/usr/bin/corvane down --skip | tail -n 2");

  Title("Done: the lab is removed and the machine is as it was");
  return 0;
}
