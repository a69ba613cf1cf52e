// SSH benchmark: corvane's remote runner and file copy against the OpenSSH client, on one test host, in
// one run.
//   bench_ssh [command_runs] [upload_runs]        (as root; defaults 30 and 5)
// Starts one test host (a real sshd in a network namespace, plain root account), then measures, the tools
// taking turns so that machine noise falls on all alike, after one unmeasured warm-up each:
//   - one remote command ("true") on a new connection: RemoteExecV2 with no kept connection against
//     `ssh` with one connection per command and curve25519 key exchange;
//   - one remote command on the kept connection, as the product runs all but the first command to a
//     node: RemoteExecV2 against `ssh` over a running master connection (ControlMaster), and the one-shot
//     RemoteExec beside them (RemoteExecV2 runs each attempt behind a marker directory on the node,
//     which costs two more processes there: mkdir and rm);
//   - one 256 MiB upload: CopyFilesToRemote against `sftp` (put) and `scp`.
// Prints the median of each and the ratios. Goals: per-command latency no worse than OpenSSH's, on a new
// connection and on a kept one (ratios ssh/corvane >= 1), upload throughput at least 90% of sftp's (ratio
// corvane/sftp >= 0.90).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "exec/ssh_pool.hpp"
#include "harness/fakes/background_process.hpp"
#include "harness/fakes/command.hpp"
#include "harness/hosts/test_hosts.hpp"

namespace {

using corvane::exec::ConfFiles;
using corvane::exec::SshConfig;
using Clock = std::chrono::steady_clock;

constexpr size_t kUploadBytes = 256u << 20;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Seconds(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the benchmark through main, so that the test host is removed on the way.
[[noreturn]] void Die(const std::string& what) { throw std::runtime_error(what); }

// Runs a local program to its end; ends the benchmark when it fails.
void MustRun(const std::vector<std::string>& argv) { corvane::testing::MustRun(argv, "ssh_bench", 600); }

// 256 MiB that neither compresses nor repeats in any way a transport could exploit.
void MakeUploadFile(const std::string& path) {
  std::vector<unsigned char> buf(1 << 20);
  unsigned long long x = 0x9e3779b97f4a7c15ull;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t done = 0; done < kUploadBytes; done += buf.size()) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      for (int b = 0; b < 8; ++b) buf[i + b] = static_cast<unsigned char>(x >> (8 * b));
    }
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  }
}

