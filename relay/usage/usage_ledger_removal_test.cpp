/*
 * Tests how records leave the ledger: account deletion, acknowledging and expiring the relay
 * outbox, idle expiry, the end-time walk, and the relay plane's view of an absent ledger. Each
 * test builds a ledger with 30-day retention on a fault-injecting file system and a manual clock,
 * then adds records. Results are checked through the file's text, the retained count, the
 * write-error count and the relay snapshot. Rename call counts show whether a rewrite happened,
 * and failOn injects a failure into a chosen file operation to check that memory is restored.
 */
#include <gtest/gtest.h>

#include <random>

#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_ledger_test_support.hpp"

namespace usage {
namespace {

using namespace usage::testing;
using op = faultFileSystem::op;

// If construction fails, the EXPECT records it and ledger stays null, so later uses in the test
// fail.
struct ledgerFixture {
  tempDirectory dir;
  manualClock clock;
  faultFileSystem fs;
  std::string path = dir.file("usage.jsonl");
  std::unique_ptr<usageLedger> ledger;

  ledgerFixture() {
    auto built = newUsageLedger(path, retention30Days, clock.fn(), {}, fs);
    EXPECT_TRUE(built.has_value());
    if (built.has_value()) ledger = std::move(*built);
  }
  // An empty error means the record was accepted. Because ASSERT_FALSE sits in a helper, a failure
  // returns only from add, not from the test.
  void add(const usageLedgerEvent& e) { ASSERT_FALSE(ledger->record(e)); }
};

// Takes the record by value and returns a copy with only the account replaced.
usageLedgerEvent ofAccount(usageLedgerEvent e, std::string_view account) {
  e.accountKey = usageKey(account);
  return e;
}

// Records of the two accounts are interleaved, so the check also shows that the records left keep
// their insertion order in the rewritten file.
TEST(UsageLedgerRemoval, DeleteAccountRemovesOnlyThatAccountKeepingOrder) {
  ledgerFixture f;
  const auto a1 = ofAccount(validClientRecord("a1"), "alice");
  const auto b1 = ofAccount(validRelayRecord("b1"), "bob");
  const auto a2 = ofAccount(validRelayRecord("a2"), "alice");
  const auto b2 = ofAccount(validClientRecord("b2"), "bob");
  for (const auto& e : {a1, b1, a2, b2}) f.add(e);
  ASSERT_FALSE(f.ledger->deleteAccount(usageKey("alice")));
  EXPECT_EQ(readText(f.path), lineOf(b1) + lineOf(b2));
  EXPECT_EQ(f.ledger->retainedEventCount(), 2u);
  // The account may record again afterwards (the predicate decides that).
  f.add(ofAccount(validClientRecord("a3"), "alice"));
}

TEST(UsageLedgerRemoval, DeleteAccountRefusalsAndNoOp) {
  ledgerFixture f;
  f.add(validClientRecord("a"));
  std::string upper = usageKey("account");
  // The uppercase form of a valid key, like the empty key, is refused before any lookup.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(f.ledger->deleteAccount(upper).text(), "invalid usage account deletion");
  EXPECT_EQ(f.ledger->deleteAccount("").text(), "invalid usage account deletion");
  // An unchanged rename count shows that the no-op deletion rewrote nothing.
  const int renames = f.fs.calls(op::rename);
  EXPECT_FALSE(f.ledger->deleteAccount(usageKey("nobody")));
  EXPECT_EQ(f.fs.calls(op::rename), renames);  // nothing removed, nothing rewritten
  EXPECT_EQ(f.ledger->writeErrors(), 0u);
}

TEST(UsageLedgerRemoval, FailedRewritesOfDeletionAndOutboxRestoreMemory) {
  ledgerFixture f;
  const auto a = ofAccount(validRelayRecord("a"), "alice");
  const auto b = ofAccount(validClientRecord("b"), "bob");
  // c ends five milliseconds earlier than a, so the relay snapshot lists c first.
  const auto c = ofAccount(validRelayRecord("c", baseMilliseconds - 5), "alice");
  for (const auto& e : {a, b, c}) f.add(e);
  const std::string before = readText(f.path);

  // With rename failing, the deletion returns the I/O error text, counts one write error and puts
  // all three records back.
  f.fs.failOn(op::rename);
  EXPECT_EQ(f.ledger->deleteAccount(usageKey("alice")).text(), "Input/output error");
  EXPECT_EQ(f.ledger->writeErrors(), 1u);
  EXPECT_EQ(f.ledger->retainedEventCount(), 3u);
  EXPECT_EQ(f.ledger->relayEventsSnapshot(), (std::vector<usageLedgerEvent>{c, a}));

  // A failed fsync during outbox removal is counted the same way and leaves the file byte for byte
  // as before.
  f.fs.failOn(op::fsync);
  EXPECT_TRUE(f.ledger->removeDeliveredRelayEvents({a}));
  EXPECT_EQ(f.ledger->writeErrors(), 2u);
  EXPECT_EQ(f.ledger->retainedEventCount(), 3u);
  EXPECT_EQ(readText(f.path), before);

  // Order restored too: a later rewrite writes the records as before.
  ASSERT_FALSE(f.ledger->deleteAccount(usageKey("carol")));
  // An empty delivery list returns before any rewrite.
  ASSERT_FALSE(f.ledger->removeDeliveredRelayEvents({}));
  f.fs.heal();
  f.clock.advance(dayMilliseconds);
  f.add(validClientRecord("d", f.clock.ms()));
  // After a day passes, the append rewrites the file with the three original records in their
  // first order, then d.
  EXPECT_EQ(readText(f.path), before + lineOf(validClientRecord("d", f.clock.ms())));
}

// Removal is all or nothing: a changed relay record, or a client record, refuses the whole batch,
// so r1 also stays.
TEST(UsageLedgerRemoval, OutboxRemovalIsAllOrNothing) {
  ledgerFixture f;
  const auto r1 = validRelayRecord("r1");
  const auto r2 = validRelayRecord("r2");
  const auto client = validClientRecord("client");
  for (const auto& e : {r1, r2, client}) f.add(e);
  const std::string before = readText(f.path);
  auto changed = r2;
  // Any field change alters the encoding that removal compares against.
  changed.authoritativeUDPRelayBytes = 1;
  EXPECT_EQ(f.ledger->removeDeliveredRelayEvents({r1, changed}).text(), "relay usage changed before acknowledgement");
  EXPECT_EQ(f.ledger->removeDeliveredRelayEvents({r1, client}).text(), "relay usage changed before acknowledgement");
  EXPECT_EQ(f.ledger->retainedEventCount(), 3u);
  EXPECT_EQ(readText(f.path), before);
  EXPECT_EQ(f.ledger->writeErrors(), 0u);
  // Records no longer retained are skipped; nothing matched means no rewrite.
  const int renames = f.fs.calls(op::rename);
  EXPECT_FALSE(f.ledger->removeDeliveredRelayEvents({validRelayRecord("gone")}));
  EXPECT_EQ(f.fs.calls(op::rename), renames);
  // The retired ID is skipped and r1, listed twice, is removed once, so only r2 and the client
  // record stay in the file.
  EXPECT_FALSE(f.ledger->removeDeliveredRelayEvents({validRelayRecord("gone"), r1, r1}));
  EXPECT_EQ(readText(f.path), lineOf(r2) + lineOf(client));
  EXPECT_EQ(f.ledger->relayEventsSnapshot(), std::vector<usageLedgerEvent>{r2});
}

TEST(UsageLedgerRemoval, RelaySnapshotIsOrderedByEndThenEventID) {
  ledgerFixture f;
  std::vector<usageLedgerEvent> relays;
  // Forty relay records spread over five end times, so many share an end time and the ordering
  // must fall back to event ID.
  for (int i = 0; i < 40; ++i) relays.push_back(validRelayRecord("r" + std::to_string(i), baseMilliseconds - (i % 5)));
  // A fixed seed makes the shuffled insertion order the same on every run.
  std::mt19937 random(7);
  std::shuffle(relays.begin(), relays.end(), random);
  for (const auto& e : relays) f.add(e);
  // A client record at one of the same end times must not appear in the relay snapshot.
  f.add(validClientRecord("client", baseMilliseconds - 2));
  auto expected = relays;
  std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
    return std::tie(x.endedAtMilliseconds, x.eventID) < std::tie(y.endedAtMilliseconds, y.eventID);
  });
  EXPECT_EQ(f.ledger->relayEventsSnapshot(), expected);
}

