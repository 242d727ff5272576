// Expiry in the control store where its indexes lag or keep dead entries:
// replay records go exactly at their expiry whatever order they came in,
// and a record replaced or purged before its time is not pruned again by
// the entry it left behind; leases and idle members whose index entries
// trail their renewals still go exactly when they end.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

constexpr controlClock::duration tick{1};  // the clock's resolution

controlClock::time_point at(int milliseconds) { return baseTime + std::chrono::milliseconds(milliseconds); }

controlReplayRecord replayRecord(const std::string& accountID, controlClock::time_point expiresAt) {
  controlReplayRecord record;
  record.accountID = accountID;
  record.hostAccountID = accountID;
  record.expiresAt = expiresAt;
  record.requestFingerprint = std::string(64, 'f');
  return record;
}

TEST(ControlStoreExpiryTest, ReplayRecordsGoExactlyAtTheirExpiryWhateverOrderTheyCameIn) {
  struct testCase {
    const char* name;
    std::vector<int> expiries;  // milliseconds after baseTime, in the order the records are stored
  };
  const testCase cases[] = {
      {"ascending", {1, 2, 3, 4, 5, 6}},
      {"descending", {6, 5, 4, 3, 2, 1}},
      {"shuffled with equal expiries", {7, 3, 7, 1, 3, 9, 1, 7, 2}},
      {"all equal", {4, 4, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controlStore store;
    auto key = [](std::size_t i) { return "key-" + std::to_string(i); };
    for (std::size_t i = 0; i < c.expiries.size(); ++i) {
      // Two accounts, so records also leave lists that stay.
      peer::putReplay(store, key(i), replayRecord(testAccountID(i % 2), at(c.expiries[i])));
    }
    peer::expectConsistent(store);
    const std::set<int> times(c.expiries.begin(), c.expiries.end());
    for (const int t : times) {
      peer::prune(store, at(t) - tick);
      for (std::size_t i = 0; i < c.expiries.size(); ++i)
        EXPECT_EQ(peer::hasReplay(store, key(i)), c.expiries[i] >= t) << key(i) << " just before " << t;
      peer::prune(store, at(t));
      for (std::size_t i = 0; i < c.expiries.size(); ++i)
        EXPECT_EQ(peer::hasReplay(store, key(i)), c.expiries[i] > t) << key(i) << " at " << t;
      peer::expectConsistent(store);
    }
    EXPECT_EQ(store.stateSizes().replays, 0u);
    EXPECT_EQ(peer::replayDeadlines(store), (peer::replayDeadlineCounts{0, 0}));
  }
}

TEST(ControlStoreExpiryTest, AReplayRecordReplacedOrPurgedEarlyIsNotPrunedByTheEntryItLeft) {
  // Steps on one key of one account, next to a record of another account
  // that always outlives them.
  enum class action { put, purge, prune };
  struct step {
    action what;
    int milliseconds;  // put: the expiry; prune: the time; purge: unused
    bool stored;       // the key's record afterwards
    std::size_t dead;  // dead heap entries afterwards
  };
  struct testCase {
    const char* name;
    std::vector<step> steps;
  };
  const testCase cases[] = {
      {"replaced by a later expiry",
       {{action::put, 5, true, 0},
        {action::put, 9, true, 1},
        {action::prune, 5, true, 0},  // the dead entry goes, the record stays
        {action::prune, 9, false, 0}}},
      {"replaced by an earlier expiry, then stored again",
       {{action::put, 9, true, 0},
        {action::put, 5, true, 1},
        {action::prune, 5, false, 1},
        {action::put, 12, true, 1},
        {action::prune, 9, true, 0},  // the first record's entry must not take the new one
        {action::prune, 12, false, 0}}},
      {"replaced by the same expiry",
       {{action::put, 5, true, 0},
        {action::put, 5, true, 1},
        {action::prune, 4, true, 1},
        {action::prune, 5, false, 0}}},
      {"purged, then stored again",
       {{action::put, 9, true, 0},
        {action::purge, 0, false, 1},
        {action::put, 12, true, 1},
        {action::prune, 9, true, 0},
        {action::prune, 12, false, 0}}},
      {"purged, and its time passes",
       {{action::put, 3, true, 0}, {action::purge, 0, false, 1}, {action::prune, 3, false, 0}}},
  };
  const std::string account = testAccountID(1);
  const std::string other = testAccountID(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controlStore store;
    peer::putReplay(store, "other", replayRecord(other, at(100)));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.what) {
        case action::put:
          peer::putReplay(store, "key", replayRecord(account, at(s.milliseconds)));
          break;
        case action::purge:
          peer::purge(store, account);
          break;
        case action::prune:
          peer::prune(store, at(s.milliseconds));
          break;
      }
      EXPECT_EQ(peer::hasReplay(store, "key"), s.stored);
      EXPECT_TRUE(peer::hasReplay(store, "other"));
      EXPECT_EQ(peer::replayDeadlines(store).dead, s.dead);
      peer::expectConsistent(store);
    }
    peer::prune(store, at(100));
    EXPECT_EQ(store.stateSizes().replays, 0u);
    EXPECT_EQ(peer::replayDeadlines(store), (peer::replayDeadlineCounts{0, 0}));
  }
}

