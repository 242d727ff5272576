/*
 * Writes log records into rotating segment files in one owner-only directory. Each write takes the
 * mutex. It closes the open segment when that segment is 24 hours old, when the clock has gone
 * back past its start, or when the record would push it over the byte limit. It then opens a
 * segment with a fresh exclusive name if none is open, and writes the record. Opening a segment
 * also prunes the directory. Pruning removes segments past the retention age and keeps only the
 * newest three, with the open segment always sorted as newest. Any error is stored in failure_;
 * from then on writes return it without touching the disk, and prune reports it.
 */
#include "relay/management/zellquarry_diagnostic_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "relay/management/zellquarry_patterns.hpp"
#include "relay/management/zellquarry_retention.hpp"
#include "relay/management/zellquarry_time.hpp"
#include "relay/platform/crypto.hpp"

namespace management {

namespace {

// A pruning candidate, with the creation time parsed from its file name.
struct segment {
  std::string name;
  std::chrono::sys_seconds created;
};

// A random 64-bit value in decimal, so two segments opened in the same second get different names.
std::string randomDigits() {
  std::uint64_t n = 0;
  platform::fillRandom({reinterpret_cast<std::uint8_t*>(&n), sizeof n});
  return std::to_string(n);
}

}  // namespace

privateDiagnosticLog::privateDiagnosticLog(std::string directory, wallClock now, platform::fileSystem& fs)
    : directory_(std::move(directory)), now_(std::move(now)), fs_(fs) {}

privateDiagnosticLog::~privateDiagnosticLog() {
  // Takes the lock so the descriptor is not closed during a write; a close error is dropped here.
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) fs_.close(fd_);
}

void privateDiagnosticLog::write(std::string_view line) {
  (void)write(platform::byteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

platform::result<std::size_t> privateDiagnosticLog::write(platform::byteView record) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) return failure_;
  const auto length = static_cast<std::int64_t>(record.size());
  // A record larger than a whole segment could never fit, so this refusal is stored and stops
  // every later write.
  if (length > diagnosticSegmentBytes) {
    failure_ = platform::makeError("diagnostic record exceeds segment limit");
    return failure_;
  }
  const auto now = now_();
  // Rotates when the segment has reached its age, when the clock is earlier than the segment's
  // start, or when the record would not fit. Example: with 2 bytes written, a record of exactly
  // 20971520 bytes gives 20971522, which is over the limit, so it goes into a fresh segment.
  if (fd_ >= 0 && (now - started_ >= diagnosticSegmentAge || now < started_ || size_ + length > diagnosticSegmentBytes)) {
    failure_ = fs_.close(fd_);
    // Cleared before the error is returned, so the descriptor is never closed twice.
    fd_ = -1;
    segment_.clear();
    if (failure_) return failure_;
  }
  if (fd_ < 0) {
    if (auto err = openSegmentLocked(now)) {
      failure_ = err;
      return failure_;
    }
  }
  auto written = fs_.write(fd_, record);
  if (!written) {
    failure_ = written.error();
    return failure_;
  }
  // Counts even a partial write, so size_ matches the file before the short write is refused.
  size_ += static_cast<std::int64_t>(*written);
  if (*written < record.size()) {
    failure_ = platform::makeError("short write");
    return failure_;
  }
  return *written;
}

platform::error privateDiagnosticLog::openSegmentLocked(std::chrono::system_clock::time_point now) {
  for (;;) {
    const std::string name = "diagnostic-" + formatCompactUTC(now) + "-" + randomDigits() + ".log";
    // O_EXCL never opens an existing file, O_NOFOLLOW refuses a symlink at the name, and 0600
    // keeps the file owner-only. On a name collision (EEXIST) the loop tries new random digits.
    auto fd = fs_.open(directory_ + "/" + name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW, 0600);
    if (!fd) {
      if (fd.error().osCode() == EEXIST) continue;
      return fd.error();
    }
    fd_ = *fd;
    segment_ = name;
    started_ = now;
    size_ = 0;
    break;
  }
  // A fourth segment may exist until now.
  return pruneLocked(now);
}

platform::error privateDiagnosticLog::prune() {
  std::lock_guard<std::mutex> lock(mu_);
  // Skips pruning after a failure; a pruning error becomes the stored failure.
  if (!failure_) failure_ = pruneLocked(now_());
  return failure_;
}

platform::error privateDiagnosticLog::close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Never sets failure_, so a failed close does not stop later writes; the next write opens a new
  // segment.
  if (fd_ < 0) return {};
  auto err = fs_.close(fd_);
  fd_ = -1;
  segment_.clear();
  return err;
}

platform::error privateDiagnosticLog::pruneLocked(std::chrono::system_clock::time_point now) {
  auto names = fs_.listDirectory(directory_);
  if (!names) return names.error();
  std::vector<segment> candidates;
  for (const auto& name : *names) {
    std::string time;
    // Names that do not match the segment pattern are ignored and left in place.
    if (!RE2::FullMatch(name, diagnosticFileName(), &time)) continue;
    auto created = parseCompactUTC(time);
    if (!created) return platform::makeError("invalid diagnostic segment timestamp");
    // lstat, so a symlink is seen as itself and refused. Group or other permission bits also fail
    // the whole pruning; nothing after that name is pruned.
    auto st = fs_.lstat(directory_ + "/" + name);
    if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 077) != 0)
      return platform::makeError("diagnostic segment must be a private regular file");
    // Kept only if created strictly after the retention cutoff, so a segment exactly the retention
    // age old is removed.
    if (*created > now - privateFileRetention) {
      candidates.push_back({name, *created});
    } else if (auto err = removeSegmentLocked(name)) {
      return err;
    }
  }
  const std::string current = segment_;
  std::sort(candidates.begin(), candidates.end(), [&](const segment& a, const segment& b) {
    const bool ac = a.name == current, bc = b.name == current;
    // The open segment sorts last, so it is never among the oldest removed below. Ties in time are
    // broken by name.
    if (ac != bc) return bc;  // the segment being written sorts last
    if (a.created != b.created) return a.created < b.created;
    return a.name < b.name;
  });
  // Removes from the front until three remain; with five candidates, indices 0 and 1 go. With
  // three or fewer the loop does not run.
  for (std::size_t i = 0; candidates.size() - i > diagnosticSegmentsKept; ++i)
    if (auto err = removeSegmentLocked(candidates[i].name)) return err;
  return {};
}

platform::error privateDiagnosticLog::removeSegmentLocked(const std::string& name) {
  // Closes the open segment before unlinking it, so no descriptor points at a removed file.
  if (fd_ >= 0 && name == segment_) {
    if (auto err = fs_.close(fd_)) return err;
    fd_ = -1;
    segment_.clear();
  }
  return fs_.unlink(directory_ + "/" + name);
}

platform::result<std::shared_ptr<privateDiagnosticLog>> newPrivateDiagnosticLog(const std::string& directory,
                                                                               wallClock now,
                                                                               platform::fileSystem& fs) {
  // Errors from the directory check or the first pruning are returned, and no log is built.
  if (auto err = privateOperationDirectory(directory)) return err;
  auto log = std::make_shared<privateDiagnosticLog>(directory, std::move(now), fs);
  if (auto err = log->prune()) return err;
  return log;
}

}  // namespace management
