// Which listed node this machine is: decided here and nowhere else, from the addresses the host's
// interfaces hold (net::ListInterfaces), so that it is the same answer for every flow and every script.
#pragma once

#include <vector>

#include "config/cluster_config.hpp"
#include "net/interfaces.hpp"
#include "util/error.hpp"

namespace corvane::config {

// The working record of description on the host whose interfaces are given: the normalised values
// (Normalise, whose error it returns) with MyIp the last listed node an interface holds (compared as
// addresses, net::MatchInterface: a host name or other text is never this machine, and the virtual IP
// is not a node), empty when none is. That node goes first in Nodes and the node it displaces takes its
// place; a node listed twice stays listed twice.
Result<ClusterConfig> Resolve(const Configuration& description, const std::vector<net::InterfaceAddrs>& host);

}  // namespace corvane::config
