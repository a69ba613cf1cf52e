#include "docker/docker.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "docker/docker_creds.hpp"
#include "http/http.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "util/clock.hpp"
#include "util/debug.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace corvane::docker {
namespace {

constexpr int kPullAttempts = 3;
// How much of a failed pull stream is kept for its error text.
constexpr std::size_t kMaxErrorTail = 64 * 1024;

bool IsTimeoutText(std::string_view text) {
  return text.find("Client.Timeout exceeded") != std::string_view::npos ||
         text.find("TLS handshake timeout") != std::string_view::npos;
}

std::string AuthHeader(const std::string& value) { return "X-Registry-Auth: " + value; }

// The engine path of an image name: slashes and colons are part of the route.
std::string Query(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
  std::string q;
  for (const auto& [k, v] : items) {
    q += q.empty() ? "?" : "&";
    q += std::string(k) + "=" + http::QueryEscape(v);
  }
  return q;
}

template <typename T>
void SetIf(const nlohmann::json& j, const char* key, T& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) into = it->get<std::string>();
  } else if (it->is_number_integer()) {
    into = it->get<T>();
  } else if (it->is_number_float()) {
    // Only a value the integer type holds: converting any other is undefined behaviour.
    const double d = it->get<double>();
    const double low = static_cast<double>(std::numeric_limits<T>::min());  // -2^63, exact
    if (d >= low && d < -low) {
      into = static_cast<T>(d);
    }
  }
}

}  // namespace

std::string DefaultRegistryLocation() { return std::string(kDefaultRegistryHost) + std::string(config::kDefaultImagePath); }

ImageRef SplitReference(std::string_view ref) {
  if (auto at = ref.find('@'); at != std::string_view::npos) {
    return {std::string(ref.substr(0, at)), std::string(ref.substr(at + 1))};
  }
  auto colon = ref.rfind(':');
  auto slash = ref.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
  }
  return {std::string(ref), ""};
}

