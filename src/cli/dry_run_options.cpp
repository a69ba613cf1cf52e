/*
 * Parses the dry-run command line into DryRunOptions. It validates the word count and node type,
 * then walks the remaining words in order, setting a field for each recognised option and
 * rejecting any other word. When an option repeats, the later one overwrites the earlier.
 */
#include "cli/dry_run_options.hpp"

#include <fmt/format.h>

#include "util/strings.hpp"

namespace corvane::cli {
namespace {

std::string After(const std::string& word, std::string_view marker) {
  // Every caller has already ensured the marker is present, so find does not return npos; the
  // value is everything after the marker's first occurrence.
  return word.substr(word.find(marker) + marker.size());
}

}  // namespace

Result<DryRunOptions> ParseDryRunOptions(const std::vector<std::string>& argv) {
  using utils::FormatList;
  // argv[0] is the program name, so the words after it number argv.size() - 1.
  const size_t words = argv.size() - 1;
  // Two to six words after the program name: the command word and the node type, then at most four
  // options. {"corvane","dry-run"} has one word and fails.
  if (words < 2 || words > 6) {
    return Fail(fmt::format("Invalid Arguments Args: {}, Len: {}", FormatList(argv), argv.size()));
  }
  DryRunOptions opts;
  opts.node_type = argv[2];
  if (opts.node_type != "ha-master" && opts.node_type != "master" && opts.node_type != "client" &&
      opts.node_type != "worker") {
    return Fail(fmt::format("dry-run needs either [master|ha-master] or [client]: Args: {}, Len: {}",
                            FormatList(argv), argv.size()));
  }
  for (size_t i = 3; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "ipvs") {
      opts.ipvs = true;
    } else if (w.starts_with("--assume") && w.find("--assume=") != std::string::npos) {
      std::string v = utils::ToLower(utils::TrimSpace(After(w, "--assume=")));
      // The value is trimmed and lower-cased, so "--assume= YES" counts; any other value, such as
      // "no", leaves assume false.
      if (v == "yes" || v == "y") opts.assume = true;
    } else if (w.starts_with("--skip")) {
      return Fail("The option --skip has been removed for this command(dry-run). Please use --assume=yes instead");
    } else if (w.starts_with("--port") && w.find("--port=") != std::string::npos) {
      std::string v = utils::TrimSpace(After(w, "--port="));
      long long port = 0;
      // A port that does not parse as an integer is ignored and "6443" stays. When it does parse,
      // the trimmed text is stored, not the parsed number.
      if (utils::ParseInt(v, port)) opts.port = v;
    } else if (w.starts_with("--keepalived=")) {
      std::string v = utils::TrimSpace(After(w, "--keepalived="));
      if (v.empty()) return Fail("options expect a valid IP address (--keepalived=x.x.x.x)");
      opts.keepalived = true;
      opts.vip = v;
    } else {
      return Fail(fmt::format("Invalid argument detected {}, {}", FormatList(argv), w));
    }
  }
  return opts;
}

}  // namespace corvane::cli
