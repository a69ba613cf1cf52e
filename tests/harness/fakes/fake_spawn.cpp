/*
 * Holds a ScopedSpawnHook built from a lambda that joins each request's program and args into one
 * line, logs it, and answers from the most recently added rule whose prefix begins that line.
 * rules_ and commands_ran_ have no lock.
 */
#include "harness/fakes/fake_spawn.hpp"

#include "util/strings.hpp"

namespace corvane::testing {

FakeSpawn::FakeSpawn()
    : hook_([this](const exec::SpawnRequest& req, const exec::OutputSink& out, const exec::OutputSink& err) {
        std::string line = req.program;
        for (const std::string& a : req.args) line += " " + a;
        commands_ran_.push_back(line);
        FakeAnswer answer;
        // Scanning backwards makes later rules win: with rules "tar" then "tar -x", the line "tar
        // -xf a" takes the second. With no match, the default FakeAnswer is a started run with no
        // output and status 0.
        for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
          if (line.starts_with(it->prefix)) {
            answer = it->fn(line);
            break;
          }
        }
        exec::SpawnOutcome outcome;
        if (answer.not_found) {
          // A not_found answer returns before started is set, so none of its output is delivered.
          outcome.start_error = "exec: \"" + req.program + "\": executable file not found in $PATH";
          return outcome;
        }
        outcome.started = true;
        if (!answer.out.empty() && out) out(answer.out);
        if (!answer.err.empty() && err) err(answer.err);
        outcome.timed_out = answer.timed_out;
        // A timed-out answer reports exit status -1 and signal 9.
        outcome.exit_status = answer.timed_out ? -1 : answer.exit_status;
        if (answer.timed_out) outcome.term_signal = 9;
        return outcome;
      }) {}

FakeSpawn::~FakeSpawn() = default;

void FakeSpawn::On(std::string prefix, FakeAnswer answer) {
  // The answer is copied into the lambda, so each match gets the same answer.
  rules_.push_back({std::move(prefix), [answer](const std::string&) { return answer; }});
}

void FakeSpawn::On(std::string prefix, std::function<FakeAnswer(const std::string&)> fn) {
  rules_.push_back({std::move(prefix), std::move(fn)});
}

}  // namespace corvane::testing
