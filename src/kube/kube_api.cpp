/*
 * A small Kubernetes REST client built on http::Perform. NewKubeCli loads a kubeconfig, the admin
 * one by default, and refuses any server not reached over https. The KubeAPI methods build API
 * paths and go through Items or KubeClient::Get/Put, which all end in Call. Call turns transport
 * failures, non-2xx answers and non-JSON bodies into failures. The KubeAPI methods log each
 * failure before passing it up.
 */
#include "kube/kube_api.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "http/http.hpp"
#include "kube/kube_json.hpp"
#include "console/log.hpp"
#include "paths.hpp"
#include "util/strings.hpp"

namespace corvane::kube {
namespace {

Result<nlohmann::json> Call(const KubeConfig& cfg, long timeout_seconds, const std::string& method,
                            const std::string& path, const std::string& body) {
  http::Request req;
  req.timeout_seconds = timeout_seconds;
  req.method = method;
  req.url = cfg.server;
  while (!req.url.empty() && req.url.back() == '/') req.url.pop_back();
  req.url += path;
  req.headers.push_back("Accept: application/json");
  if (!body.empty()) req.headers.push_back("Content-Type: application/json");
  if (!cfg.token.empty()) req.headers.push_back("Authorization: Bearer " + cfg.token);
  req.body = body;
  // Only the in-memory PEM fields are passed; the file-path fields of TlsMaterial stay empty here.
  req.tls = {.ca_pem = cfg.ca_pem, .cert_pem = cfg.cert_pem, .key_pem = cfg.key_pem};
  auto answer = http::Perform(req);
  if (!answer) return Fail(fmt::format("request to {} failed: {}", req.url, answer.error().detail));
  http::Response resp = std::move(*answer);

  nlohmann::json doc;
  bool parsed = true;
  // The body is parsed before the status is checked so that an error answer can still supply its
  // message. When parsing fails, doc stays null.
  try {
    doc = nlohmann::json::parse(resp.body);
  } catch (const nlohmann::json::exception&) {
    parsed = false;
  }
  // With no "message" in the answer, the failure reports only the status number.
  if (resp.status < 200 || resp.status > 299) {
    if (std::string message = JsonText(doc, {"message"}); !message.empty()) return Fail(message);
    return Fail(fmt::format("the server responded with status {}", resp.status));
  }
  // A 2xx answer that is not JSON fails too; the text names the path, not the whole URL.
  if (!parsed) return Fail(fmt::format("invalid JSON answer from {}", path));
  return doc;
}

std::string NameOf(const nlohmann::json& obj) { return JsonText(obj, {"metadata", "name"}); }

Result<std::vector<nlohmann::json>> Items(const KubeClient& cli, const std::string& path) {
  TRY_ASSIGN(nlohmann::json list, cli.Get(path));
  std::vector<nlohmann::json> items;
  // A list with no "items" array gives an empty vector rather than a failure.
  if (const nlohmann::json& all = JsonAt(list, {"items"}); all.is_array()) {
    for (const auto& item : all) items.push_back(item);
  }
  return items;
}

std::vector<std::string> Names(const std::vector<nlohmann::json>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(NameOf(item));
  return names;
}

}  // namespace

Result<nlohmann::json> KubeClient::Get(const std::string& path) const {
  return Call(config, timeout_seconds, "GET", path, "");
}

Result<nlohmann::json> KubeClient::Put(const std::string& path, const nlohmann::json& body) const {
  return Call(config, timeout_seconds, "PUT", path, body.dump());
}

Result<KubeAPI> NewKubeCli(std::string_view kubeconfig) {
  // An empty argument means the admin kubeconfig path.
  std::string path(kubeconfig.empty() ? paths::kAdminConf : kubeconfig);
  auto cfg = LoadKubeConfig(path);
  if (!cfg) {
    olog::Log(cfg.error().text());
    return Fail(cfg.error());
  }
  // Credentials never travel over plain HTTP.
  if (!cfg->server.starts_with("https://")) {
    const std::string text = "Fail to create kubernetes client (NewForConfigorDie failed)";
    olog::Log(text);
    return Fail(text);
  }
  return KubeAPI{.Cli = KubeClient{.config = std::move(*cfg)}};
}

Result<KubeAPI> NewAdminKubeCli() {
  std::error_code ec;
  // The error_code form makes an unreadable location count as absent instead of throwing.
  const bool orig = std::filesystem::exists(paths::kAdminOrigConf, ec);
  return NewKubeCli(orig ? paths::kAdminOrigConf : paths::kAdminConf);
}

Result<std::vector<std::string>> KubeAPI::ListAllNodes() const {
  TRY_ASSIGN(std::vector<nlohmann::json> nodes, getAllNodes());
  return Names(nodes);
}

Result<std::vector<nlohmann::json>> KubeAPI::getAllNodes() const {
  auto items = Items(Cli, "/api/v1/nodes");
  if (!items) {
    olog::Log(items.error().text());
    return Fail(items.error());
  }
  return items;
}

Result<std::vector<nlohmann::json>> KubeAPI::getMasterNodes() const {
  // The selector "<label>=" asks for nodes whose label has an empty value; QueryEscape sends its
  // '=' as %3D.
  const std::string selector = std::string(kMasterLabel) + "=";
  auto items = Items(Cli, "/api/v1/nodes?labelSelector=" + http::QueryEscape(selector));
  if (!items) {
    olog::Log(items.error().text());
    return Fail(items.error());
  }
  return items;
}

Result<std::vector<std::string>> KubeAPI::ListMasterNodes() const {
  TRY_ASSIGN(std::vector<nlohmann::json> nodes, getMasterNodes());
  return Names(nodes);
}

Result<std::vector<std::string>> KubeAPI::ListPods(std::string_view ns) const {
  // QueryEscape leaves letters, digits and "-_.~" as they are, so ordinary namespace and pod names
  // go through unchanged.
  auto items = Items(Cli, fmt::format("/api/v1/namespaces/{}/pods", http::QueryEscape(ns)));
  if (!items) {
    olog::Log(items.error().text());
    return Fail(items.error());
  }
  return Names(*items);
}

Result<Pod> KubeAPI::GetPod(std::string_view ns, std::string_view name) const {
  auto pod = Cli.Get(fmt::format("/api/v1/namespaces/{}/pods/{}", http::QueryEscape(ns), http::QueryEscape(name)));
  if (!pod) {
    olog::Log(pod.error().text());
    return Fail(pod.error());
  }
  Pod out;
  // Only the phase is kept from the pod object.
  out.Status = JsonText(*pod, {"status", "phase"});
  return out;
}

Result<std::vector<std::string>> KubeAPI::ListDeployments(std::string_view ns) const {
  auto items = Items(Cli, fmt::format("/apis/apps/v1/namespaces/{}/deployments", http::QueryEscape(ns)));
  if (!items) {
    olog::Log(items.error().text());
    return Fail(items.error());
  }
  return Names(*items);
}

Result<std::string> KubeAPI::GetK8sVersion() const {
  TRY_ASSIGN(nlohmann::json info, Cli.Get("/version"));
  const std::string git = JsonText(info, {"gitVersion"});
  size_t plus = git.find('+');
  // For "v1.28.2+build1" the result is "v1.28.2"; a version with no '+' fails instead of being
  // returned whole.
  if (plus == std::string::npos) {
    return Fail(
        "failed to discover kubernetes version from api. Expected Kubernetes version to be split by '+'. Response: " +
        git);
  }
  return git.substr(0, plus);
}

// Goes through the default kubeconfig and logs the node names with their count.
Status TestKube() {
  auto api = NewKubeCli();
  if (!api) return Fail(api.error());
  auto nodes = api->ListAllNodes();
  if (!nodes) return Fail(nodes.error());
  olog::Log(fmt::format("Nodes: {}, count: {}", utils::FormatList(*nodes), nodes->size()));
  return Ok();
}

}  // namespace corvane::kube
