/*
 * Wraps kubectl runs against the administrator kubeconfig and builds the CoreDNS image patch. The
 * nested coredns records mirror a deployment's spec.template.spec.containers path. ToJson flattens
 * them into JSON, and corednsImagePatch serialises the result. patchCorednsImage builds the image
 * name under a registry and hands the patch text to KubectlPatch. Failed runs log the full command
 * output but return shorter text.
 */
#include "kube/kubectl.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "paths.hpp"
#include "util/strings.hpp"

namespace corvane::kube {
// The nested records of the CoreDNS image patch, from the outside in.
namespace coredns {
struct Containers {
  std::string Name;
  std::string Image;
};
struct Spec1 {
  std::vector<coredns::Containers> Containers;
};
struct Template {
  coredns::Spec1 Spec1;
};
struct Spec {
  coredns::Template Template;
};
struct patch {
  coredns::Spec Spec;
};
}  // namespace coredns

namespace {

nlohmann::json ToJson(const coredns::patch& p) {
  nlohmann::json containers = nlohmann::json::array();
  // Spec1 is the inner pod spec, so it too is written under "spec". kubectl patch defaults to a
  // strategic merge, which matches containers by "name", so only the "coredns" container's image
  // changes.
  for (const coredns::Containers& c : p.Spec.Template.Spec1.Containers) {
    containers.push_back({{"name", c.Name}, {"image", c.Image}});
  }
  return {{"spec", {{"template", {{"spec", {{"containers", containers}}}}}}}};
}

}  // namespace

Status KubectlApplyOrDeleteFromFile(std::string_view operation, std::string_view path) {
  // Checked before anything runs, so no other verb reaches kubectl.
  if (operation != "apply" && operation != "delete") {
    return Fail(fmt::format("Only applicable kubectl operations are {} or {}", "apply", "delete"));
  }
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "kubectl",
                                {"--kubeconfig", std::string(paths::kAdminConf), std::string(operation), "-f",
                                 std::string(path)});
  if (!r.ok()) {
    olog::Log(fmt::format("Failed to {} kubernetes resource in directory: {}, {}, {} {}\n", operation, path,
                          r.error->text(), utils::FormatList(r.out), utils::FormatList(r.err)));
    return Fail(fmt::format("failed to {} resource. See logs for more details", operation));
  }
  return Ok();
}

Status KubectlPatch(std::string_view kind, std::string_view name, std::string_view ns, std::string_view patch_text) {
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "kubectl",
                                {"--kubeconfig", std::string(paths::kAdminConf), "patch", std::string(kind),
                                 std::string(name), "-n", std::string(ns), "-p", std::string(patch_text)});
  if (!r.ok()) {
    olog::Log(fmt::format("Failed to patch kubernetes resource: {}, {}, {}, {}, {} {}, {}\n", kind, name, ns,
                          patch_text, r.error->text(), utils::FormatList(r.out), utils::FormatList(r.err)));
    // Unlike the apply/delete wrapper, the returned text carries the runner's error; the command
    // output goes only to the log.
    return Fail("See logs for more details. " + r.error->text());
  }
  return Ok();
}

std::string corednsImagePatch(std::string_view image) {
  coredns::patch p;
  p.Spec.Template.Spec1.Containers.push_back({.Name = "coredns", .Image = std::string(image)});
  return ToJson(p).dump();
}

Status patchCorednsImage(std::string_view registry) {
  // Registry "reg:5000/k8s" gives "reg:5000/k8s/coredns:1.3.1"; the tag is fixed here.
  const std::string image = fmt::format("{}/{}:{}", registry, "coredns", "1.3.1");
  std::string text;
  try {
    // dump() throws a type_error when a string is not valid UTF-8, which is what this catch
    // reports.
    text = corednsImagePatch(image);
  } catch (const nlohmann::json::exception& e) {
    olog::Out(fmt::format("[ERROR] generating coredns patch json {}\n", e.what()));
    return Fail(e.what());
  }
  Status st = KubectlPatch("deploy", "coredns", "kube-system", text);
  if (!st) {
    olog::Out(fmt::format("[ERROR] Failed to patch dns deployment {}\n", st.error().text()));
    return st;
  }
  return Ok();
}

}  // namespace corvane::kube
