/*
 * Walks this process's open descriptors and shuts down each IPv4 socket that is bound to the given
 * address and port and has a peer.
 */
#include "harness/fakes/accepted_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace corvane::testing {

void ShutDownAcceptedConnections(const std::string& address, int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // Each entry of /proc/self/fd is named by a descriptor number; descriptors that are not
    // sockets fail getsockname and are skipped.
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET) {
      continue;
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    // The port is compared in host order and the address as dotted text; shutdown ends both
    // directions but leaves the descriptor open for its owner to close.
    if (ntohs(local.sin_port) == port && address == text) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace corvane::testing
