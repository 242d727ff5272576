// The persistence layer's own steps on the revocation store and the deletion
// journal, in a child killed at a random point: whatever a step acknowledged
// (its files were flushed) is what the next start reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "relay/control/control_crash_test_support.hpp"
#include "relay/control/control_persistence.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {
namespace {

std::string accountID(std::uint64_t n) { return fmt::format("{:064x}", n); }
std::string uuid(std::uint64_t n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// The store's steps on the files, in a child that is killed at a random point.
[[noreturn]] void runCrashChild(const std::string& store, const std::string& journal, int ackFD,
                                std::uint64_t round) {
  auto say = [ackFD](const std::string& line) { crashTest::acknowledge(ackFD, line); };
  say("S\n");  // running: the parent's clock for the kill starts now
  auto state = loadPersistentControlState(store, journal);
  if (!state) {
    say("E " + state.error().text() + "\n");
    ::_exit(3);
  }
  revocationTables& t = state->tables;
  if (persistRevocations(store, viewOf(t))) ::_exit(5);
  say("U\n");  // started up
  for (std::uint64_t k = 0; k < 150; ++k) {
    const auto now = static_cast<std::uint64_t>(unixMilliseconds(controlClock::now()));
    if (k % 3 == 0) {  // begin a deletion
      const std::string id = accountID(round * 1000 + k);
      accountDeletionRecord record{platform::encodeHex(platform::randomBytes(32)), now, 0};
      if (accountDeletionCapacityError(t.deletedAccounts, id)) ::_exit(6);
      if (appendAccountDeletionJournal(journal, id, record)) ::_exit(7);
      t.deletedAccounts[id] = record;
      if (persistRevocations(store, viewOf(t))) ::_exit(8);
      say(fmt::format("B {} {} {}\n", id, record.receiptID, record.tombstoneAtMilliseconds));
    } else if (k % 3 == 1) {  // complete the oldest deletion still in progress
      std::map<std::string, accountDeletionRecord> pending;
      for (const auto& [id, r] : t.deletedAccounts)
        if (r.completedAtMilliseconds == 0) pending.emplace(id, r);
      if (pending.empty()) continue;
      auto [id, record] = *pending.begin();
      record.completedAtMilliseconds = std::max(now, record.tombstoneAtMilliseconds);
      if (appendAccountDeletionJournal(journal, id, record)) ::_exit(9);
      t.deletedAccounts[id] = record;
      if (persistRevocations(store, viewOf(t))) ::_exit(10);
      say(fmt::format("C {} {} {} {}\n", id, record.receiptID, record.tombstoneAtMilliseconds,
                      record.completedAtMilliseconds));
    } else {  // revoke a device
      const std::string id = accountID(900000000 + k % 7);
      const std::string device = uuid(round * 1000 + k);
      if (revocationCapacityError(viewOf(t), id, true, false, false)) ::_exit(11);
      t.revokedDevices[id][device] = {};
      if (persistRevocations(store, viewOf(t))) ::_exit(12);
      say(fmt::format("R {} {}\n", id, device));
    }
  }
  ::_exit(0);
}

TEST(crashSafety, killedWhileAppendingAndPersistingLosesNothingAcknowledged) {
  const crashTest::crashFiles files;
  const std::string& store = files.store;
  const std::string& journal = files.journal;
  crashTest::acknowledged acks;
  constexpr std::uint64_t rounds = 60;
  crashTest::runCrashRounds(
      files, rounds, [&](int ackFD, std::uint64_t round) { runCrashChild(store, journal, ackFD, round); }, acks);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(acks.deletions.empty());
  EXPECT_FALSE(acks.revocations.empty());
  RecordProperty("acknowledgedDeletions", static_cast<int>(acks.deletions.size()));
  RecordProperty("acknowledgedRevocations", static_cast<int>(acks.revocations.size()));
  // A full start after the last crash.
  auto state = loadPersistentControlState(store, journal);
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_FALSE(persistRevocations(state->revocationPath, viewOf(state->tables)));
  crashTest::expectNothingLost(store, journal, acks, rounds + 1);
}

}  // namespace
}  // namespace control
