/*
 * Tests the commercial session registry in memory, driven by a manual clock that each test moves
 * or reads. Helpers turn each call's result into short text: an error's text or "ok", a lease or
 * deadline as signed seconds from now, or the allocation ID a lookup found. With that, a test
 * compares one string per step. The state table runs its steps in order against one registry and
 * moves the clock before each step, so every row sees the slots and time that the rows above left
 * behind. The other tests cover argument checks, named-error identity, lower-casing with exact
 * snapshots, and rebinding.
 */
#include "relay/relayplane/relay_session_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/control/control_store.hpp"
#include "relay/relayplane/relay_session_store.hpp"
#include "relay/relayplane/relay_session_test_support.hpp"

namespace relayplane {
namespace {

using namespace testSupport;
using service::relaySessionService;

// An empty path makes the factory skip the state directory and the load, so the registry starts
// empty and its writes store nothing; it reads time only through the manual clock passed here.
std::unique_ptr<commercialSessionRegistry> memoryRegistry(manualClock& clock) {
  auto made = newPersistentCommercialSessionRegistry("", clock.function());
  EXPECT_TRUE(made) << made.error().text();
  return std::move(*made);
}

// A null error reads as "ok", so success and every failure text compare as plain strings.
std::string outcome(const platform::error& err) { return err ? err.text() : "ok"; }

// The outcomes of several calls, run in order (a braced list is evaluated
// left to right, unlike the operands of +).
std::string cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) out += part;
  return out;
}

// A lease or deadline as seconds from `now`.
std::string relative(timePoint t, timePoint now) {
  // Signed whole seconds, truncated toward zero by duration_cast: a time 90 s ahead reads "+90s",
  // one 1.5 s behind reads "-1s".
  return fmt::format("{:+}s", std::chrono::duration_cast<seconds>(t - now).count());
}

// A granted lease is shown relative to the step's time, so the table can expect "lease +90s"
// whatever the clock reads.
std::string outcome(const platform::result<timePoint>& lease, timePoint now) {
  if (!lease) return lease.error().text();
  return "lease " + relative(*lease, now);
}

// Three outcomes: the call failed, it succeeded but found nothing, or it found a snapshot, named
// by its allocation ID.
std::string outcome(const platform::result<relaySessionService::boundLookup>& found) {
  if (!found) return found.error().text();
  if (!found->found) return "not found";
  return "found " + found->snapshot.AllocationID;
}

// One slot's state as the lifecycle names it.
std::string describe(const commercialSessionRegistry& registry, const std::string& reservationKey, timePoint now) {
  // The order of checks matters: an active slot also holds an allocation ID, so it must be tested
  // before the bound case.
  auto s = registry.slot(reservationKey);
  if (!s) return "none";
  if (s->active) {
    return fmt::format("active on {} lease {} deadline {}", s->nodeID, relative(s->leaseExpiresAt, now),
                       relative(s->sessionDeadline, now));
  }
  if (!s->allocationID.empty()) return "bound " + s->allocationID + " until " + relative(s->reservedUntil, now);
  return "reserved until " + relative(s->reservedUntil, now);
}

