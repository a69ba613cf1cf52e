// The storage of a registry that already holds a release's images, made once per build and copied into
// each lab registry that starts with those images. Importing and pushing them (the pushing engine
// compresses every layer) cost every lab several seconds of CPU and an engine of its own.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

// The programs an image of that name carries besides busybox: the etcd image carries etcdctl, which a
// full restore runs in it, and etcd, which a backup's verification starts in it on the restored snapshot.
std::vector<std::string> ImagePrograms(const std::string& name);

// A registry storage directory holding `names` ("etcd:3.2.24") under the repository prefix `path`
// ("k8s"), each image made as DockerEngine::ImportImage makes it with ImagePrograms(name). It is made on
// first use under the build directory, by one test process while the others wait for it, and kept there
// under a key of the names and of the files that go into the images, so a changed program makes a new one.
// Returns "" (and what failed in *why) when it could not be made.
std::string SeededRegistryStorage(const std::string& path, const std::vector<std::string>& names, std::string* why);

}  // namespace corvane::testing
