// The one pass over a restore archive hashes the snapshot entry once, for its checksum check and its
// SHA-256 together: the entry it records must be the one a separate read of the same bytes gives, sound
// snapshot or not.
#include <string>

#include <gtest/gtest.h>

#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/scratch_dir.hpp"
#include "recovery/backup_manifest.hpp"

namespace corvane::recovery {
namespace {

TEST(ArchiveDigestTest, TheSnapshotEntryIsItsBytesSizeAndSha256WhateverItsCheckFinds) {
  const std::string sound = testing::ValidSnapshot(300);  // 153,632 bytes: several reads, the last one short
  std::string flipped = sound;
  flipped[70000] ^= 1;
  struct Case {
    std::string what;
    std::string snapshot;
    bool sound;
  } cases[] = {
      {"sound, small", testing::ValidSnapshot(), true},
      {"sound, large", sound, true},
      {"a byte flipped", flipped, false},
      {"cut inside the checksum", sound.substr(0, sound.size() - 5), false},
      {"shorter than a checksum", sound.substr(0, 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir dir;
    ASSERT_TRUE(dir.Write("alone.db", c.snapshot));
    auto alone = HashFile(dir.path() + "/alone.db", std::string(kArchivedSnapshot));
    ASSERT_TRUE(alone) << alone.error().text();
    const std::string archive = dir.path() + "/backup.tar";
    ASSERT_TRUE(testing::MakeRestoreArchive(dir.path() + "/work", archive,
                                            {.masters = {"198.18.0.2"}, .snapshot = c.snapshot, .manifest = false}));

    auto digest = DigestArchive(archive);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_TRUE(digest->snapshot);
    EXPECT_EQ(static_cast<bool>(digest->snapshotCheck), c.sound);
    const ManifestEntry* entry = nullptr;
    for (const ManifestEntry& e : digest->entries) {
      if (e.name == kArchivedSnapshot) entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, static_cast<std::int64_t>(c.snapshot.size()));
    EXPECT_EQ(entry->sha256, alone->sha256);
  }
}

}  // namespace
}  // namespace corvane::recovery
