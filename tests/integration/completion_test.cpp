// The bash completion script as built: sourced into bash with bash-completion's own functions, asked the
// way readline asks (COMP_WORDS, COMP_CWORD, COMP_LINE, COMP_POINT), its answer read from COMPREPLY.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/fakes/command.hpp"
#include "release/catalogue.hpp"

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

const std::string kScript = std::string(CORVANE_BUILD_DIR) + "/share/bash-completion/completions/corvane";
const std::string kBashCompletion = "/usr/share/bash-completion/bash_completion";

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The words bash makes of a command line with the cursor at its end: split at blanks, "=" a word of its
// own (it is in COMP_WORDBREAKS), an empty last word after a trailing blank.
Words BashWords(const std::string& line) {
  Words words;
  std::string cur;
  bool in_word = false;
  for (char c : line) {
    if (c == ' ') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else if (c == '=') {
      if (in_word) words.push_back(cur);
      words.push_back("=");
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word || line.ends_with(' ')) words.push_back(cur);
  return words;
}

// COMPREPLY for the line, sorted.
Words Complete(const std::string& line) {
  Words words = BashWords(line);
  std::string array;
  for (const auto& w : words) array += " " + Quote(w);
  const std::string& cur = words.back();
  const std::string prev = words.size() > 1 ? words[words.size() - 2] : "";
  std::string script = "source " + Quote(kBashCompletion) + " && source " + Quote(kScript) + " || exit 3\n" +
                       "COMP_WORDS=(" + array + ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                       "\nCOMP_LINE=" + Quote(line) + "\nCOMP_POINT=${#COMP_LINE}\n" + "_corvane corvane " +
                       Quote(cur) + " " + Quote(prev) + "\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const corvane::testing::RunResult bash =
      corvane::testing::RunToCompletion({"bash", "--norc", "--noprofile", "-c", script});
  if (bash.status != 0) return {"<bash status " + std::to_string(bash.status) + ">", bash.err};
  const std::string& out = bash.out;
  Words reply;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl > start) reply.push_back(out.substr(start, nl - start));
  }
  std::sort(reply.begin(), reply.end());
  return reply;
}

Words Releases(const std::string& prefix) {
  Words r;
  for (const auto& row : corvane::release::BuiltInReleaseImages()) {
    if (!row.Deprecated && row.Release.starts_with(prefix) && std::find(r.begin(), r.end(), row.Release) == r.end()) {
      r.push_back(row.Release);
    }
  }
  std::sort(r.begin(), r.end());
  return r;
}

TEST(CompletionTest, ScriptIsBuilt) { ASSERT_TRUE(fs::exists(kScript)) << kScript; }

