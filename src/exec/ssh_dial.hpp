// What one SSH connection needs: the login, the private key, the known-hosts file and the time-out. This is
// all that the users of remote execution (exec/ssh.hpp) see of the libssh wrapper (exec/ssh_client.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace corvane::exec::ssh {

// Set by the waiter of an attempt that gave up on it; the attempt stops at its next chance and stays silent.
// Nothing wakes an attempt to look at it: a blocked attempt stays blocked until its own traffic arrives.
using CancelFlag = std::atomic<bool>;

// The text of a private key file. Kept out of every message and wiped from memory when the last copy goes;
// copies share one buffer and are safe to read from several threads.
class PrivateKeyText {
 public:
  PrivateKeyText() = default;
  explicit PrivateKeyText(std::string text);
  bool empty() const { return !text_ || text_->empty(); }
  // True when both hold the same key text (two reads of one key file do).
  bool SameAs(const PrivateKeyText& other) const;

 private:
  friend class Connection;
  friend Status CheckPrivateKey(const PrivateKeyText& key);
  std::shared_ptr<const std::string> text_;
};

// Parses the key as an unencrypted private key in one of the standard formats (OpenSSH, PEM PKCS#1 or SEC1,
// PKCS#8). Fails with "ssh: this private key is passphrase protected" for an encrypted key and with
// "ssh: no key found" for anything else it cannot read.
Status CheckPrivateKey(const PrivateKeyText& key);

// What one connection needs: who logs in with which key, whose known-hosts file vouches for the hosts, and
// the limit on the TCP connection plus SSH handshake.
struct DialParams {
  std::string user;
  PrivateKeyText key;
  std::string known_hosts_file;
  std::chrono::seconds connect_timeout{60};
};

}  // namespace corvane::exec::ssh
