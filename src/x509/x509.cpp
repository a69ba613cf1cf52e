/*
 * Wraps OpenSSL's X.509 calls behind functions that take PEM text in and give facts, a verdict or
 * a new PEM block out. The functions that take certificate text first cut a CERTIFICATE block out
 * with FirstCertificateBlock and parse only that, so nothing else in the text reaches OpenSSL.
 * RenewCertificate builds on the others: it parses the old certificate and the CA, checks the key
 * against the CA and runs ChainsTo before it builds and signs the copy. OpenSSL objects are held
 * in unique_ptrs with their free functions, and most failure paths drain OpenSSL's error queue so
 * a stale reason does not show up in a later message.
 */
#include "x509/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace corvane::certs {
namespace {

// The PEM markers that bound a certificate; other PEM types, such as a private key block sharing
// the file, do not match and are passed over.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns the earliest queued OpenSSL error as text and drops the rest of the queue, so a later
// call's reason is not a leftover of this one; the message is cut to fit the 256-byte buffer.
std::string OpensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Prints the name in RFC 2253 form into a memory BIO and copies it out before the BIO is freed; a
// name that cannot be printed gives an empty string.
std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Reads the first PEM certificate of block; callers pass a block from FirstCertificateBlock or
// AllBlocks, so the reader sees nothing but that block.
Result<CertPtr> Parse(const std::string& block) {
  BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) return Fail("not a valid X.509 certificate: " + OpensslReason());
  return cert;
}

// Every CERTIFICATE block of text, in order.
std::vector<std::string> AllBlocks(std::string_view text) {
  std::vector<std::string> blocks;
  // Ends when no complete BEGIN...END pair is left; an empty text gives an empty vector.
  while (true) {
    auto block = FirstCertificateBlock(text);
    if (!block) break;
    // FirstCertificateBlock starts its block at the first BEGIN marker, so dropping everything up
    // to that marker plus the block's length moves text past this certificate before the next
    // search.
    const size_t at = text.find(kBegin);
    text.remove_prefix(at + block->size());
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The CA's private key, parsed from memory. OpenSSL's own reason is left out of the error: it can quote
// a part of what it was given.
Result<KeyPtr> ParseKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  // The queue is cleared whether or not parsing worked, so nothing the key parser left behind is
  // read by a later OpensslReason.
  ERR_clear_error();
  if (!key) return Fail("the CA key is not a valid private key");
  return key;
}

// Copies the certificate's PEM encoding out of a memory BIO; its errors say signing failed because
// renewal is its one caller in this file.
Result<std::string> ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail("signing failed: " + OpensslReason());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// A positive random serial number of 16 bytes, as large as RFC 5280 allows to be relied on.
Status SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("signing failed: " + OpensslReason());
  // Clearing the top bit keeps the integer positive, and setting the low bit makes the first byte
  // 0x01 to 0x7f, never zero, so BN_bin2bn, which drops leading zero bytes, keeps all 16: a first
  // byte of 0xff becomes 0x7f and 0x00 becomes 0x01.
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof bytes, nullptr), &BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) {
    return Fail("signing failed: " + OpensslReason());
  }
  return Ok();
}

}  // namespace

Result<std::string> RenewCertificate(std::string_view cert_pem, std::string_view ca_cert_pem,
                                     std::string_view ca_key_pem, std::chrono::system_clock::time_point not_before,
                                     std::chrono::system_clock::time_point not_after) {
  TRY_ASSIGN(std::string block, FirstCertificateBlock(cert_pem));
  TRY_ASSIGN(CertPtr old, Parse(block));
  // A CA file with several certificates is used by its first one only, since ca_block is also what
  // ChainsTo gets below.
  TRY_ASSIGN(std::string ca_block, FirstCertificateBlock(ca_cert_pem));
  TRY_ASSIGN(CertPtr ca, Parse(ca_block));
  TRY_ASSIGN(KeyPtr ca_key, ParseKey(ca_key_pem));
  // A key that does not match the CA certificate is refused before anything is built, since its
  // signature would not verify against that certificate's key.
  if (X509_check_private_key(ca.get(), ca_key.get()) != 1) {
    ERR_clear_error();
    return Fail("the CA key does not belong to the CA certificate");
  }
  // A certificate another CA signed is refused here rather than reissued under this CA.
  if (Status chained = ChainsTo(block, ca_block); !chained) {
    return Fail("the certificate is not signed by this CA: " + chained.error().text());
  }

  CertPtr cert(X509_new(), &X509_free);
  // Version value 2 is X.509 v3, which the extensions copied below need.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Fail("signing failed: " + OpensslReason());
  TRY_STATUS(SetRandomSerial(cert.get()));
  // Subject and public key come from the old certificate, so the holder's private key still fits;
  // the issuer is the CA's subject.
  if (X509_set_subject_name(cert.get(), X509_get_subject_name(old.get())) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) != 1 ||
      X509_set_pubkey(cert.get(), X509_get0_pubkey(old.get())) != 1) {
    return Fail("signing failed: " + OpensslReason());
  }
  // X509_time_adj_ex with zero day and second offsets sets each field to exactly the given time_t.
  time_t from = std::chrono::system_clock::to_time_t(not_before);
  time_t until = std::chrono::system_clock::to_time_t(not_after);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &from) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &until)) {
    return Fail("signing failed: " + OpensslReason());
  }
  // Every extension of the old certificate as it was, but the authority key identifier, which names the
  // signing CA's key and is made anew from it.
  for (int i = 0; i < X509_get_ext_count(old.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(old.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_authority_key_identifier) continue;
    if (X509_add_ext(cert.get(), ext, -1) != 1) return Fail("signing failed: " + OpensslReason());
  }
  // An authority key identifier is added only when the old certificate had one and the CA has a
  // subject key identifier to take it from; when either is missing the copy carries none.
  if (X509_get_ext_by_NID(old.get(), NID_authority_key_identifier, -1) >= 0 &&
      X509_get_ext_by_NID(ca.get(), NID_subject_key_identifier, -1) >= 0) {
    X509V3_CTX ctx;
    // The context names the CA as issuer, so "keyid:always" takes the identifier from the CA
    // certificate and fails rather than leave it out.
    X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> aki(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always"), &X509_EXTENSION_free);
    if (!aki || X509_add_ext(cert.get(), aki.get(), -1) != 1) return Fail("signing failed: " + OpensslReason());
  }
  // X509_sign returns the signature's length, so zero or less is failure.
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0) return Fail("signing failed: " + OpensslReason());
  return ToPem(cert.get());
}

