/*
 * Writes and reads the one-line JSON report that a node prints for --node-json. NodeReportLine
 * turns each NodeCert into an object with every field present. ParseNodeReport finds the first
 * output line that starts with the report's prefix, parses it and rebuilds each entry through
 * FromJson. One malformed entry fails the whole report rather than being skipped.
 */
#include "certs/node_report.hpp"

#include <nlohmann/json.hpp>

#include "x509/x509.hpp"
#include "util/strings.hpp"

namespace corvane::certs {
namespace {

// Compared with the trimmed line; the compact dump in NodeReportLine has no spaces and "certs" as
// its only key, so a report line starts with exactly this text.
constexpr std::string_view kPrefix = "{\"certs\":";

// A missing key and a value that is not a string give the same error.
Result<std::string> TextField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return Fail(std::string("field ") + key + " is not a text");
  return it->get<std::string>();
}

// Only the known keys are looked up, so extra fields in an entry are ignored.
Result<NodeCert> FromJson(const nlohmann::json& e) {
  if (!e.is_object()) return Fail("an entry is not an object");
  NodeCert c;
  TRY_ASSIGN(c.path, TextField(e, "path"));
  TRY_ASSIGN(c.subject, TextField(e, "subject"));
  TRY_ASSIGN(c.issuer, TextField(e, "issuer"));
  TRY_ASSIGN(c.ca, TextField(e, "ca"));
  TRY_ASSIGN(c.reason, TextField(e, "reason"));
  auto chains = e.find("chains_to_ca");
  if (chains == e.end() || !chains->is_boolean()) return Fail("field chains_to_ca is not a boolean");
  c.chains_to_ca = chains->get<bool>();
  // The key must be present: null stands for an unreadable certificate, a string must parse as an
  // ISO UTC time, and anything else fails.
  auto not_after = e.find("not_after");
  if (not_after == e.end() || (!not_after->is_null() && !not_after->is_string())) {
    return Fail("field not_after is neither a time nor null");
  }
  if (not_after->is_string()) {
    TRY_ASSIGN(c.not_after, ParseIsoUtc(not_after->get<std::string>()));
  }
  return c;
}

}  // namespace

std::string NodeReportLine(const std::vector<NodeCert>& certs) {
  nlohmann::json list = nlohmann::json::array();
  for (const NodeCert& c : certs) {
    list.push_back({{"path", c.path},
                    {"subject", c.subject},
                    {"issuer", c.issuer},
                    {"not_after", c.not_after ? nlohmann::json(IsoUtc(*c.not_after)) : nlohmann::json(nullptr)},
                    {"chains_to_ca", c.chains_to_ca},
                    {"ca", c.ca},
                    {"reason", c.reason}});
  }
  nlohmann::json doc = {{"certs", list}};
  // Texts from certificates are not always UTF-8; they are replaced rather than failing the report.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<NodeCert>> ParseNodeReport(std::string_view output) {
  for (const std::string& raw : utils::Split(output, "\n")) {
    const std::string line = utils::TrimSpace(raw);
    // The first matching line decides: if it is malformed, the scan stops with an error instead of
    // trying a later line.
    if (!utils::HasPrefix(line, kPrefix)) continue;
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      return Fail(std::string("invalid certificate report: ") + e.what());
    }
    const auto& list = doc["certs"];
    if (!list.is_array()) return Fail("invalid certificate report: certs is not a list");
    std::vector<NodeCert> certs;
    for (const auto& e : list) {
      auto c = FromJson(e);
      if (!c) return Fail("invalid certificate report: " + c.error().text());
      certs.push_back(std::move(*c));
    }
    return certs;
  }
  return Fail("no certificate report in the output");
}

}  // namespace corvane::certs
