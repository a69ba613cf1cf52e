// Turns a test host into a node of its own: the layers of a Sandbox over its /etc, /usr, /var and /tmp
// (in the host's mount namespace only), and what an administrator's machine has besides.
#pragma once

#include <string>

#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/test_hosts.hpp"

namespace corvane::testing {

struct NodeLayout {
  // Installs the product as `cmake --install` lays it out (under /usr/local, support files included) with
  // /usr/bin/corvane pointing at it; otherwise /usr/bin/corvane is the built binary and nothing else.
  bool install_product = false;
  // The node gets a /run of its own (sshd's directory kept), where an engine started in the node later
  // puts its socket.
  bool own_run = false;
  // When set, the node gets a /run of its own whose docker.sock is this engine socket, so the node's
  // default Docker endpoint is that engine.
  std::string docker_socket;
};

// Lays the node out on test host k. Returns "" or what failed.
std::string LayNode(const TestHosts& hosts, int k, const Sandbox& box, const NodeLayout& layout = {});

}  // namespace corvane::testing