// Drives slots through reserved -> bound -> active -> removed with a clock
// the table moves, with the registry's edge cases on the way.
TEST(CommercialSessionRegistry, StateTable) {
  manualClock clock;
  auto registry = memoryRegistry(clock);
  commercialSessionRegistry& r = *registry;
  // Account keys and fingerprints go through key() so they pass the registry's usage-key check;
  // the names only tell them apart.
  const std::string a = key("account-a"), b = key("account-b"), c = key("account-c"), d = key("account-d");
  const std::string fp1 = key("fp1"), fp2 = key("fp2");
  // Slot n maps to a reservation key and allocation n to an allocation ID, so in the table slot n
  // is normally bound to allocation n.
  auto slotKey = [](int n) { return key(fmt::format("reservation-{}", n)); };
  auto id = [](int n) { return allocationID(static_cast<std::uint32_t>(n)); };
  auto now = [&] { return clock.now; };
  // Reserve's until and bind's expiry are given as seconds after the current step's time.
  auto in = [&](int s) { return clock.now + seconds(s); };
  auto reserve = [&](int n, const std::string& account, std::uint8_t cap, int until) {
    return outcome(r.reserve(slotKey(n), account, cap, in(until), now()));
  };
  // Limits default to sessionLimits; the +3600s deadline seen after admit comes from its session
  // length.
  auto bind = [&](int n, const std::string& fp, int allocation, int expires,
                  control::relayAllocationLimits limits = sessionLimits) {
    return outcome(
        r.bindAllocation(slotKey(n), fp, now(), testSupport::allocation(id(allocation), in(expires), limits)));
  };
  auto bound = [&](int n, const std::string& account, const std::string& fp) {
    return outcome(r.boundAllocation(slotKey(n), account, fp, now()));
  };
  auto admit = [&](const char* node, int allocation, const std::string& account) {
    return outcome(r.admit(node, id(allocation), account, now()), now());
  };
  auto heartbeat = [&](const char* node, int allocation, const std::string& account) {
    return outcome(r.heartbeat(node, id(allocation), account, now()), now());
  };
  auto end = [&](const char* node, int allocation, const std::string& account) {
    return outcome(r.end(node, id(allocation), account, now()));
  };
  auto state = [&](int n) { return describe(r, slotKey(n), now()); };
  auto size = [&] { return std::to_string(r.size()); };
  auto tracked = [&](const std::string& account) {
    std::string out;
    // Joins the account's tracked allocation IDs with commas in the order the registry returns
    // them, or "-" when there are none.
    for (const auto& allocation : r.trackedAllocations(account, now())) out += (out.empty() ? "" : ",") + allocation;
    return out.empty() ? "-" : out;
  };
  // The middle field is the session length in seconds, so account d's session gets a deadline 100
  // s after admit instead of 3600 s.
  const control::relayAllocationLimits shortSession{8000000, 100, 2000};

  // One row of the table; the clock moves by advance before run is called.
  struct step {
    int advance;  // seconds the clock moves first
    std::string what;
    std::function<std::string()> run;
    std::string want;
  };
  // Timeline: every row runs at 0 s until the 60 s jump. Allocations 1, 3, 4 and 5 are admitted at
  // 60 s with leases to 150 s. At 90 s, alloc 1 is renewed, and 11, 12 and account d's 100 s
  // session start, the last with its deadline at 190 s. At 150 s only 1, 11 and 12 are renewed, so
  // 3, 4 and 5 lapse. At 180 s the lease of 21 is cut to its deadline, and at 190 s it is pruned.
  // Reserved but inactive slots count toward the cap, so four slots of account a with cap 4 block
  // a fifth; 900 s ahead is the last allowed until.
  const std::vector<step> steps = {
      {0, "reserve", [&] { return reserve(1, a, 4, 600); }, "ok"},
      {0, "reserved", [&] { return state(1); }, "reserved until +600s"},
      {0, "same key, account and cap again", [&] { return reserve(1, a, 4, 300); }, "ok"},
      {0, "keeps its first reserved-until", [&] { return state(1); }, "reserved until +600s"},
      {0, "adds nothing", size, "1"},
      {0, "same key, other account", [&] { return reserve(1, b, 4, 600); }, "commercial relay reservation conflict"},
      {0, "same key, other cap", [&] { return reserve(1, a, 3, 600); }, "commercial relay reservation conflict"},
      {0, "second slot, ends first", [&] { return reserve(2, a, 4, 60); }, "ok"},
      {0, "third", [&] { return reserve(3, a, 4, 600); }, "ok"},
      {0, "fourth", [&] { return reserve(4, a, 4, 600); }, "ok"},
      {0, "fifth while none is active", [&] { return reserve(5, a, 4, 600); },
       "commercial relay session capacity reached"},
      {0, "more than 900 s ahead", [&] { return reserve(5, a, 4, 901); }, "invalid commercial relay reservation"},
      {0, "exactly 900 s ahead, other account", [&] { return reserve(9, b, 4, 900); }, "ok"},
      {0, "not ahead of now", [&] { return reserve(5, a, 4, 0); }, "invalid commercial relay reservation"},
      {0, "allocation expiring after the reservation", [&] { return bind(1, fp1, 1, 601); },
       "commercial relay allocation exceeds reservation"},
      {0, "no slot to bind", [&] { return bind(7, fp1, 7, 60); }, "commercial relay session is unknown"},
      {0, "bind", [&] { return bind(1, fp1, 1, 600); }, "ok"},
      {0, "bound", [&] { return state(1); }, "bound " + id(1) + " until +600s"},
      {0, "same allocation to a second slot", [&] { return bind(3, key("fp3"), 1, 500); },
       "commercial relay allocation conflict"},
      {0, "retry finds the allocation", [&] { return bound(1, a, fp1); }, "found " + id(1)},
      {0, "other content under the key", [&] { return bound(1, a, fp2); }, "request replayed"},
      {0, "another account's slot", [&] { return bound(1, b, fp1); }, "not found"},
      {0, "a slot not bound yet", [&] { return bound(3, a, key("fp3")); }, "not found"},
      {0, "unknown key", [&] { return bound(8, a, fp1); }, "not found"},
      {0, "admit before binding", [&] { return admit("node-1", 3, a); }, "commercial relay session is unknown"},
      {60, "the fifth fits once the 60 s reservation ended", [&] { return reserve(5, a, 4, 600); }, "ok"},
      {0, "which pruning removed", [&] { return state(2); }, "none"},
      {0, "bind three more",
       [&] {
         // The earlier conflicting bind on slot 3 bound nothing, so allocation 3 is free. Each
         // snapshot expires at +500 s, before its slot's reservation ends at 600 s on the clock.
         return cat({bind(3, key("fp3"), 3, 500), bind(4, key("fp4"), 4, 500), bind(5, key("fp5"), 5, 500)});
       },
       "okokok"},
      {0, "tracked", [&] { return tracked(a); }, id(1) + "," + id(3) + "," + id(4) + "," + id(5)},
      {0, "admit", [&] { return admit("node-1", 1, a); }, "lease +90s"},
      {0, "active", [&] { return state(1); }, "active on node-1 lease +90s deadline +3600s"},
      {0, "admit by another node", [&] { return admit("node-2", 1, a); },
       "commercial relay session belongs to another node"},
      {0, "admit for another account", [&] { return admit("node-1", 1, b); }, "commercial relay session is unknown"},
      {0, "heartbeat by another node", [&] { return heartbeat("node-2", 1, a); },
       "commercial relay session belongs to another node"},
      {0, "heartbeat for another account", [&] { return heartbeat("node-1", 1, b); },
       "commercial relay session is unknown"},
      {0, "heartbeat of a bound, inactive slot", [&] { return heartbeat("node-1", 3, a); },
       "commercial relay session is unknown"},
      {0, "admit three more (cap 4)",
       [&] {
         // Alloc 4 goes to node-2. Account a's cap counts active sessions from every node
         // together, so these three plus alloc 1 fill the cap of 4.
         return cat({admit("node-1", 3, a), admit("node-2", 4, a), admit("node-1", 5, a)});
       },
       "lease +90slease +90slease +90s"},
      {30, "the same node admits again: renewed, not counted", [&] { return admit("node-1", 1, a); }, "lease +90s"},
      {0, "releasing an active slot's reservation leaves it", [&] { return outcome(r.releaseReservation(slotKey(1))); },
       "ok"},
      {0, "still active", [&] { return state(1); }, "active on node-1 lease +90s deadline +3570s"},
      {0, "end of an allocation the registry does not hold", [&] { return end("node-1", 99, a); }, "ok"},
      {0, "end with another account", [&] { return end("node-1", 1, b); },
       "commercial relay session belongs to another node"},
      {0, "end by another node", [&] { return end("node-2", 1, a); },
       "commercial relay session belongs to another node"},
      {0, "release with another account", [&] { return outcome(r.releaseAllocation(id(1), b)); },
       "commercial relay session is unknown"},
      {0, "account c: a cap-2 slot first, then two active of cap 4",
       [&] {
         // Slot 13 is reserved first, while account c holds no slots, so its cap of 2 is met. The
         // two cap-4 reservations then bring the account to three slots. All three are bound, and
         // only 11 and 12 are admitted.
         return cat({reserve(13, c, 2, 600), reserve(11, c, 4, 600), reserve(12, c, 4, 600),
                     bind(11, key("c1"), 11, 600), bind(12, key("c2"), 12, 600), bind(13, key("c3"), 13, 600),
                     admit("node-1", 11, c), admit("node-1", 12, c)});
       },
       "okokokokokoklease +90slease +90s"},
      {0, "a cap-2 slot while two others are active", [&] { return admit("node-1", 13, c); },
       "commercial relay session capacity reached"},
      {0, "account d: a 100 s session",
       [&] {
         // Account d's session runs on node-3 with shortSession, so its deadline is 100 s after
         // this admit, at 190 s on the clock.
         return cat({reserve(21, d, 1, 600), bind(21, key("d1"), 21, 600, shortSession), admit("node-3", 21, d)});
       },
       "okoklease +90s"},
      {0, "its deadline", [&] { return state(21); }, "active on node-3 lease +90s deadline +100s"},
      {60, "heartbeat: allocations 1, 11 and 12 renewed",
       [&] {
         // Alloc 3, 4 and 5 are left out on purpose, so their leases from the 60 s admit run out.
         return cat({heartbeat("node-1", 1, a), heartbeat("node-1", 11, c), heartbeat("node-1", 12, c)});
       },
       "lease +90slease +90slease +90s"},
      {0, "heartbeat 40 s before the deadline", [&] { return heartbeat("node-3", 21, d); }, "lease +40s"},
      {30, "heartbeat 10 s before the deadline", [&] { return heartbeat("node-3", 21, d); }, "lease +10s"},
      {0, "the lease never passes the deadline", [&] { return state(21); },
       "active on node-3 lease +10s deadline +10s"},
      {0, "alloc 3 was not renewed for 90 s: gone", [&] { return state(3); }, "none"},
      {0, "so its heartbeat is unknown", [&] { return heartbeat("node-1", 3, a); },
       "commercial relay session is unknown"},
      {0, "tracked after the lease ran out", [&] { return tracked(a); }, id(1)},
      {10, "at the deadline the slot is pruned", [&] { return heartbeat("node-3", 21, d); },
       "commercial relay session is unknown"},
      {0, "gone", [&] { return state(21); }, "none"},
      {0, "the reservation of an inactive slot",
       [&] {
         // Slot 9, of account b, is only reserved, so releasing its reservation removes it
         // outright, unlike active slot 1 above.
         return cat({outcome(r.releaseReservation(slotKey(9))), state(9)});
       },
       "oknone"},
      {0, "end by its node", [&] { return end("node-1", 1, a); }, "ok"},
      {0, "removed",
       [&] {
         // Ending account a's last live slot also empties its tracked list.
         return cat({state(1), tracked(a)});
       },
       "none-"},
      {0, "an inactive slot ends from any node",
       [&] {
         // Slot 13 was bound but never admitted, and node-9 never held it, yet the end succeeds
         // and removes the slot.
         return cat({end("node-9", 13, c), state(13)});
       },
       "oknone"},
      {0, "release by its account",
       [&] {
         // Slot 11 is still active on node-1 (renewed at 150 s), yet releasing its allocation by
         // ID with the owning account removes it.
         return cat({outcome(r.releaseAllocation(id(11), c)), state(11)});
       },
       "oknone"},
      {0, "revoke",
       [&] {
         // Revoking account c removes its last slot, 12, although it is active, and leaves nothing
         // tracked.
         return cat({outcome(r.revokeAccount(c)), state(12), tracked(c)});
       },
       "oknone-"},
      {0, "revoking an account without slots", [&] { return outcome(r.revokeAccount(b)); }, "ok"},
      {0, "empty", size, "0"},
  };
  // Advances add up across the table because every step moves the same clock; a failing row is
  // reported by its what text.
  for (const step& s : steps) {
    clock.now += seconds(s.advance);
    EXPECT_EQ(s.run(), s.want) << s.what;
  }
}