TEST(CompletionTest, WordsAndOptions) {
  struct Case {
    std::string line;
    Words want;
  };
  const Case cases[] = {
      // Visible words only: never -k, etcd, docker, kube, restoreEtcd, fixEtcdYaml.
      {"corvane ", {"addon", "backup", "certs", "down", "dry-run", "image", "join", "registry", "restore", "up",
                    "update", "upgrade", "verify"}},
      {"corvane c", {"certs"}},
      {"corvane v", {"verify"}},
      {"corvane verify backup.tar --", {"--json"}},
      {"corvane verify backup.tar --json --", {}},
      {"corvane backup /var/backups --", {"--keep=", "--no-verify"}},
      {"corvane backup /var/backups --k", {"--keep="}},
      {"corvane backup /var/backups --keep=", {}},
      {"corvane backup /var/backups --keep=3 --", {"--no-verify"}},
      {"corvane backup /var/backups --no-verify --", {"--keep="}},
      {"corvane backup --", {}},
      // Each option once, never the word one node runs on another.
      {"corvane certs ", {"--json", "--warn-days=", "renew"}},
      {"corvane certs r", {"renew"}},
      {"corvane certs renew /nowhere/x /nowhere/ ", {}},
      {"corvane certs --json ", {"--warn-days="}},
      {"corvane certs --warn-days=30 ", {"--json"}},
      {"corvane certs --warn-days=", {}},
      {"corvane certs --n", {}},
      {"corvane d", {"down", "dry-run"}},
      {"corvane -", {}},
      {"corvane e", {}},
      {"corvane down ", {}},  // never "--skip"
      {"corvane dry-run ", {"client", "ha-master", "master", "worker"}},
      {"corvane dry-run h", {"ha-master"}},
      // Every option of the node checks, each once.
      {"corvane dry-run master ", {"--assume=yes", "--keepalived=", "--port=", "ipvs"}},
      {"corvane dry-run master --p", {"--port="}},
      {"corvane dry-run master --assume=", {"yes"}},
      {"corvane dry-run ha-master --assume=yes ", {"--keepalived=", "--port=", "ipvs"}},
      {"corvane dry-run ha-master ipvs --port=7443 ", {"--assume=yes", "--keepalived="}},
      {"corvane dry-run ha-master --port=", {}},
      {"corvane dry-run ha-master --keepalived=", {}},
      {"corvane dry-run worker ipvs --port=7443 --keepalived=10.0.0.5 --assume=yes ", {}},
      {"corvane registry ", {"--from", "--local", "--to", "--version"}},
      {"corvane registry --local --to reg.test/k8s ", {"--version"}},
      {"corvane registry --to reg.test/k8s --from a.test/k8s --version v1.0.0 ", {}},
      {"corvane registry --to ", {}},
      {"corvane restore backup.tar --", {"--force"}},
      {"corvane update ", {"--plan", "--registry="}},
      // The preview's options, each once; "--json" only with "--plan", never "--plan-node-json".
      {"corvane upgrade --plan ", {"--json", "--registry="}},
      {"corvane upgrade --plan --json ", {"--registry="}},
      {"corvane update --registry=reg.test/k8s ", {"--plan"}},
      {"corvane update --registry=reg.test/k8s --plan ", {"--json"}},
      {"corvane upgrade --plan --registry=reg.test/k8s --json ", {}},
      {"corvane upgrade --plan-", {}},
      // The registry location is the user's own: the option is never offered again after its "=".
      {"corvane update --registry=", {}},
      {"corvane upgrade --registry=reg", {}},
      {"corvane addon ", {"delete", "deploy", "list"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(c.line), c.want) << "line: " << c.line;
}

TEST(CompletionTest, ReleasesComeFromTheBuiltInCatalogue) {
  const Words all = Releases("v");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(Complete("corvane registry --to reg.test/k8s --version "), all);
  EXPECT_EQ(Complete("corvane image "), all);
  const std::string first = all.front().substr(0, 5);  // "v1.NN"
  EXPECT_EQ(Complete("corvane registry --version " + first), Releases(first));
}

TEST(CompletionTest, FilesForUpAndRestoreDirectoriesForBackupAndCertsRenew) {
  const fs::path dir = fs::temp_directory_path() / ("corvane-completion-" + std::to_string(getpid()));
  fs::create_directories(dir / "backups");
  std::ofstream(dir / "ha.yaml") << "clusters: []\n";
  std::ofstream(dir / "hb.tar") << "";
  const std::string d = dir.string();
  EXPECT_EQ(Complete("corvane up " + d + "/h"), (Words{d + "/ha.yaml", d + "/hb.tar"}));
  EXPECT_EQ(Complete("corvane up --assume=yes " + d + "/ha"), (Words{d + "/ha.yaml"}));
  EXPECT_EQ(Complete("corvane backup " + d + "/b"), (Words{d + "/backups"}));
  // backup writes into a directory: files are never offered.
  EXPECT_EQ(Complete("corvane backup " + d + "/"), (Words{d + "/backups"}));
  EXPECT_EQ(Complete("corvane backup " + d + "/h"), (Words{}));
  // certs renew takes a backup into its directory first.
  EXPECT_EQ(Complete("corvane certs renew " + d + "/"), (Words{d + "/backups"}));
  EXPECT_EQ(Complete("corvane certs renew " + d + "/backups " + d + "/"), (Words{}));
  EXPECT_EQ(Complete("corvane restore " + d + "/hb"), (Words{d + "/hb.tar"}));
  fs::remove_all(dir);
}

}  // namespace
