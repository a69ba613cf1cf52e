// Renewing a certificate: what the renewed copy keeps of the old one (subject, key, names, usages), what
// it gets anew (validity, serial, issuer's key identifier), and what is refused before anything is signed.
#include "x509/x509.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "harness/fakes/test_pki.hpp"

namespace corvane::certs {
namespace {

using testing::CertKey;
using testing::CertRequest;
using testing::IssueCert;
using testing::MakeCA;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Parses the first PEM certificate in the string into an owning handle. The handle is null when
// nothing is read, which ASSERT_TRUE(was && now) relies on.
Cert Load(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// An extension as OpenSSL prints it ("DNS:localhost, IP Address:127.0.0.1"), "" when absent.
std::string Ext(X509* cert, int nid) {
  // Only the first occurrence of the extension is printed; -1 starts the search at the beginning.
  const int at = X509_get_ext_by_NID(cert, nid, -1);
  if (at < 0) return "";
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The printed value does not include the critical flag, so Ext prefixes "critical " itself,
  // which makes a change in criticality show up as a difference too.
  X509V3_EXT_print(bio.get(), ext, 0, 0);
  char* data = nullptr;
  // The memory BIO's buffer is not NUL-terminated, so the string is built from the returned
  // length.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return (X509_EXTENSION_get_critical(ext) ? "critical " : "") + std::string(data, static_cast<size_t>(len));
}

std::string Serial(X509* cert) {
  // The serial goes through a BIGNUM because an ASN.1 integer can be longer than any built-in
  // integer. BN_bn2hex allocates the hex text, and it is freed after copying.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), &BN_free);
  char* hex = BN_bn2hex(bn.get());
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

std::chrono::system_clock::time_point NotBefore(X509* cert) {
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notBefore(cert), &tm);
  // timegm reads the broken-down time as UTC, like the ASN.1 time it came from, so the local time
  // zone never enters the comparison.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A fixed instant instead of the real clock, so the validity bounds can be compared exactly.
const auto kNow = std::chrono::system_clock::from_time_t(1'900'000'000);
// 365 days, used as the length of the renewed validity.
const auto kYear = std::chrono::hours(24 * 365);

// The kinds of certificate kubeadm makes, as far as the renewal can tell them apart: a serving
// certificate with names and addresses, a client with groups, one with both usages (etcd's peer).
struct Kind {
  std::string name;
  CertRequest req;
};

class RenewCertificateTest : public ::testing::TestWithParam<Kind> {};

TEST_P(RenewCertificateTest, KeepsWhatTheOldOneSaysAndChangesOnlyValiditySerialAndSignature) {
  const CertKey ca = MakeCA("kubernetes");
  const CertKey old = IssueCert(ca, GetParam().req);

  // notBefore is set five minutes before kNow and notAfter one year after it. Both bounds are
  // checked exactly below, so they must come out unrounded.
  auto renewed = RenewCertificate(old.cert_pem, ca.cert_pem, ca.key_pem, kNow - std::chrono::minutes(5), kNow + kYear);
  ASSERT_TRUE(renewed) << renewed.error().text();

  Cert was = Load(old.cert_pem);
  Cert now = Load(*renewed);
  ASSERT_TRUE(was && now);
  // X509_NAME_cmp returns 0 only for equal names; the issuer is compared the same way on the next
  // line.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(was.get()), X509_get_subject_name(now.get())), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(was.get()), X509_get_issuer_name(now.get())), 0);
  // The same key: the holder's private key, which the renewal never reads, still fits.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(was.get()), X509_get0_pubkey(now.get())), 1);
  // Names, usages, the CA flag and the authority key identifier are compared as printed text,
  // criticality included. An extension missing from both certificates gives two empty strings and
  // passes.
  for (int nid : {NID_subject_alt_name, NID_key_usage, NID_ext_key_usage, NID_basic_constraints,
                  NID_authority_key_identifier}) {
    SCOPED_TRACE(OBJ_nid2sn(nid));
    EXPECT_EQ(Ext(now.get(), nid), Ext(was.get(), nid));
  }
  // The test only requires the serial to differ, so any fresh serial passes.
  EXPECT_NE(Serial(now.get()), Serial(was.get()));
  EXPECT_EQ(NotBefore(now.get()), kNow - std::chrono::minutes(5));
  // notAfter is read back through the program's own reader, while notBefore was read through
  // OpenSSL above.
  auto facts = ReadCertificate(*renewed);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->not_after, kNow + kYear);
  EXPECT_TRUE(ChainsTo(*renewed, ca.cert_pem)) << "the renewed certificate does not chain to its CA";
}

// The name lambda turns each Kind::name into the test name, so those names must stay valid gtest
// identifiers. The expired_client case has a negative not_after_seconds, so a certificate that has
// already expired must still renew.
INSTANTIATE_TEST_SUITE_P(
    KubeadmKinds, RenewCertificateTest,
    ::testing::Values(Kind{"apiserver", {.common_name = "kube-apiserver",
                                         .ip_sans = {"10.96.0.1", "198.18.0.10", "198.18.0.100"},
                                         .dns_sans = {"kubernetes", "kubernetes.default", "master-1"},
                                         .server = true,
                                         .not_after_seconds = 10 * 24 * 3600}},
                      Kind{"admin", {.common_name = "kubernetes-admin", .organizations = {"system:masters"}}},
                      Kind{"expired_client", {.common_name = "kube-apiserver-kubelet-client",
                                              .organizations = {"system:masters"},
                                              .not_after_seconds = -3600}},
                      Kind{"etcd_peer", {.common_name = "master-1",
                                         .ip_sans = {"127.0.0.1", "198.18.0.10"},
                                         .dns_sans = {"localhost", "master-1"},
                                         .server = true}}),
    [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });

// Each case fails a different check: a certificate from another CA, a key that does not match the
// CA certificate, text that is not a key, and an empty certificate. The error text must match
// exactly.
TEST(RenewCertificateRefusalTest, RefusesBeforeSigningWhatTheCACannotRenew) {
  const CertKey ca = MakeCA("kubernetes");
  const CertKey etcd_ca = MakeCA("etcd-ca");
  const CertKey cert = IssueCert(ca, {.common_name = "kube-apiserver", .server = true});
  struct Case {
    std::string name;
    std::string cert_pem, ca_pem, ca_key;
    std::string error;
  } cases[] = {
      {"another CA's certificate", cert.cert_pem, etcd_ca.cert_pem, etcd_ca.key_pem,
       "the certificate is not signed by this CA: unable to get local issuer certificate"},
      {"a key of another CA", cert.cert_pem, ca.cert_pem, etcd_ca.key_pem,
       "the CA key does not belong to the CA certificate"},
      {"no key", cert.cert_pem, ca.cert_pem, "not a key", "the CA key is not a valid private key"},
      {"no certificate", "", ca.cert_pem, ca.key_pem, "no PEM certificate in the text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The validity bounds are valid in every case, so any refusal comes from the certificate or
    // the CA inputs.
    auto renewed = RenewCertificate(c.cert_pem, c.ca_pem, c.ca_key, kNow, kNow + kYear);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().text(), c.error);
    // No error message may contain "PRIVATE KEY", so no PEM key text reaches the caller through an
    // error.
    EXPECT_EQ(renewed.error().text().find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::certs
