// The revocation store's writer: a rewrite carries every change staged before
// it, later flushes of those changes write nothing, an older snapshot never
// replaces a newer one, and a failed rewrite is made good by the next flush.
#include "relay/control/control_persistence_writer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "relay/control/control_store_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;

class revocationWriterTest : public ::testing::Test {
 protected:
  std::string path() const { return dir / "revocations.json"; }
  revocationTables loaded() {
    auto tables = loadRevocations(path());
    EXPECT_TRUE(tables) << tables.error().text();
    return tables ? std::move(*tables) : revocationTables{};
  }
  static bool revokes(const revocationTables& t, const std::string& account, const std::string& device) {
    auto it = t.revokedDevices.find(account);
    return it != t.revokedDevices.end() && it->second.contains(device);
  }

  temporaryDirectory dir;
  countingFileSystem files;
  revocationStoreWriter writer{path(), files};
  const std::string account = testAccountID(1);
};

TEST_F(revocationWriterTest, aRewriteCarriesEveryChangeStagedBeforeItAndLaterFlushesWriteNothing) {
  const auto device = writer.stageRevokedDevice(account, "00000000-0000-4000-8000-000000000001");
  const auto serial = writer.stageRevokedSerial(account, "00000000-0000-4000-8000-000000000002");
  const auto deleted = writer.stageDeletion(testAccountID(2), accountDeletionRecord{std::string(64, 'a'), 5, 0});
  EXPECT_LT(device, serial);
  EXPECT_LT(serial, deleted);
  EXPECT_EQ(writer.pendingChanges(), 3u);

  ASSERT_FALSE(writer.flush(device));
  EXPECT_EQ(files.renames(), 1);
  EXPECT_EQ(writer.pendingChanges(), 0u);
  const auto first = loaded();
  EXPECT_TRUE(revokes(first, account, "00000000-0000-4000-8000-000000000001"));
  EXPECT_TRUE(first.revokedSerials.at(account).contains("00000000-0000-4000-8000-000000000002"));
  EXPECT_TRUE(first.deletedAccounts.contains(testAccountID(2)));

  // Already on disk: no second rewrite.
  ASSERT_FALSE(writer.flush(serial));
  ASSERT_FALSE(writer.flush(deleted));
  EXPECT_EQ(files.renames(), 1);

  // A change after it, and an explicit rewrite, each write again.
  ASSERT_FALSE(writer.flush(writer.stageDroppedRevocations(account)));
  EXPECT_EQ(files.renames(), 2);
  EXPECT_FALSE(loaded().revokedDevices.contains(account));
  ASSERT_FALSE(writer.flush(writer.stageRewrite()));
  EXPECT_EQ(files.renames(), 3);
}

// The first flush is held inside its rename while a later change is staged
// and flushed: the later one waits for the writer's lock and writes after
// it, so the file ends with the later snapshot.
TEST_F(revocationWriterTest, anOlderSnapshotNeverReplacesANewerOne) {
  const auto older = writer.stageRevokedDevice(account, "00000000-0000-4000-8000-00000000000a");
  files.holdOn(countingFileSystem::op::rename);
  auto first = std::async(std::launch::async, [&] { return writer.flush(older); });
  ASSERT_TRUE(files.waitUntilHeld());

  const auto newer = writer.stageRevokedDevice(account, "00000000-0000-4000-8000-00000000000b");
  auto second = std::async(std::launch::async, [&] { return writer.flush(newer); });
  // The second waits for the first's rewrite to end.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  files.release();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());

  EXPECT_EQ(files.renames(), 2);
  const auto onDisk = loaded();
  EXPECT_TRUE(revokes(onDisk, account, "00000000-0000-4000-8000-00000000000a"));
  EXPECT_TRUE(revokes(onDisk, account, "00000000-0000-4000-8000-00000000000b"));
}

TEST_F(revocationWriterTest, aFailedRewriteLeavesTheFileAndTheNextFlushWritesEverything) {
  ASSERT_FALSE(writer.flush(writer.stageRevokedDevice(account, "00000000-0000-4000-8000-000000000001")));
  const std::string before = readTextFile(path());

  const auto change = writer.stageRevokedDevice(account, "00000000-0000-4000-8000-000000000002");
  files.failOn(countingFileSystem::op::rename);
  const auto failed = writer.flush(change);
  files.heal();
  EXPECT_EQ(failed.osCode(), EIO);
  EXPECT_EQ(readTextFile(path()), before);

  // The same change, flushed again, is written now.
  ASSERT_FALSE(writer.flush(change));
  EXPECT_TRUE(revokes(loaded(), account, "00000000-0000-4000-8000-000000000002"));
}

// Writers on many threads, each flushing its own change: every change is
// on disk at the end, and rewrites coalesce (never more than one per flush).
TEST_F(revocationWriterTest, concurrentFlushesLoseNoChange) {
  constexpr int threads = 8, perThread = 25;
  std::mutex ownerMu;  // stands for the store's mutex: stages in one order
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        revocationStoreWriter::sequence change = 0;
        {
          std::lock_guard lock(ownerMu);
          change = writer.stageRevokedDevice(testAccountID(10 + t), fmt::format("00000000-0000-4000-8000-{:012x}", i));
        }
        EXPECT_FALSE(writer.flush(change));
      }
    });
  }
  for (auto& thread : pool) thread.join();
  EXPECT_LE(files.renames(), threads * perThread);
  const auto onDisk = loaded();
  for (int t = 0; t < threads; ++t) {
    ASSERT_TRUE(onDisk.revokedDevices.contains(testAccountID(10 + t)));
    EXPECT_EQ(onDisk.revokedDevices.at(testAccountID(10 + t)).size(), static_cast<std::size_t>(perThread));
  }
}

TEST(revocationWriterWithoutPath, keepsAndWritesNothing) {
  countingFileSystem files;
  revocationStoreWriter writer{"", files};
  EXPECT_FALSE(writer.enabled());
  EXPECT_EQ(writer.stageRevokedDevice(testAccountID(1), "00000000-0000-4000-8000-000000000001"), 0u);
  EXPECT_EQ(writer.pendingChanges(), 0u);
  EXPECT_FALSE(writer.flush(writer.stageRewrite()));
  EXPECT_EQ(files.renames(), 0);
}

}  // namespace
}  // namespace control
