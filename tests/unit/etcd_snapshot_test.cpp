#include "clients/etcd_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <openssl/sha.h>

namespace corvane::etcd {
namespace {
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace corvane::etcd