// For "x\n-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n" followed by a key block,
// the result runs from the BEGIN marker through the END marker with one "\n" appended, and the key
// block is not in it; END is searched only after BEGIN, so a stray END before it does not count.
Result<std::string> FirstCertificateBlock(std::string_view text) {
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return Fail("no PEM certificate in the text");
  const size_t end = text.find(kEnd, begin);
  if (end == std::string_view::npos) return Fail("no PEM certificate in the text");
  return std::string(text.substr(begin, end + kEnd.size() - begin)) + "\n";
}

Result<CertFacts> ReadCertificate(std::string_view pem_text) {
  TRY_ASSIGN(std::string block, FirstCertificateBlock(pem_text));
  TRY_ASSIGN(CertPtr cert, Parse(block));
  std::tm tm{};
  // OpenSSL breaks notAfter into fields and timegm turns them back into a time point, reading them
  // as UTC.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return Fail("not a valid X.509 certificate: unreadable notAfter time");
  }
  CertFacts facts;
  facts.subject = NameText(X509_get_subject_name(cert.get()));
  facts.issuer = NameText(X509_get_issuer_name(cert.get()));
  facts.not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  // Self-signed is decided by comparing names only; no signature is checked here.
  facts.self_signed = X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0;
  facts.pem = std::move(block);
  return facts;
}

// Every block of ca_pem goes into the store as a trust anchor, and PARTIAL_CHAIN lets any of them
// end the chain, so a CA checked against itself is found in the store and passes.
Status ChainsTo(std::string_view cert_pem, std::string_view ca_pem) {
  TRY_ASSIGN(std::string block, FirstCertificateBlock(cert_pem));
  TRY_ASSIGN(CertPtr cert, Parse(block));
  const std::vector<std::string> ca_blocks = AllBlocks(ca_pem);
  if (ca_blocks.empty()) return Fail("no PEM certificate in the text");

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return Fail("X509_STORE_new: " + OpensslReason());
  for (const std::string& b : ca_blocks) {
    // One unreadable CA block fails the whole check.
    TRY_ASSIGN(CertPtr ca, Parse(b));
    if (X509_STORE_add_cert(store.get(), ca.get()) != 1) return Fail("CA certificate: " + OpensslReason());
  }
  // The CA is the trust anchor as it is; expiry is judged on its own, so a lapsed certificate still
  // shows whether it chains.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
  // Declared after the store, so it is destroyed first while the store it points at still exists.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
    return Fail("X509_STORE_CTX_init: " + OpensslReason());
  }
  if (X509_verify_cert(ctx.get()) == 1) return Ok();
  // The verdict's reason comes from the context's error code, so the queue is only cleared.
  const int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return Fail(X509_verify_cert_error_string(code));
}

// gmtime_r breaks the seconds down in UTC with struct tm's counting, so tm_year 127 and tm_mon 0
// print as 2027-01.
std::string IsoUtc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::chrono::system_clock::time_point> ParseIsoUtc(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  const std::string s(text);
  // The length test and %n together accept only the exact 20-character form:
  // "2027-01-15T10:00:00Z" consumes 20 and passes, while the same text with a trailing space fails
  // the length test.
  if (s.size() != 20 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 20) {
    return Fail(fmt::format("invalid time \"{}\"", text));
  }
  // struct tm counts years from 1900 and months from 0, so 2027 becomes 127 and January 0 before
  // timegm reads the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace corvane::certs
