// What one master does for a certificate renewal, in two steps that the master running `certs renew`
// takes here or asks the other masters for over SSH ("/usr/bin/corvane certs --node-renew=files", then
// "... --node-renew=restart"), so that no key ever leaves its node:
//   files    finish or undo an interrupted run (certs/renew_files.hpp RecoverNode), then stage the renewed
//            set and switch to it;
//   restart  restart the control-plane static pods so they load the new files, keeping the virtual IP
//            on a master that serves, then remove the work directory.
// Each step prints one progress line per thing it does, "[INFO] <node>: ...".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "certs/renew_files.hpp"
#include "config/cluster_config.hpp"
#include "util/error.hpp"

namespace corvane::certs {

// The hidden option and its two steps.
inline constexpr std::string_view kNodeRenewOption = "--node-renew=";
inline constexpr std::string_view kFilesStep = "files";
inline constexpr std::string_view kRestartStep = "restart";

// Limits of the restart, in one-second looks through the clock seam.
inline constexpr int kVipLeaveSeconds = 30;   // the virtual IP leaves this master once keepalived stops
inline constexpr int kPodsStopSeconds = 60;   // the kubelet ends the pods whose manifests went
inline constexpr int kPodsAnswerSeconds = 180;  // etcd and the API server answer again
// A step waits this long for one that a killed run left running on the node (the longest a restart runs).
inline constexpr int kStepWaitSeconds = kVipLeaveSeconds + kPodsStopSeconds + kPodsAnswerSeconds;

// What the restart looks at and does on the node; the product's are ProductNodeHost.
struct NodeHost {
  std::function<bool()> etcd_answers;  // the local etcd member gives its status
  std::function<bool()> api_answers;   // the local API server answers /healthz with 200
  std::function<bool()> holds_vip;     // one of this machine's interfaces has the virtual IP
  std::function<Status(std::string_view action)> keepalived;  // "systemctl <action> keepalived"
};

// The local member at 127.0.0.1:2379 with the etcd TLS files; the API server at https://<MyIp>:<bind
// port, 6443 by default>/healthz checked against the cluster CA; net::findInterface of the virtual IP;
// systemctl through the runner.
NodeHost ProductNodeHost(const config::ClusterConfig& config);

// Whether this master runs keepalived for the cluster's virtual IP: several masters, a virtual IP and no
// external load balancer.
bool UsesKeepalived(const config::ClusterConfig& config);

// Each step first waits until no other step runs on the node (an exclusive flock of layout.kube_dir, held
// for the whole step): a run killed while another master ran a step of it leaves that step running there.
// While it waits it prints "[INFO] <node>: waiting for the renewal step another run left running here";
// after kStepWaitSeconds it fails with "another renewal step still runs on this master after 270 seconds".
//
// The files step. Prints "[INFO] <node>: finished the interrupted renewal's switch" when it completed
// one, "[INFO] <node>: removed an unfinished staging" when it threw one away, "[INFO] <node>: staged
// <n> renewed files: <files>" and "[INFO] <node>: switched to the renewed files". A node already
// Switched (a stop during its restart) is left as it is for the restart. Fails with the first error.
Status RenewNodeFiles(const config::ClusterConfig& config, const RenewLayout& layout,
                      std::chrono::system_clock::time_point now);

// The restart step, for a node whose files are switched (nothing to do, and success, when it is Idle):
//   1. with keepalived: "systemctl stop keepalived", then until the virtual IP has left this machine;
//   2. the static pod manifests into held/, then until neither etcd nor the API server answers here;
//   3. the manifests back, then until both answer again;
//   4. with keepalived: "systemctl start keepalived";
//   5. the work directory removed.
// A failure after 1 puts the manifests back and starts keepalived again before it is returned:
// "the virtual IP <vip> did not leave this master within 30 seconds", "the control-plane pods did not
// stop within 60 seconds after their manifests were taken out", "etcd and the API server did not answer
// within 180 seconds after the restart" or a command's or the file system's error. The work directory
// then stays, so the next run restarts again.
Status RestartNode(const config::ClusterConfig& config, const RenewLayout& layout, const NodeHost& host);

// The hidden word: the words after "certs" are exactly "--node-renew=files" or "--node-renew=restart".
// Reads this node's copy of the cluster description and runs the step on NodeLayout.
Status HandleNodeRenew(std::string_view step);

}  // namespace corvane::certs
