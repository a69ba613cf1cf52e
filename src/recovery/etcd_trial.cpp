/*
 * Runs a trial restore of an etcd snapshot in a one-off container. TrialRestore gets an engine
 * client, pulls the image only if it is missing, picks two loopback ports, builds the shell script
 * with TrialRestoreScript and runs it with the scratch directory bound at the same path. The
 * script reports back only through files in that directory: trial-error on failure,
 * trial-count.json on success, plus the restore and etcd logs. ReadTrialAnswer turns these into a
 * TrialOutcome or an error. Once the script is built, a guard force-removes every leftover
 * container whose command names the directory, on every return path.
 */
#include "recovery/etcd_trial.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/log.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::etcd {
namespace {

constexpr const char* kMemberName = "trial";

// A missing or unreadable file yields an empty string rather than an error, and callers treat
// empty as absent.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last few lines of a log the container left, on one line.
std::string tailOf(const std::string& path) {
  std::vector<std::string> lines = utils::Split(utils::TrimSpace(slurp(path)), "\n");
  // Keeps only the last three lines. For example, trimmed lines a, b, c, d, e become "c | d | e".
  if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : " | ") + utils::TrimSpace(l);
  return out;
}

// Removes (forced) every container of the engine, running or not, whose command names dir: the trial's
// container when the engine did not remove it itself (a wait that failed, a start that failed).
void removeTrialContainers(docker::DockerAPI& api, const std::string& dir) {
  // all=1 also lists stopped containers, so one that exited without being removed is found too.
  auto listed = api.Cli.Do({.method = "GET", .path = "/containers/json?all=1"});
  if (!listed) {
    olog::Log(fmt::format("trial restore: listing containers to remove failed: {}", listed.error().text()));
    return;
  }
  try {
    for (const auto& c : nlohmann::json::parse(listed->body)) {
      const std::string command = c.value("Command", "");
      // This is a substring test on the Command field, which holds the script and therefore the
      // scratch directory's path.
      if (command.find(dir) == std::string::npos) continue;
      const std::string id = c.at("Id").get<std::string>();
      auto removed = api.Cli.Do({.method = "DELETE", .path = "/containers/" + id + "?force=1"});
      // A failed removal is logged and the sweep goes on to the next container.
      if (!removed) olog::Log(fmt::format("trial restore: removing container {} failed: {}", id, removed.error().text()));
    }
  } catch (const nlohmann::json::exception& e) {
    olog::Log(fmt::format("trial restore: the container list is not JSON: {}", e.what()));
  }
}

}  // namespace

Result<std::pair<int, int>> FreeLoopbackPorts() {
  int fds[2] = {-1, -1};
  int ports[2] = {0, 0};
  auto closeAll = [&] {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  };
  // Both sockets stay bound until both ports are known, so the two differ.
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0 from the value-initialisation, so bind lets the kernel choose a free port
    // and getsockname then reports it.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The descriptor is tested first so a failed socket is never bound. errno is saved before
    // closeAll because close may overwrite it.
    if (fds[i] < 0 || ::bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int err = errno;
      closeAll();
      return Fail(fmt::format("no free loopback port: {}", utils::ErrnoText(err)));
    }
    ports[i] = ntohs(addr.sin_port);
  }
  // Both listeners are closed so that etcd in the container can bind the same ports.
  closeAll();
  return std::make_pair(ports[0], ports[1]);
}

std::string TrialRestoreScript(const TrialRequest& req, int client_port, int peer_port) {
  using utils::ShellWord;
  const std::string d = ShellWord(req.dir);
  const std::string client = fmt::format("http://127.0.0.1:{}", client_port);
  const std::string peer = fmt::format("http://127.0.0.1:{}", peer_port);
  // The single member "trial" forms a one-member cluster at the loopback peer URL, separate from
  // the live cluster's members.
  const std::string cluster = ShellWord(fmt::format("--initial-cluster={}={}", kMemberName, peer));
  const std::string data = ShellWord(req.dir + "/trial.etcd");
  // Doubled braces are the shell function's literal braces. The EXIT trap stops the background
  // etcd whether the script ends normally or through fail. The probe asks for one key only, but
  // etcd's range answer still carries the total count and the header revision. With attempts 60,
  // the sixtieth failed probe makes i reach 60 and fails, after 59 one-second sleeps. kill -0
  // stops the wait early if etcd has exited.
  return fmt::format(
      "export ETCDCTL_API=3\n"
      "fail() {{ echo \"$1\" > {d}/trial-error; exit 1; }}\n"
      "etcdctl snapshot restore {snap} --name={name} --data-dir={data} {cluster} "
      "--initial-advertise-peer-urls={peer} > {d}/trial-restore.log 2>&1 || fail 'etcdctl snapshot restore failed'\n"
      "etcd --name={name} --data-dir={data} --listen-client-urls={client} --advertise-client-urls={client} "
      "--listen-peer-urls={peer} --initial-advertise-peer-urls={peer} {cluster} > {d}/trial-etcd.log 2>&1 &\n"
      "pid=$!\n"
      "trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT\n"
      "i=0\n"
      "until etcdctl --endpoints={client} --command-timeout=2s get '' --prefix --keys-only --limit=1 -w json "
      "> {d}/trial-count.json 2> {d}/trial-ask.log; do\n"
      "  i=$((i+1))\n"
      "  [ \"$i\" -lt {attempts} ] || fail 'the restored member did not answer on {client} in {attempts} attempts'\n"
      "  kill -0 $pid 2>/dev/null || fail 'the restored member ended'\n"
      "  sleep 1\n"
      "done\n",
      fmt::arg("d", d), fmt::arg("snap", ShellWord(req.snapshot)), fmt::arg("name", kMemberName),
      fmt::arg("data", data), fmt::arg("cluster", cluster), fmt::arg("peer", peer), fmt::arg("client", client),
      fmt::arg("attempts", req.attempts));
}

