#include "exec/ssh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "console/message.hpp"
#include "console/output.hpp"
#include "exec/output_capture.hpp"
#include "exec/remote_attempt.hpp"
#include "exec/secrets.hpp"
#include "exec/ssh_attempt.hpp"
#include "exec/ssh_pool.hpp"
#include "exec/user.hpp"
#include "util/debug.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace corvane::exec {
namespace {

using ssh::CancelFlag;

std::string OpenErrorText(const std::string& path, int err) {
  return fmt::format("open {}: {}", path, utils::ErrnoText(err));
}

// Reads the private key file straight into one buffer sized from the file, so that no partial copy of
// the key is left behind in freed memory.
Result<std::string> ReadKeyFile(const std::string& path) {
  utils::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return Fail(OpenErrorText(path, errno));
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return Fail(fmt::format("read {}: {}", path, utils::ErrnoText(errno)));
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(f.get(), text.data() + got, text.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::explicit_bzero(text.data(), text.size());
      return Fail(fmt::format("read {}: {}", path, utils::ErrnoText(err)));
    }
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// A connection lent by the process's pool, or dialed for it; it goes back to the pool after use.
struct Lent {
  std::shared_ptr<ssh::Connection> conn;
  bool kept = false;  // it was idle in the pool (rather than dialed now)
};

// The login's kept connection to address, or a new one (`fresh` skips the kept ones). A failure to
// connect is logged unless the attempt was given up on.
Result<Lent> connectionTo(const SshConfig& config, std::string_view address, bool fresh,
                          const CancelFlag* cancel = nullptr) {
  if (!fresh) {
    if (auto kept = ssh::ConnectionPool::Process().Take(config.dial, address)) return Lent{std::move(kept), true};
  }
  auto dialed = ssh::Connection::Dial(config.dial, address, cancel);
  if (!dialed) {
    if (cancel == nullptr || !cancel->load()) {
      olog::Log(fmt::format("Failed to connect to {}: {}", address, dialed.error().text()));
    }
    return Fail(dialed.error());
  }
  return Lent{std::shared_ptr<ssh::Connection>(std::move(*dialed)), false};
}

// RemoteExec, told by its waiter through cancel when it has been given up: it then stops at its next
// chance and logs nothing, as its result is discarded anyway.
// `sent` is the line sent when it differs from the command (the guarded form of an attempt); the gate, when
// given, decides whether it may still be sent. The command runs on the login's kept connection unless
// `fresh` asks for a new one; the connection is kept afterwards unless the run failed in the session or
// was given up on (an attempt given up on may be blocked in it for good).
RemoteOutput remoteExec(const SshConfig& config, std::string_view address, std::string_view command,
                        const CancelFlag* cancel, std::string_view sent = {}, ssh::StartGate* gate = nullptr,
                        bool fresh = false) {
  RemoteOutput r;
  auto quiet = [&] { return cancel != nullptr && cancel->load(); };
  ssh::ConnectionPool& pool = ssh::ConnectionPool::Process();
  auto lent = connectionTo(config, address, fresh, cancel);
  if (!lent) {
    r.error = lent.error();
    return r;
  }
  // As with local commands: what the run shows and logs hides every secret the process knows, those in
  // the command line included; the output returned hides those in the command line only
  // (output_capture.hpp). The output is shown under DEBUG.
  OutputCapture capture(SecretsInCommandLine(command), utils::Debug());
  const std::vector<std::string>& secrets = capture.secrets();
  const OutputSink& out = capture.out();
  const OutputSink& err = capture.err();
  const std::string_view line = sent.empty() ? command : sent;
  bool opened = false;
  auto report = lent->conn->Exec(line, out, err, cancel, gate, &opened);
  if (!report && !opened && lent->kept && !quiet()) {
    // The kept connection failed before anything of the command reached the server (the server ended it
    // since its last use, or no longer answers on it): the command goes over a new one.
    olog::Log(fmt::format("Kept connection to {} failed ({}), connecting again", address, report.error().text()));
    pool.Give(std::move(lent->conn));
    lent = connectionTo(config, address, /*fresh=*/true, cancel);
    if (!lent) {
      r.error = lent.error();
      return r;
    }
    report = lent->conn->Exec(line, out, err, cancel, gate);
  }
  if (quiet()) lent->conn->Retire();
  pool.Give(std::move(lent->conn));
  if (!quiet()) capture.FinishEcho();
  r.Stdout = capture.TakeOut();
  r.Stderr = capture.TakeErr();
  std::optional<Error> failure = report ? report->failure() : std::optional<Error>(report.error());
  if (failure) {
    if (!quiet()) {
      olog::Log(HideSecrets(fmt::format("Failed to run {} on {}: {}", command, address, failure->text()), secrets));
    }
    r.error = std::move(failure);
  }
  return r;
}

// Makes sure the guarded command of an attempt that ran out of time is gone from the node (StopCommandLine),
// within two minutes.
Status stopAttempt(const SshConfig& config, std::string_view address, const std::string& token) {
  auto stop = ssh::RunAttempt<RemoteOutput>(
      std::chrono::minutes(2), [config, addr = std::string(address), line = StopCommandLine(token)](
                                   const CancelFlag& cancel) {
        // Not over a kept connection: the node may have trouble with those (the attempt's own is stuck).
        return remoteExec(config, addr, line, &cancel, {}, nullptr, /*fresh=*/true);
      });
  if (!stop) return Fail(stop.error());
  if (!*stop) return Fail("no answer within 120 s");
  if ((*stop)->error) return Fail(*(*stop)->error);
  return Ok();
}

// Copies the files in list order over the session; see CopyFilesToRemote.
Status copyFiles(ssh::Sftp& sftp, const std::vector<ConfFiles>& files) {
  auto failed = [&](const Error& e, std::string_view what, const std::string& path) {
    olog::Log(fmt::format("Failed to {} {}: {}", what, path, e.text()));
    return Fail(e);
  };
  std::vector<char> buf(128 * 1024);
  for (const ConfFiles& f : files) {
    std::string from = f.FromDir + f.FromFilename;
    std::string to = f.ToDir + f.ToFilename;
    utils::UniqueFd local{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (local.get() < 0) return failed(Error(OpenErrorText(from, errno)), "open local file", from);
    const auto mode = static_cast<mode_t>(f.FileMode);
    auto remote = sftp.Create(to, mode);
    if (!remote) return failed(remote.error(), "create remote file", to);
    if (auto st = sftp.Chmod(to, mode); !st) return failed(st.error(), "chmod remote file", to);
    while (true) {
      ssize_t n = ::read(local.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(Error(fmt::format("read {}: {}", from, utils::ErrnoText(errno))), "read local file", from);
      }
      if (auto st = (*remote)->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
        return failed(st.error(), "copy to remote file", to);
      }
    }
    if (auto st = (*remote)->Close(); !st) return failed(st.error(), "close remote file", to);
  }
  return Ok();
}

RemoteOutput ErrorOutput(Error e) {
  RemoteOutput r;
  r.error = std::move(e);
  return r;
}

}  // namespace

Result<SshConfig> CreateSSH(std::string_view private_key_path, std::string_view user) {
  if (private_key_path.empty() || user.empty()) return Fail("ssh private_key or ssh user name is missing");
  olog::Out(fmt::format("CreateSSH private_key: {} user: {}\n", private_key_path, user));
  std::string path(private_key_path);
  auto text = ReadKeyFile(path);
  if (!text) {
    olog::Log(fmt::format("Failed to read private key {}: {}", path, text.error().text()));
    return Fail(text.error());
  }
  ssh::PrivateKeyText key(std::move(*text));
  if (auto parsed = ssh::CheckPrivateKey(key); !parsed) {
    olog::Log(fmt::format("Failed to parse private key {}: {}", path, parsed.error().text()));
    return Fail(parsed.error());
  }
  SshConfig config;
  config.dial.user = std::string(user);
  config.dial.key = std::move(key);
  config.dial.known_hosts_file = HomeDir() + "/.ssh/known_hosts";
  config.dial.connect_timeout = std::chrono::seconds(60);
  return config;
}

RemoteOutput RemoteExec(const SshConfig& config, std::string_view address, std::string_view command) {
  return remoteExec(config, address, command, nullptr);
}

RemoteOutput RemoteExecV2(const SshConfig& config, std::string_view address, std::string_view command) {
  return remoteSeam().exec(config, address, command);
}

RemoteOutput RemoteExecV2(const SshConfig& config, std::string_view address, std::string_view command,
                          const RemoteExecLimits& limits) {
  for (std::chrono::milliseconds limit : limits.attempts) {
    // Each attempt runs guarded (exec/remote_attempt.hpp), so that one that runs out of time can be made
    // sure to be gone before the next starts.
    const std::string token = NewAttemptToken();
    auto gate = std::make_shared<ssh::StartGate>();
    // The attempt owns copies of everything it uses: it may outlive this call.
    auto attempt = ssh::RunAttempt<RemoteOutput>(
        limit, [config, gate, addr = std::string(address), cmd = std::string(command),
                sent = GuardedCommandLine(command, token)](const CancelFlag& cancel) {
          return remoteExec(config, addr, cmd, &cancel, sent, gate.get());
        });
    if (!attempt) {
      olog::Log(attempt.error().text());
      return ErrorOutput(attempt.error());
    }
    if (std::optional<RemoteOutput>& done = *attempt) {
      if (done->ok()) return std::move(*done);
      olog::Log(fmt::format("RemoteExecV2 of node {}: {}", address, done->error->text()));
      done->Stdout.clear();
      return std::move(*done);
    }
    // The parts are joined by single spaces; the first ends and the last begins with a space of its own.
    olog::LogNPrint(olog::HideKnownSecrets(
        fmt::format("{} {} {} {}\n", "[WARNING] Timeout when running: ", command, address, " retrying ..."),
        SecretsInCommandLine(command)));
    if (gate->GiveUp()) {
      if (Status stopped = stopAttempt(config, address, token); !stopped) {
        const std::string text = olog::HideKnownSecrets(
            fmt::format("RemoteExecV2 of node {}: not started again, as the command that ran out of time may "
                        "still run there: {}",
                        address, stopped.error().text()),
            SecretsInCommandLine(command));
        olog::Log(text);
        return ErrorOutput(Error(text));
      }
    }
  }
  std::string text = fmt::format("RemoteExecV2 of node {} timeout after {} retry", address, limits.attempts.size());
  olog::Log(text);
  return ErrorOutput(Error(text));
}

namespace {

// newSftpClientV2, telling a time-out apart from an error; `log_failure` false leaves an error unlogged
// (its caller tries again over another connection).
struct SftpStart {
  Result<std::unique_ptr<ssh::Sftp>> session;
  bool timed_out = false;
};

SftpStart startSftp(const std::shared_ptr<ssh::Connection>& conn, const SftpLimits& limits, bool log_failure) {
  using SftpResult = Result<std::unique_ptr<ssh::Sftp>>;
  for (std::chrono::milliseconds limit : limits.attempts) {
    // Attempts take turns on the connection through its lock; a session that starts in time keeps the
    // lock, so a late attempt cannot touch the connection while the session is in use, and finds itself
    // cancelled once it gets the lock. The attempt's share of the connection goes with its result (the
    // session's), not with the attempt's thread.
    auto attempt = ssh::RunAttempt<SftpResult>(limit, [conn](const CancelFlag& cancel) mutable -> SftpResult {
      std::shared_ptr<ssh::Connection> c = std::move(conn);
      std::unique_lock lock(c->mu());
      if (cancel.load()) return Fail("sftp: cancelled");
      TRY_ASSIGN(std::unique_ptr<ssh::Sftp> sftp, c->StartSftp());
      sftp->HoldLock(std::move(c), std::move(lock));
      return sftp;
    });
    if (!attempt) {
      olog::Log(attempt.error().text());
      return {Fail(attempt.error())};
    }
    if (std::optional<SftpResult>& done = *attempt) {
      if (!*done && log_failure) {
        olog::Log(fmt::format("Failed to create sftp client on {}: {}", conn->address(), done->error().text()));
      }
      return {std::move(*done)};
    }
    // The attempt given up on may stay blocked on the connection: it serves no later copy.
    conn->Retire();
    olog::Msg{.Reason = "SFTP client set-up timed out, retrying ..."}.Print("INFO");
  }
  std::string text = fmt::format("SFTP client set-up failed: timeout after {} retries", limits.attempts.size());
  olog::Log(text);
  return {Fail(text), true};
}

// The connection and the channel of a command left running; the channel ends first. A thread of its own
// sends the heartbeat until the session ends or a write fails (the connection is gone: logged once).
// The connection is the session's own, never one of the kept ones: only the heartbeat thread uses it while
// the session lives (libssh sessions are not safe for concurrent use), and closing the kept connections
// at the end of the program leaves it alone.
class HeldRemoteSession final : public RemoteSession {
 public:
  HeldRemoteSession(std::unique_ptr<ssh::Connection> conn, std::unique_ptr<ssh::HeldChannel> channel,
                    std::string address)
      : conn_(std::move(conn)), channel_(std::move(channel)), beats_([this, address = std::move(address)] {
          while (true) {
            {
              std::unique_lock lock(mu_);
              if (cv_.wait_for(lock, kRemoteHeartbeat, [this] { return ending_; })) return;
            }
            // Written outside the lock, so that ending the session never waits for a write to take it; it
            // waits (join) for the one write under way, which libssh bounds by the connection's time-out
            // (a remote window that stays shut, a socket that does not drain).
            if (Status sent = channel_->Send("\n"); !sent) {
              olog::Log(fmt::format("heartbeat to {} stopped: {}", address, sent.error().text()));
              return;
            }
          }
        }) {}

  ~HeldRemoteSession() override {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    beats_.join();
  }

 private:
  std::unique_ptr<ssh::Connection> conn_;
  std::unique_ptr<ssh::HeldChannel> channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;
  std::thread beats_;  // last: it uses everything above
};

RemoteStarted remoteStart(const SshConfig& config, std::string_view address, std::string_view command) {
  RemoteStarted r;
  auto fail = [&](Error e) {
    olog::Log(fmt::format("Failed to start {} on {}: {} {} {}", command, address, r.output.Stdout, r.output.Stderr,
                          e.text()));
    r.output.error = std::move(e);
    return std::move(r);
  };
  auto conn = ssh::Connection::Dial(config.dial, address);
  if (!conn) {
    olog::Log(fmt::format("Failed to connect to {}: {}", address, conn.error().text()));
    r.output.error = conn.error();
    return r;
  }
  auto started = (*conn)->Start(command, kRemoteStartLimit);
  if (!started) return fail(started.error());
  r.output.Stdout = std::move(started->out);
  r.output.Stderr = std::move(started->err);
  if (started->ended) {
    std::optional<Error> failure = started->ended->failure();
    return fail(failure ? *failure : Error("remote command ended before its first line"));
  }
  r.session = std::make_unique<HeldRemoteSession>(std::move(*conn), std::move(started->held), std::string(address));
  return r;
}

}  // namespace

RemoteStarted RemoteStart(const SshConfig& config, std::string_view address, std::string_view command) {
  return remoteSeam().start(config, address, command);
}

Result<std::unique_ptr<ssh::Sftp>> newSftpClientV2(std::shared_ptr<ssh::Connection> conn) {
  return newSftpClientV2(std::move(conn), SftpLimits{});
}

Result<std::unique_ptr<ssh::Sftp>> newSftpClientV2(std::shared_ptr<ssh::Connection> conn, const SftpLimits& limits) {
  return startSftp(conn, limits, /*log_failure=*/true).session;
}

Status CopyFilesToRemote(const SshConfig& config, std::string_view address, const std::vector<ConfFiles>& files) {
  return remoteSeam().copy(config, address, files);
}

Status CopyFilesToRemote(const SshConfig& config, std::string_view address, const std::vector<ConfFiles>& files,
                         const SftpLimits& limits) {
  ssh::ConnectionPool& pool = ssh::ConnectionPool::Process();
  TRY_ASSIGN(Lent lent, connectionTo(config, address, /*fresh=*/false));
  SftpStart started = startSftp(lent.conn, limits, /*log_failure=*/!lent.kept);
  if (!started.session && !started.timed_out && lent.kept) {
    // SFTP could not start on the kept connection (the server ended it or no longer answers on it):
    // starting it has no effect on the node, so it starts again over a new connection.
    olog::Log(fmt::format("Kept connection to {} failed ({}), connecting again", address,
                          started.session.error().text()));
    pool.Give(std::move(lent.conn));
    TRY_ASSIGN(lent, connectionTo(config, address, /*fresh=*/true));
    started = startSftp(lent.conn, limits, /*log_failure=*/true);
  }
  Status copied = started.session ? copyFiles(**started.session, files) : Fail(started.session.error());
  // The session ends first (it holds the connection's lock and a share of it); the connection goes back
  // to the pool, which keeps it unless the session failed on it.
  if (started.session) started.session->reset();
  pool.Give(std::move(lent.conn));
  return copied;
}

void CloseConnections() { ssh::ConnectionPool::Process().Close(/*for_good=*/true); }

RemoteSeam& remoteSeam() {
  static RemoteSeam seam{
      [](const SshConfig& c, std::string_view a, std::string_view cmd) {
        return RemoteExecV2(c, a, cmd, RemoteExecLimits{});
      },
      [](const SshConfig& c, std::string_view a, const std::vector<ConfFiles>& f) {
        return CopyFilesToRemote(c, a, f, SftpLimits{});
      },
      remoteStart,
  };
  return seam;
}

ScopedRemoteSeam::ScopedRemoteSeam(RemoteSeam seam) : saved_(remoteSeam()) {
  if (seam.exec) remoteSeam().exec = std::move(seam.exec);
  if (seam.copy) remoteSeam().copy = std::move(seam.copy);
  if (seam.start) remoteSeam().start = std::move(seam.start);
}

ScopedRemoteSeam::~ScopedRemoteSeam() { remoteSeam() = std::move(saved_); }

}  // namespace corvane::exec
