/*
 * Builds the cluster-wide certificate expiry report and routes the other certs subcommands.
 * HandleCerts passes renewal words to the renewal handlers and answers --node-json with this
 * node's own report line. Otherwise it reads the cluster description and collects one NodeAnswer
 * per node, which it hands to BuildRows. The masters come from the description: the local one is
 * read from disk and the rest are asked through AskNode. AskWorkers then uses the same LazySsh to
 * ask each worker the API server lists. IsListed keeps each address to one answer, and because
 * masters are collected before workers, a master is never asked twice.
 */
#include "certs/certs_command.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "certs/node_renew.hpp"
#include "certs/node_report.hpp"
#include "certs/renew_command.hpp"
#include "certs/report.hpp"
#include "kube/kube_api.hpp"
#include "kube/kube_json.hpp"
#include "config/cluster_config.hpp"
#include "config/node_layout.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/lazy_ssh.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"

namespace corvane::certs {
namespace {

constexpr std::string_view kWarnDaysOption = "--warn-days=";
// Larger windows are refused rather than overflowing the day arithmetic.
constexpr long long kMaxWarnDays = 100000;

// True only for a non-empty run of ASCII digits, so signs, spaces and an empty value after '=' are
// refused before any number parsing.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Runs the node-report command on address over SSH and parses what it prints; a failure to get the
// SSH settings or of the remote run becomes this node's failed answer, not an error of the whole
// report.
Result<std::vector<NodeCert>> AskNode(exec::LazySsh& ssh, const std::string& address) {
  const auto& settings = ssh.get();
  if (!settings) return Fail(settings.error());
  const std::string command = fmt::format("{} certs {}", paths::kInstalledBinary, kNodeJsonOption);
  // The SSH port is appended to the bare address the node lists carry.
  exec::RemoteOutput out = exec::RemoteExecV2(*settings, address + ":22", command);
  if (!out.ok()) {
    std::string reason = out.error->text();
    // An older corvane answers an unknown word with its usage text and status 1.
    if (utils::HasPrefix(reason, "Process exited with status")) {
      reason += fmt::format(" (\"{}\" failed there: a corvane older than the certs command answers so)", command);
    }
    return Fail(reason);
  }
  return ParseNodeReport(out.Stdout);
}

// Matches on NodeAnswer::node, which holds the address for every node that was asked, so a node
// named twice is asked only once.
bool IsListed(const std::vector<NodeAnswer>& answers, const std::string& node) {
  return std::any_of(answers.begin(), answers.end(), [&](const NodeAnswer& a) { return a.node == node; });
}

// The workers the API server lists: every node without the master label whose internal address is not
// one of the cluster description's masters.
void AskWorkers(exec::LazySsh& ssh, std::vector<NodeAnswer>& answers) {
  // A client that cannot be built is folded into the same failure as a failed listing, so both
  // give one answer named "workers" while the masters' answers stand.
  auto api = kube::NewAdminKubeCli();
  Result<std::vector<nlohmann::json>> nodes =
      api ? api->getAllNodes() : Result<std::vector<nlohmann::json>>(std::unexpected(api.error()));
  if (!nodes) {
    answers.push_back({"workers", Fail("cannot list the cluster's nodes: " + nodes.error().text())});
    return;
  }
  for (const nlohmann::json& node : *nodes) {
    const nlohmann::json& labels = kube::JsonAt(node, {"metadata", "labels"});
    // Master-labelled nodes are skipped here because the masters already came from the cluster
    // description.
    if (labels.is_object() && labels.contains(std::string(kube::kMasterLabel))) continue;
    std::string address;
    if (const nlohmann::json& list = kube::JsonAt(node, {"status", "addresses"}); list.is_array()) {
      for (const auto& a : list) {
        // With several InternalIP entries the last one wins.
        if (kube::JsonText(a, {"type"}) == "InternalIP") address = kube::JsonText(a, {"address"});
      }
    }
    const std::string name = kube::JsonText(node, {"metadata", "name"});
    if (address.empty()) {
      // Without an address the answer is keyed by the node's name instead.
      answers.push_back({name, Fail("node " + name + " has no InternalIP address")});
      continue;
    }
    // Catches a master the API server lists without the label, and a worker listed twice.
    if (IsListed(answers, address)) continue;
    answers.push_back({address, AskNode(ssh, address)});
  }
}

}  // namespace

// --node-json is honoured only as the sole word; next to any other word it falls to the
// unknown-option branch.
Result<CertsOptions> ParseCertsOptions(const std::vector<std::string>& words) {
  CertsOptions o;
  if (words.size() == 1 && words[0] == kNodeJsonOption) {
    o.node_json = true;
    return o;
  }
  for (const std::string& w : words) {
    if (w == "--json") {
      o.json = true;
    } else if (utils::HasPrefix(w, kWarnDaysOption)) {
      const std::string value = w.substr(kWarnDaysOption.size());
      long long days = 0;
      // Digits only, at most six of them, and no more than kMaxWarnDays: "030" passes as 30,
      // "1000000" fails on its length and "200000" fails on the limit.
      if (!AllDigits(value) || value.size() > 6 || !utils::ParseInt(value, days) || days > kMaxWarnDays) {
        return Fail(fmt::format("invalid value \"{}\" for --warn-days: expected a whole number of days, 0 or more",
                                value));
      }
      // A later --warn-days replaces an earlier one.
      o.warn_days = days;
    } else {
      return Fail(fmt::format("unknown option \"{}\" for certs (expected --json or --warn-days=N)", w));
    }
  }
  return o;
}

Result<int> HandleCerts(const std::vector<std::string>& words) {
  // Renewal is dispatched before option parsing, and only the words after "renew" are passed on.
  if (!words.empty() && words[0] == kRenewWord) {
    TRY_STATUS(HandleCertsRenew(std::vector<std::string>(words.begin() + 1, words.end())));
    return 0;
  }
  // The node-renew option must be the only word; the step name is the text after its '='.
  if (words.size() == 1 && utils::HasPrefix(words[0], kNodeRenewOption)) {
    // The master that asked sees only the error output of a failed run.
    if (Status st = HandleNodeRenew(std::string_view(words[0]).substr(kNodeRenewOption.size())); !st) {
      olog::ErrOut(st.error().text() + "\n");
      return Fail(st.error());
    }
    return 0;
  }
  TRY_ASSIGN(CertsOptions opts, ParseCertsOptions(words));
  if (opts.node_json) {
    // A node asked through AskNode prints this line to standard output, where ParseNodeReport
    // looks for it.
    olog::Out(NodeReportLine(ReadThisNode()) + "\n");
    return 0;
  }
  TRY_ASSIGN(config::ClusterConfig cfg, config::ReadHaConfigYaml(config::NodeLayout().description()));

  exec::LazySsh ssh(cfg.PrivateKey, cfg.User);
  std::vector<NodeAnswer> answers;
  for (const std::string& node : cfg.Nodes) {
    if (IsListed(answers, node)) continue;
    // The master running the command reads its own files directly rather than over SSH to itself.
    if (node == cfg.MyIp) {
      answers.push_back({node, ReadThisNode()});
    } else {
      answers.push_back({node, AskNode(ssh, node)});
    }
  }
  AskWorkers(ssh, answers);

  // The current time is taken once, after every answer is in, so all rows are judged against the
  // same moment.
  const std::vector<ReportRow> rows = BuildRows(answers, utils::Now(), opts.warn_days);
  // The status is computed before either rendering, so the JSON and the table forms return the
  // same value.
  const int status = ExitStatus(rows);
  olog::Log(fmt::format("certs: {} rows from {} nodes, exit status {}", rows.size(), answers.size(), status));
  if (opts.json) {
    olog::Out(RenderJson(rows) + "\n");
    return status;
  }
  olog::Out(RenderTable(rows));
  const std::vector<std::string> findings = FindingLines(rows);
  // A blank line separates the table from the findings only when there are findings.
  if (!findings.empty()) olog::Out("\n");
  for (const std::string& line : findings) olog::Out(line);
  return status;
}

}  // namespace corvane::certs
