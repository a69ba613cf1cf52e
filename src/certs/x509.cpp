/*
 * Finds PEM certificate blocks in text, parses them with OpenSSL and reports what the tool uses:
 * subject, issuer, expiry, whether subject and issuer names match, and the PEM text. It also
 * checks whether a certificate verifies against a set of CA certificates. Every OpenSSL object
 * sits in a unique_ptr with its free function, so each early return releases it. Failures carry
 * the reason from the OpenSSL error queue, which is cleared after reading so later calls do not
 * report stale entries. Time points convert to and from the second-precision UTC form
 * "YYYY-MM-DDTHH:MM:SSZ".
 */
#include "certs/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace corvane::certs {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Takes the oldest queued code for the message and drops the rest of the queue; an empty queue
// gives "unknown error".
std::string OpensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  // Prints the name in RFC 2253 form into a memory BIO; an empty string stands for a failed BIO or
  // a failed print.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the string before bio is freed on
  // return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<CertPtr> Parse(const std::string& block) {
  BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
  // A null bio skips the read and falls into the failure path below.
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) return Fail("not a valid X.509 certificate: " + OpensslReason());
  return cert;
}

// Every CERTIFICATE block of text, in order.
std::vector<std::string> AllBlocks(std::string_view text) {
  std::vector<std::string> blocks;
  while (true) {
    auto block = FirstCertificateBlock(text);
    if (!block) break;
    // at is where the returned block starts, since FirstCertificateBlock also cuts from the first
    // kBegin. The block carries one extra "\n", so the cut ends one character past the END marker.
    // The loop ends when no complete BEGIN…END pair remains.
    const size_t at = text.find(kBegin);
    text.remove_prefix(at + block->size());
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

}  // namespace

Result<std::string> FirstCertificateBlock(std::string_view text) {
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return Fail("no PEM certificate in the text");
  const size_t end = text.find(kEnd, begin);
  if (end == std::string_view::npos) return Fail("no PEM certificate in the text");
  // The span runs from BEGIN through the first END after it, with a line break appended even when
  // END closed the text.
  return std::string(text.substr(begin, end + kEnd.size() - begin)) + "\n";
}

Result<CertFacts> ReadCertificate(std::string_view pem_text) {
  TRY_ASSIGN(std::string block, FirstCertificateBlock(pem_text));
  TRY_ASSIGN(CertPtr cert, Parse(block));
  std::tm tm{};
  // ASN1_TIME_to_tm yields a UTC broken-down time; timegm below reads it as UTC, not as local
  // time.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return Fail("not a valid X.509 certificate: unreadable notAfter time");
  }
  CertFacts facts;
  facts.subject = NameText(X509_get_subject_name(cert.get()));
  facts.issuer = NameText(X509_get_issuer_name(cert.get()));
  facts.not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  // A name comparison only; no signature is checked.
  facts.self_signed = X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0;
  facts.pem = std::move(block);
  return facts;
}

Status ChainsTo(std::string_view cert_pem, std::string_view ca_pem) {
  TRY_ASSIGN(std::string block, FirstCertificateBlock(cert_pem));
  TRY_ASSIGN(CertPtr cert, Parse(block));
  const std::vector<std::string> ca_blocks = AllBlocks(ca_pem);
  if (ca_blocks.empty()) return Fail("no PEM certificate in the text");

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return Fail("X509_STORE_new: " + OpensslReason());
  // Every CA block must parse, and each becomes a trust anchor. With the partial-chain flag set
  // below, a block that is not a self-signed root can still end the chain.
  for (const std::string& b : ca_blocks) {
    TRY_ASSIGN(CertPtr ca, Parse(b));
    if (X509_STORE_add_cert(store.get(), ca.get()) != 1) return Fail("CA certificate: " + OpensslReason());
  }
  // The CA is the trust anchor as it is; expiry is judged on its own, so a lapsed certificate still
  // shows whether it chains.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  // No untrusted chain is given, so only the store's certificates can link the leaf to an anchor;
  // further blocks in cert_pem play no part.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
    return Fail("X509_STORE_CTX_init: " + OpensslReason());
  }
  if (X509_verify_cert(ctx.get()) == 1) return Ok();
  // The reason comes from the context's verify code rather than the error queue, which is then
  // cleared.
  const int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return Fail(X509_verify_cert_error_string(code));
}

std::string IsoUtc(std::chrono::system_clock::time_point t) {
  // Whole seconds only. tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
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
  // %n checks that all 20 characters, all six fields and the trailing Z were consumed. Field
  // ranges are not checked here, so timegm decides what an out-of-range day or month becomes.
  if (s.size() != 20 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 20) {
    return Fail(fmt::format("invalid time \"{}\"", text));
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace corvane::certs
