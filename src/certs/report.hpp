// The cluster's certificate report: every node's certificates judged against one clock and one warning
// window, shown as an aligned table with a line per finding after it, or as one JSON array.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certs/node_certs.hpp"
#include "util/error.hpp"

namespace corvane::certs {

enum class CertStatus { Ok, Expiring, Expired, Unreadable };

// "ok", "expiring", "expired", "unreadable": the "status" of the JSON form and the table.
std::string_view StatusText(CertStatus status);

// One node's answer: its certificates, or why it could not be read (unreachable, refused, an older
// corvane that does not know the command).
struct NodeAnswer {
  std::string node;  // the node's address
  Result<std::vector<NodeCert>> certs;
};

// One line of the report. A node that could not be read is one row with an empty cert.path.
struct ReportRow {
  std::string node;
  NodeCert cert;
  std::optional<long long> days_left;  // whole days until not_after, rounded down; absent when unreadable
  CertStatus status = CertStatus::Ok;
};

// The rows of every answer in order, each node's certificates in the order it gave them. A certificate
// whose not_after is at or before now is expired; one that ends less than warn_days days after now is
// expiring; a certificate or node that could not be read is unreadable.
std::vector<ReportRow> BuildRows(const std::vector<NodeAnswer>& answers, std::chrono::system_clock::time_point now,
                                 long long warn_days);

// Columns NODE, PATH, SUBJECT, ISSUER, NOT AFTER, DAYS LEFT, CA ("yes", "no", "-" when unreadable) and
// STATUS, each padded to its widest cell and two spaces apart; "-" fills what an unreadable row lacks.
// Every line ends with a line end.
std::string RenderTable(const std::vector<ReportRow>& rows);

// One JSON array, one object per row with "node", "path", "subject", "issuer", "not_after" (UTC, ISO
// 8601, or null), "days_left" (or null), "chains_to_ca", "status" and "reason" ("" when there is none).
// No line end.
std::string RenderJson(const std::vector<ReportRow>& rows);

// A line per finding, in row order, each ending with a line end:
//   "[ERROR] <node> unreadable: <reason>" for a node that could not be read,
//   "[ERROR] <node> <path> unreadable: <reason>",
//   "[ERROR] <node> <path> expired on <not after>",
//   "[WARNING] <node> <path> expires in <n> days, on <not after>",
//   "[WARNING] <node> <path>: <reason>" for a certificate that does not chain to its CA.
std::vector<std::string> FindingLines(const std::vector<ReportRow>& rows);

// 0 when every row is ok (a certificate that does not chain does not change it), 1 otherwise.
int ExitStatus(const std::vector<ReportRow>& rows);

}  // namespace corvane::certs
