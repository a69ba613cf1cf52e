// What a command prints, taken in the same way by the local runner and the remote one.
//
// The secrets of the command (among its arguments, or in its command line) become known to the process
// when the capture is made. Both streams are collected whole; when shown (DEBUG), each is also echoed as
// it arrives with every secret the process knows hidden, a line at a time while it knows any, so that no
// chunk boundary can split a secret. What is collected is handed back with the command's own secrets
// hidden, and no others (kubeadm init's output must keep the token its join line gives the workers).
#pragma once

#include <string>
#include <vector>

#include "exec/secrets.hpp"
#include "exec/spawn.hpp"

namespace corvane::exec {

class OutputCapture {
 public:
  // Remembers the command's secrets as known; `show` echoes standard output through olog::Out and
  // standard error through olog::ErrOut.
  OutputCapture(std::vector<std::string> secrets, bool show);
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // The sinks for the child's standard output and standard error.
  const OutputSink& out() const { return out_sink_; }
  const OutputSink& err() const { return err_sink_; }

  // The command has ended: writes what the echoes held back.
  void FinishEcho();

  // What each stream printed, with the command's own secrets hidden (once the command has ended).
  std::string TakeOut();
  std::string TakeErr();
  // Standard output as it came, secrets and all.
  const std::string& out_as_printed() const { return out_text_; }

  // The command's own secrets.
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;
  bool show_;
  std::string out_text_;
  std::string err_text_;
  HidingEcho echo_out_;
  HidingEcho echo_err_;
  OutputSink out_sink_;
  OutputSink err_sink_;
};

}  // namespace corvane::exec
