// Every registry operation that writes the store, with each step of the
// rewrite failing in turn: the call returns the failure, memory and file stay
// as they were, and the same call then succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "relay/relayplane/relay_session_store.hpp"
#include "relay/relayplane/relay_session_test_support.hpp"
#include "relay/service/service_test_support.hpp"

namespace relayplane {
namespace {

using namespace testSupport;
using op = failingFileSystem::op;
using service::testing::tempDirectory;

const std::string accountA = key("account-a"), accountB = key("account-b");
const std::string reservedKey = key("reserved"), boundKey = key("bound"), activeKey = key("active");

// Three slots: reserved (account B), bound (A) and active on node-1 (A).
void fill(commercialSessionRegistry& r, timePoint now) {
  ASSERT_FALSE(r.reserve(reservedKey, accountB, 4, now + seconds(600), now));
  ASSERT_FALSE(r.reserve(boundKey, accountA, 4, now + seconds(600), now));
  ASSERT_FALSE(r.reserve(activeKey, accountA, 4, now + seconds(600), now));
  ASSERT_FALSE(r.bindAllocation(boundKey, key("fp-bound"), now, allocation(allocationID(1), now + seconds(300))));
  ASSERT_FALSE(r.bindAllocation(activeKey, key("fp-active"), now, allocation(allocationID(2), now + seconds(300))));
  ASSERT_TRUE(r.admit("node-1", allocationID(2), accountA, now));
}

// What an operation may change: every slot and the allocation indexes.
struct observed {
  std::vector<commercialSessionRecord> slots;
  std::vector<std::string> trackedA, trackedB;
  friend bool operator==(const observed&, const observed&) = default;
};
observed observe(commercialSessionRegistry& r, timePoint now) {
  return {r.slots(), r.trackedAllocations(accountA, now), r.trackedAllocations(accountB, now)};
}

TEST(CommercialSessionStoreWriteFailure, EveryWritingOperationUndoesAndRetries) {
  struct row {
    std::string what;
    std::function<platform::error(commercialSessionRegistry&, timePoint)> run;
  };
  auto lease = [](const platform::result<timePoint>& l) { return l ? platform::error{} : l.error(); };
  const std::vector<row> rows = {
      {"reserve a new slot",
       [](auto& r, timePoint now) { return r.reserve(key("new"), accountB, 4, now + seconds(60), now); }},
      {"bind",
       [](auto& r, timePoint now) {
         return r.bindAllocation(reservedKey, key("fp-new"), now, allocation(allocationID(3), now + seconds(60)));
       }},
      {"rebind to another allocation",
       [](auto& r, timePoint now) {
         return r.bindAllocation(boundKey, key("fp-other"), now, allocation(allocationID(4), now + seconds(60)));
       }},
      {"release a reservation", [](auto& r, timePoint) { return r.releaseReservation(boundKey); }},
      {"release an allocation", [](auto& r, timePoint) { return r.releaseAllocation(allocationID(2), accountA); }},
      {"revoke an account", [](auto& r, timePoint) { return r.revokeAccount(accountA); }},
      {"admit", [&](auto& r, timePoint now) { return lease(r.admit("node-2", allocationID(1), accountA, now)); }},
      {"end an active slot", [](auto& r, timePoint now) { return r.end("node-1", allocationID(2), accountA, now); }},
      {"end a bound slot", [](auto& r, timePoint now) { return r.end("node-7", allocationID(1), accountA, now); }},
  };
  for (const row& row : rows) {
    for (op failing : {op::open, op::write, op::fsync, op::rename}) {
      SCOPED_TRACE(fmt::format("{}, failing step {}", row.what, static_cast<int>(failing)));
      tempDirectory dir;
      manualClock clock;
      failingFileSystem fs;
      const std::string path = dir.file("sessions.json");
      auto made = newPersistentCommercialSessionRegistry(path, clock.function(), {}, fs);
      ASSERT_TRUE(made) << made.error().text();
      commercialSessionRegistry& registry = **made;
      fill(registry, clock.now);
      if (HasFatalFailure()) return;
      clock.now += seconds(1);
      const timePoint now = clock.now;
      const observed before = observe(registry, now);
      const std::string fileBefore = fileText(path);

      fs.failNext(failing);
      platform::error failed = row.run(registry, now);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed.osCode(), EIO) << failed.text();
      EXPECT_EQ(observe(registry, now), before);
      EXPECT_EQ(fileText(path), fileBefore);
      const int rewrites = fs.renames;

      ASSERT_FALSE(row.run(registry, now));  // the retry goes through
      EXPECT_EQ(fs.renames, rewrites + 1);
      EXPECT_NE(observe(registry, now), before);
      // The file holds what memory holds (leases are not stored).
      auto reloaded = newPersistentCommercialSessionRegistry(path, clock.function());
      ASSERT_TRUE(reloaded) << reloaded.error().text();
      auto slots = registry.slots(), loaded = (*reloaded)->slots();
      ASSERT_EQ(slots.size(), loaded.size());
      for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(persistedCommercialSessionRecordOf(slots[i]), persistedCommercialSessionRecordOf(loaded[i]));
      }
    }
  }
}

// A failed admission leaves the slot inactive, and it may be admitted later
// by any node; the failed write of a new slot leaves the account's count as it
// was.
TEST(CommercialSessionStoreWriteFailure, FailedAdmissionLeavesTheSlotAdmittable) {
  tempDirectory dir;
  manualClock clock;
  failingFileSystem fs;
  auto made = newPersistentCommercialSessionRegistry(dir.file("sessions.json"), clock.function(), {}, fs);
  ASSERT_TRUE(made);
  commercialSessionRegistry& r = **made;
  const timePoint now = clock.now;
  ASSERT_FALSE(r.reserve(boundKey, accountA, 1, now + seconds(600), now));
  ASSERT_FALSE(r.bindAllocation(boundKey, key("fp"), now, allocation(allocationID(1), now + seconds(300))));
  fs.failNext(op::rename);
  ASSERT_FALSE(r.admit("node-1", allocationID(1), accountA, now));
  EXPECT_FALSE(r.slot(boundKey)->active);
  // Not active, so not counted against the cap of 1, and any node may take it.
  auto lease = r.admit("node-2", allocationID(1), accountA, now + seconds(5));
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_EQ(r.slot(boundKey)->nodeID, "node-2");

  fs.failNext(op::rename);
  ASSERT_TRUE(r.reserve(key("second"), accountB, 1, now + seconds(60), now));
  EXPECT_FALSE(r.reserve(key("third"), accountB, 1, now + seconds(60), now));  // the cap of 1 is still free
}

}  // namespace
}  // namespace relayplane
