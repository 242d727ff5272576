// Appending one record: validation, the time rules, duplicates, and a write
// and a flush under the lock before memory changes.
#include <fcntl.h>
#include <sys/stat.h>

#include "relay/usage/usage_ledger.hpp"

namespace usage {

platform::error usageLedger::record(const usageLedgerEvent& event) {
  if (platform::error err = validateUsageLedgerEvent(event)) return err;
  const std::int64_t now = nowMillisecondsLocked();  // the clock needs no lock; read once
  if (static_cast<__int128>(event.endedAtMilliseconds) >
      static_cast<__int128>(now) + usageFutureAllowanceMilliseconds)
    return errUsageEventFuture;

  std::lock_guard<std::mutex> lock(mu_);
  if (accountDeleted_ && accountDeleted_(event.accountKey)) return {};
  const std::int64_t cutoff = cutoffLocked(now);
  if (static_cast<std::int64_t>(event.endedAtMilliseconds) < cutoff) return usageLedgerRetentionError(cutoff);

  std::string encoding = encodeUsageLedgerEvent(event);
  if (auto it = events_.find(event.eventID); it != events_.end()) {
    // Equal encodings are equal receipts.
    if (it->second.encoding != encoding) return errUsageEventConflict;
    ++duplicateEvents_;
    return {};
  }
  if (platform::error err = dailyExpiryLocked(now)) return err;
  if (events_.size() >= maximumUsageLedgerEvents) {
    ++writeErrors_;
    return errUsageLedgerEventCount;
  }
  // A failed append that could not be cut back left bytes memory does not
  // hold; the file is rebuilt from memory before anything joins it.
  if (dirty_) {
    if (platform::error err = compactLocked()) {
      ++writeErrors_;
      return err;
    }
  }
  if (platform::error err = appendLineLocked(encoding + '\n')) {
    ++writeErrors_;
    return err;
  }
  insertLocked(entry{event, std::move(encoding), nextSequence_++});
  return {};
}

platform::error usageLedger::appendLineLocked(const std::string& line) {
  // Links are followed (an operator may point the path elsewhere); the file
  // reached is checked below. O_NONBLOCK keeps a FIFO at the path from
  // blocking the open; it changes nothing for a regular file.
  auto opened = fs_.open(path_, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600);
  if (!opened) return opened.error();
  const int fd = *opened;
  auto st = fs_.fstat(fd);
  if (!st) {
    fs_.close(fd);
    return st.error();
  }
  if (!S_ISREG(st->st_mode) || (st->st_mode & 077) != 0) {
    fs_.close(fd);
    return errUsageLedgerFile;
  }
  const off_t size = st->st_size;
  if (size + static_cast<std::int64_t>(line.size()) > maximumUsageLedgerBytes) {
    fs_.close(fd);
    return errUsageLedgerTooLarge;
  }
  platform::error err = platform::writeAll(fs_, fd, platform::asBytes(line));
  if (!err) err = fs_.fsync(fd);
  if (err) {
    // Part of the line may have reached the file: cut it back so that the
    // next line does not continue this one. When even that fails, the next
    // append rewrites the file from memory first.
    if (fs_.ftruncate(fd, size) || fs_.fsync(fd)) dirty_ = true;
    fs_.close(fd);
    return err;
  }
  if (platform::error closeErr = fs_.close(fd)) {
    // The line is on disk but the caller is told it failed and may retry:
    // the file must not keep a record memory lacks.
    dirty_ = true;
    return closeErr;
  }
  return {};
}

}  // namespace usage
