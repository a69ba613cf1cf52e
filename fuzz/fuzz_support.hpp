// Shared by the fuzz targets: a quiet log and console, a scratch directory removed at exit, and the
// abort that reports a broken property.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "console/log.hpp"

namespace corvane::fuzz {

// Silences the log and standard output for the whole run (the product prints on every bad input);
// libFuzzer reports on standard error.
inline void Quiet() {
  olog::SetLogSink([](std::string_view) {});
  if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

// A directory of this process's own under the temporary directory, made once, removed at exit.
inline const std::filesystem::path& Scratch(std::string_view name) {
  static const std::filesystem::path* dir = [&] {
    auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        (std::string(name) + "-" + std::to_string(::getpid())));
    std::filesystem::remove_all(*p);
    std::filesystem::create_directories(*p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return p;
  }();
  return *dir;
}

[[noreturn]] inline void Broken(const std::string& what) {
  std::fprintf(stderr, "PROPERTY BROKEN: %s\n", what.c_str());
  std::abort();
}

}  // namespace corvane::fuzz
