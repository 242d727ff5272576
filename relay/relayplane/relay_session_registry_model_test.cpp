// The registry's indexes (slot ends that trail renewals, per-account counts
// and allocation sets) against a model that does what the rules say with
// plain walks over every slot: random operations under a moving clock must
// give the same answers and leave the same slots, in memory and, for a
// registry with a store file, in the file its writes leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_store.hpp"
#include "relay/relayplane/relay_session_registry.hpp"
#include "relay/relayplane/relay_session_store.hpp"
#include "relay/relayplane/relay_session_test_support.hpp"
#include "relay/service/service_test_support.hpp"

namespace relayplane {
namespace {

using namespace testSupport;
using service::testing::tempDirectory;

// Every rule as a walk over all slots. Arguments are valid (their checks
// have a test of their own).
class walkingModel {
 public:
  // Keyed by reservation key in a std::map, so iteration runs in the byte order of the keys, the
  // same order `slots()` reports; the comparison at the end of each step relies on this.
  std::map<std::string, commercialSessionRecord> slots;

  // Prunes first, so an expired slot under the same key counts as gone. Repeating a reservation
  // for the same account and cap is "ok"; any other mismatch is a conflict. Capacity counts every
  // slot of the account in any state, so with cap 2 and two slots held, a third key is refused
  // even if neither is active.
  std::string reserve(const std::string& k, const std::string& account, std::uint8_t cap, timePoint until,
                      timePoint now) {
    prune(now);
    if (auto it = slots.find(k); it != slots.end()) {
      if (it->second.accountKey == account && it->second.maximumSessions == cap) return "ok";
      return "commercial relay reservation conflict";
    }
    std::size_t count = 0;
    for (const auto& [_, s] : slots) count += s.accountKey == account;
    if (count >= cap) return "commercial relay session capacity reached";
    commercialSessionRecord s;
    s.reservationKey = k;
    s.accountKey = account;
    s.maximumSessions = cap;
    s.reservedUntil = until;
    slots[k] = s;
    return "ok";
  }
  std::string bind(const std::string& k, const std::string& fp, timePoint now, const control::relayAllocation& a) {
    prune(now);
    auto it = slots.find(k);
    if (it == slots.end()) return "commercial relay session is unknown";
    // The allocation may end exactly at `reservedUntil`; only a strictly later expiry is refused.
    const timePoint expires = sessionTimeFromUnixMilliseconds(a.expiresAtMilliseconds);
    if (expires > it->second.reservedUntil) return "commercial relay allocation exceeds reservation";
    const std::string id = control::lowerIdentifier(a.allocationID);
    // Re-binding the same slot with its own ID passes; only another slot holding the lower-cased
    // ID conflicts, whatever its account.
    for (const auto& [otherKey, s] : slots) {
      if (otherKey != k && s.allocationID == id) return "commercial relay allocation conflict";
    }
    auto& s = it->second;
    s.requestFingerprint = fp;
    s.allocationID = id;
    s.allocationExpiresAt = expires;
    s.allocationLimits = a.limits;
    // A limit of zero seconds leaves `maximumDuration` at zero, which `admit` below treats as an
    // unbound slot.
    s.maximumDuration = seconds(a.limits.maximumSessionSeconds);
    return "ok";
  }
  std::string bound(const std::string& k, const std::string& account, const std::string& fp, timePoint now) {
    prune(now);
    auto it = slots.find(k);
    if (it == slots.end()) return "not found";
    const auto& s = it->second;
    // The epoch expiry marks a slot never bound, and a slot of another account reads as absent
    // rather than as a replay.
    if (s.accountKey != account || s.requestFingerprint.empty() || s.allocationExpiresAt == timePoint{}) {
      return "not found";
    }
    // Same key, different request: the replay refusal, checked before expiry, so it holds even
    // after the allocation lapsed.
    if (s.requestFingerprint != fp) return "request replayed";
    if (now < s.allocationExpiresAt) return "found " + s.allocationID;
    return "not found";
  }
  // No prune here, so an expired but still present inactive slot is removed too, and an active one
  // stays whatever its lease.
  std::string releaseReservation(const std::string& k) {
    auto it = slots.find(k);
    if (it != slots.end() && !it->second.active) slots.erase(it);
    return "ok";
  }
  // An unknown allocation is success; a known one of another account is refused as unknown. No
  // prune.
  std::string releaseAllocation(const std::string& id, const std::string& account) {
    auto* s = byAllocation(id);
    if (!s) return "ok";
    if (s->accountKey != account) return "commercial relay session is unknown";
    slots.erase(s->reservationKey);
    return "ok";
  }
  std::string revoke(const std::string& account) {
    std::erase_if(slots, [&](const auto& entry) { return entry.second.accountKey == account; });
    return "ok";
  }
  std::vector<std::string> tracked(const std::string& account, timePoint now) {
    prune(now);
    std::vector<std::string> out;
    for (const auto& [_, s] : slots) {
      if (s.accountKey == account && !s.allocationID.empty()) out.push_back(s.allocationID);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A slot is admissible only when bound, since binding sets a positive `maximumDuration`.
  std::string admit(const std::string& node, const std::string& id, const std::string& account, timePoint now) {
    prune(now);
    auto* s = byAllocation(id);
    if (!s || s->accountKey != account || s->maximumDuration <= seconds(0))
      return "commercial relay session is unknown";
    if (s->active && s->nodeID != node) return "commercial relay session belongs to another node";
    // Renewal on the same node keeps the deadline; for example a deadline 5 s away caps the lease
    // at 5 s rather than 90 s.
    if (s->active) {
      s->leaseExpiresAt = std::min(now + seconds(90), s->sessionDeadline);
      return lease(s->leaseExpiresAt);
    }
    // Capacity is checked against this slot's own cap, counting only active slots of the account.
    // Example: now 1000 s, duration 20 s gives deadline 1020 s and lease min(1090, 1020) = 1020 s.
    std::size_t active = 0;
    for (const auto& [_, other] : slots) active += other.accountKey == account && other.active;
    if (active >= s->maximumSessions) return "commercial relay session capacity reached";
    s->active = true;
    s->nodeID = node;
    s->sessionDeadline = now + s->maximumDuration;
    s->leaseExpiresAt = std::min(now + seconds(90), s->sessionDeadline);
    return lease(s->leaseExpiresAt);
  }
  std::string heartbeat(const std::string& node, const std::string& id, const std::string& account, timePoint now) {
    prune(now);
    auto* s = byAllocation(id);
    // An inactive slot is unknown to heartbeats even when bound, so only `admit` can activate it.
    if (!s || !s->active || s->accountKey != account) return "commercial relay session is unknown";
    if (s->nodeID != node) return "commercial relay session belongs to another node";
    s->leaseExpiresAt = std::min(now + seconds(90), s->sessionDeadline);
    return lease(s->leaseExpiresAt);
  }
  std::string end(const std::string& node, const std::string& id, const std::string& account, timePoint now) {
    prune(now);
    auto* s = byAllocation(id);
    if (!s) return "ok";
    // Both an account mismatch and a foreign node give the same refusal; an inactive slot may be
    // ended from any node.
    if (s->accountKey != account || (s->active && s->nodeID != node)) {
      return "commercial relay session belongs to another node";
    }
    slots.erase(s->reservationKey);
    return "ok";
  }

  // Formats with `ms` so lease results compare as whole text with the registry's.
  static std::string lease(timePoint t) { return "lease " + std::to_string(ms(t)); }

 private:
  // An active slot ends at the earlier of lease and deadline, an inactive one at `reservedUntil`.
  // The end itself is already expired: with `reservedUntil` equal to `now` the slot is removed. An
  // unset (epoch) end is removed too.
  void prune(timePoint now) {
    std::erase_if(slots, [&](const auto& entry) {
      const auto& s = entry.second;
      const timePoint end = s.active ? std::min(s.leaseExpiresAt, s.sessionDeadline) : s.reservedUntil;
      return end == timePoint{} || !(now < end);
    });
  }
  // Lower-cases the argument and skips unbound slots, so an empty ID never matches.
  commercialSessionRecord* byAllocation(const std::string& id) {
    const std::string lower = control::lowerIdentifier(id);
    for (auto& [_, s] : slots) {
      if (!s.allocationID.empty() && s.allocationID == lower) return &s;
    }
    return nullptr;
  }
};

// Turns every result into text so registry and model outcomes compare as plain strings; refusals
// compare by their error text.
std::string text(const platform::error& e) { return e ? e.text() : "ok"; }
std::string text(const platform::result<timePoint>& l) { return l ? walkingModel::lease(*l) : l.error().text(); }
std::string text(const platform::result<service::relaySessionService::boundLookup>& b) {
  if (!b) return b.error().text();
  return b->found ? "found " + b->snapshot.AllocationID : "not found";
}

TEST(CommercialSessionRegistryModel, IndexesGiveWhatWalksGive) {
  // The seed goes into the trace, so a failing sequence can be replayed by fixing it.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::vector<std::string> reservations, accounts, fingerprints, ids;
  // Fourteen keys over three accounts keep the per-account caps of at most four under pressure.
  for (int i = 0; i < 14; ++i) reservations.push_back(key(fmt::format("r{}", i)));
  for (int i = 0; i < 3; ++i) accounts.push_back(key(fmt::format("a{}", i)));
  for (int i = 0; i < 3; ++i) fingerprints.push_back(key(fmt::format("f{}", i)));
  for (std::uint32_t i = 0; i < 8; ++i) ids.push_back(allocationID(i));
  // Exercises lower-casing: binds and lookups with this spelling must reach the slot of the
  // lower-case ID.
  ids.push_back("00000003-0000-4000-8000-00000000000A");  // an upper-case spelling of an ID above
  const std::vector<std::string> nodes = {"node-1", "node-2"};
  // Three limit sets that differ only in their middle field.
  const std::vector<control::relayAllocationLimits> limits = {{1, 20, 1}, {1, 100, 1}, {1, 3600, 1}};

  // Each run starts a fresh clock and two registries that share it: one memory-only (empty path)
  // and one writing a file through `files`.
  for (int run = 0; run < 20; ++run) {
    manualClock clock;
    auto made = newPersistentCommercialSessionRegistry("", clock.function());
    ASSERT_TRUE(made);
    commercialSessionRegistry& registry = **made;
    tempDirectory dir;
    failingFileSystem files;  // durability is not what this test checks
    files.skipFsync = true;
    auto persistent = newPersistentCommercialSessionRegistry(dir.file("sessions.json"), clock.function(), {}, files);
    ASSERT_TRUE(persistent);
    commercialSessionRegistry& stored = **persistent;
    walkingModel model;
    for (int step = 0; step < 600; ++step) {
      // Mostly small steps, sometimes a long one, sometimes none.
      const int r = static_cast<int>(pick(20));
      // Six in twenty steps keep the clock still, thirteen add under 20 s, and one adds 60 to 299
      // s, which outlasts the 90 s lease so leases and reservations lapse.
      clock.now += r < 6 ? milliseconds(0) : r < 19 ? milliseconds(pick(20000)) : seconds(60 + pick(240));
      const timePoint now = clock.now;
      // Operations by weight: reserve 3, bind 2, bound 1, release 1, revoke
      // (rare), tracked 1, admit 2, heartbeat 3, end 1.
      static constexpr int kinds[] = {0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 6, 8, 8, 8, 9};
      const int kind = kinds[pick(std::size(kinds))];
      std::string k = reservations[pick(reservations.size())];
      std::string account = accounts[pick(accounts.size())];
      std::string id = ids[pick(ids.size())];
      std::string node = nodes[pick(nodes.size())];
      std::string fp = fingerprints[pick(fingerprints.size())];
      // Used by `bind` to size the allocation expiry when no existing slot is targeted.
      timePoint slotEnd = now + seconds(300);
      // Mostly aim at a slot that exists (a bound one for the calls by
      // allocation, an active one for heartbeats), so that calls get past
      // the lookups.
      std::vector<const commercialSessionRecord*> targets;
      for (const auto& [_, s] : model.slots) {
        // Calls that look up by allocation (admit, end, release) need a bound slot.
        if ((kind == 6 || kind == 9 || kind == 3) && s.allocationID.empty()) continue;
        if (kind == 8 && !s.active) continue;
        targets.push_back(&s);
      }
      // Four times in five a target is chosen. Account, fingerprint and node then mostly match it,
      // and the rest of the time they exercise the refusal paths.
      if (!targets.empty() && pick(5) != 0) {
        const commercialSessionRecord& s = *targets[pick(targets.size())];
        k = s.reservationKey;
        if (pick(10) != 0) account = s.accountKey;
        if (!s.allocationID.empty()) id = s.allocationID;
        if (!s.requestFingerprint.empty() && pick(4) != 0) fp = s.requestFingerprint;
        if (s.active && pick(6) != 0) node = s.nodeID;
        // Only a reservation still in the future is taken, so the span used by `bind` stays
        // positive.
        if (now < s.reservedUntil) slotEnd = s.reservedUntil;
      }
      std::string want, what;
      std::function<std::string(commercialSessionRegistry&)> call;
      switch (kind) {
        case 0: {
          // Cap 4 two times in three, otherwise 1 to 4, so a repeated key often gets a different
          // cap and hits the conflict path.
          const auto cap = static_cast<std::uint8_t>(pick(3) != 0 ? 4 : 1 + pick(4));
          // Reservations last from 1 ms up to 900 s.
          const timePoint until = now + milliseconds(1 + pick(900000));
          what = "reserve";
          call = [=](commercialSessionRegistry& registry) {
            return text(registry.reserve(k, account, cap, until, now));
          };
          want = model.reserve(k, account, cap, until, now);
          break;
        }
        case 1: {
          // Mostly within the slot's reservation, sometimes past it.
          const auto span = std::chrono::duration_cast<milliseconds>(slotEnd - now).count();
          // Expiry runs from 1 ms up to span plus an eighth. Example: span 300000 ms gives
          // 1..337500 ms, and the last 37500 of those values, one in nine, pass the reservation.
          const auto expires = now + milliseconds(1 + pick(static_cast<std::size_t>(span + span / 8)));
          const auto a = allocation(id, expires, limits[pick(limits.size())]);
          what = "bind";
          call = [=](commercialSessionRegistry& registry) { return text(registry.bindAllocation(k, fp, now, a)); };
          want = model.bind(k, fp, now, a);
          break;
        }
        case 2:
          what = "bound";
          call = [=](commercialSessionRegistry& registry) {
            return text(registry.boundAllocation(k, account, fp, now));
          };
          want = model.bound(k, account, fp, now);
          break;
        case 3:
          what = pick(2) ? "release reservation" : "release allocation";
          if (what == "release reservation") {
            call = [=](commercialSessionRegistry& registry) { return text(registry.releaseReservation(k)); };
            want = model.releaseReservation(k);
          } else {
            call = [=](commercialSessionRegistry& registry) { return text(registry.releaseAllocation(id, account)); };
            want = model.releaseAllocation(id, account);
          }
          break;
        case 4:
          // Five in six revoke picks skip the whole step, assertions included, though the clock
          // has already moved.
          if (pick(6) != 0) continue;  // rare: it empties an account
          what = "revoke";
          call = [=](commercialSessionRegistry& registry) { return text(registry.revokeAccount(account)); };
          want = model.revoke(account);
          break;
        case 5: {
          what = "tracked";
          call = [=](commercialSessionRegistry& registry) {
            // Compared as one comma-joined list, so order and duplicates both count.
            return fmt::format("{}", fmt::join(registry.trackedAllocations(account, now), ","));
          };
          want = fmt::format("{}", fmt::join(model.tracked(account, now), ","));
          break;
        }
        case 6:
        case 7:
          what = "admit";
          call = [=](commercialSessionRegistry& registry) { return text(registry.admit(node, id, account, now)); };
          want = model.admit(node, id, account, now);
          break;
        case 8:
          what = "heartbeat";
          call = [=](commercialSessionRegistry& registry) { return text(registry.heartbeat(node, id, account, now)); };
          want = model.heartbeat(node, id, account, now);
          break;
        default:
          what = "end";
          call = [=](commercialSessionRegistry& registry) { return text(registry.end(node, id, account, now)); };
          want = model.end(node, id, account, now);
          break;
      }
      // A change in the rename count across the two calls shows that the stored registry rewrote
      // its file during this step.
      const int rewrites = files.renames;
      // Both registries get the same call and must give the model's answer; each is called once,
      // so an idempotent or failing repeat is not in play.
      ASSERT_EQ(call(registry), want) << "run " << run << " step " << step << " " << what;
      ASSERT_EQ(call(stored), want) << "run " << run << " step " << step << " " << what << " (with a store file)";
      std::vector<commercialSessionRecord> expected;
      for (const auto& [_, s] : model.slots) expected.push_back(s);
      // The model's map order equals `slots()` order, and whole records compare, including the
      // memory-only lease.
      ASSERT_EQ(registry.slots(), expected) << "run " << run << " step " << step << " " << what;
      ASSERT_EQ(stored.slots(), expected) << "run " << run << " step " << step << " " << what << " (with a store file)";
      // A write rewrites the file with every slot as it is, however much of
      // it was copied from the last one.
      if (files.renames != rewrites) {
        // A full fresh encoding of every slot in key order must match the file byte for byte, so
        // records copied in runs from the last file cannot drift.
        persistedCommercialSessionState state{1, {}};
        for (const auto& slot : expected) state.records.push_back(persistedCommercialSessionRecordOf(slot));
        ASSERT_EQ(fileText(stored.path()), platform::json::encode(state)) << "run " << run << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace relayplane
