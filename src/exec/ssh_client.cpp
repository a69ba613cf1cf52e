/*
 * Wraps libssh behind the Connection, HeldChannel, Sftp and SftpFile types, turning each libssh
 * return code into a Result with a fixed message. Dial builds one ssh_session from explicit
 * options only, checks the host key against a single known-hosts file, logs in with the imported
 * private key, and stores the session in Connection::Impl. Exec, Start and StartSftp all open
 * their channel or subsystem on that one session. Exec and Start point channel callbacks at an
 * ExecState and drive the session through a short-lived SessionEvent loop. A failed session step
 * retires the connection so it is not reused.
 */
#include "exec/ssh_client.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace corvane::exec::ssh {
// Named, not anonymous: the Impl types below hold these handles, and a type of no linkage inside one of
// external linkage is refused when this file is compiled as part of a batch.
namespace handles {

// libssh objects, each freed with its own function.
struct SessionFree {
  // Disconnects before freeing, so a session that is still connected is closed towards the server
  // when its pointer goes.
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct ChannelFree {
  // Closes before freeing, so the server is told the channel ends whenever a ChannelPtr is
  // dropped, including on early error returns.
  void operator()(ssh_channel c) const {
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
// An event loop over one session, which it gives back when it goes.
struct SessionEvent {
  // The members are initialised in declaration order, and added's initialiser reads event and
  // session. Both must therefore be declared above it, with session already set by the
  // constructor's init list.
  ssh_event event = ssh_event_new();
  ssh_session session;
  // False when either the event could not be made or the session could not join it. Callers must
  // check it before polling, and the destructor removes the session only when it was added.
  bool added = event != nullptr && ssh_event_add_session(event, session) == SSH_OK;
  explicit SessionEvent(ssh_session s) : session(s) {}
  SessionEvent(const SessionEvent&) = delete;
  SessionEvent& operator=(const SessionEvent&) = delete;
  ~SessionEvent() {
    if (added) ssh_event_remove_session(event, session);
    if (event != nullptr) ssh_event_free(event);
  }
};
struct SftpFree {
  void operator()(sftp_session s) const { sftp_free(s); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using SftpPtr = std::unique_ptr<sftp_session_struct, SftpFree>;

constexpr const char* kPassphraseProtected = "ssh: this private key is passphrase protected";
constexpr const char* kNoKeyFound = "ssh: no key found";
constexpr const char* kCancelled = "ssh: cancelled";

// An absent or empty libssh message becomes "unknown error", so formatted errors never end in a
// bare colon.
std::string SessionErrorText(ssh_session s) {
  const char* e = ssh_get_error(s);
  return (e != nullptr && *e != '\0') ? std::string(e) : std::string("unknown error");
}

// A null flag means the caller offered no way to cancel, which counts as never cancelled.
bool Cancelled(const CancelFlag* cancel) { return cancel != nullptr && cancel->load(); }

// Asked by libssh for a passphrase: records that the key is encrypted and declines.
int RefusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  // Returning an error makes the import fail at once rather than retry; the flag set above is what
  // lets ImportKey tell an encrypted key from unreadable text.
  return SSH_ERROR;
}

// Imports without a passphrase; an encrypted key fails with kPassphraseProtected, and any other
// failure with kNoKeyFound.
Result<KeyPtr> ImportKey(const std::string& text) {
  ssh_key key = nullptr;
  bool asked = false;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, RefusePassphrase, &asked, &key) != SSH_OK) {
    // Frees any key libssh left behind on failure, since no KeyPtr owns it yet.
    if (key != nullptr) ssh_key_free(key);
    return Fail(asked ? kPassphraseProtected : kNoKeyFound);
  }
  return KeyPtr(key);
}

// Signal numbers of the names an SSH server reports (RFC 4254, section 6.10).
int SignalNumber(std::string_view name) {
  // Looked up linearly by exact name, without the "SIG" prefix; a name not listed yields 0.
  static constexpr std::array<std::pair<std::string_view, int>, 13> kSignals = {{
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8}, {"HUP", 1}, {"ILL", 4}, {"INT", 2}, {"KILL", 9},
      {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12},
  }};
  for (const auto& [n, v] : kSignals) {
    if (n == name) return v;
  }
  return 0;
}

// Maps the SFTP status code to text; any code not listed falls back to the session's own error
// message.
std::string SftpErrorText(sftp_session sftp) {
  switch (sftp_get_error(sftp)) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "file does not exist";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    case SSH_FX_INVALID_HANDLE: return "invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case SSH_FX_WRITE_PROTECT: return "write protected";
    case SSH_FX_NO_MEDIA: return "no media";
    default: return SessionErrorText(sftp->session);
  }
}

// What the exec loop collects from the channel's callbacks.
struct ExecState {
  // Pointers, not copies, to sinks owned by the caller; a null or empty sink makes OnData drop
  // that stream's bytes.
  const OutputSink* out;
  const OutputSink* err;
  // Filled by the exit-status and exit-signal callbacks as the server reports them, and returned
  // once the channel closes.
  ExitReport report;
};

// Routes each chunk by is_stderr to err or out. It returns len to tell libssh the whole chunk was
// consumed, even when no sink took it.
int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* st = static_cast<ExecState*>(userdata);
  const OutputSink* sink = is_stderr ? st->err : st->out;
  if (sink != nullptr && *sink) (*sink)(std::string_view(static_cast<const char*>(data), len));
  return static_cast<int>(len);
}

