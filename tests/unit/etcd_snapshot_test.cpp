#include "etcd/etcd_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "util/clock.hpp"

namespace corvane::etcd {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A database image of `pages` 4 KiB pages followed by its SHA-256, as etcd streams it.
std::string Stream(int pages) {
  std::string db(static_cast<size_t>(pages) * 4096, '\0');
  for (size_t i = 0; i < db.size(); ++i) db[i] = static_cast<char>(i * 31 % 251);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(db.data()), db.size(), sum);
  return db + std::string(reinterpret_cast<char*>(sum), sizeof sum);
}

class SnapshotWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("snapwriter-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    target_ = (dir_ / "etcd-snap.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Feeds the stream in uneven chunks, so the checksum straddles chunk boundaries.
  Result<unsigned long long> Feed(const std::string& stream) {
    SnapshotWriter w(target_);
    if (auto st = w.Open(); !st) return std::unexpected(st.error());
    for (size_t pos = 0; pos < stream.size(); pos += 1000) {
      if (auto st = w.Write(std::string_view(stream).substr(pos, 1000)); !st) return std::unexpected(st.error());
    }
    return w.Commit();
  }

  fs::path dir_;
  std::string target_;
};

TEST_F(SnapshotWriterTest, CompleteStreamLandsWhole0600) {
  std::string stream = Stream(3);
  auto size = Feed(stream);
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, 3u * 4096u);
  std::ifstream in(target_, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, stream);
  struct stat st{};
  ::stat(target_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(target_ + ".part"));
}

// The size and SHA-256 the writer hands over are those of the file it wrote, however the stream came in
// pieces: pieces that end inside the checksum, a last piece shorter than it, all of it in one piece.
TEST_F(SnapshotWriterTest, HandsOverTheSizeAndSha256OfTheFileItWrote) {
  const std::string stream = Stream(3);  // 12,320 bytes
  for (const size_t piece : {size_t{1000}, size_t{7}, size_t{12300}, stream.size()}) {
    SCOPED_TRACE(piece);
    SnapshotWriter w(target_);
    ASSERT_TRUE(w.Open());
    EXPECT_TRUE(w.File().sha256.empty());
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
      ASSERT_TRUE(w.Write(std::string_view(stream).substr(pos, piece)));
    }
    ASSERT_TRUE(w.Commit());
    std::ifstream in(target_, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(written.data()), written.size(), sum);
    std::string hex;
    for (unsigned char b : sum) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(w.File().size, static_cast<std::int64_t>(written.size()));
    EXPECT_EQ(w.File().sha256, hex);
  }
}

TEST_F(SnapshotWriterTest, DamagedOrShortStreamsLeaveNothingAndKeepAnOlderSnapshot) {
  std::ofstream(target_) << "older snapshot";
  std::string good = Stream(2);
  std::string flipped = good;
  flipped[5000] ^= 1;
  const std::string cases[] = {
      good.substr(0, good.size() - 1),  // cut inside the checksum
      good.substr(0, 4096),             // cut at a page boundary
      flipped,                          // damaged data
      "",                               // nothing at all
  };
  for (const std::string& stream : cases) {
    auto r = Feed(stream);
    EXPECT_FALSE(r) << stream.size();
    EXPECT_FALSE(fs::exists(target_ + ".part"));
    std::ifstream in(target_);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "older snapshot");
  }
}

// A member's snapshot stream and the time it takes, on a clock the test moves (utils::ScopedClock): the
// stall watch runs on a thread of its own, so the test waits (for real, but only on events) until the
// watch has looked at the clock after each move, or has broken the stream off.
class StreamTimeline {
 public:
  StreamTimeline()
      : main_(std::this_thread::get_id()),
        clock_([](std::chrono::milliseconds) {}, [this] { return Now(); }) {}

  // Moves the clock on and waits until the watch has judged the new time (two looks begun after the move:
  // each look reads and judges the time in one go, before the operation can mark anything) or has broken
  // the stream off.
  void Pass(std::chrono::seconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    now_ += d;
    const int seen = looks_;
    Await(lock, [&] { return looks_ >= seen + 2 || cancelled_; });
  }
  // Moves the clock on and waits until the watch breaks the stream off.
  void PassUntilCancelled(std::chrono::seconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    now_ += d;
    Await(lock, [&] { return cancelled_; });
  }
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  bool cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

 private:
  std::chrono::system_clock::time_point Now() {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::this_thread::get_id() != main_) {
      ++looks_;
      cv_.notify_all();
    }
    return std::chrono::system_clock::time_point{} + now_;
  }
  template <typename Pred>
  void Await(std::unique_lock<std::mutex>& lock, Pred done) {
    // A guard against a hung test, not a timing assumption: the watch looks every 100 ms.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), done)) << "the stall watch never looked";
  }

  const std::thread::id main_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::seconds now_{1000};
  int looks_ = 0;
  bool cancelled_ = false;
  utils::ScopedClock clock_;
};

// The limit is 20 s for each wait for the member; the time the disk takes does not count, and what the
// member sent in full is kept even when the watch fired at the moment it ended.
TEST(ReadSnapshotStreamTest, OnlyWaitsForTheMemberCount) {
  enum class End { kWhole, kBrokenOff };
  struct Case {
    std::string what;
    std::vector<std::chrono::seconds> member;  // the time the member takes for each part
    std::chrono::seconds last;                 // ... and for the end of the stream
    End end;                                   // how the stream ends once the last wait is over
    std::chrono::seconds disk;                 // the time the sink takes for the second part
    std::string error;                         // empty: the whole stream is read
  } cases[] = {
      {"steady parts under the limit, more than it in all", {15s, 15s, 15s, 15s}, 15s, End::kWhole, 0s, ""},
      {"a slow disk write", {1s, 1s, 1s}, 1s, End::kWhole, 30s, ""},
      {"the stream ends as the watch fires", {1s, 1s}, 25s, End::kWhole, 0s, ""},
      {"the member stops sending", {1s, 25s}, 0s, End::kBrokenOff, 0s,
       "etcd snapshot failed: no data from the member for 20 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamTimeline time;
    std::size_t next = 0;
    std::string part;
    std::string written;
    const SnapshotStream stream{
        .read = [&]() -> std::optional<std::string_view> {
          if (time.cancelled()) return std::nullopt;
          if (next == c.member.size()) {
            // The member's last answer: it ends the stream whole even if the watch fires meanwhile.
            if (c.last > 20s) {
              time.PassUntilCancelled(c.last);
            } else {
              time.Pass(c.last);
            }
            return std::nullopt;
          }
          const std::chrono::seconds wait = c.member[next];
          if (wait > 20s) {
            time.PassUntilCancelled(wait);
            return std::nullopt;
          }
          time.Pass(wait);
          part = "part" + std::to_string(next++);
          return part;
        },
        .finish = [&]() -> Status {
          if (c.end == End::kWhole && next == c.member.size()) return Ok();
          return Fail("Cancelled");
        },
        .cancel = [&] { time.Cancel(); },
    };
    Status st = ReadSnapshotStream(
        stream,
        [&](std::string_view p) -> Status {
          if (p == "part1" && c.disk > 0s) time.Pass(c.disk);
          written += p;
          return Ok();
        },
        20s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      std::string all;
      for (std::size_t i = 0; i < c.member.size(); ++i) all += "part" + std::to_string(i);
      EXPECT_EQ(written, all);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::etcd
