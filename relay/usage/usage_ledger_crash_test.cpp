// Crash after every file-system call of a scripted run (appends, deletions,
// outbox removals and daily rewrites), forget everything that was not
// flushed, and load again: the ledger always loads, holds every record whose
// append returned success, and none that an acknowledged deletion or outbox
// removal removed.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_ledger_test_support.hpp"
#include "relay/usage/usage_volatile_fs_test_support.hpp"

namespace usage {
namespace {

using namespace usage::testing;

const std::string ledgerPath = "/state/usage/usage.jsonl";
const char* const accounts[] = {"alice", "bob", "carol"};

struct scriptAcks {
  std::map<std::string, usageLedgerEvent> appended;    // by event ID, in the order acknowledged
  std::map<std::string, std::size_t> appendedAt;       // event ID -> step
  std::map<std::string, std::size_t> deletedAt;        // account key -> step of its last acknowledged deletion
  std::set<std::string> delivered;                     // outbox removals acknowledged
  std::map<std::string, std::size_t> attemptedAt;      // every record tried, acknowledged or not
};

constexpr std::size_t scriptSteps = 40;

// One step of the script; returns whether it was acknowledged.
void runStep(usageLedger& ledger, manualClock& clock, std::size_t step, scriptAcks& acks) {
  clock.advance(7 * 3600 * 1000);  // about three rewrites a UTC day
  const std::string account = usageKey(accounts[step % 3]);
  if (step % 9 == 8) {
    if (!ledger.deleteAccount(account)) acks.deletedAt[account] = step;
    return;
  }
  if (step % 7 == 6) {
    auto snapshot = ledger.relayEventsSnapshot();
    if (snapshot.size() > 2) snapshot.resize(2);
    if (!ledger.removeDeliveredRelayEvents(snapshot))
      for (const auto& e : snapshot) acks.delivered.insert(e.eventID);
    return;
  }
  auto e = step % 2 ? validRelayRecord("step " + std::to_string(step), clock.ms())
                    : validClientRecord("step " + std::to_string(step), clock.ms());
  e.accountKey = account;
  acks.attemptedAt[e.eventID] = step;
  if (!ledger.record(e)) {
    acks.appended[e.eventID] = e;
    acks.appendedAt[e.eventID] = step;
  }
}

// Runs the script on a fresh file system, stopping the machine after
// `crashAfter` calls (0: never). Returns the calls made.
long runScript(volatileFileSystem& fs, manualClock& clock, long crashAfter, scriptAcks& acks) {
  if (crashAfter > 0) fs.crashAfter(crashAfter);
  auto built = newUsageLedger(ledgerPath, retention30Days, clock.fn(), {}, fs);
  if (!built) return fs.calls();
  // The first records go into an existing file with a few lines, so the
  // crashes also land in rewrites of a non-empty ledger.
  for (std::size_t step = 0; step < scriptSteps && !fs.stopped(); ++step) runStep(**built, clock, step, acks);
  return fs.calls();
}

// Loads and checks; then, when `appendAfter`, appends one more record (as
// the restarted service would) and acknowledges it.
void expectLedgerHoldsWhatWasAcknowledged(volatileFileSystem& fs, manualClock& clock, scriptAcks& acks,
                                          const std::string& label, bool appendAfter = false) {
  auto reloaded = newUsageLedger(ledgerPath, retention30Days, clock.fn(), {}, fs);
  ASSERT_TRUE(reloaded.has_value()) << label << ": " << reloaded.error().text();
  if (appendAfter) {
    auto e = validRelayRecord("after restart", clock.ms());
    ASSERT_FALSE((*reloaded)->record(e)) << label;
    acks.appended[e.eventID] = e;
    acks.appendedAt[e.eventID] = acks.attemptedAt[e.eventID] = scriptSteps;
  }
  std::map<std::string, usageLedgerEvent> held;
  {
    auto lock = (*reloaded)->lockLedger();
    (*reloaded)->forEachEndedLocked(0, UINT64_MAX, [&](const usageLedgerEvent& e) { held[e.eventID] = e; });
  }
  for (const auto& [id, e] : acks.appended) {
    auto deleted = acks.deletedAt.find(e.accountKey);
    const bool removedByDeletion = deleted != acks.deletedAt.end() && deleted->second > acks.appendedAt.at(id);
    if (removedByDeletion || acks.delivered.contains(id)) continue;
    auto it = held.find(id);
    ASSERT_TRUE(it != held.end()) << label << ": lost an acknowledged record of step " << acks.appendedAt.at(id);
    EXPECT_EQ(it->second, e) << label;
  }
  for (const auto& [id, e] : held) {
    ASSERT_TRUE(acks.attemptedAt.contains(id)) << label << ": a record nobody wrote";
    EXPECT_FALSE(acks.delivered.contains(id)) << label << ": a delivered record came back";
    auto deleted = acks.deletedAt.find(e.accountKey);
    if (deleted != acks.deletedAt.end())
      EXPECT_GT(acks.attemptedAt.at(id), deleted->second) << label << ": a deleted account's record came back";
  }
}

TEST(UsageLedgerCrash, EveryCrashPointLoadsAndKeepsWhatWasAcknowledged) {
  long total = 0;
  {
    volatileFileSystem fs;
    manualClock clock;
    scriptAcks acks;
    total = runScript(fs, clock, 0, acks);
    ASSERT_GT(acks.appended.size(), 20u);
    ASSERT_FALSE(acks.deletedAt.empty());
    ASSERT_FALSE(acks.delivered.empty());
    fs.reboot();
    expectLedgerHoldsWhatWasAcknowledged(fs, clock, acks, "no crash");
  }
  ASSERT_GT(total, 100);
  // Each crash point three times: unflushed bytes all lost, a torn part of
  // an unflushed append kept (a disk may persist part of a write), or all of
  // it but its newline. The restarted ledger then appends once more.
  for (long crash = 1; crash <= total; ++crash) {
    for (std::size_t torn : {std::size_t{0}, std::size_t{23}, volatileFileSystem::allButLastByte}) {
      volatileFileSystem fs;
      manualClock clock;
      scriptAcks acks;
      runScript(fs, clock, crash, acks);
      fs.reboot(torn);
      expectLedgerHoldsWhatWasAcknowledged(fs, clock, acks,
                                           "crash after call " + std::to_string(crash) + " torn " + std::to_string(torn),
                                           /*appendAfter=*/true);
      if (HasFatalFailure()) return;
      // A restart after the restart finds the same records.
      expectLedgerHoldsWhatWasAcknowledged(fs, clock, acks, "second restart after call " + std::to_string(crash));
      if (HasFatalFailure()) return;
    }
  }
}

// The store's failure paths under the same seam: a crash right after a
// failed append's cut-back, or before it, never glues two records.
TEST(UsageLedgerCrash, TornTailWithoutNewlineIsRewrittenBeforeTheNextAppend) {
  volatileFileSystem fs;
  manualClock clock;
  scriptAcks acks;
  {
    auto built = newUsageLedger(ledgerPath, retention30Days, clock.fn(), {}, fs);
    ASSERT_TRUE(built.has_value());
    auto a = validClientRecord("a", clock.ms());
    ASSERT_FALSE((*built)->record(a));
    acks.appended[a.eventID] = a;
    acks.appendedAt[a.eventID] = 0;
    acks.attemptedAt[a.eventID] = 0;
    // Crash in the middle of the next append's write: part of it persists.
    fs.crashAfter(3);  // open, fstat, write
    EXPECT_TRUE((*built)->record(validClientRecord("b", clock.ms())));
    acks.attemptedAt[validClientRecord("b", clock.ms()).eventID] = 1;
  }
  fs.reboot(40);
  auto torn = fs.contents(ledgerPath);
  ASSERT_TRUE(torn.has_value());
  ASSERT_NE(torn->back(), '\n');
  expectLedgerHoldsWhatWasAcknowledged(fs, clock, acks, "torn");
  auto image = fs.contents(ledgerPath);
  EXPECT_EQ(*image, lineOf(acks.appended.begin()->second));
}

}  // namespace
}  // namespace usage

#include "relay/usage/usage_ledger_kill_trials.hpp"

namespace usage {
namespace {

// 100 trials here; bench/usage_ledger_kill_bench runs 1,000.
TEST(UsageLedgerCrash, KilledChildrenLoseNothingAcknowledged) {
  tempDirectory dir;
  killTrials::trialRunner runner(dir.file("state/usage.jsonl"));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  const auto& r = runner.run(100, seed);
  EXPECT_EQ(r.trials, 100u);
  EXPECT_EQ(r.lost, 0u) << r.firstProblem;
  EXPECT_EQ(r.resurrected, 0u) << r.firstProblem;
  EXPECT_EQ(r.unloadable, 0u) << r.firstProblem;
  // The kills landed among the steps, not only before them.
  EXPECT_GT(r.acknowledgedAppends, 200u);
  EXPECT_GT(r.acknowledgedDeletions, 5u);
  EXPECT_GT(r.acknowledgedDeliveries, 5u);
}

}  // namespace
}  // namespace usage
