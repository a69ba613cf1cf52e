#include "exec/ssh_pool.hpp"

#include <utility>

namespace corvane::exec::ssh {

ConnectionPool& ConnectionPool::Process() {
  // Never destroyed: nothing of libssh may run in the exit handlers (OpenSSL's own clean-up may have run
  // before ours), and an attempt given up on may hand its connection back on its own thread while the
  // process exits.
  static ConnectionPool* const pool = new ConnectionPool;
  return *pool;
}

std::shared_ptr<Connection> ConnectionPool::Take(const DialParams& params, std::string_view address) {
  while (true) {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->SameLogin(params, address)) {
          conn = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!conn) return nullptr;
    // Looked at outside the lock: nobody else holds it now.
    if (conn->Usable()) return conn;
  }
}

void ConnectionPool::Give(std::shared_ptr<Connection> conn) {
  if (!conn) return;
  auto closed = [&] {
    std::lock_guard lock(mu_);
    if (closed_) left_.push_back(std::move(conn));
    return closed_;
  };
  if (closed()) return;
  // Looked at outside the lock: the caller is done with it, and with one share nobody else holds it.
  const bool keep = !conn->Retired() && conn.use_count() == 1 && conn->Usable();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      left_.push_back(std::move(conn));
      return;
    }
    if (keep) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // closes it, outside the lock
}

void ConnectionPool::Close(bool for_good) {
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(idle_);
    if (for_good) closed_ = true;
  }
  closing.clear();
}

size_t ConnectionPool::Idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace corvane::exec::ssh
