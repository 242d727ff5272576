// The ledger's indexes, the atomic rewrite and expiry.
#include <chrono>

#include <fmt/format.h>

#include "relay/platform/state_files.hpp"
#include "relay/usage/usage_ledger.hpp"

namespace usage {

// Converts Unix milliseconds to the UTC calendar day as "YYYY-MM-DD". floor to days rounds toward
// negative infinity, so a time before the epoch lands on the earlier day. Example: 86400000 gives
// "1970-01-02". dailyExpiryLocked compares this string with lastCompactionDay_.
std::string usageDayOfMilliseconds(std::int64_t milliseconds) {
  using namespace std::chrono;
  const sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds(milliseconds)};
  const year_month_day day{floor<days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// Reads the injected clock_ rather than the system clock and truncates the reading to whole
// milliseconds.
std::int64_t usageLedger::nowMilliseconds() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(clock_().time_since_epoch()).count();
}

// Gives the oldest end time that is kept. Example: with a 30-day retention and now equal to 30
// days plus 5 ms, the cutoff is 5, and a record ending at 4 expires.
std::int64_t usageLedger::cutoffLocked(std::int64_t nowMilliseconds) const {
  return nowMilliseconds - retention_.count();
}

// Adds one entry to every index. The ID is copied first because `e` is moved into events_. byEnd_
// stores the address of the entry held in events_, so that index is filled only after the emplace.
void usageLedger::insertLocked(entry e) {
  const std::string id = e.event.eventID;
  if (e.event.source == usageSourceRelayDataPlane) relayByEnd_.emplace(e.event.endedAtMilliseconds, id);
  byAccount_[e.event.accountKey].insert(e.sequence);
  order_.emplace(e.sequence, id);
  const entry& stored = events_.emplace(id, std::move(e)).first->second;
  retainedCount_.store(events_.size());
  byEnd_.emplace(std::pair{stored.event.endedAtMilliseconds, stored.sequence}, &stored);
}

// Removes one entry from every index and returns it by value so restoreLocked can put it back; the
// ID must be present. The byEnd_ and relayByEnd_ keys are rebuilt from the moved-out fields. An
// account whose last sequence goes is dropped from byAccount_.
usageLedger::entry usageLedger::eraseLocked(const std::string& eventID) {
  auto it = events_.find(eventID);
  entry e = std::move(it->second);
  events_.erase(it);
  retainedCount_.store(events_.size());
  order_.erase(e.sequence);
  byEnd_.erase(std::pair{e.event.endedAtMilliseconds, e.sequence});
  if (e.event.source == usageSourceRelayDataPlane) relayByEnd_.erase({e.event.endedAtMilliseconds, eventID});
  auto account = byAccount_.find(e.event.accountKey);
  account->second.erase(e.sequence);
  if (account->second.empty()) byAccount_.erase(account);
  return e;
}

// The inverse of eraseLocked for a batch of entries taken out earlier.
void usageLedger::restoreLocked(std::vector<entry> removed) {
  // Each entry keeps its sequence, so file order comes back as it was.
  for (entry& e : removed) insertLocked(std::move(e));
}

// Visits events whose end time lies in [from, to), in end-time order, with ties broken by
// sequence. The probe {from, 0} starts at the first key with end >= from. Example: from 100 and to
// 200 visit ends 100 through 199.
void usageLedger::forEachEndedLocked(std::uint64_t from, std::uint64_t to,
                                     const std::function<void(const usageLedgerEvent&)>& visit) const {
  for (auto it = byEnd_.lower_bound(std::pair<std::uint64_t, std::uint64_t>{from, 0});
       it != byEnd_.end() && it->first.first < to; ++it)
    visit(it->second->event);
}

// Rebuilds the whole file from memory in sequence order, one encoding per line. It hands that
// image, a temporary-name pattern and fs_ to writePrivateStateFile.
platform::error usageLedger::compactLocked() {
  std::string image;
  for (const auto& [sequence, id] : order_) {
    image += events_.at(id).encoding;
    image += '\n';
  }
  platform::error err =
      platform::writePrivateStateFile(path_, platform::asBytes(image), ".veltharrow-usage-*", fs_);
  // A complete rewrite from memory leaves nothing of a failed append behind.
  if (!err) dirty_ = false;
  return err;
}

void usageLedger::removeExpiredLocked(std::int64_t nowMilliseconds) {
  const std::int64_t cutoff = cutoffLocked(nowMilliseconds);
  if (cutoff <= 0) return;  // end times are at least 1
  // IDs are gathered first and erased afterwards, because eraseLocked removes byEnd_ nodes that
  // this loop would still be standing on.
  std::vector<std::string> expired;
  for (auto it = byEnd_.begin(); it != byEnd_.end() && it->first.first < static_cast<std::uint64_t>(cutoff); ++it)
    expired.push_back(it->second->event.eventID);
  for (const std::string& id : expired) eraseLocked(id);
}

platform::error usageLedger::expireAndCompactLocked(std::int64_t nowMilliseconds) {
  removeExpiredLocked(nowMilliseconds);
  // On failure the expired records stay out of memory; the file keeps them
  // until a later rewrite, and the day stays as it was so the next call tries
  // again.
  if (platform::error err = compactLocked()) return err;
  lastCompactionDay_ = usageDayOfMilliseconds(nowMilliseconds);
  return {};
}

// Attempts at most one successful expiry per UTC day: a call on the same day returns at once. A
// failed rewrite adds to writeErrors_ and leaves the day unset, so the next call retries.
platform::error usageLedger::dailyExpiryLocked(std::int64_t nowMilliseconds) {
  if (usageDayOfMilliseconds(nowMilliseconds) == lastCompactionDay_) return {};
  platform::error err = expireAndCompactLocked(nowMilliseconds);
  if (err) ++writeErrors_;
  return err;
}

platform::error usageLedger::expireIdleUsage() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t now = nowMilliseconds();
  const std::int64_t cutoff = cutoffLocked(now);
  // byEnd_ is ordered by end time, so its first key is the oldest record. If that record is not
  // older than the cutoff, nothing has expired and the file is not rewritten.
  if (byEnd_.empty() || cutoff <= 0 || byEnd_.begin()->first.first >= static_cast<std::uint64_t>(cutoff)) return {};
  return expireAndCompactLocked(now);
}

}  // namespace usage