// Every argument check, with its text; checked before any state is read.
TEST(CommercialSessionRegistry, ArgumentTexts) {
  manualClock clock;
  auto registry = memoryRegistry(clock);
  commercialSessionRegistry& r = *registry;
  const timePoint now = clock.now;
  // The same key with its letters upper-cased: the same length, but rejected wherever a lower-case
  // usage key is required.
  const std::string good = key("good"), upper = [&] {
    std::string k = key("good");
    for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return k;
  }();
  // shortKey is a valid key missing one character.
  const std::string shortKey = good.substr(1), id = allocationID(1), node = "node-1";
  // A snapshot expiring 60 s ahead with default limits. with() copies it and changes one field, so
  // each bind row breaks exactly one rule.
  const auto valid = testSupport::allocation(id, now + seconds(60));
  auto with = [&](auto change) {
    auto a = valid;
    change(a);
    return a;
  };
  constexpr const char* reservation = "invalid commercial relay reservation";
  constexpr const char* snapshot = "invalid commercial relay allocation snapshot";
  constexpr const char* lookup = "invalid commercial relay allocation lookup";
  constexpr const char* release = "invalid commercial relay allocation release";
  constexpr const char* revocation = "invalid commercial relay account revocation";
  constexpr const char* admission = "invalid commercial relay admission";
  constexpr const char* heartbeat = "invalid commercial relay heartbeat";
  constexpr const char* end = "invalid commercial relay end";
  auto text = [](const platform::error& e) { return e ? e.text() : "ok"; };
  auto leaseText = [](const platform::result<timePoint>& l) { return l ? std::string("ok") : l.error().text(); };
  // A 64-character hex string whose 62-character tail, used below, is too short for an account
  // key.
  const std::string later = std::string(64, 'f');
  struct row {
    std::string what;
    std::function<std::string()> run;
    std::string want;
  };
  // The rows pin these ranges: cap 1 to 4, reserved-until after now and at most 900 s ahead,
  // session seconds at most 28800, nonzero bitrate and packet rate, and node IDs of 3 to 64 bytes
  // without blanks. A row that fails a check changes nothing, as the final size of 0 shows.
  const std::vector<row> rows = {
      {"reserve: short key", [&] { return text(r.reserve(shortKey, good, 4, now + seconds(60), now)); }, reservation},
      {"reserve: upper-case account", [&] { return text(r.reserve(good, upper, 4, now + seconds(60), now)); },
       reservation},
      {"reserve: cap 0", [&] { return text(r.reserve(good, good, 0, now + seconds(60), now)); }, reservation},
      {"reserve: cap 5", [&] { return text(r.reserve(good, good, 5, now + seconds(60), now)); }, reservation},
      {"reserve: until now", [&] { return text(r.reserve(good, good, 4, now, now)); }, reservation},
      {"reserve: 900 s and 1 ms ahead",
       [&] { return text(r.reserve(good, good, 4, now + seconds(900) + milliseconds(1), now)); }, reservation},
      {"bind: short key", [&] { return text(r.bindAllocation(shortKey, good, now, valid)); }, snapshot},
      {"bind: fingerprint not a usage key", [&] { return text(r.bindAllocation(good, upper, now, valid)); }, snapshot},
      {"bind: allocation ID not a UUID",
       [&] { return text(r.bindAllocation(good, good, now, with([](auto& a) { a.allocationID = "x"; }))); }, snapshot},
      {"bind: no bitrate",
       [&] {
         return text(
             r.bindAllocation(good, good, now, with([](auto& a) { a.limits.maximumBitrateBitsPerSecond = 0; })));
       },
       snapshot},
      {"bind: session seconds above 28800",
       [&] {
         return text(r.bindAllocation(good, good, now, with([](auto& a) { a.limits.maximumSessionSeconds = 28801; })));
       },
       snapshot},
      {"bind: no packet rate",
       [&] {
         return text(r.bindAllocation(good, good, now, with([](auto& a) { a.limits.maximumPacketsPerSecond = 0; })));
       },
       snapshot},
      {"bind: expired at now",
       [&] {
         return text(r.bindAllocation(good, good, now, with([&](auto& a) { a.expiresAtMilliseconds = ms(now); })));
       },
       snapshot},
      {"bound: short key", [&] { return outcome(r.boundAllocation(shortKey, good, good, now)); }, lookup},
      {"bound: account", [&] { return outcome(r.boundAllocation(good, upper, good, now)); }, lookup},
      {"bound: fingerprint", [&] { return outcome(r.boundAllocation(good, good, "", now)); }, lookup},
      {"release: ID", [&] { return text(r.releaseAllocation("not-a-uuid", good)); }, release},
      {"release: account", [&] { return text(r.releaseAllocation(id, shortKey)); }, release},
      {"revoke: account", [&] { return text(r.revokeAccount(upper)); }, revocation},
      {"admit: node ID of 2 bytes", [&] { return leaseText(r.admit("n1", id, good, now)); }, admission},
      {"admit: node ID with a blank", [&] { return leaseText(r.admit("node 1", id, good, now)); }, admission},
      {"admit: node ID of 65 bytes", [&] { return leaseText(r.admit(std::string(65, 'n'), id, good, now)); },
       admission},
      {"admit: ID", [&] { return leaseText(r.admit(node, "x", good, now)); }, admission},
      {"admit: account", [&] { return leaseText(r.admit(node, id, later.substr(2), now)); }, admission},
      {"heartbeat: node", [&] { return leaseText(r.heartbeat("", id, good, now)); }, heartbeat},
      {"heartbeat: ID", [&] { return leaseText(r.heartbeat(node, id + "0", good, now)); }, heartbeat},
      {"heartbeat: account", [&] { return leaseText(r.heartbeat(node, id, upper, now)); }, heartbeat},
      {"end: node", [&] { return text(r.end("-", id, good, now)); }, end},
      {"end: ID", [&] { return text(r.end(node, "", good, now)); }, end},
      {"end: account", [&] { return text(r.end(node, id, "", now)); }, end},
      // The valid forms pass the checks: the registry's own answers follow.
      {"valid node ID of 64 bytes", [&] { return leaseText(r.admit(std::string(64, 'n'), id, good, now)); },
       "commercial relay session is unknown"},
      {"valid end", [&] { return text(r.end("abc", id, good, now)); }, "ok"},
      {"valid bind", [&] { return text(r.bindAllocation(good, good, now, valid)); },
       "commercial relay session is unknown"},
      {"upper-case allocation ID is UUID text",
       [&] { return text(r.releaseAllocation(upper.substr(0, 8) + id.substr(8), good)); }, "ok"},
  };
  for (const row& row : rows) EXPECT_EQ(row.run(), row.want) << row.what;
  // releaseReservation has no check; an invalid key or no registry finds nothing.
  EXPECT_FALSE(r.releaseReservation("anything"));
  // An invalid account yields an empty list, not an error.
  EXPECT_TRUE(r.trackedAllocations("short", now).empty());
  EXPECT_EQ(r.size(), 0u);
}

