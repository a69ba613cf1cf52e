// The `registry` command: copies the images of one Kubernetes release from a source registry (or from
// image archives on the host) to a destination registry through the local Docker engine.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::docker {
struct DockerAPI;
}  // namespace corvane::docker
namespace corvane::utils {
struct FileEntry;
}  // namespace corvane::utils

namespace corvane::registry {

// What this command takes from the release catalogue and the node check suite.
struct Deps {
  // Runs the suite's docker check on an empty record; when it recorded anything it prints the recorded
  // messages and returns true.
  std::function<bool()> dockerdFailed;
  // The latest supported release ("v1.13.5"), empty when there is none.
  std::function<std::string()> latestRelease;
  // Component name -> image version of a release, or the catalogue's error.
  std::function<Result<std::map<std::string, std::string>>(std::string_view version)> releaseImages;
  // Shows the usage text and ends the process (bound by the command table, which owns the usage text).
  std::function<void()> usage;
  // Told before each image moves: its number from 1, how many there are, and its path. May be unset.
  std::function<void(std::size_t number, std::size_t count, std::string_view image)> onImage;
};

// The command line after "registry": "--to URL", "--from URL", "--local", "--version vX.Y.Z" (values are
// separate words). Ends the process through the error exit on any failure, and through deps.usage for
// an unknown word or a missing "--to" (should that return, the error "invalid registry command line" is
// returned); returns only after a completed migration.
Status handleRegistry(const std::vector<std::string>& words, const Deps& deps);

// Moves every image of the release from `from` to `to`, pulling what is not in the local store. The
// pulls run up to two images ahead of the pushes, which go one after another; the console, the log and
// the error are those of moving one image after another with changeRegistry, and nothing after the
// first failing image is pushed. Returns the docker check's, the catalogue's, the credentials' or the
// first image's error.
Status ChangeRegistryRemote(std::string_view to, std::string_view from, std::string_view version, const Deps& deps);

// Loads the component archives ("<component>.tar") of dir in component order and moves every loaded
// image to `to`. Fails with "no files where found in<dir>", "error opening <path>", "error loading
// <file>", "error loading docker images<answer>", "Error loading docker images: <text>" or the first
// image's error.
Status ChangeRegistryLocal(std::string_view to, std::string_view dir, const Deps& deps);

// Moves one image: pulls it first when pull is set and it is not in the local store, tags it from the
// source to the destination location, pushes it and prints the green or red verdict. Fails with the
// pull error (or "Pull access denied for <path> this may require 'docker login'"), "error during
// migrations of image <ref><error>", a decode error of the push stream, the stream's error text, or
// "Please login to registry <to>" for a registry that wants credentials.
Status changeRegistry(docker::DockerAPI& api, std::string_view from, std::string_view to, std::string_view path,
                      bool pull);

// The source and destination without one trailing "/", and the full source reference (source, "/"
// unless the path begins with one, path).
struct CleanURLs {
  std::string from;
  std::string to;
  std::string source;
};
CleanURLs RegURLClean(std::string_view from, std::string_view to, std::string_view path);

// The component order of archives.
extern const std::vector<std::string> kComponentOrder;
// The archive names to load: "<component>.tar" for every component that has one among files, in
// component order; other files are ignored. In debug mode prints "missing files: <component>" for each
// component without an archive.
std::vector<std::string> k8sFilter(const std::vector<utils::FileEntry>& files);

}  // namespace corvane::registry
