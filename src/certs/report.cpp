/*
 * Turns the certificates each node reported into report rows and renders them. BuildRows fixes
 * each row's status and whole days left against one now and warn_days. RenderTable, RenderJson and
 * FindingLines only read those rows, and ExitStatus reduces them to 0 or 1.
 */
#include "certs/report.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "x509/x509.hpp"

namespace corvane::certs {
namespace {

// Seconds in a day; days left are counted in whole days of this length.
constexpr long long kDay = 24 * 60 * 60;

// Division rounded toward negative infinity rather than toward zero: FloorDiv(-1, 86400) is -1
// where -1 / 86400 is 0, so a certificate that ended a second ago shows -1 days left.
long long FloorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::string_view StatusText(CertStatus status) {
  switch (status) {
    case CertStatus::Ok: return "ok";
    case CertStatus::Expiring: return "expiring";
    case CertStatus::Expired: return "expired";
    case CertStatus::Unreadable: return "unreadable";
  }
  // Reached only for a value outside the four enumerators.
  return "unreadable";
}

std::vector<ReportRow> BuildRows(const std::vector<NodeAnswer>& answers, std::chrono::system_clock::time_point now,
                                 long long warn_days) {
  std::vector<ReportRow> rows;
  for (const NodeAnswer& a : answers) {
    if (!a.certs) {
      // A node that could not answer becomes a single row with only its reason filled in and
      // status Unreadable.
      rows.push_back({.node = a.node, .cert = {.reason = a.certs.error().text()}, .status = CertStatus::Unreadable});
      continue;
    }
    for (const NodeCert& c : *a.certs) {
      ReportRow row{.node = a.node, .cert = c};
      // A certificate without not_after gets no days_left and is Unreadable.
      if (!c.not_after) {
        row.status = CertStatus::Unreadable;
      } else {
        const long long left =
            std::chrono::duration_cast<std::chrono::seconds>(*c.not_after - now).count();
        row.days_left = FloorDiv(left, kDay);
        // Expiry is decided on seconds, not days. For example, 86399 seconds left is 0 days but
        // not yet expired, so with warn_days 30 it is Expiring.
        if (left <= 0) {
          row.status = CertStatus::Expired;
        } else if (*row.days_left < warn_days) {
          row.status = CertStatus::Expiring;
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::string RenderTable(const std::vector<ReportRow>& rows) {
  using Line = std::array<std::string, 8>;
  std::vector<Line> lines = {{"NODE", "PATH", "SUBJECT", "ISSUER", "NOT AFTER", "DAYS LEFT", "CA", "STATUS"}};
  for (const ReportRow& r : rows) {
    // Whether not_after is present decides which cells show "-", the CA cell included, whatever
    // chains_to_ca holds.
    const bool read = r.cert.not_after.has_value();
    auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    lines.push_back({r.node, or_dash(r.cert.path), or_dash(r.cert.subject), or_dash(r.cert.issuer),
                     read ? IsoUtc(*r.cert.not_after) : "-", r.days_left ? std::to_string(*r.days_left) : "-",
                     read ? (r.cert.chains_to_ca ? "yes" : "no") : "-", std::string(StatusText(r.status))});
  }
  // The widths include the header line, so each column is at least as wide as its title.
  std::array<size_t, 8> width{};
  for (const Line& l : lines) {
    for (size_t i = 0; i < l.size(); ++i) width[i] = std::max(width[i], l[i].size());
  }
  std::string out;
  for (const Line& l : lines) {
    std::string text;
    for (size_t i = 0; i < l.size(); ++i) {
      // The last column is not padded, so no line ends in spaces.
      if (i + 1 == l.size()) {
        text += l[i];
      } else {
        text += fmt::format("{:<{}}  ", l[i], width[i]);
      }
    }
    out += text + "\n";
  }
  return out;
}

std::string RenderJson(const std::vector<ReportRow>& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (const ReportRow& r : rows) {
    list.push_back({{"node", r.node},
                    {"path", r.cert.path},
                    {"subject", r.cert.subject},
                    {"issuer", r.cert.issuer},
                    {"not_after", r.cert.not_after ? nlohmann::json(IsoUtc(*r.cert.not_after)) : nlohmann::json()},
                    {"days_left", r.days_left ? nlohmann::json(*r.days_left) : nlohmann::json()},
                    {"chains_to_ca", r.cert.chains_to_ca},
                    {"status", std::string(StatusText(r.status))},
                    {"reason", r.cert.reason}});
  }
  // dump(-1) gives compact one-line output, and the replace handler substitutes invalid UTF-8 in
  // any string, such as a subject, instead of throwing.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> FindingLines(const std::vector<ReportRow>& rows) {
  std::vector<std::string> lines;
  for (const ReportRow& r : rows) {
    const std::string& path = r.cert.path;
    switch (r.status) {
      case CertStatus::Unreadable:
        lines.push_back(path.empty() ? fmt::format("[ERROR] {} unreadable: {}\n", r.node, r.cert.reason)
                                     : fmt::format("[ERROR] {} {} unreadable: {}\n", r.node, path, r.cert.reason));
        // continue skips the chain warning below, so an unreadable row gets only its error line.
        continue;
      case CertStatus::Expired:
        // Only Expired and Expiring rows dereference not_after and days_left, and BuildRows sets
        // both for these statuses.
        lines.push_back(fmt::format("[ERROR] {} {} expired on {}\n", r.node, path, IsoUtc(*r.cert.not_after)));
        break;
      case CertStatus::Expiring:
        lines.push_back(fmt::format("[WARNING] {} {} expires in {} {}, on {}\n", r.node, path, *r.days_left,
                                    *r.days_left == 1 ? "day" : "days", IsoUtc(*r.cert.not_after)));
        break;
      case CertStatus::Ok:
        break;
    }
    // Reached for Ok, Expiring and Expired rows, so an expired certificate that also fails to
    // chain yields two lines.
    if (!r.cert.chains_to_ca) lines.push_back(fmt::format("[WARNING] {} {}: {}\n", r.node, path, r.cert.reason));
  }
  return lines;
}

int ExitStatus(const std::vector<ReportRow>& rows) {
  // Any status other than Ok, Unreadable included, gives 1; chains_to_ca is not consulted.
  return std::any_of(rows.begin(), rows.end(), [](const ReportRow& r) { return r.status != CertStatus::Ok; }) ? 1
                                                                                                                : 0;
}

}  // namespace corvane::certs
