// The SSH connections a process keeps between its remote commands and copies: a command or copy to a node
// takes the idle connection of its login there, or opens one, and hands it back when done, so a whole run
// logs in to each node once. A connection is lent to one user at a time (libssh sessions are not safe for
// concurrent use): several users of one node at once each get a connection of their own.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "exec/ssh_client.hpp"

namespace corvane::exec::ssh {

class ConnectionPool {
 public:
  // The process's pool. It is never destroyed: the program closes it (Close(true)) before it ends;
  // whatever is in it at exit otherwise is left to the kernel to close.
  static ConnectionPool& Process();

  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Takes out an idle connection of the login (user, key, known-hosts file of params) to address that
  // is still usable (Connection::Usable), the one handed back last first; idle ones found closed on the
  // way are closed. nullptr when there is none: the caller dials.
  std::shared_ptr<Connection> Take(const DialParams& params, std::string_view address);

  // Hands a connection back after use. It is kept for the next user when it is not retired, its session
  // is still open and the caller held its only share; otherwise it is closed (when its last share goes).
  // Every connection taken or dialed for the pool's users comes back here, used or not.
  void Give(std::shared_ptr<Connection> conn);

  // Closes every idle connection (the server is told, with an SSH disconnect message). With `for_good`,
  // the pool keeps nothing from then on and leaves connections handed back later unclosed: the process is
  // ending, and no libssh call may follow.
  void Close(bool for_good = false);

  // How many connections are idle (of every login).
  size_t Idle();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> idle_;
  bool closed_ = false;
  // Handed back after the pool was closed for good: held, never closed.
  std::vector<std::shared_ptr<Connection>> left_;
};

}  // namespace corvane::exec::ssh
