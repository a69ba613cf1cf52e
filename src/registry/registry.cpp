#include "registry/registry.hpp"

#include <cstdio>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "docker/docker.hpp"
#include "console/color.hpp"
#include "console/held_output.hpp"
#include "console/log.hpp"
#include "console/message.hpp"
#include "console/output.hpp"
#include "paths.hpp"
#include "registry/run_ahead.hpp"
#include "util/debug.hpp"
#include "util/exit.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::registry {
namespace {

constexpr std::string_view kLoadedImage = "Loaded image:";
constexpr std::string_view kMigrationError = "error during migrations of image ";
// How much of an image-load answer is kept for its error text.
constexpr std::size_t kMaxLoadText = 64 * 1024;
constexpr std::size_t kLoadBuffer = 4096;
// How many images the pulls of a migration may run ahead of its pushes.
constexpr std::size_t kPullsAhead = 2;

// One console line: the pieces separated by single blanks.
void Println(const std::vector<std::string>& pieces) { olog::Out(utils::Join(pieces, " ") + "\n"); }

std::string TrimSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string ReplaceFirst(std::string_view s, std::string_view old, std::string_view with) {
  auto at = s.find(old);
  if (at == std::string_view::npos || old.empty()) return std::string(s);
  return std::string(s.substr(0, at)) + std::string(with) + std::string(s.substr(at + old.size()));
}

Status DockerCheck(const Deps& deps) {
  if (!deps.dockerdFailed) return Fail("the docker check of the node suite is not available in this build");
  if (!deps.dockerdFailed()) return Ok();
  olog::Msg msg{.Type = "docker", .Reason = "Failed to vaildate docker is running"};
  return Fail(Error(msg.Get("ERROR")));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

const std::vector<std::string> kComponentOrder = {
    "coredns",   "etcd",           "kube-apiserver",          "flannel", "kube-proxy",        "kubernetes-dashboard",
    "kube-scheduler", "kube-controller-manager", "pause", "k8s-dns-sidecar", "k8s-dns-kube-dns", "k8s-dns-dnsmasq-nanny"};

CleanURLs RegURLClean(std::string_view from, std::string_view to, std::string_view path) {
  CleanURLs c{TrimSlash(from), TrimSlash(to), ""};
  c.source = c.from + (path.starts_with('/') ? "" : "/") + std::string(path);
  return c;
}

std::vector<std::string> k8sFilter(const std::vector<utils::FileEntry>& files) {
  std::vector<std::string> keep;
  for (const auto& component : kComponentOrder) {
    std::string want = component + ".tar";
    bool found = false;
    for (const auto& f : files) {
      if (f.name == want) found = true;
    }
    if (found) {
      keep.push_back(want);
    } else if (utils::Debug()) {
      Println({"missing files:", component});
    }
  }
  return keep;
}

namespace {

// The pull half of moving one image: pulls it unless the local store has it already. Fails with the
// pull error, or "Pull access denied for <path> this may require 'docker login'".
Status fetchImage(docker::DockerAPI& api, std::string_view path) {
  if (api.FindImage(path)) return Ok();
  auto pulled = api.PullImage(path);
  if (!pulled && pulled.error().text().find("docker login") != std::string::npos) {
    return Fail("Pull access denied for " + std::string(path) + " this may require 'docker login'");
  }
  return pulled;
}

// The rest of moving one image that is in the local store: tag, push, verdict.
Status pushImage(docker::DockerAPI& api, std::string_view from, std::string_view to, std::string_view path) {
  CleanURLs urls = RegURLClean(from, to, path);
  std::string target = ReplaceFirst(urls.source, urls.from, urls.to);
  Println({"from: ", urls.source, "to: ", target});
  if (auto tagged = api.Tag(urls.source, target); !tagged) {
    return Fail(std::string(kMigrationError) + urls.source + tagged.error().text());
  }
  Println({"tagged", target});
  Println({"pushing", target, " to registry ", urls.to});

  docker::HTTPResp rec;
  std::optional<Error> decode_error;
  const bool debug = utils::Debug();
  auto pushed = api.Push(urls.to, target, [&](std::string_view line) {
    if (decode_error || utils::TrimSpace(line).empty()) return;
    if (auto d = docker::DecodeHTTPResp(line, rec); !d) {
      decode_error = d.error();
      return;
    }
    if (debug && rec.Progress.size() > 1) olog::Out(rec.Progress + "\r");
  });
  if (!pushed) return Fail(std::string(kMigrationError) + urls.source + pushed.error().text());
  if (decode_error) return Fail(*decode_error);
  if (rec.Error.empty()) {
    olog::Out(fmt::format("{}pushed: {} {} \u2705\n\n", olog::kGreen, olog::kReset, target));
    return Ok();
  }
  olog::Out(fmt::format("{}push failed for {} {} \u274C\n\n", olog::kRed, olog::kReset, target));
  if (rec.Error.find("no basic auth credentials") != std::string::npos) {
    return Fail("Please login to registry " + urls.to);
  }
  return Fail(rec.Error);
}

}  // namespace

Status changeRegistry(docker::DockerAPI& api, std::string_view from, std::string_view to, std::string_view path,
                      bool pull) {
  if (pull) TRY_STATUS(fetchImage(api, path));
  return pushImage(api, from, to, path);
}

Status ChangeRegistryRemote(std::string_view to, std::string_view from, std::string_view version, const Deps& deps) {
  TRY_STATUS(DockerCheck(deps));
  if (!deps.releaseImages) return Fail("the release catalogue is not available in this build");
  TRY_ASSIGN(auto images, deps.releaseImages(version));
  TRY_ASSIGN(docker::DockerAPI api, docker::NewDockerCli(TrimSlash(from)));
  std::vector<std::string> paths;
  for (const auto& [name, tag] : images) paths.push_back(name + ":" + tag);

  // The pulls run on a thread of their own, with handles of their own, up to kPullsAhead images ahead
  // of the pushes, which stay on this thread one after another. Each image's pull result, and what the
  // pull logged, is taken in that image's turn: the console and the log read as when every image is
  // pulled just before it is pushed, and the first failure, of a pull or a push, ends the migration
  // there, before anything after it is pushed. (Pulls already under way finish first.)
  //
  // The first image's pull does not wait for the credentials probe: it starts alongside it, without
  // credentials. When the probe finds that the source wants credentials, that pull and what it logged
  // count for nothing and the image is fetched again with them; the later pulls wait for the probe.
  // Image paths follow the location after a slash; the probe's own path brings its slash.
  docker::DockerAPI unauthenticated = api;
  unauthenticated.Regs = utils::WithSlash(api.Regs);
  docker::DockerAPI puller;  // set to the probed handle before `probed` is
  bool probe_passed = false;  // likewise
  std::promise<void> probe_done;
  std::shared_future<void> probed = probe_done.get_future().share();
  RunAhead pulls(paths.size(), kPullsAhead, [&](std::size_t i) -> Status {
    olog::HeldOutput early;
    Status fetched;
    if (i == 0) {
      olog::ScopedHoldOutput hold(early);
      fetched = fetchImage(unauthenticated, paths[0]);
    }
    probed.wait();
    if (!probe_passed) return Fail("the credentials probe failed");
    if (i == 0 && puller.RegsAuth.empty()) {
      early.Release();
      return fetched;
    }
    return fetchImage(puller, paths[i]);
  });
  Status creds = api.SetupCreds();
  api.Regs = utils::WithSlash(api.Regs);
  puller = api;
  probe_passed = creds.has_value();
  probe_done.set_value();
  TRY_STATUS(creds);

  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (deps.onImage) deps.onImage(i + 1, paths.size(), paths[i]);
    TRY_STATUS(pulls.Take());
    // The image is in the local store now; tagging and pushing it is all that is left.
    TRY_STATUS(pushImage(api, from, to, paths[i]));
  }
  return Ok();
}

namespace {

// Loads one archive of the directory into the engine; returns the paths of its images behind the
// source location ("/kube-proxy:v1.13.5"), in the order the engine reported them.
Result<std::vector<std::string>> loadArchive(docker::DockerAPI& api, std::string_view dir, const std::string& name,
                                             const std::string& source) {
  std::string path = std::string(dir) + "/" + name;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Fail("error opening " + path);
  std::setvbuf(file.get(), nullptr, _IOFBF, kLoadBuffer);

  std::string text;  // the answer, kept up to a bound for error texts
  bool loaded = false;
  std::vector<std::string> streams;
  std::optional<Error> decode_error;
  auto reader = [&](char* buf, std::size_t len) -> long {
    std::size_t n = std::fread(buf, 1, std::min(len, kLoadBuffer), file.get());
    if (n == 0 && std::ferror(file.get())) return -1;
    return static_cast<long>(n);
  };
  auto sent = api.Load(reader, [&](std::string_view line) {
    if (text.size() < kMaxLoadText) text.append(line).push_back('\n');
    if (line.find(kLoadedImage) != std::string_view::npos) loaded = true;
    if (decode_error || utils::TrimSpace(line).empty()) return;
    auto msg = docker::DecodeLoadResp(line);
    if (!msg) {
      decode_error = msg.error();
    } else if (!msg->Stream.empty()) {
      streams.push_back(msg->Stream);
    }
  });
  if (!sent) {
    olog::Log(sent.error().text());
    return Fail("error loading " + name);
  }
  if (!loaded) return Fail("error loading docker images" + text);
  if (decode_error) {
    olog::Log(decode_error->text());
    return Fail(*decode_error);
  }
  std::vector<std::string> images;
  for (const auto& s : streams) {
    if (!s.starts_with(kLoadedImage)) {
      utils::Print({s});
      return Fail("Error loading docker images: " + s);
    }
    images.push_back(ReplaceFirst(utils::TrimSpace(ReplaceFirst(s, kLoadedImage, "")), source, ""));
  }
  return images;
}

}  // namespace

Status ChangeRegistryLocal(std::string_view to, std::string_view dir, const Deps& deps) {
  TRY_STATUS(DockerCheck(deps));
  TRY_ASSIGN(docker::DockerAPI api, docker::NewDockerCli(""));
  TRY_ASSIGN(auto files, utils::GetFiles(dir, ".tar"));
  const std::string source = docker::DefaultRegistryLocation();
  // Every archive is loaded before anything is pushed, so an archive that cannot be loaded stops the
  // migration before any image has moved.
  std::vector<std::string> images;
  for (const auto& name : k8sFilter(files)) {
    TRY_ASSIGN(std::vector<std::string> loaded, loadArchive(api, dir, name, source));
    images.insert(images.end(), loaded.begin(), loaded.end());
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (deps.onImage) deps.onImage(i + 1, images.size(), images[i]);
    TRY_STATUS(changeRegistry(api, source, to, images[i], false));
  }
  return Ok();
}

namespace {

Status ShowUsage(const Deps& deps) {
  if (deps.usage) deps.usage();
  return Fail("invalid registry command line");
}

}  // namespace

Status handleRegistry(const std::vector<std::string>& words, const Deps& deps) {
  std::string to, from, version;
  bool to_given = false, local = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto next = [&] { return i + 1 < words.size() ? utils::TrimSpace(words[++i]) : std::string(); };
    if (w == "--to") {
      to = next();
      to_given = true;
      if (to.empty()) utils::ErrExit(Error("Please provide a valid local registry location"));
    } else if (w == "--from") {
      from = next();
    } else if (w == "--local") {
      from = std::string(paths::kAddonTemplateDir);
      local = true;
    } else if (w == "--version") {
      version = next();
    } else {
      return ShowUsage(deps);
    }
  }
  if (from.empty()) from = docker::DefaultRegistryLocation();
  std::string latest = deps.latestRelease ? deps.latestRelease() : std::string();
  if (version.empty()) version = latest;
  if (!to_given) return ShowUsage(deps);
  if (utils::Debug()) Println({"calling", "to: ", to, "from: ", from, "version: ", version});

  if (local) {
    if (version != latest) {
      olog::Out(fmt::format("[INFO] using version {} instead using {} --local does not support versioning..\n",
                            version, latest));
    }
    if (auto s = ChangeRegistryLocal(to, from, deps); !s) utils::ErrExit(s.error());
    return Ok();
  }
  if (auto s = ChangeRegistryRemote(to, from, version, deps); !s) {
    const std::string& text = s.error().text();
    if (text.find("manifest") != std::string::npos && text.find("not found") != std::string::npos) {
      utils::ErrExit(Error(text + "not found, docker login might be required."));
    }
    utils::ErrExit(s.error());
  }
  return Ok();
}

}  // namespace corvane::registry
