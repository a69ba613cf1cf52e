// What one node sends back when another runs "/usr/bin/corvane certs --node-json" there: its
// certificates (node_certs.hpp) as one line of JSON, which the asking master picks out of the run's
// standard output (the start-up warning comes before it).
//
// The line is an object {"certs": [...]} whose entries hold "path", "subject", "issuer", "not_after"
// (x509/x509.hpp IsoUtc, or null when unreadable), "chains_to_ca", "ca" and "reason". Newer fields
// may be added; readers ignore what they do not know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "certs/node_certs.hpp"
#include "util/error.hpp"

namespace corvane::certs {

// The hidden option of the certs word that makes a node answer for itself.
inline constexpr std::string_view kNodeJsonOption = "--node-json";

// The report line, without a line end.
std::string NodeReportLine(const std::vector<NodeCert>& certs);

// The certificates of the first line of output that is a report line. Fails with "no certificate report
// in the output" when no line is one, or "invalid certificate report: <why>" when the line is malformed.
Result<std::vector<NodeCert>> ParseNodeReport(std::string_view output);

}  // namespace corvane::certs
