/*
 * Registers the command's secrets with the process, then feeds each chunk from the child into its
 * stream's text and, when shown, into that stream's hiding echo; the Take methods move the
 * collected text out, hiding only the command's own secrets.
 */
#include "exec/output_capture.hpp"

#include "console/known_secrets.hpp"
#include "console/output.hpp"

namespace corvane::exec {
namespace {

// The secrets, known to the process from now on.
std::vector<std::string> Remembered(std::vector<std::string> secrets) {
  for (const std::string& secret : secrets) olog::RememberSecret(secret);
  return secrets;
}

}  // namespace

// Members are initialised in declaration order, so secrets_ (and with it RememberSecret) is set
// before the echoes take KnownSecrets(), which therefore already holds these secrets.
OutputCapture::OutputCapture(std::vector<std::string> secrets, bool show)
    : secrets_(Remembered(std::move(secrets))),
      show_(show),
      echo_out_(olog::KnownSecrets(), [](std::string_view text) { olog::Out(text); }),
      echo_err_(olog::KnownSecrets(), [](std::string_view text) { olog::ErrOut(text); }),
      out_sink_([this](std::string_view chunk) {
        out_text_.append(chunk);
        if (show_) echo_out_(chunk);
      }),
      err_sink_([this](std::string_view chunk) {
        err_text_.append(chunk);
        if (show_) echo_err_(chunk);
      }) {}

void OutputCapture::FinishEcho() {
  echo_out_.Finish();
  echo_err_.Finish();
}

std::string OutputCapture::TakeOut() {
  return secrets_.empty() ? std::move(out_text_) : HideSecrets(std::move(out_text_), secrets_);
}

std::string OutputCapture::TakeErr() {
  return secrets_.empty() ? std::move(err_text_) : HideSecrets(std::move(err_text_), secrets_);
}

}  // namespace corvane::exec
