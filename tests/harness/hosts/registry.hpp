// A real image registry (docker-registry from the distribution) owned by a test, listening on an
// ephemeral port (of 127.0.0.1 unless told otherwise), open or protected by htpasswd credentials.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness/fakes/background_process.hpp"

namespace corvane::testing {

class Registry {
 public:
  // Open registry when user is empty; otherwise every request needs user and password (bcrypt htpasswd).
  // It listens on `host` (an address of the network namespace the calling thread is in).
  explicit Registry(const std::string& user = "", const std::string& password = "",
                    const std::string& host = "127.0.0.1");
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Whether it is listening (waited for up to 30 s).
  bool ok() const { return !address_.empty(); }
  std::string StartupLog() const;
  // "HOST:PORT".
  const std::string& address() const { return address_; }
  // Its storage directory, which a later registry can be given with AddStorage.
  std::string storage() const { return dir_ + "/data"; }
  // Adds what another registry's storage directory holds (its repositories, tags and blobs) to this one's,
  // as if it had been pushed here; the registry reads its storage afresh on every request. "" or what failed.
  std::string AddStorage(const std::string& other) const;

  // The tags of a repository from the registry's own API (/v2/<repo>/tags/list), sorted; empty when the
  // repository is unknown or the request fails (then *why says what happened).
  std::vector<std::string> Tags(const std::string& repo, std::string* why = nullptr) const;
  // The repositories the registry holds (/v2/_catalog), sorted.
  std::vector<std::string> Catalog() const;

 private:
  std::string Get(const std::string& path, int* status) const;
  std::string dir_;
  std::string user_, password_;
  std::string address_;
  std::unique_ptr<BackgroundProcess> server_;
};

// The "auth" value a client configuration holds for user and password: standard base64 of "user:password".
std::string ConfigAuth(const std::string& user, const std::string& password);

}  // namespace corvane::testing
