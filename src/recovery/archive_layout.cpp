#include "recovery/archive_layout.hpp"

#include <vector>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace corvane::recovery {

std::string NodeArchiveName(std::string_view address, std::int64_t seconds) {
  return fmt::format("backup-{}-{}.tar", address, seconds);
}

std::optional<NodeArchiveId> ParseNodeArchiveName(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find("backup-") == std::string_view::npos) return std::nullopt;
  const std::vector<std::string> fields = utils::Split(name, "-");
  if (fields.size() < 2 || fields[1].empty()) return std::nullopt;
  NodeArchiveId id{.address = fields[1]};
  if (fields.size() >= 3) {
    id.seconds = fields[2];
    if (id.seconds.ends_with(".tar")) id.seconds.resize(id.seconds.size() - 4);
  }
  return id;
}

std::string KubeadmArchiveName(std::string_view address) { return fmt::format("kubeadm-{}.tar", address); }

std::string KubernetesArchiveName(std::string_view address) { return fmt::format("kubernetes-{}.tar", address); }

std::string PlainEntryName(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return std::string(name);
}

}  // namespace corvane::recovery
