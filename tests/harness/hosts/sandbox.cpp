#include "harness/hosts/sandbox.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "exec/spawn.hpp"
#include "util/strings.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

// Layers mounted over the node's own directories; each gets an upper and a work directory.
// /tmp is layered too (not replaced), so a build tree that lives under /tmp stays visible inside.
const char* const kOverlays[] = {"/etc", "/usr", "/var", "/tmp"};

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

Sandbox::Sandbox() {
  // Outside every directory the sandbox layers over, so what stand-ins write inside is seen outside.
  char tmpl[] = "/run/corvane-sandbox-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  for (const char* dir : kOverlays) {
    fs::create_directories(root_ + "/upper" + dir);
    fs::create_directories(root_ + "/work" + dir);
  }
  ::chmod((root_ + "/upper/tmp").c_str(), 01777);
  fs::create_directories(root_ + "/bin");
  fs::create_directories(StateDir());
  std::ofstream(root_ + "/calls.log").close();
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string Sandbox::HostPath(std::string_view node_path) const { return root_ + "/upper" + std::string(node_path); }

std::string Sandbox::ReadFile(std::string_view node_path) const {
  std::ifstream in(HostPath(node_path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Sandbox::WriteFile(std::string_view node_path, std::string_view content, unsigned mode) const {
  fs::path p = HostPath(node_path);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

bool Sandbox::Exists(std::string_view node_path) const { return fs::exists(HostPath(node_path)); }

void Sandbox::AddStandIn(std::string_view name, std::string_view body) const {
  std::string path = root_ + "/bin/" + std::string(name);
  std::ofstream f(path, std::ios::trunc);
  f << "#!/bin/sh\n"
    << "STATE=" << ShellQuote(StateDir()) << "\n"
    << "printf '%s' " << ShellQuote(name) << " >> " << ShellQuote(root_ + "/calls.log") << "\n"
    << "for a in \"$@\"; do printf ' %s' \"$a\" >> " << ShellQuote(root_ + "/calls.log") << "; done\n"
    << "echo >> " << ShellQuote(root_ + "/calls.log") << "\n"
    << body << "\n";
  f.close();
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> Sandbox::Calls() const {
  std::ifstream in(root_ + "/calls.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const RunOptions& opts) const {
  std::vector<std::string> argv = {CORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, opts);
}

RunResult Sandbox::RunCommand(const std::vector<std::string>& argv, const RunOptions& opts) const {
  std::ostringstream script;
  script << "set -e\n";
  for (const char* dir : kOverlays) {
    script << "mount -t overlay overlay -o lowerdir=" << dir << ",upperdir=" << root_ << "/upper" << dir
           << ",workdir=" << root_ << "/work" << dir << " " << dir << "\n";
  }
  if (!opts.stdin_text.empty()) {
    std::ofstream(root_ + "/stdin", std::ios::trunc) << opts.stdin_text;
    script << "exec < " << ShellQuote(root_ + "/stdin") << "\n";
  }
  script << "set +e\n";
  if (opts.as_nobody) script << "exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"\n";
  script << "exec \"$@\"\n";

  std::vector<std::string> cmd = {"env", "-i", "PATH=" + root_ + "/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=/root"};
  for (const auto& [k, v] : opts.env) cmd.push_back(k + "=" + v);
  for (const char* s : {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c"}) {
    cmd.emplace_back(s);
  }
  cmd.push_back(script.str());
  cmd.push_back("sandbox");
  cmd.insert(cmd.end(), argv.begin(), argv.end());

  return RunToCompletion(cmd, opts.timeout_seconds);
}

}  // namespace corvane::testing
