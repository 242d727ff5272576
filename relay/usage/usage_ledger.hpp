// The usage ledger: the node's durable, privacy-minimal record of completed
// usage. An append-only file of one canonical record per line, kept whole in
// memory; an append reaches the disk before memory changes, and the file is
// rewritten atomically (temporary file, rename, directory flush) when records
// leave it.
//
// Thread safety: every method may be called from any thread. `mu` guards all
// state but the counters and is held across file I/O, so the recording and
// removal calls block for a write and a flush or a rewrite; they never run on
// a connection's thread. The deleted-account predicate is called with `mu`
// held (it takes the control store's lock: ledger lock first, never the
// reverse). The counters are atomics read without the lock.
//
// Ownership: start-up builds the ledger once and keeps it for the process;
// the file system and the predicate's owner must outlive it.
//
// Seam for the monthly report and the experience statistics (defined in
// usage_ledger_reports.cpp): take `lockLedger()`, then call the `...Locked`
// members below while holding it; `forEachEndedLocked` walks the retained
// records in end-time order over [from, to) without touching the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/relayplane/relay_usage_ledger.hpp"
#include "relay/relayplane/relay_usage_log_event.hpp"
#include "relay/service/control_http_pipeline_usage.hpp"
#include "relay/service/control_http_services.hpp"
#include "relay/usage/usage_record.hpp"

namespace usage {

struct monthlyUsageReport;
struct relayEconomicsInputs;
struct sessionExperienceSnapshot;

inline constexpr std::chrono::milliseconds defaultUsageRetention{std::chrono::hours(24 * 120)};
inline constexpr std::int64_t usageFutureAllowanceMilliseconds = 120000;

extern const platform::error errUsageRetentionRange;      // "usage retention must be between 30 and 400 days"
extern const platform::error errUsageLedgerDirectory;     // "usage ledger directory must be readable only by its owner"
extern const platform::error errUsageLedgerFile;          // "usage ledger must be a regular file readable only by its owner"
extern const platform::error errUsageLedgerTooLarge;      // "usage ledger exceeds the maximum size"
extern const platform::error errUsageEventFuture;         // "usage ledger event is outside the retention window"
extern const platform::error errUsageEventConflict;       // "usage event identifier conflicts with retained data"
extern const platform::error errUsageAccountDeletion;     // "invalid usage account deletion"
extern const platform::error errRelayUsageChanged;        // "relay usage changed before acknowledgement"
extern const platform::error errUsageLedgerDisabled;      // "usage ledger is disabled"

using usageClock = std::function<std::chrono::system_clock::time_point()>;
using deletedAccountPredicate = std::function<bool(const std::string& accountKey)>;

// "YYYY-MM-DD" (UTC) of signed Unix milliseconds.
std::string usageDayOfMilliseconds(std::int64_t milliseconds);

// The client record of a reported session and the relay record of a window.
usageLedgerEvent clientUsageRecord(const service::sessionUsageLogEvent& session);
usageLedgerEvent relayUsageRecord(const relayplane::relayUsageLogEvent& window);

class usageLedger final : public service::usageLedgerService {
 public:
  // One retained record with its canonical encoding (kept for receipts and
  // rewrites) and its place in file order.
  struct entry {
    usageLedgerEvent event;
    std::string encoding;
    std::uint64_t sequence = 0;
  };

  usageLedger(const usageLedger&) = delete;
  usageLedger& operator=(const usageLedger&) = delete;

  // Validates and durably appends one record; success also for an accepted
  // duplicate and for a record of a deleted account (dropped without trace).
  platform::error record(const usageLedgerEvent& event) override;
  platform::error recordSession(const service::sessionUsageLogEvent& session) override;
  platform::error recordRelay(const relayplane::relayUsageLogEvent& window);
  // Removes every record of one hashed account key.
  platform::error deleteAccount(std::string_view accountKey) override;

  // Outbox of a data-plane-only node.
  std::vector<usageLedgerEvent> relayEventsSnapshot();
  platform::error removeDeliveredRelayEvents(const std::vector<usageLedgerEvent>& delivered);
  platform::error expireRelayOutbox();
  // Privacy maintenance: expire and rewrite when any record has expired.
  platform::error expireIdleUsage();

  // Part of the report and statistics seam; defined beside them.
  platform::result<monthlyUsageReport> monthlyReport(std::string_view month, const relayEconomicsInputs& inputs);
  usage::sessionExperienceSnapshot sessionExperienceSnapshotForCohort(std::chrono::system_clock::time_point now,
                                                                      std::chrono::milliseconds window,
                                                                      std::string_view cohort);
  usage::sessionExperienceSnapshot sessionExperienceSnapshot(std::chrono::system_clock::time_point now,
                                                             std::chrono::milliseconds window);

  // Reads for the metrics and the relay plane; the count takes no lock.
  std::size_t retainedEventCount() const { return retainedCount_.load(); }
  std::uint64_t duplicateEvents() const { return duplicateEvents_.load(); }
  std::uint64_t writeErrors() const { return writeErrors_.load(); }
  std::uint64_t collectorRetentionRejectedEvents() const { return collectorRetentionRejected_.load(); }
  void countCollectorRetentionRejected() { ++collectorRetentionRejected_; }
  std::chrono::system_clock::time_point now() const { return clock_(); }
  std::chrono::milliseconds retention() const { return retention_; }
  const std::string& path() const { return path_; }