TEST(CommercialSessionRegistry, NamedErrorsKeepTheirIdentity) {
  manualClock clock;
  auto registry = memoryRegistry(clock);
  const timePoint now = clock.now;
  const std::string account = key("a");
  // Cap 1 with one slot reserved, so the account's next reservation hits capacity.
  ASSERT_FALSE(registry->reserve(key("r"), account, 1, now + seconds(60), now));
  // is() matches the named error itself, not its text.
  EXPECT_TRUE(registry->reserve(key("s"), account, 1, now + seconds(60), now).is(service::errRelaySessionCapacity));
  EXPECT_TRUE(registry->bindAllocation(key("t"), key("f"), now, allocation(allocationID(1), now + seconds(30)))
                  .is(service::errRelaySessionUnknown));
  ASSERT_FALSE(registry->bindAllocation(key("r"), key("f"), now, allocation(allocationID(1), now + seconds(30))));
  // Fingerprint g differs from f, which was bound under key r, so the lookup is treated as a
  // replay.
  auto replay = registry->boundAllocation(key("r"), account, key("g"), now);
  ASSERT_FALSE(replay);
  EXPECT_TRUE(replay.error().is(control::errControlReplay));
  ASSERT_TRUE(registry->admit("node-1", allocationID(1), account, now));
  EXPECT_TRUE(registry->admit("node-2", allocationID(1), account, now).error().is(service::errRelaySessionWrongNode));
  // Key r is already reserved for another account, whatever the cap.
  EXPECT_TRUE(
      registry->reserve(key("r"), key("b"), 1, now + seconds(60), now).is(errCommercialRelayReservationConflict));
}

