/*
 * Routes argv to the step behind its command word. Dispatch checks word counts, slices out the
 * words each step expects (after the word or from it), and hands them to RunStep, RunDryRun or
 * RunWithStatus. Step errors and unset steps end the process through the error exit, and
 * word-count violations end it through usageExit. A returned value is therefore always an exit
 * status.
 */
#include "cli/dispatch.hpp"

#include "cli/usage.hpp"
#include "console/output.hpp"
#include "util/exit.hpp"

namespace corvane::cli {
namespace {

Words From(const Words& argv, size_t index) {
  // An index past the end yields no words instead of an invalid iterator range: argv of size 2
  // with index 2 gives an empty list.
  return index < argv.size() ? Words(argv.begin() + static_cast<long>(index), argv.end()) : Words{};
}

int RunStep(const Handler& handler, const std::string& word, const Words& words) {
  if (!handler) utils::ErrExit(Error("command " + word + " is not available in this build"));
  // A successful Status step maps to exit status 0.
  if (Status st = handler(words); !st) utils::ErrExit(st.error());
  return 0;
}

int RunDryRun(const Words& argv, const Commands& commands) {
  auto opts = ParseDryRunOptions(argv);
  if (!opts) utils::ErrExit(opts.error());
  if (!commands.dry_run) utils::ErrExit(Error("command dry-run is not available in this build"));
  auto failed = commands.dry_run(*opts);
  // An error from the check run ends the process, but failed checks do not: a count above zero
  // only adds the warning, and the exit status stays 0.
  if (!failed) utils::ErrExit(failed.error());
  olog::Out("\n");
  if (*failed != 0) olog::Out("[WARNING] Please fix your environment as suggested above\n");
  return 0;
}

// A step that decides the exit status itself.
int RunWithStatus(const std::function<Result<int>(const Words&)>& step, const std::string& word, const Words& words) {
  if (!step) utils::ErrExit(Error("command " + word + " is not available in this build"));
  auto status = step(words);
  if (!status) utils::ErrExit(status.error());
  return *status;
}

}  // namespace

int Dispatch(const Words& argv, const Commands& c) {
  // n counts the words after the program name: {"corvane","image","1.2"} gives n = 2, which the
  // image rule requires.
  const size_t n = argv.size() - 1;  // words after the program name
  if (n == 0) usageExit();
  const std::string& word = argv[1];
  const Words after = From(argv, 2);
  const Words from = From(argv, 1);

  if (word == "up") return RunStep(c.up, word, after);
  if (word == "dry-run") return RunDryRun(argv, c);
  if (word == "backup" || word == "restore") {
    olog::Out("Disaster Recovery\n");
    return RunStep(c.dr, word, from);
  }
  if (word == "image") {
    if (n != 2) usageExit();
    return RunStep(c.image, word, after);
  }
  if (word == "down") {
    // Accepts "down" alone or "down --skip"; any extra or different word falls through to the
    // usage text.
    if (n == 1 || (n == 2 && argv[2] == "--skip")) return RunStep(c.down, word, after);
    usageExit();
  }
  if (word == "update" || word == "upgrade") {
    // The preview never reaches the upgrade, wherever its option stands among the words.
    for (const std::string& w : after) {
      // The option may stand anywhere: "update --registry=x --plan" still runs the preview, which
      // gets the words from the command word on.
      if (w == "--plan" || w == "--plan-node-json") return RunWithStatus(c.update_plan, word, from);
    }
    return RunStep(c.update, word, from);
  }
  if (word == "registry") {
    if (n < 4) usageExit();
    return RunStep(c.registry, word, after);
  }
  if (word == "addon") {
    if (n < 2) usageExit();
    return RunStep(c.addon, word, from);
  }
  if (word == "join") {
    if (n == 1) utils::ErrExit(Error("Empty string pass to join"));
    return RunStep(c.join, word, after);
  }
  // The keepalived step receives no words even when more follow the flag.
  if (word == "-k" || word == "--keepalived") return RunStep(c.keepalived, word, {});
  if (word == "etcd") return RunStep(c.etcd, word, after);
  if (word == "docker") return RunStep(c.docker, word, from);
  if (word == "kube") {
    olog::Out("hidden kube - unsupported\n");
    return RunStep(c.kube, word, {});
  }
  if (word == "certs") return RunWithStatus(c.certs, word, after);
  if (word == "verify") return RunWithStatus(c.verify, word, after);
  if (word == "fixEtcdYaml" || word == "restoreEtcd") {
    if (n < 3) usageExit();
    // n >= 3 guarantees argv[2] and argv[3] exist; only those two are passed and further words are
    // ignored.
    Words two(argv.begin() + 2, argv.begin() + 4);
    return RunStep(word == "fixEtcdYaml" ? c.fix_etcd_yaml : c.restore_etcd, word, two);
  }
  // Any unknown command word ends here with the usage text.
  usageExit();
}

}  // namespace corvane::cli
