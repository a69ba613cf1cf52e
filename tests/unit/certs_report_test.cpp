// The report: statuses from one clock and window, the aligned table, the JSON array, the finding lines
// and the exit status.
#include "certs/report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "x509/x509.hpp"

namespace corvane::certs {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

// Every row in this file is built against this one instant, so each expected NOT AFTER time and
// days count below is kReportNow plus the duration passed to Cert.
const system_clock::time_point kReportNow = *ParseIsoUtc("2026-12-16T12:00:00Z");

// Makes a readable certificate that expires `left` after kReportNow. Callers vary only the path,
// expiry, chaining and reason, so the SUBJECT and ISSUER columns read the same in every row.
NodeCert Cert(std::string path, system_clock::duration left, bool chains = true, std::string reason = "") {
  return NodeCert{.path = std::move(path),
                  .subject = "CN=x",
                  .issuer = "CN=kubernetes",
                  .not_after = kReportNow + left,
                  .chains_to_ca = chains,
                  .ca = "/etc/kubernetes/pki/ca.crt",
                  .reason = std::move(reason)};
}

TEST(CertsReportTest, StatusAndDaysLeftAroundTheWindow) {
  struct Case {
    system_clock::duration left;
    long long warn_days;
    long long days_left;
    CertStatus status;
  };
  // The cases show that days_left is rounded down rather than toward zero: one second short of 30
  // days gives 29, and one second past expiry gives -1, not 0. A certificate is Expiring only
  // while the time left is strictly under warn_days days. It is Expired once the time left is zero
  // or less, so at exactly 30 days with a 30-day window it is still Ok.
  const Case cases[] = {
      {hours(24 * 90), 30, 90, CertStatus::Ok},
      {hours(24 * 30), 30, 30, CertStatus::Ok},                  // exactly the window: not within it
      {hours(24 * 30) - seconds(1), 30, 29, CertStatus::Expiring},
      {hours(24 * 10), 30, 10, CertStatus::Expiring},
      {hours(24 * 10), 5, 10, CertStatus::Ok},
      {seconds(1), 0, 0, CertStatus::Ok},                        // a window of 0 flags only what has expired
      {seconds(0), 0, 0, CertStatus::Expired},
      {-seconds(1), 30, -1, CertStatus::Expired},
      {-hours(24 * 3), 30, -3, CertStatus::Expired},
  };
  for (const Case& c : cases) {
    // Each case builds a report with one node and one certificate, so rows[0] is that
    // certificate's row.
    const auto rows = BuildRows({{"n", std::vector<NodeCert>{Cert("/p", c.left)}}}, kReportNow, c.warn_days);
    ASSERT_EQ(rows.size(), 1u);
    // Several cases share a window and a status, so a failure is labelled with the remaining
    // seconds to tell them apart.
    SCOPED_TRACE(std::chrono::duration_cast<seconds>(c.left).count());
    EXPECT_EQ(rows[0].days_left, c.days_left);
    // Comparing through StatusText makes a mismatch print the status words rather than enum
    // values.
    EXPECT_EQ(StatusText(rows[0].status), StatusText(c.status));
    // Any status other than Ok, whether Expiring or Expired, makes the exit status 1.
    EXPECT_EQ(ExitStatus(rows), c.status == CertStatus::Ok ? 0 : 1);
  }
}

// A cluster of three nodes: a healthy master, one with an expiring and a foreign certificate, and one
// that could not be read.
std::vector<ReportRow> ReportCluster() {
  // The second node mixes three certificates: one that is expiring, one that is Ok but does not
  // chain, and a NodeCert holding only a path, a CA and a reason, which reports as unreadable. The
  // third node is an error result, so the whole node becomes a single row with no path.
  return BuildRows(
      {{"198.18.0.1", std::vector<NodeCert>{Cert("/etc/kubernetes/pki/ca.crt", hours(24 * 3650))}},
       {"198.18.0.2",
        std::vector<NodeCert>{
            Cert("/etc/kubernetes/pki/apiserver.crt", hours(24 * 10)),
            Cert("/etc/kubernetes/admin.conf", hours(24 * 100), false,
                 "does not chain to /etc/kubernetes/pki/ca.crt: unable to get local issuer certificate"),
            NodeCert{.path = "/etc/kubernetes/pki/bad.crt", .ca = "/etc/kubernetes/pki/ca.crt",
                     .reason = "no PEM certificate in the text"}}},
       {"198.18.0.3", std::unexpected(Error("Process exited with status 1"))}},
      kReportNow, 30);
}

TEST(CertsReportTest, TableIsAlignedWithTheCaShownAndDashesForTheUnread) {
  // Each column is padded to its widest cell plus two spaces (NODE: 10 characters wide, so 12),
  // and the last column is not padded. An unread node shows a dash in every column after NODE; an
  // unreadable file shows its path and dashes after it. CA reads yes or no from chains_to_ca.
  EXPECT_EQ(RenderTable(ReportCluster()),
            "NODE        PATH                               SUBJECT  ISSUER         NOT AFTER             DAYS LEFT  CA   STATUS\n"
            "198.18.0.1  /etc/kubernetes/pki/ca.crt         CN=x     CN=kubernetes  2036-12-13T12:00:00Z  3650       yes  ok\n"
            "198.18.0.2  /etc/kubernetes/pki/apiserver.crt  CN=x     CN=kubernetes  2026-12-26T12:00:00Z  10         yes  expiring\n"
            "198.18.0.2  /etc/kubernetes/admin.conf         CN=x     CN=kubernetes  2027-03-26T12:00:00Z  100        no   ok\n"
            "198.18.0.2  /etc/kubernetes/pki/bad.crt        -        -              -                     -          -    unreadable\n"
            "198.18.0.3  -                                  -        -              -                     -          -    unreadable\n");
  // Only the header when nothing was found.
  EXPECT_EQ(RenderTable({}), "NODE  PATH  SUBJECT  ISSUER  NOT AFTER  DAYS LEFT  CA  STATUS\n");
}

TEST(CertsReportTest, FindingLinesNameEachFindingOnce) {
  // One line per problem, in row order. An expiring certificate is named with its date, a
  // certificate that does not chain gets its reason after a colon, and unreadable files and nodes
  // are reported at ERROR. The healthy row on the first node gives no line.
  EXPECT_EQ(FindingLines(ReportCluster()),
            (std::vector<std::string>{
                "[WARNING] 198.18.0.2 /etc/kubernetes/pki/apiserver.crt expires in 10 days, on 2026-12-26T12:00:00Z\n",
                "[WARNING] 198.18.0.2 /etc/kubernetes/admin.conf: does not chain to /etc/kubernetes/pki/ca.crt: "
                "unable to get local issuer certificate\n",
                "[ERROR] 198.18.0.2 /etc/kubernetes/pki/bad.crt unreadable: no PEM certificate in the text\n",
                "[ERROR] 198.18.0.3 unreadable: Process exited with status 1\n",
            }));
  // An expired certificate is reported at ERROR, and a single day is written "1 day", not "1
  // days".
  const auto expired =
      BuildRows({{"n", std::vector<NodeCert>{Cert("/a", -hours(1)), Cert("/b", hours(24))}}}, kReportNow, 30);
  EXPECT_EQ(FindingLines(expired),
            (std::vector<std::string>{"[ERROR] n /a expired on 2026-12-16T11:00:00Z\n",
                                      "[WARNING] n /b expires in 1 day, on 2026-12-17T12:00:00Z\n"}));
  // Expiring and unreadable rows together make the cluster's exit status 1.
  EXPECT_EQ(ExitStatus(ReportCluster()), 1);
}

TEST(CertsReportTest, ChainingAloneDoesNotChangeTheExitStatus) {
  // The certificate has 100 days left and only fails to chain, so its status stays Ok.
  const auto rows =
      BuildRows({{"n", std::vector<NodeCert>{Cert("/a", hours(24 * 100), false, "does not chain")}}}, kReportNow, 30);
  // A chaining failure alone leaves the exit status at 0, yet the finding line below is still
  // produced.
  EXPECT_EQ(ExitStatus(rows), 0);
  EXPECT_EQ(FindingLines(rows), std::vector<std::string>{"[WARNING] n /a: does not chain\n"});
}

TEST(CertsReportTest, JsonHasStableFieldsAndNullsForTheUnread) {
  const nlohmann::json doc = nlohmann::json::parse(RenderJson(ReportCluster()));
  ASSERT_TRUE(doc.is_array());
  // Five rows: one for the first node, three for the second and one for the failed third.
  ASSERT_EQ(doc.size(), 5u);
  // nlohmann::json's default object keeps keys sorted, so the alphabetical list checks which
  // fields every row carries, unread rows included, not the order in which they were written.
  for (const auto& o : doc) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"chains_to_ca", "days_left", "issuer", "node", "not_after", "path",
                                              "reason", "status", "subject"}));
  }
  // A readable row carries an empty reason string, not null.
  EXPECT_EQ(doc[1], nlohmann::json::parse(R"({"node":"198.18.0.2","path":"/etc/kubernetes/pki/apiserver.crt",
      "subject":"CN=x","issuer":"CN=kubernetes","not_after":"2026-12-26T12:00:00Z","days_left":10,
      "chains_to_ca":true,"status":"expiring","reason":""})"));
  // In the failed node's row the string fields are empty, the time and day fields are null, and
  // the node's error text becomes the reason.
  EXPECT_EQ(doc[4], nlohmann::json::parse(R"({"node":"198.18.0.3","path":"","subject":"","issuer":"",
      "not_after":null,"days_left":null,"chains_to_ca":false,"status":"unreadable",
      "reason":"Process exited with status 1"})"));
  // The admin.conf row, which does not chain.
  EXPECT_EQ(doc[2]["chains_to_ca"], false);
  // An empty report renders as an empty array with no whitespace.
  EXPECT_EQ(RenderJson({}), "[]");
}

}  // namespace
}  // namespace corvane::certs