  // ---- the seam for the report and the statistics (hold lockLedger()).
  std::unique_lock<std::mutex> lockLedger() { return std::unique_lock<std::mutex>(mu_); }
  // Unix milliseconds of the clock (needs no lock).
  std::int64_t nowMilliseconds() const;
  // Removes the expired records and rewrites; on success the day is `now`'s.
  platform::error expireAndCompactLocked(std::int64_t nowMilliseconds);
  // The once-a-day expiry of appends and reports: runs expireAndCompactLocked
  // when `now`'s UTC day differs from the last one; a failure counts as a
  // write error and is returned.
  platform::error dailyExpiryLocked(std::int64_t nowMilliseconds);
  // Calls `visit` for each retained record with from <= end < to, in end-time
  // order (then file order).
  void forEachEndedLocked(std::uint64_t from, std::uint64_t to,
                          const std::function<void(const usageLedgerEvent&)>& visit) const;
  std::size_t retainedEventCountLocked() const { return events_.size(); }
  // The rewrite-failure counter for callers with a failure of their own.
  void countWriteError() { ++writeErrors_; }

  // ---- internals other files of the ledger share (hold mu_).
  platform::error compactLocked();
  void removeExpiredLocked(std::int64_t nowMilliseconds);

 private:
  friend platform::result<std::unique_ptr<usageLedger>> newUsageLedger(std::string_view, std::chrono::milliseconds,
                                                                      usageClock, deletedAccountPredicate,
                                                                      platform::fileSystem&);
  usageLedger(std::string path, std::chrono::milliseconds retention, usageClock clock,
              deletedAccountPredicate accountDeleted, platform::fileSystem& fs);

  platform::error loadLocked();
  platform::error appendLineLocked(const std::string& line);
  std::int64_t cutoffLocked(std::int64_t nowMilliseconds) const;
  void insertLocked(entry e);
  entry eraseLocked(const std::string& eventID);
  // Puts removed entries back in their old places after a failed rewrite.
  void restoreLocked(std::vector<entry> removed);
  platform::error removeAndRewriteLocked(const std::vector<std::string>& eventIDs);

  const std::string path_;
  const std::chrono::milliseconds retention_;
  const usageClock clock_;
  const deletedAccountPredicate accountDeleted_;
  platform::fileSystem& fs_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> events_;  // guarded by mu_; by event ID
  std::map<std::uint64_t, std::string> order_;     // guarded by mu_; file order: sequence -> event ID
  // guarded by mu_; every record by (end, sequence): expiry, months, windows.
  // The value points into events_ (its nodes never move), so a walk reads
  // each record without a lookup.
  std::map<std::pair<std::uint64_t, std::uint64_t>, const entry*> byEnd_;
  // guarded by mu_; relay records by (end, event ID): the outbox snapshot
  std::set<std::pair<std::uint64_t, std::string>> relayByEnd_;
  // guarded by mu_; sequences of each account's records
  std::unordered_map<std::string, std::set<std::uint64_t>> byAccount_;
  std::uint64_t nextSequence_ = 0;  // guarded by mu_
  std::string lastCompactionDay_;   // guarded by mu_
  // guarded by mu_; the file may hold bytes memory does not (a failed append
  // that could not be cut back): the next append rewrites it first.
  bool dirty_ = false;

  // events_.size(), changed under mu_ and read without it, so the relay
  // plane's admission never waits behind an append's flush or a rewrite.
  std::atomic<std::size_t> retainedCount_{0};
  std::atomic<std::uint64_t> duplicateEvents_{0};
  std::atomic<std::uint64_t> writeErrors_{0};
  std::atomic<std::uint64_t> collectorRetentionRejected_{0};
};

// A blank path (after trimming) gives no ledger and no error. A retention of
// 0 means 120 days, otherwise it must lie within 30..400 days. No clock means
// the wall clock. Prepares the directory and loads the file.
platform::result<std::unique_ptr<usageLedger>> newUsageLedger(std::string_view path, std::chrono::milliseconds retention,
                                                              usageClock clock, deletedAccountPredicate accountDeleted,
                                                              platform::fileSystem& fs = platform::realFileSystem());

// The ledger as the relay plane sees it, with the answers of an absent ledger
// decided here.
class relayPlaneUsageLedger final : public relayplane::relayUsageLedger {
 public:
  explicit relayPlaneUsageLedger(usageLedger* ledger) : ledger_(ledger) {}
  bool present() const override { return ledger_ != nullptr; }
  platform::error recordRelay(const relayplane::relayUsageLogEvent& window) override;
  std::size_t retainedEventCount() override;
  std::chrono::system_clock::time_point now() const override;
  std::chrono::milliseconds retention() const override;
  std::vector<usageLedgerEvent> relayEventsSnapshot() override;
  platform::error removeDeliveredRelayEvents(const std::vector<usageLedgerEvent>& delivered) override;
  platform::error expireRelayOutbox() override;
  void countCollectorRetentionRejected() override;

 private:
  usageLedger* const ledger_;
};

}  // namespace usage
