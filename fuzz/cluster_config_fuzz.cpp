// libFuzzer target for the cluster description: every input is read as "ha.yaml" (ReadHaConfigYaml),
// validated, and when valid rendered into a scratch directory from the source tree's templates, the
// installed kubeadm package answered by a stand-in. Nothing may crash, and a description that decodes
// must come back the same after being written and read again (that copy is what other masters read).
#include <stdint.h>

#include <fstream>

#include "config/cluster_config.hpp"
#include "config/kubeadm_render.hpp"
#include "config/render.hpp"
#include "config/validate.hpp"
#include "console/known_secrets.hpp"
#include "fuzz_support.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace fs = std::filesystem;
using namespace corvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path dir = fuzz::Scratch("corvane-config-fuzz");
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = (dir / "ha.yaml").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

  // The description written back and read again holds the same entries.
  if (auto file = config::loadConfig(path)) {
    const std::string again_path = (dir / "again.yaml").string();
    if (!config::WriteConfigYaml(*file, again_path)) fuzz::Broken("the description could not be written");
    auto again = config::loadConfig(again_path);
    if (!again) fuzz::Broken("the written description does not read: " + again.error().text());
    if (!(*again == *file)) fuzz::Broken("the written description reads back different:\n" + config::EncodeConfigYaml(*again));
  }

  // Every input's token (read or made) is forgotten with it, as a process of its own would.
  olog::ScopedKnownSecrets known;
  testing::FakeSpawn spawn;
  // Both template generations: 1.12 (stacked etcd files) and later.
  spawn.On("rpm -q kubeadm", testing::FakeAnswer{.out = size % 2 ? "kubeadm-1.12.10-1.0.10.el7.x86_64\n"
                                                                  : "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
  auto conf = config::ReadHaConfigYaml(path);
  if (!conf) return 0;
  if (!config::sanityCheck(*conf, !conf->LoadBalancer.empty())) return 0;
  const fs::path out = dir / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string support = CORVANE_SOURCE_DIR "/share/corvane";
  (void)config::ReplaceHAConf(*conf, support, out.string());
  (void)config::ReplacePodImage(*conf, support, out.string());
  if (config::ReplaceKubeConf(*conf, support, out.string()) && conf->isKube1_12()) {
    (void)config::ReplaceEtcdConfV2(*conf, out.string());
  }
  return 0;
}
