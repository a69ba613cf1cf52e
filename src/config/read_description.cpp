// Reading a description file: Parse, then Resolve on this host's interfaces.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "config/local_files.hpp"
#include "config/parse.hpp"
#include "config/resolve.hpp"
#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "net/interfaces.hpp"
#include "util/files.hpp"

namespace corvane::config {

Result<Configuration> loadConfig(std::string_view path) {
  TRY_ASSIGN(std::string text, ReadTextFile(path));
  auto parsed = Parse(text);
  if (!parsed) {
    Error err(parsed.error().Describe(path));
    olog::Log(err.text());
    return std::unexpected(err);
  }
  return std::move(*parsed);
}

Result<ClusterConfig> ReadHaConfigYaml(std::string_view path) {
  olog::Out(fmt::format("Reading configuration file {} ...\n", path));
  struct stat st {};
  std::string p(path);
  if (::stat(p.c_str(), &st) != 0) {
    Error err(fmt::format("stat {}: {}", path, utils::ErrnoText(errno)));
    olog::Log(err.text());
    return std::unexpected(err);
  }
  if (st.st_size == 0) {
    olog::Log("empty file");
    return Fail("empty file");
  }
  TRY_ASSIGN(Configuration description, loadConfig(path));

  // The bootstrap token is a credential: known from here on, so that nothing written shows more than its ID.
  for (const Cluster& c : description.Clusters) olog::RememberSecret(c.Token);

  // A host whose interfaces cannot be listed holds none of the nodes.
  auto host = net::ListInterfaces();
  if (!host) olog::Log(host.error().text());
  return Resolve(description, host ? *host : std::vector<net::InterfaceAddrs>{});
}

}  // namespace corvane::config