void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<ExecState*>(userdata)->report.status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  // A null signal name is stored as empty, which ExitReport::failure treats as "no signal".
  static_cast<ExecState*>(userdata)->report.signal = signal != nullptr ? signal : "";
}

}  // namespace handles
using namespace handles;

// The deleter overwrites the key bytes with zeros before freeing, so the text does not linger in
// freed memory.
PrivateKeyText::PrivateKeyText(std::string text)
    : text_(new std::string(std::move(text)), [](const std::string* s) {
        if (!s->empty()) ::explicit_bzero(const_cast<char*>(s->data()), s->size());
        delete s;
      }) {}

bool PrivateKeyText::SameAs(const PrivateKeyText& other) const {
  // Two holders of the same pointer, including two empty ones, are the same key. Otherwise both
  // must be set and have equal text.
  if (text_ == other.text_) return true;
  return text_ && other.text_ && *text_ == *other.text_;
}

// Imports the key only to validate it; the parsed key is discarded at once.
Status CheckPrivateKey(const PrivateKeyText& key) {
  if (key.empty()) return Fail(kNoKeyFound);
  TRY_STATUS(ImportKey(*key.text_));
  return Ok();
}

Result<std::pair<std::string, int>> SplitHostPort(std::string_view address) {
  // Every error message carries the whole address as given, for example "address h:x: invalid
  // port".
  auto bad = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", address, why)); };
  std::string host;
  std::string_view port;
  // Bracket form: for "[::1]:22", close is 4, the host is the three characters between the
  // brackets ("::1") and the port is "22".
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    // An unbracketed address may hold only one colon, so "a:b:22" fails here rather than being
    // read as host "a:b".
    if (address.find(':') != colon) return bad("too many colons in address");
    host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  long long n = 0;
  // Accepts 0 through 65535; a port that does not parse as an integer, or lies outside that range,
  // is invalid.
  if (!utils::ParseInt(port, n) || n < 0 || n > 65535) return bad("invalid port");
  return std::make_pair(host, static_cast<int>(n));
}

std::optional<Error> ExitReport::failure() const {
  // A signal outranks any status. TERM gives 128 + 15 = 143, so the message reads "Process exited
  // with status 143 from signal TERM", while a name missing from the table gives 128.
  if (!signal.empty()) {
    return Error(fmt::format("Process exited with status {} from signal {}", 128 + SignalNumber(signal), signal));
  }
  if (!status) return Error("wait: remote command exited without exit status or exit signal");
  if (*status != 0) return Error(fmt::format("Process exited with status {}", *status));
  return std::nullopt;
}

// ---- Connection ----

struct Connection::Impl {
  SessionPtr session;
};

// Keeps the login details so that SameLogin can compare them later; the connect time-out is not
// kept.
Connection::Connection(std::unique_ptr<Impl> impl, std::string address, const DialParams& params)
    : impl_(std::move(impl)),
      address_(std::move(address)),
      user_(params.user),
      key_(params.key),
      known_hosts_file_(params.known_hosts_file) {}
Connection::~Connection() = default;

bool Connection::SameLogin(const DialParams& params, std::string_view address) const {
  return address_ == address && user_ == params.user && known_hosts_file_ == params.known_hosts_file &&
         key_.SameAs(params.key);
}

// Already retired connections return false without touching the session.
bool Connection::Usable() {
  if (Retired()) return false;
  ssh_session s = impl_->session.get();
  // Open means libssh still counts the session connected and neither closed flag is set in its
  // status bits.
  auto open = [s] { return ssh_is_connected(s) != 0 && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0; };
  bool usable = open();
  if (usable) {
    // A server that ended the connection while it was idle has left its end of file (or a disconnect
    // message) to be read; reading it here marks the session closed.
    SessionEvent loop(s);
    // A zero time-out reads only what is already buffered, so the check never blocks.
    usable = loop.added && ssh_event_dopoll(loop.event, 0) != SSH_ERROR && open();
  }
  if (!usable) Retire();
  return usable;
}

