/*
 * Drives the preparation that runs before any node is touched. ReadConfiguration reads and
 * resolves the description, creates out_dir with MakeDirectories, copies the description there and
 * validates it. It then calls the render steps in a fixed order and stops at the first failure.
 * Every render step writes into out_dir, so the directory is created before any of them runs.
 */
#include "config/prepare.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "config/kubeadm_render.hpp"
#include "config/local_files.hpp"
#include "config/render.hpp"
#include "config/validate.hpp"
#include "config/node_layout.hpp"
#include "console/log.hpp"
#include "util/files.hpp"
#include "util/logged.hpp"

namespace corvane::config {
Status MakeDirectories(std::string_view dir, unsigned mode) {
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    // An existing path that is not a directory fails with the ENOTDIR text.
    return Fail(fmt::format("mkdir {}: {}", path, utils::ErrnoText(ENOTDIR)));
  }
  auto slash = path.rfind('/');
  // Parents are created first, top down, by recursion. The slash > 0 test stops at a leading "/",
  // so the root is never passed to mkdir.
  if (slash != std::string::npos && slash > 0) TRY_STATUS(MakeDirectories(path.substr(0, slash), mode));
  // EEXIST is accepted, so a directory that appears between the stat and the mkdir does not count
  // as an error.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(fmt::format("mkdir {}: {}", path, utils::ErrnoText(errno)));
  }
  return Ok();
}

Result<std::unique_ptr<ClusterConfig>> ReadConfiguration(std::string_view path, std::string_view support_dir,
                                                         std::string_view out_dir, bool load_balancer) {
  auto read = ReadHaConfigYaml(path);
  if (!read) return std::unexpected(utils::Logged(read.error()));
  auto config = std::make_unique<ClusterConfig>(std::move(*read));

  if (auto s = MakeDirectories(out_dir, 0700); !s) return std::unexpected(utils::Logged(s.error()));
  // The copy is made before sanityCheck, so a description that fails validation is still copied
  // into out_dir.
  if (auto s = CopyFile(path, std::string(out_dir) + "/" + std::string(kDescriptionName), kDescriptionCopyMode); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = sanityCheck(*config, load_balancer); !s) return std::unexpected(s.error());

  // The keepalived files and health check are skipped only when SingleMaster is set, that is, when
  // the last entry lists exactly one node.
  if (!config->SingleMaster) {
    if (auto s = ReplaceHAConf(*config, support_dir, out_dir); !s) return std::unexpected(utils::Logged(s.error()));
  }
  if (auto s = ReplaceKubeConf(*config, support_dir, out_dir); !s) return std::unexpected(utils::Logged(s.error()));
  if (config->isKube1_12()) {
    if (auto s = ReplaceEtcdConfV2(*config, out_dir); !s) return std::unexpected(utils::Logged(s.error()));
  }
  if (auto s = ReplacePodImage(*config, support_dir, out_dir); !s) return std::unexpected(utils::Logged(s.error()));
  if (auto s = ReplaceAddOnFiles(*config, out_dir); !s) return std::unexpected(utils::Logged(s.error()));
  return config;
}

}  // namespace corvane::config