Result<TrialOutcome> ReadTrialAnswer(const std::string& dir) {
  // trial-error is checked first, so a reason there wins even if a count file was also written.
  const std::string error = utils::TrimSpace(slurp(dir + "/trial-error"));
  if (!error.empty()) {
    std::string log;
    // The reason's opening words select which log's tail is appended: the restore log or the etcd
    // log.
    if (error.starts_with("etcdctl snapshot restore")) log = tailOf(dir + "/trial-restore.log");
    if (error.starts_with("the restored member")) log = tailOf(dir + "/trial-etcd.log");
    return Fail(fmt::format("trial restore: {}{}", error, log.empty() ? "" : ": " + log));
  }
  const std::string text = slurp(dir + "/trial-count.json");
  if (text.empty()) return Fail("trial restore: the container left no answer");
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    TrialOutcome out;
    // The revision is required, and at() throws if it is missing. count defaults to 0 because
    // etcdctl leaves it out when there are no keys.
    out.revision = j.at("header").at("revision").get<std::int64_t>();
    out.keys = j.value("count", std::int64_t{0});
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("trial restore: the member's answer is not a range answer: {}", e.what()));
  }
}

Result<TrialOutcome> TrialRestore(const TrialRequest& req) {
  auto failed = [](const Error& e) {
    // Adds the "trial restore: " prefix only when it is absent, since ReadTrialAnswer's errors
    // already carry it.
    const std::string text = e.text().starts_with("trial restore: ") ? e.text() : "trial restore: " + e.text();
    olog::Log(text);
    return Fail(text);
  };
  auto made = docker::NewDockerCli(req.image.imageRepo);
  if (!made) return failed(made.error());
  docker::DockerAPI api = std::move(*made);
  const std::string path = req.image.image + req.image.imageVersion;
  if (!api.FindImage(path)) {
    auto withCreds = docker::NewDockerCliWithCreds(req.image.imageRepo);
    if (!withCreds) return failed(withCreds.error());
    if (Status st = withCreds->PullImage(path); !st) return failed(st.error());
  }
  // A port failure is returned as FreeLoopbackPorts gives it, without the prefix and before any
  // container exists.
  TRY_ASSIGN(auto ports, FreeLoopbackPorts());
  const std::string script = TrialRestoreScript(req, ports.first, ports.second);
  // The container is removed by the engine when it ends; should that not happen (the call failed
  // half-way), it is removed here, whatever the outcome.
  struct Guard {
    docker::DockerAPI& api;
    const std::string& dir;
    ~Guard() { removeTrialContainers(api, dir); }
  } guard{api, req.dir};
  std::vector<std::string> binds = {req.dir + ":" + req.dir};
  // A snapshot outside the scratch directory is only read: nothing in the container can change it.
  if (!req.snapshot.starts_with(req.dir + "/")) binds.push_back(req.snapshot + ":" + req.snapshot + ":ro");
  auto run = api.DockerRun(false, req.image.imageRepo + path, binds, {"/bin/sh", "-c", script});
  // The answer is read before run's result is checked, so when both fail the script's own reason
  // is the one reported.
  auto answer = ReadTrialAnswer(req.dir);
  if (!answer) return failed(answer.error());
  // A readable answer still fails if the container run failed.
  if (!run) return failed(run.error());
  answer->client_port = ports.first;
  answer->peer_port = ports.second;
  return answer;
}

}  // namespace corvane::etcd