int Run(int command_runs, int upload_runs) {
  corvane::testing::TestHosts hosts(1);
  SshConfig config;
  {
    corvane::olog::ScopedConsoleCapture quiet;
    auto created = corvane::exec::CreateSSH(hosts.client_key(), "root");
    if (!created) Die("CreateSSH: " + created.error().text());
    config = *created;
  }
  const std::string address = hosts.ssh_address(0);
  const std::vector<std::string> openssh_options = {
      "-F", "none", "-i", hosts.client_key(), "-o", "UserKnownHostsFile=" + hosts.known_hosts_file(),
      "-o", "GlobalKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "KexAlgorithms=curve25519-sha256",
  };
  auto with_options = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), openssh_options.begin(), openssh_options.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<std::string> ssh_cmd = with_options({"ssh", "-T"}, {"root@" + hosts.address(0), "true"});

  auto corvane_command = [&] {
    corvane::exec::RemoteOutput r = corvane::exec::RemoteExecV2(config, address, "true");
    if (!r.ok()) Die("RemoteExecV2: " + r.error->text());
  };
  // The kept connection is closed first (outside the time measured), so that the command connects.
  auto corvane_new_connection = [&] {
    corvane::exec::ssh::ConnectionPool::Process().Close();
    return Seconds(corvane_command);
  };
  auto ssh_command = [&] { MustRun(ssh_cmd); };

  std::printf("one remote command on a new connection, %d runs each\n", command_runs);
  std::fflush(stdout);
  corvane_new_connection();
  ssh_command();
  std::vector<double> t_corvane, t_ssh;
  for (int i = 0; i < command_runs; ++i) {
    t_corvane.push_back(corvane_new_connection());
    t_ssh.push_back(Seconds(ssh_command));
  }
  const double cmd_corvane = Median(t_corvane), cmd_ssh = Median(t_ssh);
  std::printf("  corvane RemoteExecV2  %.4f s\n  OpenSSH ssh           %.4f s\n", cmd_corvane, cmd_ssh);
  std::printf("  ratio ssh/corvane     %.2f  (goal >= 1.00)\n\n", cmd_ssh / cmd_corvane);

  // OpenSSH's kept connection: a master connection in the background, which each `ssh` uses.
  const std::string control_path = hosts.home() + "/.ssh/control";
  corvane::testing::BackgroundProcess master(
      with_options({"ssh", "-M", "-N", "-o", "ControlPath=" + control_path}, {"root@" + hosts.address(0)}),
      hosts.home() + "/ssh-master.log");
  const std::vector<std::string> mux_cmd =
      with_options({"ssh", "-T", "-o", "ControlMaster=no", "-o", "ControlPath=" + control_path},
                   {"root@" + hosts.address(0), "true"});
  auto mux_command = [&] { MustRun(mux_cmd); };
  for (int i = 0; i < 100 && ::access(control_path.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (::access(control_path.c_str(), F_OK) != 0) Die("ssh master connection did not start");

  std::printf("one remote command on a kept connection, %d runs each\n", command_runs);
  std::fflush(stdout);
  auto corvane_once = [&] {
    corvane::exec::RemoteOutput r = corvane::exec::RemoteExec(config, address, "true");
    if (!r.ok()) Die("RemoteExec: " + r.error->text());
  };
  corvane_command();
  corvane_once();
  mux_command();
  std::vector<double> t_corvane_kept, t_once, t_mux;
  for (int i = 0; i < command_runs; ++i) {
    t_corvane_kept.push_back(Seconds(corvane_command));
    t_once.push_back(Seconds(corvane_once));
    t_mux.push_back(Seconds(mux_command));
  }
  const double kept_corvane = Median(t_corvane_kept), kept_once = Median(t_once), kept_mux = Median(t_mux);
  std::printf("  corvane RemoteExecV2  %.4f s\n  corvane RemoteExec    %.4f s\n  OpenSSH ssh (master)  %.4f s\n",
              kept_corvane, kept_once, kept_mux);
  std::printf("  ratio ssh/corvane     %.2f  (goal >= 1.00; RemoteExec %.2f)\n\n", kept_mux / kept_corvane,
              kept_mux / kept_once);

  const std::string local_dir = hosts.home() + "/bench/";
  const std::string remote_dir = hosts.dir(0) + "/";
  MustRun({"mkdir", "-p", local_dir});
  MakeUploadFile(local_dir + "upload.bin");
  const std::string batch = local_dir + "put.batch";
  std::ofstream(batch) << "put " << local_dir << "upload.bin " << remote_dir << "sftp.bin\n";

  auto corvane_upload = [&] {
    auto st = corvane::exec::CopyFilesToRemote(
        config, address, {ConfFiles{"upload.bin", local_dir, remote_dir, "corvane.bin", 0644}});
    if (!st) Die("CopyFilesToRemote: " + st.error().text());
  };
  auto sftp_upload = [&] { MustRun(with_options({"sftp", "-q", "-b", batch}, {"root@" + hosts.address(0)})); };
  auto scp_upload = [&] {
    const std::string to = "root@" + hosts.address(0) + ":" + remote_dir + "scp.bin";
    MustRun(with_options({"scp", "-q"}, {local_dir + "upload.bin", to}));
  };
  // Every upload replaces the previous copy; the page cache is flushed between runs so that writeback of
  // one tool's copy does not land on the next tool's time.
  auto timed = [&](const std::function<void()>& fn) {
    ::sync();
    return static_cast<double>(kUploadBytes) / 1e6 / Seconds(fn);
  };

  std::printf("one 256 MiB upload, %d runs each\n", upload_runs);
  std::fflush(stdout);
  corvane_upload();
  sftp_upload();
  scp_upload();
  std::vector<double> r_corvane, r_sftp, r_scp;
  for (int i = 0; i < upload_runs; ++i) {
    r_corvane.push_back(timed(corvane_upload));
    r_sftp.push_back(timed(sftp_upload));
    r_scp.push_back(timed(scp_upload));
  }
  const double up_corvane = Median(r_corvane), up_sftp = Median(r_sftp), up_scp = Median(r_scp);
  std::printf("  corvane CopyFilesToRemote  %.1f MB/s\n  OpenSSH sftp               %.1f MB/s\n"
              "  OpenSSH scp                %.1f MB/s\n",
              up_corvane, up_sftp, up_scp);
  std::printf("  ratio corvane/sftp         %.2f  (goal >= 0.90)\n  ratio corvane/scp          %.2f\n",
              up_corvane / up_sftp, up_corvane / up_scp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int command_runs = argc > 1 ? std::atoi(argv[1]) : 30;
  int upload_runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (command_runs < 1 || upload_runs < 1) {
    std::fprintf(stderr, "usage: bench_ssh [command_runs] [upload_runs]\n");
    return 2;
  }
  try {
    return Run(command_runs, upload_runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ssh: %s\n", e.what());
    return 2;
  }
}
