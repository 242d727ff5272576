// Shared pieces of the relay usage registry's tests: a registry over a real
// control store with a clock the test moves, usernames, a recording ledger
// and coordinator, and a log that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"
#include "relay/platform/log.hpp"
#include "relay/relayplane/relay_session_coordinator.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/relayplane/relay_usage_ledger.hpp"

namespace relayplane {

// Reaches the registry's private state where a test must place or inspect
// what the public calls cannot show.
class relayUsageRegistryTestPeer {
 public:
  // Places an entry as entry creation would, with usage state already on it.
  static std::shared_ptr<relayUsageEntry> place(relayUsageRegistry& r, const std::string& allocationID,
                                                const std::string& accountKey, const std::string& ownerKey) {
    auto e = std::make_shared<relayUsageEntry>(allocationID, accountKey, ownerKey);
    {
      std::lock_guard lock(e->mu);
      e->activeAllocations = 2;
      e->leaseMonitorRunning = true;
      e->pathCounters["veltHarrowRelay"].bytesToPeers = 1000;
    }
    std::lock_guard lock(r.mu);
    r.putEntryLocked(e);
    return e;
  }
  static void remove(relayUsageRegistry& r, const std::string& allocationID) {
    std::lock_guard lock(r.mu);
    r.removeEntryLocked(allocationID);
  }
  // A finished usage record whose ledger write failed, counted as pending.
  static void failedWrite(relayUsageRegistry& r, relayUsageEntry& e) {
    std::lock_guard lock(e.mu);
    e.pendingUsage = relayUsageLogEvent{.eventID = "event", .accountKey = e.accountKey, .endedAtMilliseconds = 1};
    e.completionLogged = true;
    r.setPersistenceFailedLocked(e, true);
  }
  // Whether the calling thread could take the registry's mutex: another
  // deletion may hold it for a moment, so keep trying for a while; a mutex
  // held by this very thread is never taken.
  static bool registryMutexFree(relayUsageRegistry& r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
      std::unique_lock lock(r.mu, std::try_to_lock);
      if (lock.owns_lock()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // Every entry of the map, walked as the unindexed rules would.
  static std::vector<std::shared_ptr<relayUsageEntry>> allEntries(relayUsageRegistry& r) {
    std::lock_guard lock(r.mu);
    std::vector<std::shared_ptr<relayUsageEntry>> out;
    for (auto& [id, e] : r.entries) out.push_back(e);
    return out;
  }
  // A finished record whose write is under way (not yet failed).
  static void setPending(relayUsageEntry& e) {
    std::lock_guard lock(e.mu);
    e.pendingUsage = relayUsageLogEvent{.eventID = "event", .accountKey = e.accountKey, .endedAtMilliseconds = 1};
  }
  // The write finished: what persistence does on success.
  static void clearPending(relayUsageEntry& e) {
    std::lock_guard lock(e.mu);
    e.pendingUsage.reset();
    auto owner = e.owner.lock();
    if (owner) owner->noteIdleCandidateLocked(e);
  }
  static std::size_t failedIndexSize(relayUsageRegistry& r) {
    std::lock_guard lock(r.failedMu);
    return r.failedEntries.size();
  }
  static void setActive(relayUsageRegistry& r, relayUsageEntry& e, std::uint8_t active) {
    std::lock_guard lock(e.mu);
    const std::uint8_t before = e.activeAllocations;
    e.activeAllocations = active;
    r.activeChangedLocked(e, before);
  }
};

namespace usageTest {

using namespace std::chrono_literals;
using timePoint = relayUsageTime;
using control::testSupport::baseTime;
using control::testSupport::testAccountID;

inline std::string allocationID(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }
inline std::string accountKeyOf(std::uint64_t account) { return control::fullDiagnosticHash(testAccountID(account)); }

inline std::string username2(int allocation) { return fmt::format("1760000000:{}", allocationID(allocation)); }
inline std::string username3(int allocation, const std::string& key) {
  return fmt::format("1760000000:{}:{}", allocationID(allocation), key);
}
inline std::string username6(int allocation, const std::string& key, const control::relayAllocationLimits& l) {
  return fmt::format("1760000000:{}:{}:{}:{}:{}", allocationID(allocation), key, l.maximumBitrateBitsPerSecond,
                     l.maximumSessionSeconds, l.maximumPacketsPerSecond);
}

// 8000 bytes (64000 bits) and 10 packets a second.
inline const control::relayAllocationLimits smallLimits{64000, 3600, 10};

// Keeps every log line.
class capturedLog : public platform::logSink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  int count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a captured log for the test's life.
struct logCapture {
  std::shared_ptr<capturedLog> log = std::make_shared<capturedLog>();
  logCapture() { platform::setLogSink(log); }
  ~logCapture() { platform::restoreStandardErrorLog(); }
};

// A ledger in memory: records every write, fails the next `failures` ones.
class fakeLedger final : public relayUsageLedger {
 public:
  bool present() const override { return true; }
  platform::error recordRelay(const relayUsageLogEvent& window) override {
    std::lock_guard lock(mu);
    ++calls;
    if (failures > 0) {
      --failures;
      return platform::makeError("disk full");
    }
    written.push_back(window);
    return {};
  }
  std::size_t retainedEventCount() override { return retained.load(); }
  timePoint now() const override {
    std::lock_guard lock(mu);
    return clockNow;
  }
  std::chrono::milliseconds retention() const override { return retentionPeriod; }
  std::vector<usage::usageLedgerEvent> relayEventsSnapshot() override { return {}; }
  platform::error removeDeliveredRelayEvents(const std::vector<usage::usageLedgerEvent>&) override { return {}; }
  platform::error expireRelayOutbox() override { return {}; }
  void countCollectorRetentionRejected() override {}

  void failNext(int n) {
    std::lock_guard lock(mu);
    failures = n;
  }
  int callCount() const {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<relayUsageLogEvent> records() const {
    std::lock_guard lock(mu);
    return written;
  }

  mutable std::mutex mu;
  int failures = 0;                          // guarded by mu
  int calls = 0;                             // guarded by mu
  std::vector<relayUsageLogEvent> written;   // guarded by mu
  timePoint clockNow = baseTime;             // guarded by mu
  std::chrono::milliseconds retentionPeriod = std::chrono::hours(24 * 120);
  std::atomic<std::size_t> retained{0};
};

// Records every call; answers from what the test set.
class fakeCoordinator final : public relayCommercialSessionCoordinator {
 public:
  struct call {
    std::string op, allocationID, accountKey;
    timePoint now;
  };
  platform::result<timePoint> admitSession(std::string_view id, std::string_view key, timePoint now) override {
    record("admit", id, key, now);
    std::lock_guard lock(mu);
    if (admitError) return admitError;
    return now + lease;
  }
  platform::error endSession(std::string_view id, std::string_view key, timePoint now) override {
    record("end", id, key, now);
    std::lock_guard lock(mu);
    return endError;
  }
  platform::result<timePoint> heartbeatSession(std::string_view id, std::string_view key, timePoint now) override {
    record("heartbeat", id, key, now);
    std::lock_guard lock(mu);
    if (onHeartbeat) onHeartbeat();
    if (heartbeatError) return heartbeatError;
    return now + lease;
  }
  std::vector<call> calls() const {
    std::lock_guard lock(mu);
    return calls_;
  }
  int count(std::string_view op) const {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& c : calls_) n += c.op == op;
    return n;
  }

  mutable std::mutex mu;
  platform::error admitError, endError, heartbeatError;  // guarded by mu
  std::chrono::seconds lease{90};
  std::function<void()> onHeartbeat;  // guarded by mu; runs inside heartbeatSession

 private:
  void record(std::string op, std::string_view id, std::string_view key, timePoint now) {
    std::lock_guard lock(mu);
    calls_.push_back({std::move(op), std::string(id), std::string(key), now});
  }
  std::vector<call> calls_;  // guarded by mu
};

// A registry over a real store, with a clock the test moves.
class usageFixture : public ::testing::Test {
 protected:
  usageFixture() {
    registry->setClock([this] {
      std::lock_guard lock(clockMu);
      return clockNow;
    });
  }
  timePoint now() {
    std::lock_guard lock(clockMu);
    return clockNow;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(clockMu);
    clockNow += std::chrono::duration_cast<timePoint::duration>(d);
  }
  // A live local allocation of controller `account`, hosted by `host`.
  void allocate(int allocation, std::uint64_t account, std::uint64_t host = 0,
                control::relayAllocationLimits limits = smallLimits) {
    control::controlAllocationRecord r;
    r.accountID = testAccountID(account);
    if (host) r.hostAccountID = testAccountID(host);
    r.controllerDeviceID = "00000000-0000-4000-8000-00000000c001";
    r.hostDeviceID = "00000000-0000-4000-8000-00000000d001";
    r.exchangeID = "00000000-0000-4000-8000-0000000000ee";
    r.expiresAt = baseTime + std::chrono::hours(24);
    r.limits = limits;
    control::controlStoreTestPeer::putAllocation(store, allocationID(allocation), r);
  }
  std::shared_ptr<relayUsageEntry> entryOf(int allocation, std::uint64_t account) {
    allocate(allocation, account);
    auto [e, ok] = registry->entryForUsername(username2(allocation), now());
    EXPECT_TRUE(ok);
    return e;
  }
  void deleteAccount(std::uint64_t n) {
    auto record = store.beginAccountDeletion(testAccountID(n), baseTime);
    ASSERT_TRUE(record) << record.error().text();
  }

  control::controlStore store;
  std::shared_ptr<relayUsageRegistry> registry = newRelayUsageRegistry(&store, "eu-1", 0, 80);
  std::mutex clockMu;
  timePoint clockNow = baseTime;  // guarded by clockMu
};

}  // namespace usageTest
}  // namespace relayplane