TEST(UsageLedgerRemoval, ExpireRelayOutboxRemovesOnlyExpiredRelayRecords) {
  ledgerFixture f;
  const auto oldRelay = validRelayRecord("old relay", baseMilliseconds - 10);
  const auto oldClient = validClientRecord("old client", baseMilliseconds - 10);
  const auto fresh = validRelayRecord("fresh", baseMilliseconds + dayMilliseconds);
  f.add(oldRelay);
  f.add(oldClient);
  f.clock.advance(dayMilliseconds);
  f.add(fresh);
  const int renames = f.fs.calls(op::rename);
  // Nothing is past the cutoff yet, so the unchanged rename count shows there was no rewrite.
  EXPECT_FALSE(f.ledger->expireRelayOutbox());  // nothing expired yet
  EXPECT_EQ(f.fs.calls(op::rename), renames);
  // One millisecond past the old records' end plus the retention, the old relay record expires.
  // The old client record stays, because only relay records are looked at here.
  f.clock.set(baseMilliseconds - 10 + retention30Days.count() + 1);
  ASSERT_FALSE(f.ledger->expireRelayOutbox());
  EXPECT_EQ(readText(f.path), lineOf(oldClient) + lineOf(fresh));
  f.fs.failOn(op::rename);
  f.clock.set(baseMilliseconds + dayMilliseconds + retention30Days.count() + 1);
  // When the rewrite fails, fresh goes back into memory and one write error is counted.
  EXPECT_TRUE(f.ledger->expireRelayOutbox());
  EXPECT_EQ(f.ledger->writeErrors(), 1u);
  EXPECT_EQ(f.ledger->relayEventsSnapshot(), std::vector<usageLedgerEvent>{fresh});  // restored
}

