/*
 * Prints the images of one catalogue release for the `image` command. HandleImage accepts exactly
 * one typed version, finds its row through GetRelImage, which passes over deprecated rows, and
 * hands that row to PrintRelImage. PrintRelImage builds the whole listing in one string and writes
 * it with a single output call.
 */
#include "release/image_command.hpp"

#include <fmt/format.h>

#include "console/output.hpp"
#include "release/catalogue.hpp"
#include "util/strings.hpp"

namespace corvane::release {

void PrintRelImage(const Image& image) {
  // Releases before 1.12 name their images with the architecture.
  std::vector<std::string> pieces = utils::Split(image.Release, ".");
  // Releases are split on dots. "v1.12.10" gives [v1, 12, 10], so the minor is 12 and there is no
  // suffix, while "v1.11.3" gives 11 and "-amd64". A minor piece that is missing or cannot be
  // parsed counts as 0, so it also gets the suffix.
  long long minor = 0;
  if (pieces.size() < 2 || !utils::ParseInt(pieces[1], minor)) minor = 0;
  const std::string suffix = minor < 12 ? "-amd64" : "";

  std::string text = fmt::format("Images used for release [{}]\n", image.Release);
  text += "========================\n";
  for (const char* name : {"kube-proxy", "kube-scheduler", "kube-apiserver"}) {
    text += fmt::format("{}{}:{}\n", name, suffix, image.LastestImageTag);
  }
  text += fmt::format("pause{}:{}\n", suffix, image.Pause);
  text += fmt::format("etcd{}:{}\n", suffix, image.Etcd);
  // Unlike the other images, flannel carries the suffix after its tag, for example
  // flannel:<tag>-amd64.
  text += fmt::format("flannel:{}{}\n", image.Flannel, suffix);
  if (!image.KubeDNS.empty()) {
    for (const char* name : {"k8s-dns-sidecar", "k8s-dns-kube-dns", "k8s-dns-dnsmasq-nanny"}) {
      text += fmt::format("{}{}:{}\n", name, suffix, image.KubeDNS);
    }
  }
  if (!image.CoreDNS.empty()) text += fmt::format("coredns:{}\n", image.CoreDNS);
  text += fmt::format("kubernetes-dashboard:{}\n", image.Dashboard);
  olog::Out(text);
}

Status HandleImage(const std::vector<std::string>& words) {
  if (words.size() != 1) return Fail(fmt::format("image expects one version, got {}", utils::FormatList(words)));
  TRY_ASSIGN(Image image, GetRelImage(words[0]));
  PrintRelImage(image);
  return Ok();
}

}  // namespace corvane::release