Result<std::unique_ptr<Connection>> Connection::Dial(const DialParams& params, std::string_view address,
                                                     const CancelFlag* cancel) {
  TRY_ASSIGN(auto host_port, SplitHostPort(address));
  auto& [host, port] = host_port;
  // An empty key fails before any network traffic.
  if (params.key.empty()) return Fail(kNoKeyFound);
  TRY_ASSIGN(KeyPtr key, ImportKey(*params.key.text_));

  SessionPtr s(ssh_new());
  if (!s) return Fail("ssh: out of memory");
  // libssh takes this time-out in seconds and also applies it to each blocking wait during the
  // handshake and login.
  long timeout = static_cast<long>(params.connect_timeout.count());
  int no = 0, yes = 1;
  // libssh would otherwise look the user's home up in the password database for its own directory.
  const std::string ssh_dir = std::filesystem::path(params.known_hosts_file).parent_path().string();
  // Only what is set here counts: no ssh_config file, no global known-hosts list, no agent.
  if (ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_USER, params.user.c_str()) != SSH_OK ||
      (!ssh_dir.empty() && ssh_options_set(s.get(), SSH_OPTIONS_SSH_DIR, ssh_dir.c_str()) != SSH_OK) ||
      ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, params.known_hosts_file.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_NODELAY, &yes) != SSH_OK) {
    return Fail(fmt::format("ssh: connect to {}: {}", address, SessionErrorText(s.get())));
  }
  // Runs the TCP connect and key exchange in one blocking call.
  if (ssh_connect(s.get()) != SSH_OK) {
    return Fail(fmt::format("ssh: connect to {}: {}", address, SessionErrorText(s.get())));
  }
  // Cancellation is checked only between steps, so a step already under way finishes first.
  if (Cancelled(cancel)) return Fail(kCancelled);

  switch (ssh_session_is_known_server(s.get())) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    // A host listed with a different key, or a key of another type, counts as a mismatch, and the
    // call stops before login.
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return Fail(fmt::format(
          "ssh: handshake failed: knownhosts: key mismatch (the host key of {} differs from its entry in {})", address,
          params.known_hosts_file));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return Fail(fmt::format("ssh: handshake failed: knownhosts: key is unknown ({} is not listed in {})",
                              address, params.known_hosts_file));
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Fail(fmt::format("ssh: handshake failed: knownhosts: {}", SessionErrorText(s.get())));
  }

  // Refused is one thing; a server that never answered (the connect time-out also bounds each wait
  // here) or a broken connection is another, and is not reported as a key the server refused.
  switch (ssh_userauth_publickey(s.get(), nullptr, key.get())) {
    case SSH_AUTH_SUCCESS:
      break;
    // The message reuses the connect time-out, since that same limit bounded the wait.
    case SSH_AUTH_AGAIN:  // what a blocking session returns when the time-out passed first
      return Fail(fmt::format("ssh: authenticate to {}: no answer within {} s", address, timeout));
    case SSH_AUTH_ERROR:
      return Fail(fmt::format("ssh: authenticate to {}: {}", address, SessionErrorText(s.get())));
    // Any other result, such as denied or partial, is reported as the key being refused.
    default:
      return Fail("ssh: unable to authenticate, attempted methods [publickey], no supported methods remain");
  }
  if (Cancelled(cancel)) return Fail(kCancelled);
  auto impl = std::make_unique<Impl>();
  impl->session = std::move(s);
  return std::unique_ptr<Connection>(new Connection(std::move(impl), std::string(address), params));
}

Result<ExitReport> Connection::Exec(std::string_view command, const OutputSink& out, const OutputSink& err,
                                    const CancelFlag* cancel, StartGate* gate, bool* opened) {
  // Set first so that a caller reading it after an early failure sees false, not a stale value.
  if (opened != nullptr) *opened = false;
  auto report = exec(command, out, err, cancel, gate, opened);
  // Any session failure, cancellation included, leaves the connection retired.
  if (!report) Retire();
  return report;
}

