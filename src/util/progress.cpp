/*
 * Shows a label and its elapsed seconds on the status line and keeps them current from a
 * background thread. The constructor draws once and starts Run. Run redraws every second until the
 * destructor sets stop_ under mu_, wakes it, joins it and clears the line. Text reads label_ and
 * start_ under mu_, so SetLabel and the refresher never see them half-changed.
 */
#include "util/progress.hpp"

#include <fmt/format.h>

#include "console/status_line.hpp"
#include "util/clock.hpp"

namespace corvane::utils {
namespace {

// How often the shown seconds are brought up to date. This only paces the display; nothing waits on it.
constexpr std::chrono::seconds kRefresh{1};

}  // namespace

WaitProgress::WaitProgress(std::string label, std::chrono::seconds limit)
    : label_(std::move(label)), limit_(limit), shown_(olog::ProgressShown()) {
  if (!shown_) return;
  start_ = Now();
  Refresh();
  refresher_ = std::thread([this] { Run(); });
}

WaitProgress::~WaitProgress() {
  if (!shown_) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  refresher_.join();
  olog::ClearStatus();
}

void WaitProgress::SetLabel(std::string label, bool restart) {
  if (!shown_) return;
  {
    std::lock_guard lock(mu_);
    label_ = std::move(label);
    if (restart) start_ = Now();
  }
  Refresh();
}

std::string WaitProgress::Text() {
  std::lock_guard lock(mu_);
  auto spent = std::chrono::duration_cast<std::chrono::seconds>(Now() - start_).count();
  // A clock that steps backwards would give negative seconds; they show as 0.
  if (spent < 0) spent = 0;
  if (limit_.count() > 0) return fmt::format("{}: {} s of {} s", label_, spent, limit_.count());
  return fmt::format("{}: {} s", label_, spent);
}

void WaitProgress::Refresh() {
  if (!shown_) return;
  olog::SetStatus(Text());
}

void WaitProgress::Run() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, kRefresh, [this] { return stop_; })) {
    // The lock is dropped while drawing because Refresh calls Text, which locks mu_ again; keeping
    // it would deadlock.
    lock.unlock();
    Refresh();
    lock.lock();
  }
}

}  // namespace corvane::utils