TEST(UsageLedgerRemoval, ExpireIdleUsageRewritesOnlyWhenSomethingExpired) {
  ledgerFixture f;
  const auto old = validClientRecord("old", baseMilliseconds);
  const auto young = validClientRecord("young", baseMilliseconds + 5 * dayMilliseconds);
  f.add(old);
  f.clock.advance(5 * dayMilliseconds);
  f.add(young);
  const int renames = f.fs.calls(op::rename);
  // Both records are within 30 days of the clock, so nothing expires and nothing is rewritten.
  EXPECT_FALSE(f.ledger->expireIdleUsage());
  EXPECT_EQ(f.fs.calls(op::rename), renames);
  // At the cutoff a record is still retained.
  f.clock.set(baseMilliseconds + retention30Days.count());
  EXPECT_FALSE(f.ledger->expireIdleUsage());
  EXPECT_EQ(f.fs.calls(op::rename), renames);
  // A failed expiry keeps the expired record out of memory, is not counted,
  // and leaves the file as it was until a later rewrite.
  f.clock.advance(1);
  f.fs.failOn(op::rename);
  EXPECT_TRUE(f.ledger->expireIdleUsage());
  EXPECT_EQ(f.ledger->retainedEventCount(), 1u);
  EXPECT_EQ(f.ledger->writeErrors(), 0u);
  EXPECT_EQ(readText(f.path), lineOf(old) + lineOf(young));
  // Nothing expired any more in memory: the next run does nothing; the next
  // day's append rewrites.
  EXPECT_FALSE(f.ledger->expireIdleUsage());
  // This append rewrites the whole file, which finally drops the record that expired earlier.
  f.add(validClientRecord("later", f.clock.ms()));
  EXPECT_EQ(readText(f.path), lineOf(young) + lineOf(validClientRecord("later", f.clock.ms())));
}

