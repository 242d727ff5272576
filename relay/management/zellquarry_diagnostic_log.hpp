// The private diagnostic log: a rotating, owner-only sink for the process
// logger. Segments ("diagnostic-<UTC time>-<digits>.log", mode 0600) lie
// directly in an owner-only directory; at most the three newest are kept,
// none 29 days old, each of at most 20971520 bytes. A failure is sticky:
// nothing more is written, and `prune` (the maintenance action) reports it.
//
// Contract: one mutex guards all state and is held for a whole write,
// prune or close, so a record never spans two segments and a segment is never
// removed while written to. Thread-safe. The sink never logs. The clock and
// the file calls are injected (tests fail chosen calls); `fs` must outlive
// the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/platform/log.hpp"

namespace management {

inline constexpr std::int64_t diagnosticSegmentBytes = 20971520;
inline constexpr std::size_t diagnosticSegmentsKept = 3;
inline constexpr std::chrono::hours diagnosticSegmentAge{24};

using wallClock = std::function<std::chrono::system_clock::time_point()>;

class privateDiagnosticLog final : public platform::logSink {
 public:
  privateDiagnosticLog(std::string directory, wallClock now, platform::fileSystem& fs);
  ~privateDiagnosticLog() override;
  privateDiagnosticLog(const privateDiagnosticLog&) = delete;
  privateDiagnosticLog& operator=(const privateDiagnosticLog&) = delete;

  // One record (a whole log line): the bytes written, or the failure.
  platform::result<std::size_t> write(platform::byteView record);
  // The logger's call: errors are dropped (the next prune reports them).
  void write(std::string_view line) override;
  // Prunes unless a failure is stored; returns the stored failure.
  platform::error prune();
  // Closes the current segment; stores no failure.
  platform::error close();

 private:
  platform::error pruneLocked(std::chrono::system_clock::time_point now);
  platform::error removeSegmentLocked(const std::string& name);
  platform::error openSegmentLocked(std::chrono::system_clock::time_point now);

  const std::string directory_;
  const wallClock now_;
  platform::fileSystem& fs_;

  std::mutex mu_;
  int fd_ = -1;                                   // guarded by mu_; -1: no segment open
  std::string segment_;                           // guarded by mu_; the open segment's name
  std::chrono::system_clock::time_point started_;  // guarded by mu_
  std::int64_t size_ = 0;                         // guarded by mu_
  platform::error failure_;                       // guarded by mu_; sticky
};

// Prepares the directory (privateOperationDirectory) and prunes it. No
// segment is opened before the first record.
platform::result<std::shared_ptr<privateDiagnosticLog>> newPrivateDiagnosticLog(
    const std::string& directory, wallClock now, platform::fileSystem& fs = platform::realFileSystem());

}  // namespace management
