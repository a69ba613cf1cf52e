/*
 * Implements the HTTPS double of the Kubernetes API server. The constructor makes a CA and uses it
 * to sign a server certificate and an administrator certificate. It loads them into the TLS
 * context, registers the routes, then binds and listens on a background thread. A pre-routing
 * handler turns away requests that carry no client certificate, except on the health paths, and a
 * logger appends each logged request to requests_. Route handlers run on server threads, so they
 * and the public setters and getters share the stored objects only under mu_.
 * PrivateEtcKubernetes, a separate helper, gives the test process an overlay /etc.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "harness/fakes/kube_api_double.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "kube/kubeconfig.hpp"
#include "harness/fakes/thread_per_connection.hpp"
#include "util/strings.hpp"

namespace corvane::testing {
namespace {

// Callers pass the same code that Reply later sets as the HTTP status, so the body and the status
// line agree.
nlohmann::json StatusBody(int code, const std::string& reason, const std::string& message) {
  return {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", nlohmann::json::object()},
          {"status", "Failure"}, {"message", message}, {"reason", reason}, {"code", code}};
}

// Serialises the JSON with dump() and labels it application/json.
void Reply(httplib::Response& res, int code, const nlohmann::json& body) {
  res.status = code;
  res.set_content(body.dump(), "application/json");
}

// For example, resource "pods" and name "web" give the message pods "web" not found, in a 404
// Status.
void NotFound(httplib::Response& res, const std::string& resource, const std::string& name) {
  Reply(res, 404, StatusBody(404, "NotFound", fmt::format("{} \"{}\" not found", resource, name)));
}

// resourceVersion is always "1", because the stored objects carry no versions. Callers override
// apiVersion where the group differs.
nlohmann::json List(const std::string& kind, std::vector<nlohmann::json> items) {
  return {{"kind", kind}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", "1"}}}, {"items", std::move(items)}};
}

// One requirement of a selector: "k=v", "k==v", "k!=v", "k" (exists) or "!k" (absent).
bool Matches(const std::map<std::string, std::string>& fields, const std::string& selector) {
  // Requirements are separated by commas and all of them must hold. An empty requirement is
  // skipped, so an empty or absent selector matches everything.
  for (const std::string& raw : utils::Split(selector, ",")) {
    std::string req = utils::TrimSpace(raw);
    if (req.empty()) continue;
    // A leading '!' tests for absence: "!role" fails only when the key role is present, whatever
    // its value.
    if (req.front() == '!') {
      if (fields.contains(req.substr(1))) return false;
      continue;
    }
    // "!=" is looked for before '=' because "k!=v" also contains '='. For "tier!=db", ne is 4, the
    // key is "tier" and the value is "db". The requirement fails only when tier is present and
    // equals db, so a missing key passes.
    size_t ne = req.find("!=");
    size_t eq = req.find('=');
    if (ne != std::string::npos) {
      auto it = fields.find(req.substr(0, ne));
      if (it != fields.end() && it->second == req.substr(ne + 2)) return false;
    } else if (eq != std::string::npos) {
      // eq is the first '='. For "type==x", compare(eq, 2, "==") matches and the value starts at
      // eq + 2. For "type=x" it starts at eq + 1. Both take the key from req.substr(0, eq).
      std::string value = req.substr(req.compare(eq, 2, "==") == 0 ? eq + 2 : eq + 1);
      auto it = fields.find(req.substr(0, eq));
      if (it == fields.end() || it->second != value) return false;
    } else if (!fields.contains(req)) {
      return false;
    }
  }
  return true;
}

// Aborts instead of throwing, so a set-up failure in the constructor ends the test process with a
// message on stderr.
[[noreturn]] void DieInDouble(const char* what) {
  std::fprintf(stderr, "kube_api_double: %s\n", what);
  std::abort();
}

std::vector<std::string> ServerAddresses(const KubeApiDoubleOptions& options) {
  std::vector<std::string> out = {"127.0.0.1"};
  if (options.bind_address != "127.0.0.1" && options.bind_address != "0.0.0.0") out.push_back(options.bind_address);
  out.insert(out.end(), options.ip_sans.begin(), options.ip_sans.end());
  return out;
}

// localhost first, then the dns_sans in the order given.
std::vector<std::string> DnsNames(const KubeApiDoubleOptions& options) {
  std::vector<std::string> out = {"localhost"};
  out.insert(out.end(), options.dns_sans.begin(), options.dns_sans.end());
  return out;
}

// The object of a POST to a namespaced collection, its namespace taken from the path; nullopt after a 400
// answer when the body is not such an object.
std::optional<nlohmann::json> NamespacedObject(const httplib::Request& req, httplib::Response& res,
                                               const std::string& kind) {
  // Parsing with exceptions off turns malformed JSON into a discarded value instead of throwing.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("metadata")) {
    Reply(res, 400, StatusBody(400, "BadRequest", "the body is not a " + kind));
    return std::nullopt;
  }
  // The namespace always comes from the first capture group of the route, so any namespace written
  // in the body is replaced.
  body["metadata"]["namespace"] = req.matches[1].str();
  return body;
}

// Paths the API server answers without credentials.
bool Anonymous(const std::string& path) { return path == "/healthz" || path == "/livez" || path == "/readyz"; }

}  // namespace

// The initialiser list depends on the member declaration order: options_ must be set before ca_
// reads ca_seconds, and ca_ must exist before server_cert_ and admin_ are signed by it.
KubeApiDouble::KubeApiDouble(KubeApiDoubleOptions options)
    : options_(std::move(options)),
      ca_(MakeCA("kubernetes", options_.ca_seconds)),
      server_cert_(IssueCert(ca_, {.common_name = "kube-apiserver",
                                   .ip_sans = ServerAddresses(options_),
                                   .dns_sans = DnsNames(options_),
                                   .server = true,
                                   .not_after_seconds = options_.cert_seconds})),
      admin_(IssueCert(ca_, {.common_name = "kubernetes-admin",
                             .organizations = {"system:masters"},
                             .not_after_seconds = options_.cert_seconds})) {
  // The callback's return value decides whether the server counts as valid. Each PEM is read
  // through its own memory BIO, which is freed as soon as it has been read.
  srv_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
    BIO* cb = BIO_new_mem_buf(server_cert_.cert_pem.data(), static_cast<int>(server_cert_.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(server_cert_.key_pem.data(), static_cast<int>(server_cert_.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    BIO* ab = BIO_new_mem_buf(ca_.cert_pem.data(), static_cast<int>(ca_.cert_pem.size()));
    X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
    BIO_free(ab);
    bool ok = cert && key && ca && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(&ctx, key) == 1;
    if (ok) {
      // A client certificate must be one of our CA's; a client without one only reaches the health paths
      // (checked per request below).
      X509_STORE* store = X509_STORE_new();
      X509_STORE_add_cert(store, ca);
      SSL_CTX_set_cert_store(&ctx, store);
      // SSL_VERIFY_PEER without SSL_VERIFY_FAIL_IF_NO_PEER_CERT rejects a certificate that does
      // not chain to the store. It still lets a client with no certificate finish the handshake.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
    }
    // The context holds its own references and the store has taken ownership, so the local
    // references are dropped. Freeing a null pointer after a failed parse does nothing.
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(ca);
    return ok;
  });
  if (!srv_->is_valid()) DieInDouble("TLS set-up failed");
  // httplib builds each task queue from this factory, replacing its default pool with
  // ThreadPerConnection.
  srv_->new_task_queue = [] { return new ThreadPerConnection; };
  // Routes are registered before binding, so the first accepted connection already finds its
  // handlers.
  Route();
  // bind_to_port only reports success, so failure is recorded as -1. bind_to_any_port returns the
  // chosen port, or a negative value on failure, and the check below covers both.
  if (options_.port > 0) {
    port_ = srv_->bind_to_port(options_.bind_address.c_str(), options_.port) ? options_.port : -1;
  } else {
    port_ = srv_->bind_to_any_port(options_.bind_address.c_str());
  }
  if (port_ <= 0) DieInDouble("cannot bind the listening address");
  // The constructor waits, sleeping 1 ms per try, until listen_after_bind reports the server is
  // running. Tests can connect as soon as the object exists.
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind return on the server thread, so the join cannot hang on an idle
// listener.
KubeApiDouble::~KubeApiDouble() {
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

// Uses the bind address exactly as configured, together with the port the constructor recorded.
std::string KubeApiDouble::server() const { return fmt::format("https://{}:{}", options_.bind_address, port_); }

// All three PEMs are embedded as base64 data. The cluster, user and context names are fixed
// whatever the client certificate's subject is. "{{}}" is fmt's escape for a literal "{}".
std::string KubeApiDouble::Kubeconfig(const CertKey& client, const std::string& ca_pem) const {
  return fmt::format(
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "- cluster:\n"
      "    certificate-authority-data: {}\n"
      "    server: {}\n"
      "  name: kubernetes\n"
      "contexts:\n"
      "- context:\n"
      "    cluster: kubernetes\n"
      "    user: kubernetes-admin\n"
      "  name: kubernetes-admin@kubernetes\n"
      "current-context: kubernetes-admin@kubernetes\n"
      "preferences: {{}}\n"
      "users:\n"
      "- name: kubernetes-admin\n"
      "  user:\n"
      "    client-certificate-data: {}\n"
      "    client-key-data: {}\n",
      kube::EncodeBase64(ca_pem), server(), kube::EncodeBase64(client.cert_pem), kube::EncodeBase64(client.key_pem));
}

// The setters lock mu_ because route handlers read the same fields from server threads.
void KubeApiDouble::SetVersion(std::string git_version) {
  std::lock_guard lock(mu_);
  version_ = std::move(git_version);
}

// Does not check for duplicate names, unlike POST /api/v1/nodes, which answers 409.
void KubeApiDouble::AddNode(Node node) {
  std::lock_guard lock(mu_);
  nodes_.push_back(std::move(node));
}

// Appends without checking for duplicates. A POST to the pods collection would instead replace a
// pod with the same namespace and name.
void KubeApiDouble::AddPod(const std::string& ns, const std::string& name, const std::string& phase) {
  std::lock_guard lock(mu_);
  pods_.push_back({{"metadata", {{"name", name}, {"namespace", ns}}}, {"status", {{"phase", phase}}}});
}

void KubeApiDouble::AddDeployment(const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  deployments_.push_back(
      {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", name}, {"namespace", ns}}}});
}

// Goes through PutConfigMap without taking mu_ itself. PutConfigMap locks the non-recursive mutex,
// so locking here as well would deadlock.
void KubeApiDouble::PutKubeadmConfig(const std::string& cluster_configuration, const std::string& cluster_status) {
  PutConfigMap({{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", "kubeadm-config"}, {"namespace", "kube-system"}}},
                {"data", {{"ClusterConfiguration", cluster_configuration}, {"ClusterStatus", cluster_status}}}});
}

// at() throws when metadata, namespace or name is missing, and that happens before anything is
// stored. An existing map under the same (namespace, name) is replaced. Nothing is appended to
// writes_.
void KubeApiDouble::PutConfigMap(nlohmann::json config_map) {
  std::lock_guard lock(mu_);
  const auto& meta = config_map.at("metadata");
  config_maps_[{meta.at("namespace").get<std::string>(), meta.at("name").get<std::string>()}] = std::move(config_map);
}

// The values are encoded before taking the lock, and the secret is stored with base64 data, the
// way the API serves secrets.
void KubeApiDouble::AddSecret(const std::string& ns, const std::string& name, const std::string& type,
                              const std::map<std::string, std::string>& data) {
  nlohmann::json encoded = nlohmann::json::object();
  for (const auto& [k, v] : data) encoded[k] = kube::EncodeBase64(v);
  std::lock_guard lock(mu_);
  secrets_.push_back({{"kind", "Secret"}, {"metadata", {{"name", name}, {"namespace", ns}}}, {"type", type},
                      {"data", encoded}});
}

// Returns a copy, so a test reads a snapshot and the server threads can keep changing the vector.
std::vector<nlohmann::json> KubeApiDouble::Deployments() const {
  std::lock_guard lock(mu_);
  return deployments_;
}

std::vector<nlohmann::json> KubeApiDouble::ConfigMapWrites() const {
  std::lock_guard lock(mu_);
  return writes_;
}

// A default-constructed json is null, which lets tests check for absence with is_null().
nlohmann::json KubeApiDouble::ConfigMap(const std::string& ns, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = config_maps_.find({ns, name});
  return it == config_maps_.end() ? nlohmann::json() : it->second;
}

std::vector<KubeApiDouble::Node> KubeApiDouble::Nodes() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

std::string KubeApiDouble::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Copies requests_ under the lock, as the other getters do.
std::vector<std::string> KubeApiDouble::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void KubeApiDouble::Route() {
  // Rebuilds the query from req.params. That is a multimap, so the parameters come out sorted by
  // key with their decoded values, not in the order the client sent them.
  srv_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::string line = req.method + " " + req.path;
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
    std::lock_guard lock(mu_);
    requests_.push_back(line + query);
  });

  // Returning Unhandled lets normal routing go on. The handshake has already checked the
  // certificate against the CA, so here only its presence matters. SSL_get1_peer_certificate
  // returns a new reference, which is why it is freed.
  srv_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (Anonymous(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    X509* peer = req.ssl ? SSL_get1_peer_certificate(req.ssl) : nullptr;
    if (peer != nullptr) {
      X509_free(peer);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Reply(res, 401, StatusBody(401, "Unauthorized", "Unauthorized"));
    return httplib::Server::HandlerResponse::Handled;
  });

  // Mirrors the anonymous paths that the pre-routing handler lets through, each answering a plain
  // "ok".
  for (const char* path : {"/healthz", "/livez", "/readyz"}) {
    srv_->Get(path, [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  }

  // Reads version_ under the lock, since SetVersion and PUT /lab/version can change it
  // concurrently.
  srv_->Get("/version", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Reply(res, 200, {{"major", "1"}, {"gitVersion", version_}, {"platform", "linux/amd64"}});
  });

  // The selector is read before locking. A missing labelSelector gives "", which matches every
  // node. Each Node is turned back into the API shape: metadata.name, metadata.labels and
  // status.addresses.
  srv_->Get("/api/v1/nodes", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string selector = req.get_param_value("labelSelector");
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> items;
    for (const Node& n : nodes_) {
      if (!Matches(n.labels, selector)) continue;
      nlohmann::json addresses = nlohmann::json::array();
      for (const auto& [type, address] : n.addresses) addresses.push_back({{"type", type}, {"address", address}});
      items.push_back({{"metadata", {{"name", n.name}, {"labels", n.labels}}}, {"status", {{"addresses", addresses}}}});
    }
    Reply(res, 200, List("NodeList", std::move(items)));
  });

  srv_->Get(R"(/api/v1/namespaces/([^/]+)/pods)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> items;
    for (const auto& p : pods_) {
      // Compares the stored namespace string with capture group 1, so only that namespace's pods
      // are listed.
      if (p["metadata"]["namespace"] == req.matches[1].str()) items.push_back(p);
    }
    Reply(res, 200, List("PodList", std::move(items)));
  });

  // Returns the first pod whose namespace and name both match. If none does, it answers 404 with
  // the pod name.
  srv_->Get(R"(/api/v1/namespaces/([^/]+)/pods/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    for (const auto& p : pods_) {
      if (p["metadata"]["namespace"] == req.matches[1].str() && p["metadata"]["name"] == req.matches[2].str()) {
        return Reply(res, 200, p);
      }
    }
    NotFound(res, "pods", req.matches[2].str());
  });

  srv_->Get(R"(/api/v1/namespaces/([^/]+)/configmaps/([^/]+))",
            [this](const httplib::Request& req, httplib::Response& res) {
              std::lock_guard lock(mu_);
              // Looks the map up by the (namespace, name) key, the same key that PutConfigMap and
              // both write routes use.
              auto it = config_maps_.find({req.matches[1].str(), req.matches[2].str()});
              if (it == config_maps_.end()) return NotFound(res, "configmaps", req.matches[2].str());
              Reply(res, 200, it->second);
            });

  srv_->Put(R"(/api/v1/namespaces/([^/]+)/configmaps/([^/]+))",
            [this](const httplib::Request& req, httplib::Response& res) {
              // Accepts any JSON object and does not require a metadata field up front, unlike the
              // POST routes that use NamespacedObject.
              nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
              if (body.is_discarded() || !body.is_object()) {
                return Reply(res, 400, StatusBody(400, "BadRequest", "the body is not a JSON object"));
              }
              std::lock_guard lock(mu_);
              // The body is recorded before the existence and name checks, so PUTs answered with
              // 404 or 400 still show up in ConfigMapWrites.
              writes_.push_back(body);
              auto key = std::make_pair(req.matches[1].str(), req.matches[2].str());
              if (!config_maps_.contains(key)) return NotFound(res, "configmaps", key.second);
              // For example, a PUT to .../configmaps/kubeadm-config whose metadata.name is "other"
              // gets 400 and the stored map stays as it was. A missing name reads as "" and also
              // fails.
              if (body.value("metadata", nlohmann::json::object()).value("name", "") != key.second) {
                return Reply(res, 400, StatusBody(400, "BadRequest", "the name of the object does not match the URL"));
              }
              config_maps_[key] = body;
              Reply(res, 200, body);
            });

  // Secrets are matched on two fields, "type" and "metadata.name". For example,
  // fieldSelector=type=kubernetes.io/tls keeps only TLS secrets of the namespace in the path.
  srv_->Get(R"(/api/v1/namespaces/([^/]+)/secrets)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string selector = req.get_param_value("fieldSelector");
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> items;
    for (const auto& s : secrets_) {
      if (s["metadata"]["namespace"] != req.matches[1].str()) continue;
      std::map<std::string, std::string> fields{{"type", s["type"].get<std::string>()},
                                                {"metadata.name", s["metadata"]["name"].get<std::string>()}};
      if (Matches(fields, selector)) items.push_back(s);
    }
    Reply(res, 200, List("SecretList", std::move(items)));
  });

  // The remaining groups of routes are registered here, still before the constructor binds.
  RouteWrites();
  RouteDeployments();
  RouteLab();
}

void KubeApiDouble::RouteDeployments() {
  const std::string collection = R"(/apis/apps/v1/namespaces/([^/]+)/deployments)";
  const std::string one = collection + R"(/([^/]+))";
  // The stored deployment of a namespace and name, or end().
  auto find = [this](const std::string& ns, const std::string& name) {
    // Returns an iterator into deployments_, so the caller must hold mu_. A push_back or erase
    // makes the iterator invalid.
    return std::find_if(deployments_.begin(), deployments_.end(), [&](const nlohmann::json& d) {
      return d["metadata"]["namespace"] == ns && d["metadata"]["name"] == name;
    });
  };

  // The generic List helper sets apiVersion "v1", so it is overwritten with apps/v1 to match the
  // group.
  srv_->Get(collection, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> items;
    for (const auto& d : deployments_) {
      if (d["metadata"]["namespace"] == req.matches[1].str()) items.push_back(d);
    }
    nlohmann::json list = List("DeploymentList", std::move(items));
    list["apiVersion"] = "apps/v1";
    Reply(res, 200, list);
  });

  // Uses the captured find with mu_ held. A miss answers 404 for "deployments.apps".
  srv_->Get(one, [this, find](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = find(req.matches[1].str(), req.matches[2].str());
    if (it == deployments_.end()) return NotFound(res, "deployments.apps", req.matches[2].str());
    Reply(res, 200, *it);
  });

  // The body is validated before taking the lock. A name is required, and the same name in the
  // same namespace gets 409. The stored and returned object carries the namespace from the URL.
  srv_->Post(collection, [this, find](const httplib::Request& req, httplib::Response& res) {
    std::optional<nlohmann::json> posted = NamespacedObject(req, res, "deployment");
    if (!posted) return;
    nlohmann::json& body = *posted;
    const std::string name = body["metadata"].value("name", "");
    if (name.empty()) return Reply(res, 400, StatusBody(400, "BadRequest", "the deployment has no name"));
    std::lock_guard lock(mu_);
    if (find(req.matches[1].str(), name) != deployments_.end()) {
      return Reply(res, 409,
                   StatusBody(409, "AlreadyExists", fmt::format("deployments.apps \"{}\" already exists", name)));
    }
    deployments_.push_back(body);
    Reply(res, 201, body);
  });

  // Replaces the whole object in place, so Deployments() keeps the creation order. The body's name
  // must equal the one in the URL, and the namespace comes from the URL.
  srv_->Put(one, [this, find](const httplib::Request& req, httplib::Response& res) {
    std::optional<nlohmann::json> put = NamespacedObject(req, res, "deployment");
    if (!put) return;
    nlohmann::json& body = *put;
    if (body["metadata"].value("name", "") != req.matches[2].str()) {
      return Reply(res, 400, StatusBody(400, "BadRequest", "the name of the object does not match the URL"));
    }
    std::lock_guard lock(mu_);
    auto it = find(req.matches[1].str(), req.matches[2].str());
    if (it == deployments_.end()) return NotFound(res, "deployments.apps", req.matches[2].str());
    *it = body;
    Reply(res, 200, body);
  });

  // Erasing keeps the order of the remaining deployments.
  srv_->Delete(one, [this, find](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = find(req.matches[1].str(), req.matches[2].str());
    if (it == deployments_.end()) return NotFound(res, "deployments.apps", req.matches[2].str());
    deployments_.erase(it);
    Reply(res, 200, {{"kind", "Status"}, {"status", "Success"}});
  });
}

// Registers the write routes for nodes, config maps, pods and secrets.
void KubeApiDouble::RouteWrites() {
  // A node object as kubelets register it: name, labels, status addresses.
  srv_->Post("/api/v1/nodes", [this](const httplib::Request& req, httplib::Response& res) {
    // Parsing is done without exceptions. Malformed JSON or a non-object body gets 400.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return Reply(res, 400, StatusBody(400, "BadRequest", "the body is not a JSON object"));
    }
    Node node;
    // value() copies metadata, or an empty object when it is missing, so the lookups below never
    // throw on a missing key.
    const nlohmann::json meta = body.value("metadata", nlohmann::json::object());
    node.name = meta.value("name", "");
    if (node.name.empty()) return Reply(res, 400, StatusBody(400, "BadRequest", "the node has no name"));
    const nlohmann::json labels = meta.value("labels", nlohmann::json::object());
    for (const auto& [k, v] : labels.items()) {
      // Label values that are not strings are kept as their JSON text. For example, true becomes
      // "true" and 3 becomes "3".
      node.labels[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    const nlohmann::json addresses = body.value("status", nlohmann::json::object()).value("addresses", nlohmann::json::array());
    for (const auto& a : addresses) {
      // An address entry without a type or address gets "" for that part.
      node.addresses.emplace_back(a.value("type", ""), a.value("address", ""));
    }
    std::lock_guard lock(mu_);
    // Checks for duplicates against every stored node, including nodes added through AddNode.
    for (const Node& n : nodes_) {
      if (n.name == node.name) {
        return Reply(res, 409, StatusBody(409, "AlreadyExists", fmt::format("nodes \"{}\" already exists", n.name)));
      }
    }
    nodes_.push_back(std::move(node));
    // Answers with the body exactly as posted, not with a copy rebuilt from the stored Node.
    Reply(res, 201, body);
  });

  srv_->Delete(R"(/api/v1/nodes/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string name = req.matches[1].str();
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.name == name; });
    // An unknown node name answers 404 before anything is erased.
    if (it == nodes_.end()) return NotFound(res, "nodes", name);
    nodes_.erase(it);
    Reply(res, 200, {{"kind", "Status"}, {"status", "Success"}});
  });

  srv_->Post(R"(/api/v1/namespaces/([^/]+)/configmaps)", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<nlohmann::json> posted = NamespacedObject(req, res, "config map");
    if (!posted) return;
    nlohmann::json& body = *posted;
    // A config map name is not required here, so an object without one is stored under (namespace,
    // "").
    const std::string name = body["metadata"].value("name", "");
    std::lock_guard lock(mu_);
    // Recorded before the conflict check, so a POST answered with 409 still appears in
    // ConfigMapWrites.
    writes_.push_back(body);
    auto key = std::make_pair(req.matches[1].str(), name);
    if (config_maps_.contains(key)) {
      return Reply(res, 409, StatusBody(409, "AlreadyExists", fmt::format("configmaps \"{}\" already exists", name)));
    }
    config_maps_[key] = body;
    Reply(res, 201, body);
  });

  // Mirror pods of static pods, as kubelets report them.
  srv_->Post(R"(/api/v1/namespaces/([^/]+)/pods)", [this](const httplib::Request& req, httplib::Response& res) {
    // Mirror pods follow replace-on-post rules: any stored pod with the same namespace and name is
    // erased first. A repeated POST moves the pod to the end and never gets 409.
    std::optional<nlohmann::json> posted = NamespacedObject(req, res, "pod");
    if (!posted) return;
    nlohmann::json& body = *posted;
    std::lock_guard lock(mu_);
    std::erase_if(pods_, [&](const nlohmann::json& p) {
      return p["metadata"]["namespace"] == body["metadata"]["namespace"] && p["metadata"]["name"] == body["metadata"]["name"];
    });
    pods_.push_back(body);
    Reply(res, 201, body);
  });

  // Secrets arrive with base64 data, as the API takes them.
  srv_->Post(R"(/api/v1/namespaces/([^/]+)/secrets)", [this](const httplib::Request& req, httplib::Response& res) {
    // No name or duplicate check is made, so posting the same secret twice stores two entries. The
    // data is kept exactly as sent.
    std::optional<nlohmann::json> posted = NamespacedObject(req, res, "secret");
    if (!posted) return;
    nlohmann::json& body = *posted;
    body["kind"] = "Secret";
    std::lock_guard lock(mu_);
    secrets_.push_back(body);
    Reply(res, 201, body);
  });
}

void KubeApiDouble::RouteLab() {
  // Clears nodes, pods, deployments, config maps and secrets. version_, writes_ and requests_
  // survive, so the history recorded before the reset stays visible to the test.
  srv_->Post("/lab/reset", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    nodes_.clear();
    pods_.clear();
    deployments_.clear();
    config_maps_.clear();
    secrets_.clear();
    Reply(res, 200, {{"status", "Success"}});
  });

  srv_->Put("/lab/version", [this](const httplib::Request& req, httplib::Response& res) {
    // The body is trimmed, so "v1.14.0\n" is stored as "v1.14.0". An empty or blank body answers
    // 400 and leaves the version as it was.
    std::string version = utils::TrimSpace(req.body);
    if (version.empty()) return Reply(res, 400, StatusBody(400, "BadRequest", "no version"));
    std::lock_guard lock(mu_);
    version_ = std::move(version);
    Reply(res, 200, {{"gitVersion", version_}});
  });
}

// The function statics make the namespace and overlay set-up run once per process. mkdtemp fills
// in the X's of tmpl in place, and root keeps the result for the exit handler.
void PrivateEtcKubernetes() {
  static bool done = false;
  static std::string root;
  if (!done) {
    char tmpl[] = "/tmp/kube-etc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) DieInDouble("mkdtemp failed");
    root = tmpl;
    std::filesystem::create_directories(root + "/upper");
    std::filesystem::create_directories(root + "/work");
    if (unshare(CLONE_NEWNS) != 0) DieInDouble("unshare(CLONE_NEWNS) failed");
    // Making / recursively private stops the overlay mounted next from propagating back to the
    // host's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) DieInDouble("making / private failed");
    // /etc is the read-only lower layer and writes land in upper. overlayfs needs the work
    // directory on the same filesystem as upper, which is why both sit under root.
    const std::string opts = "lowerdir=/etc,upperdir=" + root + "/upper,workdir=" + root + "/work";
    if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) DieInDouble("overlay over /etc failed");
    done = true;
    // atexit takes a plain function pointer, so the lambda cannot capture anything. That is why
    // root is a static it can reach. It detaches the overlay, then deletes the scratch layers.
    std::atexit([] {
      umount2("/etc", MNT_DETACH);
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
  }
  // Each call empties /etc/kubernetes inside the overlay. A missing directory is ignored through
  // ec, while create_directories without an error_code throws if it fails.
  std::error_code ec;
  std::filesystem::remove_all("/etc/kubernetes", ec);
  std::filesystem::create_directories("/etc/kubernetes");
}

}  // namespace corvane::testing
