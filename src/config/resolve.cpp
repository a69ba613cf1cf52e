#include "config/resolve.hpp"

#include <utility>

#include "config/normalise.hpp"

namespace corvane::config {

Result<ClusterConfig> Resolve(const Configuration& description, const std::vector<net::InterfaceAddrs>& host) {
  TRY_ASSIGN(ClusterConfig conf, Normalise(description));
  std::vector<std::string>& nodes = conf.Nodes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!net::MatchInterface(host, nodes[i])) continue;
    conf.MyIp = nodes[i];
    // The local node goes first; the node it displaces takes the local node's place.
    if (i != 0) std::swap(nodes.front(), nodes[i]);
  }
  return conf;
}

}  // namespace corvane::config