// A lookup under an upper-case allocation ID finds the lower-cased one, and
// the snapshot carries what was bound.
TEST(CommercialSessionRegistry, AllocationIDsAreLowerCasedAndSnapshotsExact) {
  manualClock clock;
  auto registry = memoryRegistry(clock);
  const timePoint now = clock.now;
  const std::string account = key("a"), fp = key("f");
  // UUID form with upper-case hex digits; the registry stores it lower-cased.
  std::string upperID = "ABCDEF01-0000-4000-8000-0000000000AA";
  ASSERT_FALSE(registry->reserve(key("r"), account, 2, now + seconds(600), now));
  // An expiry with a millisecond part, and limits whose middle field sets a 60 s session; both
  // must come back exactly.
  const auto bound = allocation(upperID, now + milliseconds(123456), {5, 60, 7});
  ASSERT_FALSE(registry->bindAllocation(key("r"), fp, now, bound));
  auto found = registry->boundAllocation(key("r"), account, fp, now);
  ASSERT_TRUE(found && found->found);
  EXPECT_EQ(found->snapshot.AllocationID, "abcdef01-0000-4000-8000-0000000000aa");
  EXPECT_EQ(found->snapshot.ExpiresAt, now + milliseconds(123456));
  EXPECT_EQ(found->snapshot.Limits, (control::relayAllocationLimits{5, 60, 7}));
  EXPECT_EQ(found->snapshot.RequestFingerprint, fp);
  EXPECT_EQ(registry->trackedAllocations(account, now), std::vector<std::string>{found->snapshot.AllocationID});
  // Expired allocation: not found, no error, while the reservation lasts.
  auto later = registry->boundAllocation(key("r"), account, fp, now + milliseconds(123456));
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->found);
  EXPECT_EQ(registry->size(), 1u);
  // The upper-case ID reaches the same slot at admit as well.
  auto lease = registry->admit("node-1", upperID, account, now);
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, now + seconds(60));  // the 60 s session limit comes before the 90 s lease
}

