/*
 * Keeps a per-thread pointer to the innermost HeldOutput: the scoped holder sets it and restores
 * the saved one, and Out, ErrOut and Log read it through CurrentHold.
 */
#include "console/held_output.hpp"

#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane::olog {
namespace {

thread_local HeldOutput* t_hold = nullptr;

}  // namespace

HeldOutput* CurrentHold() { return t_hold; }

ScopedHoldOutput::ScopedHoldOutput(HeldOutput& into) : saved_(t_hold) { t_hold = &into; }

ScopedHoldOutput::~ScopedHoldOutput() { t_hold = saved_; }

void HeldOutput::Release() {
  // When this holder is itself the current hold, Out and Log add back into entries_, so the list
  // being walked is moved out first.
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  for (const Entry& e : entries) {
    // Released inside a hold of its own, the output is held there.
    if (HeldOutput* outer = CurrentHold(); outer != nullptr && outer != this) {
      outer->Add(e.kind, e.text);
      continue;
    }
    switch (e.kind) {
      case Kind::kOut:
        Out(e.text);
        break;
      case Kind::kErr:
        ErrOut(e.text);
        break;
      case Kind::kLog:
        WriteLogLine(e.text);
        break;
    }
  }
}

}  // namespace corvane::olog