Result<ExitReport> Connection::exec(std::string_view command, const OutputSink& out, const OutputSink& err,
                                    const CancelFlag* cancel, StartGate* gate, bool* opened) {
  ssh_session s = impl_->session.get();
  // The callbacks and what they fill outlive the channel, which may still deliver data while it closes.
  ExecState state{&out, &err, {}};
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &state;
  callbacks.channel_data_function = OnData;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;
  ssh_callbacks_init(&callbacks);
  // The channel is declared after the state and callbacks, so it is destroyed first on every
  // return path while they still exist.
  ChannelPtr channel(ssh_channel_new(s));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    return Fail("ssh: open session: " + SessionErrorText(s));
  }
  // From here the server knows of the session, though the command itself may not yet be sent.
  if (opened != nullptr) *opened = true;
  ssh_set_channel_callbacks(channel.get(), &callbacks);

  // Copied because a string_view need not end in a null character, and libssh needs a C string.
  std::string line(command);
  // The gate is asked after the session opens and before the command is sent. A refusal thus
  // leaves opened true and the command unsent.
  if (gate != nullptr && !gate->Start()) return Fail(kCancelled);
  if (ssh_channel_request_exec(channel.get(), line.c_str()) != SSH_OK) {
    return Fail("ssh: exec: " + SessionErrorText(s));
  }
  SessionEvent loop(s);
  if (!loop.added) return Fail("ssh: out of memory");
  // The server sends the exit status, end of data and the close of the session; wait for the close.
  // The wait has no tick: an abandoned attempt wakes only for its own traffic, so a command that never
  // ends leaves its thread asleep rather than running into the process's exit.
  while (!ssh_channel_is_closed(channel.get())) {
    // Checked once per wake, so cancellation takes effect only after some traffic arrives on the
    // session.
    if (Cancelled(cancel)) return Fail(kCancelled);
    if (ssh_event_dopoll(loop.event, -1) == SSH_ERROR) return Fail("ssh: connection lost: " + SessionErrorText(s));
  }
  return state.report;
}

// ---- Commands left running ----

struct HeldChannel::Impl {
  // Declared first so that it goes last: libssh may still call back while the channel closes.
  std::unique_ptr<ExecState> state;
  std::unique_ptr<ssh_channel_callbacks_struct> callbacks;
  ChannelPtr channel;
  ~Impl() {
    // Sends end of input before the members go. The channel is then closed and freed, then the
    // callbacks and the state.
    if (channel) ssh_channel_send_eof(channel.get());
  }
};

HeldChannel::HeldChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldChannel::~HeldChannel() = default;

Status HeldChannel::Send(std::string_view data) {
  ssh_channel c = impl_->channel.get();
  // A short write counts as failure just like an error, because the whole of data must reach the
  // command.
  if (ssh_channel_write(c, data.data(), static_cast<uint32_t>(data.size())) != static_cast<int>(data.size())) {
    return Fail("ssh: write: " + SessionErrorText(ssh_channel_get_session(c)));
  }
  return Ok();
}

Result<StartedCommand> Connection::Start(std::string_view command, std::chrono::milliseconds limit) {
  ssh_session s = impl_->session.get();
  auto impl = std::make_unique<HeldChannel::Impl>();
  StartedCommand started;
  // Both sinks capture started by reference and live only for this call. They are detached below
  // before started leaves.
  const OutputSink out = [&](std::string_view chunk) { started.out.append(chunk); };
  const OutputSink err = [&](std::string_view chunk) { started.err.append(chunk); };
  impl->state = std::make_unique<ExecState>(ExecState{&out, &err, {}});
  impl->callbacks = std::make_unique<ssh_channel_callbacks_struct>();
  impl->callbacks->userdata = impl->state.get();
  impl->callbacks->channel_data_function = OnData;
  impl->callbacks->channel_exit_status_function = OnExitStatus;
  impl->callbacks->channel_exit_signal_function = OnExitSignal;
  ssh_callbacks_init(impl->callbacks.get());
  impl->channel.reset(ssh_channel_new(s));
  if (!impl->channel || ssh_channel_open_session(impl->channel.get()) != SSH_OK) {
    return Fail("ssh: open session: " + SessionErrorText(s));
  }
  ssh_set_channel_callbacks(impl->channel.get(), impl->callbacks.get());
  const std::string line(command);
  if (ssh_channel_request_exec(impl->channel.get(), line.c_str()) != SSH_OK) {
    return Fail("ssh: exec: " + SessionErrorText(s));
  }
  // Every error return below drops impl, which closes the channel, so a failed Start leaves
  // nothing running.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    SessionEvent loop(s);
    if (!loop.added) return Fail("ssh: out of memory");
    // Stops on the first newline in standard output; standard error is collected but never ends
    // the wait.
    while (started.out.find('\n') == std::string::npos && !ssh_channel_is_closed(impl->channel.get())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Fail(fmt::format("ssh: no first line from the command within {} ms", limit.count()));
      }
      // Each poll waits for the time left, at most 1000 ms, which also keeps the value within int
      // range. With a limit of 2500 ms, the polls last up to 1000, 1000 and 500 ms.
      if (ssh_event_dopoll(loop.event, static_cast<int>(std::min<long long>(left.count(), 1000))) == SSH_ERROR) {
        return Fail("ssh: connection lost: " + SessionErrorText(s));
      }
    }
  }
  // From here on nothing reads the channel: the sinks would outlive this call.
  impl->callbacks->channel_data_function = nullptr;
  impl->state->out = nullptr;
  // Once closed, impl is destroyed on return, so the state's err pointer never outlives this call
  // in this case.
  if (ssh_channel_is_closed(impl->channel.get())) {
    // Ended, with or without a first line: nothing is left running.
    started.ended = impl->state->report;
    return started;
  }
  // The held channel keeps the exit callbacks, but no sink is left for them to reach.
  impl->state->err = nullptr;
  started.held = std::unique_ptr<HeldChannel>(new HeldChannel(std::move(impl)));
  return started;
}