// Rebinding a slot to another allocation drops the former ID.
TEST(CommercialSessionRegistry, RebindingDropsTheFormerAllocation) {
  manualClock clock;
  auto registry = memoryRegistry(clock);
  const timePoint now = clock.now;
  const std::string account = key("a");
  ASSERT_FALSE(registry->reserve(key("r"), account, 4, now + seconds(600), now));
  ASSERT_FALSE(registry->bindAllocation(key("r"), key("f"), now, allocation(allocationID(1), now + seconds(60))));
  // A second bind under key r, with another fingerprint and allocation, replaces the first binding
  // instead of failing.
  ASSERT_FALSE(registry->bindAllocation(key("r"), key("g"), now, allocation(allocationID(2), now + seconds(60))));
  EXPECT_EQ(registry->trackedAllocations(account, now), std::vector<std::string>{allocationID(2)});
  // Ending an allocation the registry does not hold returns no error.
  EXPECT_FALSE(registry->end("node-1", allocationID(1), account, now));  // not held any more
  EXPECT_EQ(registry->size(), 1u);
  ASSERT_FALSE(registry->reserve(key("s"), account, 4, now + seconds(600), now));
  // Allocation 1 is free again, so another slot may bind it.
  EXPECT_FALSE(registry->bindAllocation(key("s"), key("h"), now, allocation(allocationID(1), now + seconds(60))));
}

}  // namespace
}  // namespace relayplane
