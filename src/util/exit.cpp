#include "util/exit.hpp"

#include <cstdio>
#include <cstdlib>

#include "console/output.hpp"
#include "console/status_line.hpp"

namespace corvane::utils {

void ErrExit(const Error& err) {
  olog::StopProgress();
  olog::Out("\n[ERROR] " + err.text() + "\n");
  Exit(1);
}

void Exit(int status) {
  olog::StopProgress();  // a progress line never outlives the process
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace corvane::utils
