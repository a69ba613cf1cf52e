// Progress of one long wait, on the console's status line (olog::SetStatus): what is awaited and the
// seconds spent on it so far, read from the clock seam and refreshed every second while the object
// lives. Where the console shows no progress (olog::ProgressShown() false) the object does nothing at
// all: no thread, no output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::utils {

class WaitProgress {
 public:
  // Shows "<label>: N s", or "<label>: N s of L s" when limit is positive, at once.
  explicit WaitProgress(std::string label, std::chrono::seconds limit = std::chrono::seconds(0));
  // Stops refreshing and removes the status line.
  ~WaitProgress();
  WaitProgress(const WaitProgress&) = delete;
  WaitProgress& operator=(const WaitProgress&) = delete;

  // Changes what is shown and draws it now; with restart the seconds count from now again.
  void SetLabel(std::string label, bool restart = false);
  // Draws the line now (the refresher calls this every second).
  void Refresh();
  // The text the line shows at this moment (while shown).
  std::string Text();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::string label_;
  std::chrono::seconds limit_;
  std::chrono::system_clock::time_point start_;
  bool stop_ = false;
  bool shown_ = false;
  std::thread refresher_;
};

}  // namespace corvane::utils
