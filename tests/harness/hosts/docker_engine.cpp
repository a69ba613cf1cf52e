/*
 * Runs a private dockerd for a test and builds images for it without a registry. The constructor
 * makes an owned scratch directory and copies the bounded runtime into it. It then starts dockerd
 * under unshare, with the data root, exec root, pid file and socket all inside that directory, and
 * polls until the socket accepts and "docker version" succeeds. Docker runs the client with
 * DOCKER_HOST and DOCKER_CONFIG pointed at this engine. ImportImage fills the rootfs directory,
 * tars it and imports the archive through Docker.
 */
#include "harness/hosts/docker_engine.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/owned_scratch.hpp"
#include "harness/hosts/empty_root.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kDockerCli = "/usr/bin/docker";

// Copies a program and the shared libraries ldd lists for it into root at the same paths; "" or what failed.
std::string CopyWithLibraries(const std::string& program, const std::string& root) {
  // Every word of ldd's output that begins with "/" is taken as a file to copy, which catches both
  // the resolved library paths and the loader's path.
  RunResult ldd = RunToCompletion({"/usr/bin/ldd", program}, 30);
  std::vector<std::string> files = {program};
  std::istringstream lines(ldd.out);
  for (std::string word; lines >> word;) {
    if (word.starts_with("/")) files.push_back(word);
  }
  for (const std::string& file : files) {
    std::error_code ec;
    // Each file lands at its canonical path under root. A library reached through a symlink is
    // therefore stored where the link points.
    const fs::path to = root + fs::canonical(file, ec).string();
    if (ec) return "cannot resolve " + file + ": " + ec.message();
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(fs::canonical(file), to, fs::copy_options::overwrite_existing, ec);
    if (ec) return "cannot copy " + file + ": " + ec.message();
    // The loader and libraries are also asked for by the names the program was linked with.
    if (fs::path named = root + file; named != to && !fs::exists(named)) {
      fs::create_directories(named.parent_path(), ec);
      fs::create_symlink(fs::canonical(file), named, ec);
    }
  }
  return "";
}

bool SocketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof(sun_path) - 1 bytes into the zeroed address, so the name stays
  // NUL-terminated.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

DockerEngine::DockerEngine(DockerEngineOptions options) {
  // Outside /etc, /usr, /var and /tmp, so that sandboxed runs of the product see the same socket.
  fs::create_directories(options.parent_dir);
  dir_ = MakeOwnedScratch(options.parent_dir, "corvane-dockerd-");
  ::chmod(dir_.c_str(), 0755);
  socket_ = dir_ + "/docker.sock";
  for (const char* d : {"/data", "/exec", "/rootfs/bin"}) fs::create_directories(dir_ + d);
  // The runtime lives beside the engine: tests may mount over the build tree's place (/tmp, say) in the
  // engine's mount namespace.
  const std::string runtime = dir_ + "/bounded-runtime";
  fs::copy_file(CORVANE_BOUNDED_RUNTIME, runtime, fs::copy_options::overwrite_existing);
  // The copy gets rwxr-xr-x whatever umask applied when it was made, so the daemon can execute it.
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> argv = options.enter;
  // The enter prefix runs first. unshare then gives dockerd a private mount namespace, so mounts
  // made inside it do not propagate back out.
  argv.insert(argv.end(),
              {"unshare", "--mount", "--propagation", "private", "--", kDockerd, "--data-root=" + dir_ + "/data",
               "--exec-root=" + dir_ + "/exec", "--pidfile=" + dir_ + "/docker.pid", "--host=unix://" + socket_,
               "--bridge=none", "--iptables=false", "--ip6tables=false", "--ip-masq=false",
               "--userland-proxy=false", "--add-runtime=bounded=" + runtime, "--default-runtime=bounded"});
  for (const std::string& host : options.extra_hosts) argv.push_back("--host=" + host);
  for (const std::string& registry : options.insecure_registries) argv.push_back("--insecure-registry=" + registry);
  daemon_ = std::make_unique<BackgroundProcess>(argv, dir_ + "/dockerd.log");
  // A daemon that fails to start or stays silent for 120 seconds leaves ready_ false rather than
  // throwing. Callers check ok() and read StartupLog().
  ready_ = daemon_->started() &&
           Eventually([&] { return SocketAnswers(socket_) && Docker({"version"}, 20).status == 0; },
                      std::chrono::seconds(120));
}

DockerEngine::~DockerEngine() {
  daemon_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string DockerEngine::StartupLog() const {
  std::string text = Slurp(dir_ + "/dockerd.log");
  // Keeps only the last 4000 characters. For example, a 10000-character log returns characters
  // 6000 through 9999.
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

RunResult DockerEngine::Docker(const std::vector<std::string>& args, int timeout_seconds) const {
  // env sets DOCKER_HOST and a per-engine DOCKER_CONFIG, so the client talks only to this daemon
  // and uses a client configuration directory of its own.
  std::vector<std::string> argv = {"/usr/bin/env", "DOCKER_HOST=" + host(), "DOCKER_CONFIG=" + dir_ + "/cli",
                                   kDockerCli};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToCompletion(argv, timeout_seconds);
}

bool DockerEngine::ImportImage(const std::string& ref, std::string* why,
                               const std::vector<std::string>& programs) const {
  std::string root = dir_ + "/rootfs";
  // The busybox base is laid down once per engine. Later calls reuse the same root, rewrite
  // /component and add programs, so files copied for an earlier image remain in later ones.
  if (!fs::exists(root + "/bin/busybox")) {
    fs::copy_file(kBusybox, root + "/bin/busybox");
    for (const char* tool : {"sh", "true", "false", "echo", "cat", "sleep", "rm", "mv", "ls", "mkdir"}) {
      fs::create_symlink("busybox", root + "/bin/" + tool);
    }
  }
  std::ofstream(root + "/component", std::ios::trunc) << ref << "\n";
  for (const std::string& program : programs) {
    if (std::string failed = CopyWithLibraries(program, root); !failed.empty()) {
      if (why != nullptr) *why = failed;
      return false;
    }
  }
  std::string tar = dir_ + "/rootfs.tar";
  RunResult packed = RunToCompletion({"/bin/tar", "-C", root, "-cf", tar, "."}, 60);
  if (packed.status != 0) {
    if (why != nullptr) *why = packed.err;
    return false;
  }
  // Uses Docker's default time-out of 300 seconds.
  RunResult imported = Docker({"import", tar, ref});
  if (imported.status != 0 && why != nullptr) *why = imported.out + imported.err;
  return imported.status == 0;
}

}  // namespace corvane::testing
