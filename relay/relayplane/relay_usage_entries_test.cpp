// Entry lookup and creation from relay usage usernames: live local records,
// stateless allocations, deleted accounts, the fail-closed gate, the cap of
// 20000 entries and the pruning of idle entries, which must remove exactly
// what a walk of the whole map would.
#include <gtest/gtest.h>

#include <set>

#include "relay/relayplane/relay_usage_test_support.hpp"

namespace relayplane {
namespace {

using namespace usageTest;
using peer = relayUsageRegistryTestPeer;
using L = control::relayAllocationLimits;

// Each test gets the fixture's registry and store; a case that needs a clean map makes its own
// registry.
class EntriesTest : public usageFixture {};

TEST_F(EntriesTest, ALiveRecordDecidesTheAccountAndTheLimits) {
  const std::string own = accountKeyOf(1);
  const std::string other = accountKeyOf(2);
  struct testCase {
    std::string name;
    std::string username;
    bool ok;
  };
  // Each differing case changes one field by one from the limits the record grants, which the
  // token checks below show as 64000 bits/s and 10 packets/s.
  const testCase cases[] = {
      {"two fields", username2(1), true},
      {"matching key", username3(1, own), true},
      {"matching key and limits", username6(1, own, smallLimits), true},
      {"differing key", username3(1, other), false},
      {"differing bitrate", username6(1, own, L{64001, 3600, 10}), false},
      {"differing session seconds", username6(1, own, L{64000, 3599, 10}), false},
      {"differing packets", username6(1, own, L{64000, 3600, 11}), false},
      {"unreadable limits mean none", username3(1, own) + ":0:3600:10", true},
      {"four fields carry no allocation", username3(1, own) + ":64000", false},
  };
  for (const auto& c : cases) {
    // A fresh registry per case, because an existing entry would be returned without comparing the
    // username.
    auto r = newRelayUsageRegistry(&store, "eu-1", 0, 80);
    // Allocation 1 under account 1, relayed to host account 7.
    allocate(1, 1, 7);
    auto [e, ok] = r->entryForUsername(c.username, now());
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(e != nullptr, c.ok) << c.name;
    if (!e) continue;
    EXPECT_EQ(e->accountKey, own) << c.name;
    // The owner key comes from the host account, not from the controller account in the username.
    EXPECT_EQ(e->ownerAccountKey, accountKeyOf(7)) << c.name << ": the host's account owns a delegated grant";
    EXPECT_EQ(e->limits, smallLimits) << c.name;
    EXPECT_EQ(e->accountHash, control::shortDiagnosticHash(testAccountID(1))) << c.name;
    EXPECT_EQ(e->region, "eu-1");
    std::lock_guard lock(e->mu);
    // 64000 bits/s over 8 gives 8000 bytes, and the packet bucket starts at its limit of 10.
    EXPECT_EQ(e->byteTokens, 8000) << c.name;
    EXPECT_EQ(e->packetTokens, 10) << c.name;
    EXPECT_EQ(e->usageWindow, 1u);
    EXPECT_EQ(e->startedAt, now());
  }
}

TEST_F(EntriesTest, AnExistingEntryIsReturnedWithoutComparingTheUsername) {
  allocate(1, 1);
  auto [first, ok] = registry->entryForUsername(username2(1), now());
  ASSERT_TRUE(ok);
  // The username carries a different key and tiny limits, yet the first entry is returned.
  auto [again, ok2] = registry->entryForUsername(username6(1, accountKeyOf(2), L{1, 1, 1}), now());
  EXPECT_TRUE(ok2);
  EXPECT_EQ(again, first);
  // Upper-case UUIDs find the same entry.
  std::string upper = username2(1);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The allocation ID is compared without regard to case.
  EXPECT_EQ(registry->entryForUsername(upper, now()).first, first);
}

TEST_F(EntriesTest, WithoutARecordOnlyStatelessAllocationsMakeEntries) {
  // With stateless allocations off, a username without a record is refused.
  EXPECT_FALSE(registry->entryForUsername(username2(5), now()).second) << "no record, stateless off";
  registry->enableStatelessAllocations(smallLimits);
  struct testCase {
    std::string name;
    std::string username;
    bool ok;
    std::string accountKey;
    L limits;
  };
  const std::string key = accountKeyOf(3);
  const testCase cases[] = {
      {"no account key", username2(5), true, control::fullDiagnosticHash("stateless"), smallLimits},
      {"own account key", username3(6, key), true, key, smallLimits},
      {"lower limits replace the bounds", username6(7, key, L{8000, 60, 2}), true, key, L{8000, 60, 2}},
      {"bitrate above the bound", username6(8, key, L{64001, 60, 2}), false, "", {}},
      {"session above the bound", username6(9, key, L{8000, 3601, 2}), false, "", {}},
      {"packets above the bound", username6(10, key, L{8000, 60, 11}), false, "", {}},
  };
  // All cases share one registry; each case uses its own allocation number.
  for (const auto& c : cases) {
    auto [e, ok] = registry->entryForUsername(c.username, now());
    ASSERT_EQ(ok, c.ok) << c.name;
    if (!ok) continue;
    EXPECT_EQ(e->accountKey, c.accountKey) << c.name;
    EXPECT_EQ(e->ownerAccountKey, c.accountKey) << c.name;
    EXPECT_EQ(e->limits, c.limits) << c.name;
    // Stateless entries hash the shared stateless ID for all three roles, even when the username
    // brings an account key.
    EXPECT_EQ(e->accountHash, control::shortDiagnosticHash("stateless")) << c.name;
    EXPECT_EQ(e->controllerHash, control::shortDiagnosticHash("stateless")) << c.name;
    EXPECT_EQ(e->hostHash, control::shortDiagnosticHash("stateless")) << c.name;
  }
}

TEST_F(EntriesTest, DeletedControllerOrOwnerAccountsGetNoEntry) {
  allocate(1, 1, 2);  // controller 1 relays to host 2
  allocate(3, 3);
  // Deleting the host's account is enough to refuse the controller's allocation.
  deleteAccount(2);
  EXPECT_FALSE(registry->entryForUsername(username2(1), now()).second) << "deleted owner";
  deleteAccount(3);
  EXPECT_FALSE(registry->entryForUsername(username2(3), now()).second) << "deleted controller";
  // A stateless entry under a deleted key is refused the same way.
  registry->enableStatelessAllocations(smallLimits);
  // The store refuses the insert under a deleted key, so stateless entries cannot bypass the
  // deletion.
  EXPECT_FALSE(registry->entryForUsername(username3(9, accountKeyOf(3)), now()).second);
  EXPECT_EQ(registry->entryCount(), 0u);
}

TEST_F(EntriesTest, APendingWriteClosesEntryCreation) {
  auto e = entryOf(1, 1);
  // One failed write leaves a pending write, which closes creation of new entries.
  peer::failedWrite(*registry, *e);
  allocate(2, 1);
  EXPECT_FALSE(registry->entryForUsername(username2(2), now()).second);
  EXPECT_TRUE(registry->entryForUsername(username2(1), now()).second) << "existing entries are still found";
}

// Fills the map to the hard cap; reaching the prune threshold on the way prunes nothing, since no
// entry is idle yet.
TEST_F(EntriesTest, TwentyThousandBusyEntriesRefuseAnother) {
  registry->enableStatelessAllocations(smallLimits);
  for (int i = 0; i < static_cast<int>(relayUsageMaximumEntries); ++i)
    ASSERT_TRUE(registry->entryForUsername(username2(i), now()).second) << i;
  // At exactly the idle limit nothing is prunable, so the cap refuses the new entry.
  advance(600s);  // idle for exactly 600 s is not more than 600 s
  EXPECT_FALSE(registry->entryForUsername(username2(100000), now()).second);
  EXPECT_EQ(registry->entryCount(), relayUsageMaximumEntries);
  advance(1ms);
  // One millisecond later every entry is older than the cutoff, all are pruned, and only the new
  // entry remains.
  EXPECT_TRUE(registry->entryForUsername(username2(100000), now()).second);
  EXPECT_EQ(registry->entryCount(), 1u) << "every idle entry went";
}

// The walk the unindexed rule describes: every entry, each under its lock.
std::set<std::string> prunableByWalk(relayUsageRegistry& r, timePoint now) {
  std::set<std::string> out;
  for (auto& e : peer::allEntries(r)) {
    std::lock_guard lock(e->mu);
    if (e->activeAllocations == 0 && !e->pendingUsage && e->resources.empty() &&
        e->lastActivityAt < now - relayUsageIdleLimit)
      out.insert(e->allocationID);
  }
  return out;
}

// A resource that does nothing; attaching one keeps an entry from pruning.
class nullResource final : public relayAccountResource {
 public:
  void stop() override {}
  boost::asio::awaitable<void> wait() override { co_return; }
};

TEST_F(EntriesTest, PruningRemovesExactlyWhatAWalkOfTheMapRemoves) {
  registry->enableStatelessAllocations(smallLimits);
  std::vector<nullResource> resources(5);
  std::vector<std::shared_ptr<relayUsageEntry>> made;
  // 10000 entries made over 1000 s, in states that decide pruning: active,
  // pending, with a resource, with later traffic, detached or ended later.
  for (int i = 0; i < static_cast<int>(relayUsagePruneThreshold); ++i) {
    // Ten entries per second, so the 10000 entries span about 1000 s, and the later jump splits
    // them by age.
    if (i % 10 == 0) advance(1s);
    auto [e, ok] = registry->entryForUsername(username2(i), now());
    ASSERT_TRUE(ok);
    made.push_back(e);
  }
  for (int i = 0; i < 40; ++i) registry->allocationCreated(username2(i), now());          // active
  for (int i = 40; i < 45; ++i) peer::setPending(*made[i]);                                // pending
  for (int i = 45; i < 50; ++i) ASSERT_TRUE(registry->attachResource(made[i], &resources[i - 45]));
  for (int i = 50; i < 60; ++i) registry->allowAndRecord(made[i], 100, true, relayPathUDP, now());  // later traffic
  for (int i = 60; i < 63; ++i) {  // active, then ended later
    registry->allocationCreated(username2(i), now());
    registry->allocationDeleted(username2(i), now());
  }
  made[45]->detachResource(&resources[0]);  // detached: may go again
  // Ends about 100 s past the last creation with the cutoff near 500 s, so roughly the older half
  // is prunable while later entries stay.
  advance(relayUsageIdleLimit - 500s);
  const auto expected = prunableByWalk(*registry, now());
  ASSERT_FALSE(expected.empty());
  ASSERT_LT(expected.size(), relayUsagePruneThreshold) << "the case must keep some entries";
  std::set<std::string> before;
  for (auto& e : peer::allEntries(*registry)) before.insert(e->allocationID);
  // One more creation at the threshold triggers a prune, whose removals are compared with the
  // walk.
  ASSERT_TRUE(registry->entryForUsername(username2(200000), now()).second);
  std::set<std::string> after;
  for (auto& e : peer::allEntries(*registry)) after.insert(e->allocationID);
  std::set<std::string> removed;
  for (auto& id : before)
    if (!after.contains(id)) removed.insert(id);
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(after.contains(made[0]->allocationID)) << "active stays";
  EXPECT_TRUE(after.contains(made[40]->allocationID)) << "pending stays";
  EXPECT_TRUE(after.contains(made[46]->allocationID)) << "attached stays";
  EXPECT_TRUE(after.contains(made[55]->allocationID)) << "recent traffic stays";
  // A detached resource no longer holds its entry, so it is pruned with the other old entries.
  EXPECT_FALSE(after.contains(made[45]->allocationID)) << "detached goes";

  // Later, with the map full again: the entries that were busy at the first
  // pass (and so left the index) are found once they become idle.
  for (int i = 0; registry->entryCount() < relayUsagePruneThreshold; ++i)
    ASSERT_TRUE(registry->entryForUsername(username2(300000 + i), now()).second);
  // Ending the allocations makes these entries quiet again, and the index must list them once
  // more.
  for (int i = 0; i < 40; ++i) registry->allocationDeleted(username2(i), now());
  peer::clearPending(*made[40]);
  // Past the idle limit every quiet entry is now prunable, including the ones that were busy at
  // the first pass.
  advance(relayUsageIdleLimit + 1s);
  const auto second = prunableByWalk(*registry, now());
  ASSERT_TRUE(second.contains(made[0]->allocationID));
  ASSERT_TRUE(second.contains(made[40]->allocationID));
  std::set<std::string> before2, after2, removed2;
  for (auto& e : peer::allEntries(*registry)) before2.insert(e->allocationID);
  ASSERT_TRUE(registry->entryForUsername(username2(200001), now()).second);
  for (auto& e : peer::allEntries(*registry)) after2.insert(e->allocationID);
  for (auto& id : before2)
    if (!after2.contains(id)) removed2.insert(id);
  // The second prune must match the walk as well, which shows that busy entries rejoin the index
  // when they become quiet.
  EXPECT_EQ(removed2, second);
}

}  // namespace
}  // namespace relayplane
