// Remote execution over SSH and file copies over SFTP: the client settings (CreateSSH), one-shot remote
// commands (RemoteExec), remote commands with a deadline and retries (RemoteExecV2, the one other
// subsystems call), and file copies (CopyFilesToRemote, with the SFTP set-up newSftpClientV2).
// Addresses are "host:port"; callers append ":22" to a node's address.
//
// Connections: commands and copies to a node, as one login (address, user, key, known-hosts file), share
// one authenticated connection for the whole run of the process, a session each (exec/ssh_pool.hpp keeps
// them; CloseConnections closes them at the end). The host key is checked whenever a connection is
// opened. A connection whose session failed, that the server ended, or that an attempt given up on may
// still be blocked in is never used again: the next command or copy opens a new one. Calls to one node
// from several threads at once each get a connection of their own. A command left running (RemoteStart)
// has a connection of its own for as long as it is held, never a kept one, and CloseConnections leaves it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/ssh_dial.hpp"
#include "util/error.hpp"

namespace corvane::exec {

// The libssh wrapper's connection and SFTP session (exec/ssh_client.hpp), which only the SFTP set-up
// below hands out.
namespace ssh {
class Connection;
class Sftp;
}  // namespace ssh

// SSH client settings, made once per command by CreateSSH and shared read-only by every call (also from
// several threads): the user, public-key login with the key read by CreateSSH, the host-key check against
// the running user's known-hosts file, and the 60-second limit on TCP connection plus handshake.
struct SshConfig {
  ssh::DialParams dial;
};

// Builds the settings. Fails with "ssh private_key or ssh user name is missing" when either is empty.
// Prints "CreateSSH private_key: PATH user: USER" (never the key). A key file that cannot be read
// ("open PATH: <system text>") or parsed (an encrypted key: "ssh: this private key is passphrase
// protected"; anything else: "ssh: no key found") is logged and returned. The known-hosts file is
// $HOME/.ssh/known_hosts, or the effective user's home directory from the password database when HOME is
// unset or empty.
Result<SshConfig> CreateSSH(std::string_view private_key_path, std::string_view user);

// The outcome of a remote command: its complete standard output and standard error, untrimmed, and the
// error when it failed.
struct RemoteOutput {
  std::string Stdout;
  std::string Stderr;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Runs the command line once (the remote login shell interprets it), over the login's kept connection to
// the node or a new one. A kept connection the server ended while it was idle is closed and a new one
// opened; one that fails before the command reaches the server (its session cannot be opened: the server
// ended it just then or no longer answers on it, which takes the connect time-out to tell) is replaced
// by a new one for this command, and the log says so. A command that exits non-zero gives both outputs
// and "Process exited with status N"; a node that cannot be reached or a refused login gives empty
// outputs and the error. Failures are logged. With DEBUG=1 the remote output is also copied to the local
// standard output and standard error as it arrives (a line at a time while the process knows a secret).
// Secrets in the command line (secrets.hpp) become known to the process; what the run shows and logs
// hides every known secret, the outputs returned only those in the command line.
RemoteOutput RemoteExec(const SshConfig& config, std::string_view address, std::string_view command);

// Attempt limits of RemoteExecV2. The product always uses the defaults; tests shorten them.
struct RemoteExecLimits {
  std::array<std::chrono::milliseconds, 3> attempts{std::chrono::seconds(240), std::chrono::seconds(480),
                                                    std::chrono::seconds(960)};
};

// RemoteExec with up to three attempts, each on its own thread and waited for at most its limit. An
// attempt that finishes in time gives the result: on success both outputs; on failure (logged) an empty
// standard output, the attempt's standard error and the error, without retry. A time-out prints and logs
// "[WARNING] Timeout when running: COMMAND ADDRESS retrying ..." and starts the command again from the
// start, over another connection than the abandoned attempt's (which is never used again); the late
// result of an abandoned attempt is discarded. After three time-outs:
// "RemoteExecV2 of node ADDRESS timeout after 3 retry" (logged), with empty outputs.
RemoteOutput RemoteExecV2(const SshConfig& config, std::string_view address, std::string_view command);
RemoteOutput RemoteExecV2(const SshConfig& config, std::string_view address, std::string_view command,
                          const RemoteExecLimits& limits);

// A remote command left running while the caller goes on (RemoteStart). Ending the object ends the
// command's standard input and its session: that is how the command learns that it may finish. While it
// is held, a line end is sent on the command's input every kRemoteHeartbeat: a connection cut off without
// a word (the node lost its network, or this one) never ends the input there, so a command that holds
// something can tell from the beats stopping that its caller is gone.
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
};

// What RemoteStart gives back: on success `output.Stdout` holds what the command printed up to and
// including its first line end, and `session` keeps it running; on failure `output` holds both outputs so
// far and the error, and there is no session.
struct RemoteStarted {
  RemoteOutput output;
  std::unique_ptr<RemoteSession> session;
};

// How often a held session's command hears from its caller.
inline constexpr std::chrono::seconds kRemoteHeartbeat{3};

// How long RemoteStart waits for the first line once logged in.
inline constexpr std::chrono::seconds kRemoteStartLimit{60};

// Starts the command line on a new connection (the remote login shell interprets it) and waits until it has
// printed a complete first line on its standard output. Fails when the node cannot be reached or the login
// is refused (as RemoteExec), when the command ends first ("Process exited with status N", or
// "remote command ended before its first line" after status 0), or when kRemoteStartLimit passes first
// ("ssh: no first line from the command within 60000 ms"). Failures are logged. Never retried: a command
// that holds something until its input ends must not be started twice.
RemoteStarted RemoteStart(const SshConfig& config, std::string_view address, std::string_view command);

// One file to send to another node. FromDir and ToDir end in "/" and are joined to the names as they are.
struct ConfFiles {
  std::string FromFilename;
  std::string FromDir;
  std::string ToDir;
  std::string ToFilename;
  std::uint32_t FileMode = 0644;
};

// Attempt limits of the SFTP set-up. The product always uses the defaults; tests shorten them.
struct SftpLimits {
  std::array<std::chrono::milliseconds, 3> attempts{std::chrono::seconds(60), std::chrono::seconds(120),
                                                    std::chrono::seconds(240)};
};

// Starts SFTP on an open connection: up to three attempts on their own threads, waited for 60, 120 and
// 240 seconds. An attempt's error is logged and returned without retry; a time-out prints
// "[INFO] SFTP client set-up timed out, retrying ..." and tries again on the same connection (a session
// an abandoned attempt opens later is closed), which it retires, so that no later copy uses it; after
// three time-outs "SFTP client set-up failed: timeout after 3 retries" is logged and returned. The
// session keeps a share of the connection and its lock while it lives.
Result<std::unique_ptr<ssh::Sftp>> newSftpClientV2(std::shared_ptr<ssh::Connection> conn);
Result<std::unique_ptr<ssh::Sftp>> newSftpClientV2(std::shared_ptr<ssh::Connection> conn, const SftpLimits& limits);

// Copies the files in list order in one SFTP session, over the login's kept connection to the node or a
// new one (when SFTP fails to start on a kept connection, it is started again on a new one, and the log
// says so): each remote file ToDir+ToFilename is created (an existing file is replaced and truncated),
// given exactly FileMode whatever the remote umask, then written. Stops at the first failure, logs it and
// returns it; files copied before stay. A missing local file gives "open PATH: <system text>". The remote
// directory must exist.
Status CopyFilesToRemote(const SshConfig& config, std::string_view address, const std::vector<ConfFiles>& files);
Status CopyFilesToRemote(const SshConfig& config, std::string_view address, const std::vector<ConfFiles>& files,
                         const SftpLimits& limits);

// Closes the connections kept for later commands and copies (each server is told, with an SSH disconnect
// message) and keeps none from then on: the program calls it once, before it ends. Connections in use then
// (an attempt given up on may still hold one) are left to the kernel to close when the process ends.
void CloseConnections();

// The seam other subsystems' tests replace: RemoteExecV2 and CopyFilesToRemote (the forms without limits)
// and RemoteStart go through these functions; by default they are the real ones.
struct RemoteSeam {
  std::function<RemoteOutput(const SshConfig&, std::string_view address, std::string_view command)> exec;
  std::function<Status(const SshConfig&, std::string_view address, const std::vector<ConfFiles>&)> copy;
  // RemoteStart.
  std::function<RemoteStarted(const SshConfig&, std::string_view address, std::string_view command)> start;
};
RemoteSeam& remoteSeam();

// Replaces the seam for the object's lifetime (tests); an empty function keeps the current one.
class ScopedRemoteSeam {
 public:
  explicit ScopedRemoteSeam(RemoteSeam seam);
  ~ScopedRemoteSeam();
  ScopedRemoteSeam(const ScopedRemoteSeam&) = delete;
  ScopedRemoteSeam& operator=(const ScopedRemoteSeam&) = delete;

 private:
  RemoteSeam saved_;
};

}  // namespace corvane::exec
