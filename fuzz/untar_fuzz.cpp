// libFuzzer target for Untar: every input is unpacked into a fresh target that holds a planted link
// and a named pipe, and afterwards nothing may exist outside the target but what the harness made
// itself, nothing inside may be a new link or special file, and no written file may carry
// set-user-ID, set-group-ID or sticky bits. Any breach aborts with a description.
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "console/log.hpp"
#include "tar/untar.hpp"

namespace fs = std::filesystem;

namespace {

// The work tree: <root>/a/b/c/t is the target, so that names climbing up to three levels land inside
// the tree where they are seen.
struct Work {
  fs::path root;
  fs::path target;
  fs::path archive;
  fs::path outside;
};

// Made once and never destroyed, so that the exit handler that removes the tree can still use it.
Work& TheWork() {
  static Work* w = [] {
    auto* w = new Work;
    w->root = fs::temp_directory_path() / ("corvane-untar-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(w->root);
    w->target = w->root / "a/b/c/t";
    w->archive = w->root / "in.tar";
    w->outside = w->root / "outside";
    fs::create_directories(w->outside);
    std::ofstream(w->outside / "victim") << "precious";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(TheWork().root, ec);
    });
    return w;
  }();
  return *w;
}

[[noreturn]] void Breach(const std::string& what) {
  std::fprintf(stderr, "BREACH: %s\n", what.c_str());
  std::abort();
}

void Check(const Work& w) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(w.root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) Breach("cannot walk the work tree: " + ec.message());
    fs::path p = it->path();
    std::string rel = fs::relative(p, w.root).string();
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) Breach("cannot stat " + rel);
    bool inside = rel == "a/b/c/t" || rel.starts_with("a/b/c/t/");
    bool harness = rel == "in.tar" || rel == "outside" || rel == "outside/victim" || rel == "a" || rel == "a/b" ||
                   rel == "a/b/c" || rel == "a/b/c/t/planted-link" || rel == "a/b/c/t/planted-pipe";
    if (!inside && !harness) Breach("written outside the target: " + rel);
    if (harness) continue;
    if (S_ISLNK(st.st_mode)) Breach("a link was made: " + rel);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) Breach("a special file was made: " + rel);
    if (S_ISREG(st.st_mode) && (st.st_mode & 07000) != 0) Breach("a file kept special mode bits: " + rel);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::olog::SetLogSink([](std::string_view) {});
  ::umask(022);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Work& w = TheWork();
  fs::remove_all(w.root / "a");
  fs::create_directories(w.target);
  fs::create_directory_symlink(w.outside, w.target / "planted-link");
  ::mkfifo((w.target / "planted-pipe").c_str(), 0644);
  {
    std::ofstream out(w.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)corvane::tar::Untar(w.archive.string(), w.target.string());
  Check(w);
  std::ifstream victim(w.outside / "victim");
  std::string content((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  if (content != "precious") Breach("a file outside the target was changed");
  return 0;
}
