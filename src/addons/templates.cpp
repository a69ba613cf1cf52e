/*
 * Renders an addon's templates. templateGenerate collects the files under the addon's template
 * directory whose names match ".template" and renders each with the addon's template values. It
 * writes each result to the collected path with ".template" removed. setup wraps this with
 * progress messages, and handleAddonSetup adds the addon's name to the error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "addons/addon.hpp"
#include "addons/template_render.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/logged.hpp"

namespace corvane::addons {
namespace {

// Appends every non-directory entry below dir whose base name matches the template pattern, as
// top + "/" + base name, visiting entries in name order and descending into directories where met.
Status collectTemplates(const std::string& top, const std::string& dir, std::vector<std::string>& found) {
  // The pattern is unanchored and its dot matches any character, so "svc.template.yaml" matches
  // and so does "mytemplate".
  static const RE2 kPattern(".template");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(fmt::format("open {}: {}", dir, utils::ErrnoText(errno)));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error. Only errno, cleared beforehand, tells the
  // two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return Fail(fmt::format("readdir {}: {}", dir, utils::ErrnoText(read_errno)));
  // Sorting makes the visiting order, and so the order of rendering, independent of the
  // directory's layout.
  std::sort(names.begin(), names.end());

  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is not descended into and is matched
    // as a file.
    if (::lstat(path.c_str(), &st) != 0) return Fail(fmt::format("lstat {}: {}", path, utils::ErrnoText(errno)));
    if (S_ISDIR(st.st_mode)) {
      TRY_STATUS(collectTemplates(top, path, found));
    } else if (RE2::PartialMatch(n, kPattern)) {
      found.push_back(top + "/" + n);
    }
  }
  return Ok();
}

// Writes the whole text to a file created (or truncated) with mode 0666 before the umask.
Status writeOutput(const std::string& path, const std::string& text, std::string_view addon,
                   const std::string& template_path) {
  // O_TRUNC makes each run replace the previous output instead of appending to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::string what = fmt::format("Failed creating template output file. File: {}", path);
    olog::Log(fmt::format("{} Error: {}\n", what, utils::ErrnoText(errno)));
    return Fail(what);
  }
  const Error failed(fmt::format("Failed generating addon {} yaml from template {}", addon, template_path));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried. A zero-byte write counts as a failure, so the loop cannot
    // spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      olog::Log(fmt::format("{}: write {}: {}", failed.text(), path, utils::ErrnoText(errno)));
      ::close(fd);
      return Fail(failed);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    olog::Log(fmt::format("{}: close {}: {}", failed.text(), path, utils::ErrnoText(errno)));
    return Fail(failed);
  }
  return Ok();
}

}  // namespace

Status Addon::templateGenerate() const {
  olog::Out(fmt::format("Generating addon {} templates\n", name));
  const std::string dir = templateDir();
  std::vector<std::string> templates;
  if (Status walked = collectTemplates(dir, dir, templates); !walked) return Fail(utils::Logged(walked.error()));
  olog::Out(fmt::format("All {} Templates {} that will be generated\n", name, utils::FormatList(templates)));

  // The values are computed once and shared by every template.
  const std::map<std::string, std::string> values = templateValues();
  for (const std::string& tmpl : templates) {
    const std::string output = utils::ReplaceAll(tmpl, ".template", "");
    // A name matched by the pattern without a literal ".template", such as "mytemplate", would map
    // onto itself, so rendering stops instead.
    if (output == tmpl) {
      return Fail(utils::Logged(Error(fmt::format("Refusing to render template {} over itself", tmpl))));
    }
    auto text = utils::ReadWholeFile(tmpl);
    if (!text) return Fail(utils::Logged(text.error()));
    // Messages name only the base name of the template file.
    auto rendered = RenderTemplate(tmpl.substr(tmpl.rfind('/') + 1), *text, values);
    if (!rendered) return Fail(utils::Logged(rendered.error()));
    // Outputs written for earlier templates stay in place when a later one fails.
    TRY_STATUS(writeOutput(output, *rendered, name, tmpl));
  }
  olog::Out(fmt::format("Successfully generated addon {} templates\n", name));
  return Ok();
}

Status Addon::setup() const {
  olog::Out(fmt::format("Setting up {} addon dependencies on the system\n", name));
  if (Status st = templateGenerate(); !st) {
    olog::Out(fmt::format("Failed generating addon Templates: {} Error: {}\n", name, st.error().text()));
    return st;
  }
  olog::Out(fmt::format("Successfully Setup Addon: {}\n", name));
  return Ok();
}

Status Addon::handleAddonSetup() const {
  if (Status st = setup(); !st) {
    return Fail(fmt::format("Failed addon setup for deploying addon: {}, Error: {}", name, st.error().text()));
  }
  return Ok();
}

}  // namespace corvane::addons
