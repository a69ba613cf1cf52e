// The one wrapper around libssh: connections with host-key checking and public-key login, exec channels and
// SFTP files. libssh's return codes become our Error here; no other file sees a libssh type or code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "exec/spawn.hpp"
#include "exec/ssh_dial.hpp"
#include "util/error.hpp"

namespace corvane::exec::ssh {

// Decides, once and for certain, between a remote command being sent and its attempt being given up:
// whichever comes first wins. The waiter that gives an attempt up then knows whether the command may
// have started on the other side.
class StartGate {
 public:
  // True when the command may be sent (the attempt was not given up first); it then counts as sent.
  bool Start() {
    std::lock_guard lock(mu_);
    if (!given_up_) sent_ = true;
    return sent_;
  }
  // Gives the attempt up; true when its command had been sent already.
  bool GiveUp() {
    std::lock_guard lock(mu_);
    given_up_ = true;
    return sent_;
  }

 private:
  std::mutex mu_;
  bool sent_ = false;
  bool given_up_ = false;
};

// Splits "host:port" ("[v6]:port" for IPv6). Errors: "address X: missing port in address",
// "address X: too many colons in address", "address X: invalid port".
Result<std::pair<std::string, int>> SplitHostPort(std::string_view address);

// How a remote command ended: its exit status, or the signal that ended it, or neither when the server
// reported nothing.
struct ExitReport {
  std::optional<int> status;
  std::string signal;  // without "SIG"
  // No error for status 0; otherwise "Process exited with status N" (with " from signal NAME" after a
  // signal, N then being 128 plus the signal number) or "wait: remote command exited without exit status
  // or exit signal".
  std::optional<Error> failure() const;
};

class Sftp;

// The channel of a command left running (Connection::Start). Ending it sends end of input and closes the
// channel, so the command sees its standard input end; what it prints afterwards is not read.
class HeldChannel {
 public:
  ~HeldChannel();
  HeldChannel(const HeldChannel&) = delete;
  HeldChannel& operator=(const HeldChannel&) = delete;

  // Sends data to the command's standard input: "ssh: write: <libssh error>" when the connection is gone.
  // Not safe for concurrent use with anything else on the same connection.
  Status Send(std::string_view data);

