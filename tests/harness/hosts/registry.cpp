/*
 * Runs a docker-registry server for a test. It writes a config with filesystem storage and
 * deletion enabled under a scratch directory in /run, adds htpasswd auth when a user is given, and
 * listens on port 0. It then starts the server and reads the chosen port from its log. Queries go
 * over plain HTTP, with basic auth when there is a user. Tags and Catalog parse the JSON replies
 * and sort them. ConfigAuth builds the base64 user:password text.
 */
#include "harness/hosts/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "harness/fakes/command.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/owned_scratch.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;
Registry::Registry(const std::string& user, const std::string& password, const std::string& host)
    : user_(user), password_(password) {
  dir_ = MakeOwnedScratch("/run", "corvane-registry-");
  std::ostringstream cfg;
  cfg << "version: 0.1\n"
      << "log:\n  level: info\n"
      << "storage:\n  filesystem:\n    rootdirectory: " << dir_ << "/data\n"
      << "  delete:\n    enabled: true\n"
      << "http:\n  addr: " << host << ":0\n";
  if (!user.empty()) {
    // -B hashes with bcrypt, -b takes the password from the arguments, and -n prints the entry
    // instead of writing a file. If htpasswd fails, the constructor returns without starting a
    // server.
    RunResult made = RunToCompletion({"/usr/bin/htpasswd", "-Bbn", user, password});
    if (made.status != 0) return;
    const std::string& htpasswd = made.out;
    std::ofstream(dir_ + "/htpasswd") << htpasswd;
    cfg << "auth:\n  htpasswd:\n    realm: corvane-test\n    path: " << dir_ << "/htpasswd\n";
  }
  std::ofstream(dir_ + "/config.yml") << cfg.str();
  server_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/docker-registry", "serve", dir_ + "/config.yml"}, dir_ + "/registry.log");
  // The host's dots are escaped so they match only literally; group 1 captures the port.
  const std::regex listening("listening on " + std::regex_replace(host, std::regex(R"(\.)"), R"(\.)") + ":([0-9]+)");
  // address_ is set only if the listening line shows up within 30 seconds; the result is not
  // checked.
  Eventually([&] {
    std::smatch m;
    std::string log = Slurp(dir_ + "/registry.log");
    if (!std::regex_search(log, m, listening)) return false;
    address_ = host + ":" + m[1].str();
    return true;
  }, std::chrono::seconds(30));
}

Registry::~Registry() {
  server_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Registry::AddStorage(const std::string& other) const {
  // Blobs are named by their digest and tags by their name, so what both hold is the same file.
  std::error_code ec;
  // Files already present are kept, so storage from several registries can be merged.
  fs::copy(other, storage(), fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
  return ec ? "cannot add the registry storage " + other + ": " + ec.message() : "";
}

std::string Registry::StartupLog() const { return Slurp(dir_ + "/registry.log"); }

std::string Registry::Get(const std::string& path, int* status) const {
  httplib::Client cli("http://" + address_);
  if (!user_.empty()) cli.set_basic_auth(user_, password_);
  auto res = cli.Get(path);
  *status = res ? res->status : -1;
  return res ? res->body : httplib::to_string(res.error());
}

std::vector<std::string> Registry::Tags(const std::string& repo, std::string* why) const {
  int status = 0;
  std::string body = Get("/v2/" + repo + "/tags/list", &status);
  std::vector<std::string> tags;
  if (status != 200) {
    // For example "401 <body>" when authentication was refused.
    if (why != nullptr) *why = std::to_string(status) + " " + body;
    return tags;
  }
  try {
    const auto j = nlohmann::json::parse(body);
    // A missing "tags" field throws, which reports why and returns the tags read so far.
    for (const auto& t : j.at("tags")) tags.push_back(t.get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    if (why != nullptr) *why = e.what();
  }
  // Sorted so that tests can compare lists whatever order the server used.
  std::sort(tags.begin(), tags.end());
  return tags;
}

std::vector<std::string> Registry::Catalog() const {
  int status = 0;
  std::string body = Get("/v2/_catalog", &status);
  std::vector<std::string> repos;
  if (status != 200) return repos;
  try {
    const auto j = nlohmann::json::parse(body);
    for (const auto& r : j.at("repositories")) repos.push_back(r.get<std::string>());
  } catch (const nlohmann::json::exception&) {
  }
  std::sort(repos.begin(), repos.end());
  return repos;
}

std::string ConfigAuth(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 takes 4 characters for each started group of 3 bytes: "a:b" is 3 bytes, gives 4
  // characters and encodes as "YTpi".
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // Trimmed to the length EVP_EncodeBlock reports.
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace corvane::testing
