// What one node sends back and how the asking master reads it out of a run's output.
#include "certs/node_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x509/x509.hpp"

namespace corvane::certs {
namespace {

// The report is one line, so ParseNodeReport can pick it out of a run's output that has other
// lines around it, here a warning before it and a blank line. Parsing it gives back an equal
// vector.
TEST(NodeReportTest, LineSurvivesTheStartUpWarningAroundIt) {
  // A readable entry with every field set, and an unreadable one with only path, ca and reason.
  // Both must round trip, including the missing not_after.
  const std::vector<NodeCert> certs = {
      {.path = "/etc/kubernetes/pki/apiserver.crt", .subject = "CN=kube-apiserver", .issuer = "CN=kubernetes",
       .not_after = *ParseIsoUtc("2027-01-02T03:04:05Z"), .chains_to_ca = true, .ca = "/etc/kubernetes/pki/ca.crt"},
      {.path = "/etc/kubernetes/pki/bad.crt", .ca = "/etc/kubernetes/pki/ca.crt",
       .reason = "no PEM certificate in the text"},
  };
  const std::string line = NodeReportLine(certs);
  // A newline inside the line would split it and break the search for it in output.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const std::string output =
      "\n[WARNING] corvane is being deprecated and will be replaced in a future release\n" + line + "\n";
  auto back = ParseNodeReport(output);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, certs);
  // An empty list still produces a line, and that line parses to an empty vector. It is not an
  // error, unlike output with no report at all.
  auto empty = ParseNodeReport(NodeReportLine({}) + "\n");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

// Output without a report line fails with one fixed message. Reports with wrongly typed fields or
// a bad time fail with "invalid certificate report: " and the detail.
TEST(NodeReportTest, OutputWithoutAReportOrAMalformedOneFails) {
  struct Case {
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      // What an older corvane prints for a word it does not know.
      {"\n[WARNING] corvane is being deprecated and will be replaced in a future release\ncorvane by Tarsel "
       "Linux\n\nUsage:\n\tup      <config file>\n",
       "no certificate report in the output"},
      {"", "no certificate report in the output"},
      {"{\"certs\": 1}\n", "invalid certificate report: certs is not a list"},
      {"{\"certs\":[{\"path\":\"/p\"}]}\n", "invalid certificate report: field subject is not a text"},
      {"{\"certs\":[{\"path\":\"/p\",\"subject\":\"\",\"issuer\":\"\",\"ca\":\"\",\"reason\":\"\","
       "\"chains_to_ca\":true,\"not_after\":\"tomorrow\"}]}\n",
       "invalid certificate report: invalid time \"tomorrow\""},
      {"{\"certs\":[{\"path\":\"/p\",\"subject\":\"\",\"issuer\":\"\",\"ca\":\"\",\"reason\":\"\","
       "\"chains_to_ca\":\"yes\",\"not_after\":null}]}\n",
       "invalid certificate report: field chains_to_ca is not a boolean"},
  };
  for (const Case& c : cases) {
    auto got = ParseNodeReport(c.output);
    ASSERT_FALSE(got) << c.output;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // JSON cut off in the middle of an object. Only the prefix is checked, because the rest comes
  // from the JSON parser.
  auto cut = ParseNodeReport("{\"certs\":[{\"path\"\n");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text().rfind("invalid certificate report: ", 0), 0u) << cut.error().text();
}

// Only the form with "T" and a closing "Z" is accepted, and it round trips to the same text. A
// space separator, a missing zone, a numeric offset and trailing characters are all rejected.
TEST(NodeReportTest, IsoTimesRoundTripAndRejectOtherForms) {
  for (const char* t : {"1970-01-01T00:00:00Z", "2027-01-02T03:04:05Z", "2049-12-31T23:59:59Z"}) {
    auto parsed = ParseIsoUtc(t);
    ASSERT_TRUE(parsed) << t;
    EXPECT_EQ(IsoUtc(*parsed), t);
  }
  for (const char* t : {"", "2027-01-02 03:04:05Z", "2027-01-02T03:04:05", "2027-01-02T03:04:05+00:00",
                        "2027-01-02T03:04:05Zx"}) {
    EXPECT_FALSE(ParseIsoUtc(t)) << t;
  }
}

}  // namespace
}  // namespace corvane::certs
