// The console seam: everything the product shows the user goes through here. The status line that
// progress keeps below this output is declared in console/status_line.hpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::olog {

// Writes text to standard output, unbuffered and whole.
void Out(std::string_view text);
// Writes text to standard error, unbuffered and whole.
void ErrOut(std::string_view text);

// Redirects Out/ErrOut for the lifetime of the object (tests capture the console with it).
class ScopedConsoleCapture {
 public:
  ScopedConsoleCapture();
  ~ScopedConsoleCapture();
  ScopedConsoleCapture(const ScopedConsoleCapture&) = delete;
  ScopedConsoleCapture& operator=(const ScopedConsoleCapture&) = delete;
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::string out_;
  std::string err_;
};

}  // namespace corvane::olog
