// The connections an in-process test server accepted, shut down when it stops.
#pragma once

#include <string>

namespace corvane::testing {

// A stopped server's threads still wait on the connections its clients keep open (as the product's HTTP
// client does between its requests) until their keep-alive time-out ends. This shuts down the server's
// side of each: the sockets of this process bound to `address` (an IPv4 address) and `port` that have a
// peer (the listening socket has none), as a server that stops drops them.
void ShutDownAcceptedConnections(const std::string& address, int port);

}  // namespace corvane::testing
