// The exclusive primary lock: at most one control node process works with one
// set of durable control state files. The lock is an advisory lock on an
// owner-only file, taken without waiting and held until `close` (or until the
// process ends, whichever comes first). The file keeps the last holder's line.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "relay/platform/error.hpp"

namespace control {

extern const platform::error errControlPrimaryAlreadyActive;  // "another control primary is active"

inline constexpr unsigned controlPrimaryLockVersion = 1;

class controlPrimaryLock {
 public:
  ~controlPrimaryLock();
  controlPrimaryLock(const controlPrimaryLock&) = delete;
  controlPrimaryLock& operator=(const controlPrimaryLock&) = delete;

  // Releases the lock and closes the file; later calls do nothing.
  platform::error close();
  const std::string& path() const { return path_; }

 private:
  friend platform::result<std::unique_ptr<controlPrimaryLock>> acquireControlPrimaryLock(
      const std::string&, const std::string&, std::chrono::system_clock::time_point);
  controlPrimaryLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once released
  std::string path_;
};

platform::result<std::unique_ptr<controlPrimaryLock>> acquireControlPrimaryLock(
    const std::string& path, const std::string& nodeID, std::chrono::system_clock::time_point now);

}  // namespace control