Status DecodeHTTPResp(std::string_view line, HTTPResp& rec) {
  try {
    auto j = nlohmann::json::parse(line);
    if (!j.is_object()) return Fail("invalid progress message: not a JSON object");
    SetIf(j, "status", rec.Status);
    SetIf(j, "error", rec.Error);
    SetIf(j, "progress", rec.Progress);
    SetIf(j, "id", rec.ID);
    if (auto d = j.find("errorDetail"); d != j.end() && d->is_object()) SetIf(*d, "message", rec.ErrorDetail.Message);
    if (auto p = j.find("progressDetail"); p != j.end() && p->is_object()) {
      SetIf(*p, "current", rec.ProgressDetail.Current);
      SetIf(*p, "total", rec.ProgressDetail.Total);
    }
    return Ok();
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

Result<LoadResp> DecodeLoadResp(std::string_view line) {
  try {
    auto j = nlohmann::json::parse(line);
    if (!j.is_object()) return Fail("invalid load message: not a JSON object");
    LoadResp r;
    SetIf(j, "stream", r.Stream);
    return r;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

Result<DockerAPI> NewDockerCli(std::string_view location) {
  TRY_ASSIGN(Endpoint ep, EndpointFromEnv());
  DockerAPI api;
  api.Cli = Engine(std::move(ep));
  api.Regs = location.empty() ? DefaultRegistryLocation() : std::string(location);
  return api;
}

Result<DockerAPI> NewDockerCliWithCreds(std::string_view location) {
  if (location.ends_with('/')) location.remove_suffix(1);
  TRY_ASSIGN(DockerAPI api, NewDockerCli(location));
  TRY_STATUS(api.SetupCreds());
  return api;
}

Status DockerAPI::SetupCreds() {
  auto pulled = PullImage("/pause:3.1");
  if (pulled) return Ok();
  const std::string& text = pulled.error().text();
  if (text.find("authentication required") != std::string::npos ||
      text.find("pull access denied") != std::string::npos ||
      text.find("no basic auth credentials") != std::string::npos) {
    return ReadCreds();
  }
  olog::Log(text);
  return pulled;
}

Status DockerAPI::ReadCreds() {
  TRY_ASSIGN(std::string file, ConfigFilePath());
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    int e = errno;
    std::string text = fmt::format("stat {}: {}", file, utils::ErrnoText(e));
    olog::Log(text);
    if (e == ENOENT) return Fail(Regs + " authentication required");
    return Fail(text);
  }
  std::string host = Regs.substr(0, Regs.find('/'));
  // A file that cannot be read is parsed as empty content, which fails as a parse error.
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  if (in) content << in.rdbuf();
  TRY_STATUS(readConfig(content.str(), host, RegsAuth));
  if (!RegsAuth.empty()) return Ok();
  olog::Log("authentication required");
  return Fail(Regs + " authentication required");
}

Result<std::vector<ImageSummary>> DockerAPI::GetAllImages() {
  auto reply = Cli.Do({.method = "GET", .path = "/images/json"});
  if (!reply) {
    olog::Log(reply.error().text());
    return Fail(reply.error());
  }
  std::vector<ImageSummary> images;
  try {
    auto j = nlohmann::json::parse(reply->body);
    for (const auto& item : j) {
      ImageSummary s;
      SetIf(item, "Id", s.Id);
      if (auto t = item.find("RepoTags"); t != item.end() && t->is_array()) {
        for (const auto& tag : *t) {
          if (tag.is_string()) s.RepoTags.push_back(tag.get<std::string>());
        }
      }
      images.push_back(std::move(s));
    }
  } catch (const nlohmann::json::exception& e) {
    olog::Log(e.what());
    return Fail(e.what());
  }
  return images;
}

Result<std::string> DockerAPI::FindImage(std::string_view path) {
  if (path.empty()) {
    olog::Log("Image is an empty string");
    return Fail("Image is an empty string");
  }
  std::string ref = Regs + std::string(path);
  TRY_ASSIGN(auto images, GetAllImages());
  for (const auto& img : images) {
    for (const auto& tag : img.RepoTags) {
      if (tag.find(ref) != std::string::npos) return img.Id;
    }
  }
  olog::Log(ref + " image is not found");
  return Fail(fmt::format("Image {} is not found locally\n", ref));
}

Status DockerAPI::PullImage(std::string_view path) {
  if (path.empty()) {
    olog::Log("Image is an empty string");
    return Fail("Image is an empty string");
  }
  std::string ref = Regs + std::string(path);
  ImageRef parts = SplitReference(ref);
  for (int attempt = 0; attempt < kPullAttempts; ++attempt) {
    // Everything from the first message that holds the quoted error key on; nothing else is kept.
    std::string tail;
    bool failed = false;
    LineSplitter lines([&](std::string_view line) {
      if (!failed && line.find("\"error\"") != std::string_view::npos) failed = true;
      if (failed && tail.size() < kMaxErrorTail) {
        tail.append(line);
        tail.push_back('\n');
      }
    });
    Call call{.method = "POST",
              .path = "/images/create" + Query({{"fromImage", parts.repo}, {"tag", parts.tag}}),
              .headers = {AuthHeader(RegsAuth)},
              .on_body = [&](std::string_view chunk) { lines.Feed(chunk); }};
    auto reply = Cli.Do(call);
    if (!reply) {
      if (IsTimeoutText(reply.error().text())) continue;
      olog::Log(reply.error().text());
      return Fail(reply.error());
    }
    lines.Finish();
    if (!failed) return Ok();
    if (IsTimeoutText(tail)) {
      olog::Log("[INFO] docker pull image timeout ... retrying");
      continue;
    }
    constexpr std::string_view kKey = "\"error\":";
    auto at = tail.find(kKey);
    if (at == std::string::npos) {
      olog::Log(tail);
      return Fail(tail);
    }
    olog::Log(tail.substr(0, at));
    olog::Log(tail.substr(at + kKey.size()));
    return Fail(tail.substr(at + kKey.size()));
  }
  return Ok();
}

Status DockerAPI::Tag(std::string_view source, std::string_view target) {
  ImageRef t = SplitReference(target);
  auto reply = Cli.Do({.method = "POST",
                       .path = "/images/" + std::string(source) + "/tag" + Query({{"repo", t.repo}, {"tag", t.tag}})});
  if (!reply) return Fail(reply.error());
  return Ok();
}

Status DockerAPI::Push(std::string_view location, std::string_view ref, const LineHandler& on_line) {
  TRY_ASSIGN(DockerAPI fresh, NewDockerCli(location));
  (void)fresh.ReadCreds();  // pushing without credentials is allowed; the registry decides
  ImageRef parts = SplitReference(ref);
  auto push = [&](const std::string& auth) {
    LineSplitter lines(on_line);
    Call call{.method = "POST",
              .path = "/images/" + parts.repo + "/push" + Query({{"tag", parts.tag}}),
              .headers = {AuthHeader(auth)},
              .on_body = [&](std::string_view chunk) { lines.Feed(chunk); }};
    auto reply = Cli.Do(call);
    lines.Finish();
    return reply;
  };
  auto reply = push(fresh.RegsAuth);
  if (!reply &&
      reply.error().text().find("Error response from daemon: Bad parameters and missing X-Registry-Auth") !=
          std::string::npos) {
    reply = push("plainvalue");
  }
  if (!reply) {
    utils::Print({reply.error().text()});
    return Fail(reply.error());
  }
  return Ok();
}

Status DockerAPI::Load(const BodyReader& body, const LineHandler& on_line) {
  LineSplitter lines(on_line);
  Call call{.method = "POST",
            .path = "/images/load" + Query({{"quiet", "0"}}),
            .headers = {"Content-Type: application/x-tar"},
            .body_reader = body,
            .on_body = [&](std::string_view chunk) { lines.Feed(chunk); }};
  auto reply = Cli.Do(call);
  if (!reply) return Fail(reply.error());
  lines.Finish();
  return Ok();
}

namespace {

// How often, and how far apart, a container that was started without a condition on its wait is asked
// for its end before the run gives up on it.
constexpr int kWaitAttempts = 5;
constexpr std::chrono::seconds kWaitPause{2};

// The exit status in a wait answer; fails when there is none (the request failed, or its answer does not
// hold one).
Result<long> WaitAnswer(const Result<Reply>& r) {
  if (!r) return Fail(r.error());
  try {
    return nlohmann::json::parse(r->body).at("StatusCode").get<long>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("invalid wait answer: {}", e.what()));
  }
}

// The exit status in a wait answer, or -1.
long WaitStatus(const Result<Reply>& r) {
  Result<long> status = WaitAnswer(r);
  return status ? *status : -1;
}

// Waits for a started container without a condition (which also answers for a container that has ended
// already). A failed wait says nothing of the container, so it is asked again, kWaitAttempts times in
// all. Returns its exit status, or the last wait's error.
Result<long> WaitForExit(Engine& cli, const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    Result<long> status = WaitAnswer(cli.Do({.method = "POST", .path = path}));
    if (status || attempt == kWaitAttempts) return status;
    olog::Log(fmt::format("{} failed ({}), asking again", path, status.error().text()));
    utils::Sleep(kWaitPause);
  }
}

}  // namespace

Result<std::string> DockerAPI::DockerRun(bool detach, std::string_view image, const std::vector<std::string>& binds,
                                         const std::vector<std::string>& cmd) {
  // Engines below API 1.30 ignore the wait's condition: a wait registered before the start returns at
  // once with status 0. There the container is started first and waited for without a condition, which
  // then answers with its exit status even when it has ended already; so that it is still there to be
  // asked, the engine does not remove it by itself, it is removed after the wait. A container whose end
  // was never seen may still be at work (a restore's "rm -rf" and "mv"): it is left alone.
  TRY_ASSIGN(std::string version, Cli.Version());
  const bool wait_after_start = !detach && utils::VersionCompare(version, "1.30") == -1;
  nlohmann::json spec = {
      {"Image", std::string(image)},
      {"Cmd", cmd},
      {"AttachStdout", true},
      {"AttachStderr", true},
      {"HostConfig",
       {{"Binds", binds}, {"AutoRemove", !wait_after_start}, {"NetworkMode", "host"}, {"Privileged", true}}}};
  auto created = Cli.Do({.method = "POST", .path = "/containers/create", .headers = {"Content-Type: application/json"},
                         .body = spec.dump()});
  if (!created) return Fail(created.error());
  std::string id;
  try {
    id = nlohmann::json::parse(created->body).at("Id").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  auto remove = [&] { (void)Cli.Do({.method = "DELETE", .path = "/containers/" + id + Query({{"force", "1"}})}); };
  long code = -1;
  if (wait_after_start) {
    auto started = Cli.Do({.method = "POST", .path = "/containers/" + id + "/start"});
    if (!started) {
      remove();
      return Fail(started.error());
    }
    Result<long> exited = WaitForExit(Cli, "/containers/" + id + "/wait");
    if (!exited) {
      olog::Log(fmt::format("DockerRun - no wait for container {} was answered in {} attempts, so it is left as it "
                            "is (it may still run): {}",
                            id, kWaitAttempts, exited.error().text()));
      return Fail(fmt::format("DockerRun - ContainerWait API call returned non-zero code [{}]", -1));
    }
    code = *exited;
    // It has ended: removing it needs no force.
    (void)Cli.Do({.method = "DELETE", .path = "/containers/" + id});
  } else {
    // The wait is registered before the start: a container that is removed when it exits could
    // otherwise be gone before the wait reaches the engine.
    std::thread waiter;
    if (!detach) {
      waiter = std::thread([this, id, &code] {
        code = WaitStatus(Cli.Do({.method = "POST", .path = "/containers/" + id + "/wait" + Query({{"condition", "next-exit"}})}));
      });
    }
    auto started = Cli.Do({.method = "POST", .path = "/containers/" + id + "/start"});
    if (!started) {
      if (waiter.joinable()) {
        remove();  // nothing will exit: removing the container ends the wait
        waiter.join();
      }
      return Fail(started.error());
    }
    if (detach) return id;
    waiter.join();
  }
  if (code != 0) return Fail(fmt::format("DockerRun - ContainerWait API call returned non-zero code [{}]", code));
  return id;
}

Result<std::vector<std::string>> DockerAPI::FindContainerByName(std::string_view name) {
  nlohmann::json filters = {{"name", {std::string(name)}}};
  auto reply = Cli.Do({.method = "GET", .path = "/containers/json" + Query({{"filters", filters.dump()}})});
  if (!reply) return Fail(reply.error());
  std::vector<std::string> ids;
  try {
    for (const auto& c : nlohmann::json::parse(reply->body)) ids.push_back(c.at("Id").get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (ids.empty()) {
    olog::Log(std::string(name) + " is not found");
    return Fail(fmt::format("container with name {} is not found\n", name));
  }
  return ids;
}

Status TryPullImage(std::string_view location, std::string_view path) {
  auto api = NewDockerCliWithCreds(location);
  if (!api) {
    olog::Log(api.error().text());
    return Fail(api.error());
  }
  auto pulled = api->PullImage(path);
  if (!pulled) {
    olog::Log(pulled.error().text());
    return pulled;
  }
  return Ok();
}

Status HandleDocker(const std::vector<std::string>& words) {
  if (words.size() <= 1) return TestDocker();
  if (words[1] == "trypull") {
    if (words.size() != 4) {
      olog::Log("requires 2 args");
      return Fail("trypull requires 2 arguments");
    }
    return TryPullImage(words[2], words[3]);
  }
  olog::Log("invalid args");
  return Fail("invalid args for HandleDocker " + utils::FormatList(words));
}

Status TestDocker() {
  auto upstream = NewDockerCli(kUpstreamRegistryHost);
  if (!upstream) {
    olog::Log(upstream.error().text());
    return Fail(upstream.error());
  }
  if (auto s = upstream->PullImage("/etcd:3.2.24"); !s) {
    olog::Log(s.error().text());
    return s;
  }
  auto api = NewDockerCliWithCreds("");
  if (!api) {
    olog::Log(api.error().text());
    return Fail(api.error());
  }
  if (auto s = api->PullImage("/etcd-amd64:3.1.10"); !s) {
    olog::Log(s.error().text());
    return s;
  }
  auto ids = api->FindContainerByName("somecontainer");
  if (!ids) {
    olog::Log(ids.error().text());
    return Fail(ids.error());
  }
  olog::Out(utils::FormatList(*ids) + "\n");
  return Ok();
}

}  // namespace corvane::docker