TEST(ControlStoreExpiryTest, ALeaseGoesExactlyAtItsLastEndHoweverItMoved) {
  struct renewal {
    const char* operation;
    int issued;  // milliseconds after baseTime
    int life;
  };
  struct testCase {
    const char* name;
    std::vector<renewal> renewals;  // after an upsert at baseTime living 30 s
    int end;
  };
  const testCase cases[] = {
      {"renewed later", {{"leaseHeartbeat", 10000, 60000}}, 70000},
      {"renewed shorter", {{"leaseHeartbeat", 10000, 5000}}, 15000},
      {"renewed twice, later then shorter",
       {{"leaseHeartbeat", 10000, 60000}, {"leaseHeartbeat", 20000, 20000}},
       40000},
      {"upserted again later", {{"leaseUpsert", 1000, 90000}}, 91000},
      {"upserted again shorter", {{"leaseUpsert", 1000, 2000}}, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controlStore store(controlStoreSettings{testServiceID});
    const testDevice host = newHost(newTestAccount());
    ASSERT_TRUE(store.process(leaseRequest(host, "leaseUpsert", baseTime, 30s), baseTime));
    for (const auto& r : c.renewals) {
      ASSERT_TRUE(store.process(
          leaseRequest(host, r.operation, at(r.issued), std::chrono::milliseconds(r.life)), at(r.issued)));
    }
    peer::expectConsistent(store);
    // Every earlier end it had passes first.
    for (const int passed : {30000, 40000, 70000, 91000}) {
      if (passed >= c.end) continue;
      peer::prune(store, at(passed));
      EXPECT_TRUE(peer::lease(store, host.memberKey())) << "at " << passed;
      peer::expectConsistent(store);
    }
    peer::prune(store, at(c.end) - tick);
    EXPECT_TRUE(peer::lease(store, host.memberKey()));
    peer::prune(store, at(c.end));
    EXPECT_FALSE(peer::lease(store, host.memberKey()));
    EXPECT_EQ(store.stateSizes().leases, 0u);
    peer::expectConsistent(store);
  }
}

TEST(ControlStoreExpiryTest, AnIdleMemberIsForgottenADayAfterItsLastRequest) {
  struct testCase {
    const char* name;
    std::vector<int> requests;  // hours after baseTime, in the order they are served
    int last;                   // the last request's time, as the store saw it
  };
  const testCase cases[] = {
      {"one request", {0}, 0},
      {"seen again later", {0, 5}, 5},
      {"seen again twice", {0, 5, 20}, 20},
      {"seen again by a clock that went back", {5, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controlStore store(controlStoreSettings{testServiceID});
    const testDevice controller = newController(newTestAccount());
    for (const int h : c.requests) {
      const auto t = baseTime + std::chrono::hours(h);
      ASSERT_TRUE(store.process(fetchRequest(controller, controller.deviceID(), t), t));
    }
    peer::expectConsistent(store);
    for (const int h : c.requests) {
      if (h >= c.last) continue;
      peer::prune(store, baseTime + std::chrono::hours(h) + 24h);
      EXPECT_TRUE(peer::member(store, controller.memberKey())) << "a day after " << h << " h";
      peer::expectConsistent(store);
    }
    const auto forgotten = baseTime + std::chrono::hours(c.last) + 24h;
    peer::prune(store, forgotten - tick);
    EXPECT_TRUE(peer::member(store, controller.memberKey()));
    peer::prune(store, forgotten);
    EXPECT_FALSE(peer::member(store, controller.memberKey()));
    EXPECT_EQ(store.stateSizes().members, 0u);
    peer::expectConsistent(store);
  }
}

}  // namespace
}  // namespace control