 private:
  friend class Connection;
  struct Impl;
  explicit HeldChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What Connection::Start saw of a command: its output so far, and either the channel it keeps running on
// or how it ended.
struct StartedCommand {
  std::string out;
  std::string err;
  std::unique_ptr<HeldChannel> held;  // the command printed a complete first line and still runs
  std::optional<ExitReport> ended;     // the command ended before that
};

// One authenticated SSH connection, which carries one remote command or SFTP session after another.
// Not safe for concurrent use: callers that share one between threads hold mu() while they use it.
class Connection {
 public:
  // Connects over TCP (TCP_NODELAY set), completes the handshake within the connect time-out, checks the
  // server's host key against params.known_hosts_file only (hashed entries and every key type libssh
  // knows), and logs in with the key. An unknown or changed host key ends the call before anything is
  // sent on behalf of the user: "ssh: handshake failed: knownhosts: key is unknown (...)" or
  // "ssh: handshake failed: knownhosts: key mismatch (...)". Other errors: "ssh: connect to ADDRESS: ..."
  // "ssh: unable to authenticate, attempted methods [publickey], no supported methods remain" when the key
  // is refused, and "ssh: authenticate to ADDRESS: no answer within N s" when the server stalls on the
  // login past the connect time-out.
  // cancel (optional) is checked between the steps.
  static Result<std::unique_ptr<Connection>> Dial(const DialParams& params, std::string_view address,
                                                  const CancelFlag* cancel = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the command line in a new session (the remote login shell interprets it), giving standard output
  // and standard error to the sinks as they arrive, and waits until the server closes the session.
  // Errors are failures of the session itself ("ssh: open session: ...", "ssh: exec: ...",
  // "ssh: connection lost: ..."); a command that ran reports how it ended. A set cancel flag ends the call
  // with the error "ssh: cancelled" at the session's next traffic; a gate (optional) that refuses the
  // start ends it with the same error before the command is sent. `opened` (optional) tells whether the
  // session was opened: when it was not, nothing of the command reached the server. Every error retires
  // the connection.
  Result<ExitReport> Exec(std::string_view command, const OutputSink& out, const OutputSink& err,
                          const CancelFlag* cancel = nullptr, StartGate* gate = nullptr, bool* opened = nullptr);

  // Runs the command line in a new session and waits until it has printed a complete first line on its
  // standard output (it is then left running on the held channel, which must end before this connection)
  // or has ended, at most `limit`. Errors: the session failures of Exec, and "ssh: no first line from the
  // command within N ms" when the limit passed first (the channel is then closed).
  Result<StartedCommand> Start(std::string_view command, std::chrono::milliseconds limit);

  // Starts the SFTP subsystem on this connection: "sftp: start subsystem: ..." on failure, which retires
  // the connection.
  Result<std::unique_ptr<Sftp>> StartSftp();

  // Whether the connection serves the login of params (user, key, known-hosts file) at address; the
  // connect time-out it was dialed with does not count.
  bool SameLogin(const DialParams& params, std::string_view address) const;
  // Marks the connection as never to be used again (safe from any thread): one whose session failed,
  // or one an attempt given up on may still be blocked in.
  void Retire() { retired_.store(true); }
  bool Retired() const { return retired_.load(); }
  // Whether another session may start on the connection: it is not retired and, once what arrived while
  // it was idle is read (without waiting), still open; a connection the server closed is retired here.
  bool Usable();

  std::mutex& mu() { return mu_; }
  const std::string& address() const { return address_; }

 private:
  struct Impl;
  Connection(std::unique_ptr<Impl> impl, std::string address, const DialParams& params);
  Result<ExitReport> exec(std::string_view command, const OutputSink& out, const OutputSink& err,
                          const CancelFlag* cancel, StartGate* gate, bool* opened);
  std::unique_ptr<Impl> impl_;
  std::string address_;
  std::string user_;
  PrivateKeyText key_;
  std::string known_hosts_file_;
  std::atomic<bool> retired_{false};
  std::mutex mu_;
};

// An open remote file, written from the start.
class SftpFile {
 public:
  ~SftpFile();
  SftpFile(const SftpFile&) = delete;
  SftpFile& operator=(const SftpFile&) = delete;
  // Writes all of data at the current end of what was written: "write PATH: ..." on failure.
  Status Write(std::string_view data);
  // Closes the handle: "close PATH: ..." on failure. The destructor closes a file not closed yet.
  Status Close();

 private:
  friend class Sftp;
  struct Impl;
  explicit SftpFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An SFTP session on a connection. It may keep the connection's lock (HoldLock) and a share of the
// connection, so that it stays usable after its creator has gone and no other thread touches the
// connection while it lives.
class Sftp {
 public:
  ~Sftp();
  Sftp(const Sftp&) = delete;
  Sftp& operator=(const Sftp&) = delete;

  // Creates the remote file for writing, replacing and truncating an existing one: "create PATH: ...".
  Result<std::unique_ptr<SftpFile>> Create(const std::string& path, mode_t mode);
  // Sets the permission bits of the remote file exactly to mode (the remote umask does not apply):
  // "chmod PATH: ...".
  Status Chmod(const std::string& path, mode_t mode);

  // Keeps the connection alive and locked for as long as this session lives.
  void HoldLock(std::shared_ptr<Connection> conn, std::unique_lock<std::mutex> lock);

 private:
  friend class Connection;
  struct Impl;
  explicit Sftp(std::unique_ptr<Impl> impl);
  // Declared in this order so that the session ends first, then the lock goes, then the connection.
  std::shared_ptr<Connection> conn_;
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::exec::ssh
