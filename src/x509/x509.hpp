// The one wrapper around OpenSSL's X.509 functions for the certificate report and the renewal: reading a
// certificate out of PEM text, checking it against a certificate authority, and signing a renewed copy of
// it. No other file sees OpenSSL. Only CERTIFICATE blocks are ever handed to OpenSSL; a private key that shares a file with a
// certificate (the kubelet's rotated client file) is cut away first and never parsed or kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::certs {

// What the report shows of one certificate.
struct CertFacts {
  std::string subject;  // RFC 2253 form, "CN=kube-apiserver" or "CN=system:node:n1,O=system:nodes"
  std::string issuer;   // same form
  std::chrono::system_clock::time_point not_after;
  bool self_signed = false;  // subject equals issuer
  std::string pem;           // the certificate's own PEM block, for the chain check
};

// The first "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----" block of text, end line
// included. Fails with "no PEM certificate in the text" when there is none.
Result<std::string> FirstCertificateBlock(std::string_view text);

// Reads the first certificate of PEM text (anything outside CERTIFICATE blocks is ignored). Fails with
// "no PEM certificate in the text" or "not a valid X.509 certificate: <OpenSSL reason>".
Result<CertFacts> ReadCertificate(std::string_view pem_text);

// Whether the certificate (PEM) was signed by one of the certificates in ca_pem, the CA trusted as it is
// (validity times are not checked here: expiry is reported on its own). A CA checked against itself
// succeeds. Fails with the reason the check gives ("unable to get local issuer certificate", ...), or with
// "no PEM certificate in the text" when ca_pem holds none.
Status ChainsTo(std::string_view cert_pem, std::string_view ca_pem);

// Signs a renewed copy of the certificate (PEM) with the CA (its certificate and private key, PEM): the
// same subject, public key (so the holder's private key stays valid), subject key identifier, subject
// alternative names, key usages, extended key usages, basic constraints and every other extension, a new
// random serial number, the CA's subject as issuer, the CA's key identifier as authority key identifier,
// valid from not_before to not_after, signed with SHA-256. Returns the new certificate's PEM block. Fails
// with "no PEM certificate in the text", "not a valid X.509 certificate: <why>", "the CA key is not a
// valid private key", "the CA key does not belong to the CA certificate", "the certificate is not
// signed by this CA: <why>" (checked before anything is signed) or "signing failed: <why>". The CA key
// lives only in memory and is never part of an error text.
Result<std::string> RenewCertificate(std::string_view cert_pem, std::string_view ca_cert_pem,
                                     std::string_view ca_key_pem, std::chrono::system_clock::time_point not_before,
                                     std::chrono::system_clock::time_point not_after);

// "2027-01-15T10:00:00Z": UTC, ISO 8601, whole seconds.
std::string IsoUtc(std::chrono::system_clock::time_point t);
// The reverse of IsoUtc. Fails with "invalid time \"<text>\"" for anything else.
Result<std::chrono::system_clock::time_point> ParseIsoUtc(std::string_view text);

}  // namespace corvane::certs
