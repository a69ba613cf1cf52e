/*
 * Makes EC P-256 keys and X.509 certificates in memory with OpenSSL and returns them as PEM text.
 * NewCert fills in what a CA and a leaf share: version, random serial, validity, public key and
 * subject. MakeCA then names itself as issuer, adds CA extensions and self-signs. IssueCert reads
 * the CA back from PEM, adds leaf extensions and subject alternative names, and signs with the CA
 * key. Every OpenSSL failure goes through Check to DieInPki, which aborts the process.
 */
#include "harness/fakes/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace corvane::testing {
namespace {

[[noreturn]] void DieInPki(const char* what) {
  std::fprintf(stderr, "test_pki: %s failed\n", what);
  std::abort();
}

// Check has two forms. The pointer form fails on null and the integer form fails on zero or below,
// matching how these OpenSSL calls report failure.
template <typename T>
T* Check(T* p, const char* what) {
  if (p == nullptr) DieInPki(what);
  return p;
}
void Check(int rc, const char* what) {
  if (rc <= 0) DieInPki(what);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr NewKey() { return KeyPtr(Check(EVP_EC_gen("P-256"), "EVP_EC_gen"), &EVP_PKEY_free); }

// Runs the given PEM writer into a memory BIO. The data must be copied into the string before
// return, because the BIO and its buffer are freed when bio goes out of scope.
std::string ToPem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(Check(BIO_new(BIO_s_mem()), "BIO_new"), &BIO_free);
  Check(write(bio.get()), "PEM write");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string KeyPem(EVP_PKEY* key) {
  return ToPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}
std::string CertPem(X509* cert) {
  return ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

KeyPtr ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return KeyPtr(Check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "read key"), &EVP_PKEY_free);
}
CertPtr ReadCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return CertPtr(Check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), "read cert"), &X509_free);
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = Check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), "extension");
  Check(X509_add_ext(cert, ext, -1), "X509_add_ext");
  X509_EXTENSION_free(ext);
}

CertPtr NewCert(EVP_PKEY* key, const std::string& cn, const std::vector<std::string>& orgs,
                long not_after_seconds = 24 * 3600) {
  CertPtr cert(Check(X509_new(), "X509_new"), &X509_free);
  // Version value 2 means X.509 v3, which the extensions added later require.
  Check(X509_set_version(cert.get(), 2), "X509_set_version");
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
  // Clearing the top bit keeps the 16 random bytes a positive integer when encoded as the serial
  // number.
  serial[0] &= 0x7f;
  BIGNUM* bn = Check(BN_bin2bn(serial, sizeof serial, nullptr), "BN_bin2bn");
  Check(BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr ? 1 : 0, "serial");
  BN_free(bn);
  // notBefore is an hour ago for any lifetime of a day or more. For a shorter lifetime it is a day
  // before notAfter: with not_after_seconds = -600, min(-3600, -600 - 86400) = -87000.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), std::min(-3600L, not_after_seconds - 24 * 3600));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_seconds);
  Check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const std::string& o : orgs) {
    Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.c_str()), -1,
                                     -1, 0),
          "subject O");
  }
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0),
        "subject CN");
  return cert;
}

}  // namespace

CertKey MakeCA(const std::string& common_name) { return MakeCA(common_name, 24 * 3600); }

CertKey MakeCA(const std::string& common_name, long not_after_seconds) {
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), common_name, {}, not_after_seconds);
  // Self-signed: the issuer name is the subject itself, and AddExt receives the certificate as its
  // own issuer.
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())), "issuer");
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()), "X509_sign");
  return {CertPem(cert.get()), KeyPem(key.get())};
}

CertKey IssueCert(const CertKey& ca, const CertRequest& req) {
  KeyPtr ca_key = ReadKey(ca.key_pem);
  CertPtr ca_cert = ReadCert(ca.cert_pem);
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), req.common_name, req.organizations, req.not_after_seconds);
  // The issuer name is copied from the CA certificate's subject so that the chain links by name.
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())), "issuer");
  AddExt(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert.get(), ca_cert.get(), NID_ext_key_usage, req.server ? "serverAuth" : "clientAuth");
  // With keyid:always, OpenSSL takes the key identifier from the CA certificate and fails if it
  // has none. MakeCA adds a subject key identifier for this.
  AddExt(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string sans;
  for (const std::string& ip : req.ip_sans) sans += (sans.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const std::string& dns : req.dns_sans) sans += (sans.empty() ? "" : ",") + std::string("DNS:") + dns;
  if (!sans.empty()) AddExt(cert.get(), ca_cert.get(), NID_subject_alt_name, sans);
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()), "X509_sign");
  return {CertPem(cert.get()), KeyPem(key.get())};
}

}  // namespace corvane::testing