// ---- SFTP ----

struct Sftp::Impl {
  SftpPtr sftp;
};

struct SftpFile::Impl {
  sftp_file file = nullptr;
  std::string path;
};

// Either failure means the session could not carry a subsystem, so the connection is retired
// before the error returns.
Result<std::unique_ptr<Sftp>> Connection::StartSftp() {
  ssh_session s = impl_->session.get();
  SftpPtr sftp(sftp_new(s));
  if (!sftp) {
    Retire();
    return Fail("sftp: start subsystem: " + SessionErrorText(s));
  }
  if (sftp_init(sftp.get()) != SSH_OK) {
    Retire();
    return Fail("sftp: start subsystem: " + SftpErrorText(sftp.get()));
  }
  auto impl = std::make_unique<Sftp::Impl>();
  impl->sftp = std::move(sftp);
  return std::unique_ptr<Sftp>(new Sftp(std::move(impl)));
}

Sftp::Sftp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sftp::~Sftp() = default;

void Sftp::HoldLock(std::shared_ptr<Connection> conn, std::unique_lock<std::mutex> lock) {
  conn_ = std::move(conn);
  lock_ = std::move(lock);
}

Result<std::unique_ptr<SftpFile>> Sftp::Create(const std::string& path, mode_t mode) {
  // Opens for writing only, creating the file or truncating it to zero length if it already
  // exists.
  sftp_file f = sftp_open(impl_->sftp.get(), path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (f == nullptr) return Fail(fmt::format("create {}: {}", path, SftpErrorText(impl_->sftp.get())));
  auto impl = std::make_unique<SftpFile::Impl>();
  impl->file = f;
  impl->path = path;
  return std::unique_ptr<SftpFile>(new SftpFile(std::move(impl)));
}

Status Sftp::Chmod(const std::string& path, mode_t mode) {
  if (sftp_chmod(impl_->sftp.get(), path.c_str(), mode) != 0) {
    return Fail(fmt::format("chmod {}: {}", path, SftpErrorText(impl_->sftp.get())));
  }
  return Ok();
}

SftpFile::SftpFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor cannot report errors, so any failure from the final close is discarded.
SftpFile::~SftpFile() { (void)Close(); }

Status SftpFile::Write(std::string_view data) {
  // One request at a time; 128 KiB stays below the 256 KiB packet limit of OpenSSH's server.
  constexpr size_t kChunk = 128 * 1024;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kChunk);
    // Requests go one at a time. For 300 KiB of data the loop sends 128, 128 and 44 KiB.
    ssize_t w = sftp_write(impl_->file, data.data(), n);
    // A partial write fails the call instead of retrying the rest.
    if (w < 0 || static_cast<size_t>(w) != n) {
      return Fail(fmt::format("write {}: {}", impl_->path, SftpErrorText(impl_->file->sftp)));
    }
    data.remove_prefix(n);
  }
  return Ok();
}

Status SftpFile::Close() {
  if (impl_->file == nullptr) return Ok();
  // Saved first because sftp_close frees the file handle, and the session is still needed for the
  // error text.
  sftp_session sftp = impl_->file->sftp;
  int rc = sftp_close(impl_->file);
  // Cleared before the result is checked, so a later Close or the destructor never closes the same
  // handle twice.
  impl_->file = nullptr;
  if (rc != SSH_NO_ERROR) return Fail(fmt::format("close {}: {}", impl_->path, SftpErrorText(sftp)));
  return Ok();
}

}  // namespace corvane::exec::ssh
