// An OCI runtime wrapper for the test engine: it removes from a container's configuration every
// capability that this process's own bounding set lacks, then hands over to runc unchanged.
//
// Privileged containers ask for every capability the engine knows. On a machine whose bounding set
// has been narrowed (for example a build machine that is itself a container), runc cannot grant the
// missing ones and the start fails with "unable to apply caps". Trimming them keeps every other part
// of the privileged set-up real: the container still runs under the engine, with host network, binds,
// auto-remove and its exit status.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kRunc = "/usr/sbin/runc";

// Capability numbers as the kernel assigns them.
constexpr std::array<std::string_view, 41> kCapabilityNames = {
    "CAP_CHOWN",          "CAP_DAC_OVERRIDE",  "CAP_DAC_READ_SEARCH", "CAP_FOWNER",          "CAP_FSETID",
    "CAP_KILL",           "CAP_SETGID",        "CAP_SETUID",          "CAP_SETPCAP",         "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN",     "CAP_NET_RAW",         "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",      "CAP_SYS_MODULE",    "CAP_SYS_RAWIO",       "CAP_SYS_CHROOT",      "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",      "CAP_SYS_ADMIN",     "CAP_SYS_BOOT",        "CAP_SYS_NICE",        "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",       "CAP_SYS_TTY_CONFIG", "CAP_MKNOD",          "CAP_LEASE",           "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL",  "CAP_SETFCAP",       "CAP_MAC_OVERRIDE",    "CAP_MAC_ADMIN",       "CAP_SYSLOG",
    "CAP_WAKE_ALARM",     "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ",      "CAP_PERFMON",         "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE"};

uint64_t BoundingSet() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapBnd:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return ~uint64_t{0};
}

bool Held(std::string_view name, uint64_t bounding) {
  for (size_t bit = 0; bit < kCapabilityNames.size(); ++bit) {
    if (kCapabilityNames[bit] == name) return (bounding >> bit) & 1U;
  }
  return true;  // unknown to this table: leave it for runc to judge
}

// Rewrites <bundle>/config.json in place; an unreadable file is left for runc to report.
void TrimCapabilities(const std::string& bundle) {
  const std::string path = bundle + "/config.json";
  std::ifstream in(path);
  if (!in) return;
  nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
  if (config.is_discarded()) return;
  auto caps = config.find("process");
  if (caps == config.end() || !caps->contains("capabilities")) return;
  const uint64_t bounding = BoundingSet();
  for (auto& [set, names] : (*caps)["capabilities"].items()) {
    if (!names.is_array()) continue;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& n : names) {
      if (!n.is_string() || Held(n.get<std::string>(), bounding)) kept.push_back(n);
    }
    names = kept;
  }
  const std::string tmp = path + ".trimmed";
  std::ofstream(tmp, std::ios::trunc) << config.dump();
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--bundle" || arg == "-b") TrimCapabilities(argv[i + 1]);
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--bundle=")) TrimCapabilities(std::string(arg.substr(9)));
  }
  std::vector<char*> args(argv, argv + argc);
  args[0] = const_cast<char*>(kRunc);
  args.push_back(nullptr);
  ::execv(kRunc, args.data());
  std::perror(kRunc);
  return 127;
}
