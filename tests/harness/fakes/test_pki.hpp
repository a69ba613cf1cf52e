// Test certificates made with OpenSSL: a CA and certificates it signs for servers and clients (EC P-256
// keys, valid from an hour ago for a day unless a lifetime is chosen). Everything is PEM text in memory.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

// What a certificate is for and who it names.
struct CertRequest {
  std::string common_name;
  std::vector<std::string> organizations;  // subject O entries (Kubernetes reads groups from them)
  std::vector<std::string> ip_sans;        // "127.0.0.1"
  std::vector<std::string> dns_sans;       // "localhost"
  bool server = false;                     // server auth when true, client auth otherwise
  // Seconds from now to the end of validity; negative for a certificate that has expired already
  // (it then began a day before it ended).
  long not_after_seconds = 24 * 3600;
};

// A self-signed CA. Aborts the test process on an OpenSSL failure (a harness defect, not a test result).
CertKey MakeCA(const std::string& common_name);
// The same, valid until not_after_seconds from now.
CertKey MakeCA(const std::string& common_name, long not_after_seconds);

// A certificate for the request, signed by the CA.
CertKey IssueCert(const CertKey& ca, const CertRequest& req);

}  // namespace corvane::testing
