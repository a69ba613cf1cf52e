// The trial restore of a snapshot: `etcdctl snapshot restore` into a scratch data directory inside a
// one-off container of the cluster's own etcd image (as the full restore runs it), then that etcd started
// on loopback ports inside the same container and asked for its revision and key count. The container
// ends on its own once it has answered; nothing of it outlives the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "docker/docker.hpp"
#include "etcd/etcdcli.hpp"
#include "util/error.hpp"

namespace corvane::etcd {

struct TrialRequest {
  ManifestInfo image;    // the etcd image: imageRepo + image + imageVersion
  std::string snapshot;  // the snapshot file: inside dir, or elsewhere, bound read-only into the container
                         // at the same path
  std::string dir;       // a private scratch directory, bound into the container at the same path; the
                         // restored data directory and the container's answers are written beneath it
  int attempts = 60;     // how many times, one second apart, the restored member is asked before it counts
                         // as not starting
};

struct TrialOutcome {
  std::int64_t revision = 0;
  std::int64_t keys = 0;
  int client_port = 0;  // the loopback ports the restored member listened on
  int peer_port = 0;
};

// Two free loopback TCP ports (distinct), for the restored member's client and peer listeners. Fails
// with "no free loopback port: <text>".
Result<std::pair<int, int>> FreeLoopbackPorts();

// The shell script the container runs (words through utils::ShellWord): restores the snapshot into
// "<dir>/trial.etcd", starts etcd on 127.0.0.1:<client>/<peer> in the background, asks it (up to
// `attempts` times, a second apart) for the count of all keys as JSON into "<dir>/trial-count.json",
// stops it and ends. On a failure it writes the reason into "<dir>/trial-error" and exits 1.
std::string TrialRestoreScript(const TrialRequest& req, int client_port, int peer_port);

// Reads the answer the script left: the revision and key count from "<dir>/trial-count.json" (etcdctl's
// JSON of a range answer: "header.revision", and "count", absent for none). Fails with the script's own
// reason from "<dir>/trial-error" when there is one, else with "trial restore: <reason>".
Result<TrialOutcome> ReadTrialAnswer(const std::string& dir);

// Runs the trial on the engine of `docker` (whose location is the image's repository): the image is used
// from the local store, pulled (with credentials of its registry) only when it is not there. Whatever
// fails, every container of the engine whose command names `dir` is force-removed before the call
// returns. Fails with "trial restore: <reason>".
Result<TrialOutcome> TrialRestore(const TrialRequest& req);

}  // namespace corvane::etcd
