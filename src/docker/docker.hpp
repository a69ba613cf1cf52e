// DockerAPI: the handle on the local Docker engine, bound to one image registry location. Image paths
// given to it ("/kube-proxy:v1.13.5") are put behind that location unchanged. Every engine call has no
// deadline. Progress streams are handed to the caller line by line as the engine sends them.
#pragma once

#include "registries.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/docker_http.hpp"
#include "util/error.hpp"

namespace corvane::docker {

// The product's default image registry host, and the upstream Kubernetes one used by the self-test.
// Both are build settings (CORVANE_DEFAULT_REGISTRY, CORVANE_UPSTREAM_REGISTRY).
inline constexpr std::string_view kDefaultRegistryHost = config::kDefaultRegistry;
inline constexpr std::string_view kUpstreamRegistryHost = config::kUpstreamRegistry;
// The default registry location: the default host followed by "/kubernetes".
std::string DefaultRegistryLocation();

// One image of the local store.
struct ImageSummary {
  std::string Id;
  std::vector<std::string> RepoTags;
};

// One message of a push or pull progress stream.
struct HTTPResp {
  struct Detail {
    std::string Message;
  };
  struct Progress {
    std::int64_t Current = 0;
    std::int64_t Total = 0;
  };
  std::string Status;
  Detail ErrorDetail;
  std::string Error;
  Progress ProgressDetail;
  std::string Progress;
  std::string ID;
};
// Decodes one JSON message into rec, changing only the members the message carries (so a reused record
// keeps earlier values). Fails, leaving rec as far as it got, for text that is not a JSON object.
Status DecodeHTTPResp(std::string_view line, HTTPResp& rec);

// One message of an image-load answer.
struct LoadResp {
  std::string Stream;
};
// Decodes one JSON message; fails for text that is not a JSON object.
Result<LoadResp> DecodeLoadResp(std::string_view line);

// Receives the lines of a progress stream as they arrive (each a JSON message).
using LineHandler = std::function<void(std::string_view line)>;
// Supplies a request body: fills buf with up to len bytes, returns the count, 0 at the end, -1 on failure.
using BodyReader = std::function<long(char* buf, std::size_t len)>;

struct DockerAPI {
  Engine Cli;            // the connection to the local engine (no deadline on any call)
  std::string Regs;      // registry location put before every image path
  std::string RegsAuth;  // registry-authentication header value; empty until credentials are read

  // Pulls "/pause:3.1" without credentials; on an authentication refusal reads the credentials with
  // ReadCreds and returns its result. Any other pull error is logged and returned.
  Status SetupCreds();
  // Reads the credentials of Regs's host (the part before the first "/") from the client
  // configuration (see docker_creds.hpp). Fails with "<Regs> authentication required" when the file is
  // missing or gives nothing for the host; other file errors and configuration errors are returned.
  Status ReadCreds();
  // The engine's list of local images, in its order. Errors are logged and returned.
  Result<std::vector<ImageSummary>> GetAllImages();
  // The ID of the first local image with a repository tag containing Regs + path. Fails with
  // "Image is an empty string" or "Image <ref> is not found locally\n".
  Result<std::string> FindImage(std::string_view path);
  // Pulls Regs + path with RegsAuth, up to three attempts while the registry times out (then no error).
  // Fails with "Image is an empty string", the request's error, or the stream's text after its first
  // "error": key.
  Status PullImage(std::string_view path);
  // Tags source as target; the engine's error unchanged.
  Status Tag(std::string_view source, std::string_view target);
  // Pushes ref with the credentials of location (read on a fresh handle; none found is not an error),
  // retrying once with a placeholder header when the engine demands one. The progress stream goes to
  // on_line. Fails with the engine's error (logged, and printed in debug mode).
  Status Push(std::string_view location, std::string_view ref, const LineHandler& on_line);
  // Loads a tar stream of images, read through body as the engine takes it; the answer's lines go to
  // on_line. Fails with the request's or the reader's error.
  Status Load(const BodyReader& body, const LineHandler& on_line);
  // Runs a container of image with cmd on the host network, privileged, removed when it exits, with the
  // binds ("host:container"). Unless detach, waits for it and fails with "DockerRun - ContainerWait API
  // call returned non-zero code [N]" (-1 when the wait failed). Returns the container ID; create and
  // start errors unchanged. On engines below API 1.30 a failed wait is tried again (5 attempts, 2 seconds
  // apart), and a container whose end was never seen is neither stopped nor removed.
  Result<std::string> DockerRun(bool detach, std::string_view image, const std::vector<std::string>& binds,
                                const std::vector<std::string>& cmd);
  // IDs of running containers matching the name filter, in the engine's order. Fails with
  // "container with name <name> is not found\n".
  Result<std::vector<std::string>> FindContainerByName(std::string_view name);
};

// A handle for the location (the default location when empty) on the engine of the environment.
// Fails only when the environment names an engine address that cannot be used.
Result<DockerAPI> NewDockerCli(std::string_view location);
// NewDockerCli with one trailing "/" removed from the location, then SetupCreds.
Result<DockerAPI> NewDockerCliWithCreds(std::string_view location);
// NewDockerCliWithCreds(location) then PullImage(path); errors are logged and returned.
Status TryPullImage(std::string_view location, std::string_view path);

// The hidden "docker" command, given the words from "docker" on: alone, TestDocker; "trypull LOCATION
// PATH", TryPullImage. Fails with "trypull requires 2 arguments" or "invalid args for HandleDocker [..]".
Status HandleDocker(const std::vector<std::string>& words);
// Self-test: pulls the upstream etcd image without credentials, pulls an etcd image from the default
// location with credentials, and prints the IDs of running containers named "somecontainer".
Status TestDocker();

// Splits an image reference into repository and tag (or digest); the tag is empty when there is none.
struct ImageRef {
  std::string repo;
  std::string tag;
};
ImageRef SplitReference(std::string_view ref);

}  // namespace corvane::docker