// Three hundred records, one in three from the relay plane, with random end times up to a second
// before the base. The end-time walk must visit the same records as a plain filter on [from, to),
// in ascending end order.
TEST(UsageLedgerRemoval, EndTimeWalkEqualsAFullWalk) {
  ledgerFixture f;
  std::mt19937 random(11);
  std::vector<usageLedgerEvent> all;
  for (int i = 0; i < 300; ++i) {
    auto e = (i % 3 ? validClientRecord("c" + std::to_string(i), baseMilliseconds - random() % 1000)
                    : validRelayRecord("r" + std::to_string(i), baseMilliseconds - random() % 1000));
    f.add(e);
    all.push_back(e);
  }
  ASSERT_FALSE(f.ledger->deleteAccount(usageKey("nobody")));
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {0, UINT64_MAX}, {static_cast<std::uint64_t>(baseMilliseconds - 500), static_cast<std::uint64_t>(baseMilliseconds - 400)},
      {static_cast<std::uint64_t>(baseMilliseconds), static_cast<std::uint64_t>(baseMilliseconds)}, {5, 3}};
  for (auto [from, to] : ranges) {
    std::multiset<std::string> walked, expected;
    std::uint64_t last = 0;
    bool ordered = true;
    {
      // The Locked walk requires the caller to hold the ledger's lock, so it is held only inside
      // this block.
      auto lock = f.ledger->lockLedger();
      f.ledger->forEachEndedLocked(from, to, [&](const usageLedgerEvent& e) {
        // Checks that end times never decrease as the walk visits records.
        ordered = ordered && e.endedAtMilliseconds >= last;
        last = e.endedAtMilliseconds;
        walked.insert(e.eventID);
      });
    }
    for (const auto& e : all)
      if (e.endedAtMilliseconds >= from && e.endedAtMilliseconds < to) expected.insert(e.eventID);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(walked, expected) << from << ".." << to;
  }
}

TEST(UsageLedgerRemoval, RelayPlaneViewOfAnAbsentLedger) {
  // A relay-plane view made from a null ledger.
  relayPlaneUsageLedger none(nullptr);
  EXPECT_FALSE(none.present());
  relayplane::relayUsageLogEvent window;  // not even valid: nothing is looked at
  EXPECT_FALSE(none.recordRelay(window));
  EXPECT_EQ(none.retainedEventCount(), 0u);
  EXPECT_TRUE(none.relayEventsSnapshot().empty());
  // Removal and expiry report that the ledger is disabled, where recording a window succeeded
  // silently.
  EXPECT_EQ(none.removeDeliveredRelayEvents({}).text(), "usage ledger is disabled");
  EXPECT_EQ(none.expireRelayOutbox().text(), "usage ledger is disabled");
  // With no ledger the call does nothing and must not crash.
  none.countCollectorRetentionRejected();

  ledgerFixture f;
  relayPlaneUsageLedger some(f.ledger.get());
  EXPECT_TRUE(some.present());
  some.countCollectorRetentionRejected();
  some.countCollectorRetentionRejected();
  // Each rejection counted through the view reaches the ledger's own counter.
  EXPECT_EQ(f.ledger->collectorRetentionRejectedEvents(), 2u);
  EXPECT_EQ(some.retention(), retention30Days);
  // With a ledger present, the view's clock and retention come from that ledger.
  EXPECT_EQ(some.now(), f.ledger->now());
}

}  // namespace
}  // namespace usage
