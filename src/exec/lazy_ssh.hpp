// The SSH settings of a command that asks other nodes only when it has to: CreateSSH runs when the
// first other node is asked, and its outcome (settings or error) serves every later one, so that a run
// that asks no other node neither reads the key nor prints the CreateSSH line.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "exec/ssh.hpp"

namespace corvane::exec {

class LazySsh {
 public:
  LazySsh(std::string private_key_path, std::string user)
      : private_key_path_(std::move(private_key_path)), user_(std::move(user)) {}

  const Result<SshConfig>& get() {
    if (!made_) made_ = CreateSSH(private_key_path_, user_);
    return *made_;
  }

 private:
  std::string private_key_path_;
  std::string user_;
  std::optional<Result<SshConfig>> made_;
};

}  // namespace corvane::exec
