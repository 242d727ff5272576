// Fixtures of the ledger tests: a temporary directory, a clock the test
// moves, a file system that fails a chosen call, and small file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "relay/platform/filesystem.hpp"
#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_record_test_support.hpp"

namespace usage::testing {

// 2026-01-01T00:00:00Z
inline constexpr std::int64_t baseMilliseconds = 1767225600000;
// One UTC day in milliseconds (24 × 3600 × 1000).
inline constexpr std::int64_t dayMilliseconds = 86400000;
// 30 days, i.e. 2592000000 ms.
inline constexpr std::chrono::milliseconds retention30Days{30 * dayMilliseconds};

// Owns a fresh directory that is removed with everything in it at destruction, with errors
// ignored. Copying is deleted so two objects never remove the same tree.
class tempDirectory {
 public:
  tempDirectory() {
    char pattern[] = "/tmp/usage-ledger-XXXXXX";
    // mkdtemp fills in the X's in place. On failure the test is marked failed but goes on with an
    // empty path.
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "";
  }
  ~tempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  tempDirectory(const tempDirectory&) = delete;
  tempDirectory& operator=(const tempDirectory&) = delete;
  const std::string& path() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// A clock held in an atomic that tests set or move by hand.
class manualClock {
 public:
  explicit manualClock(std::int64_t ms = baseMilliseconds) : ms_(ms) {}
  void set(std::int64_t ms) { ms_ = ms; }
  void advance(std::int64_t ms) { ms_ += ms; }
  std::int64_t ms() const { return ms_; }
  // The returned function captures `this`, so the manualClock must outlive any ledger that holds
  // it.
  usageClock fn() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load())); };
  }

 private:
  std::atomic<std::int64_t> ms_;
};

// The real file system, failing the nth next call of one operation; a
// failing write may first store part of its data, as a full disk does.
class faultFileSystem final : public platform::fileSystem {
 public:
  enum class op { open, fstat, write, fsync, close, rename, ftruncate, openDirectory };

  // Arms one failure, replacing any earlier target: the nth call of `o` from now on fails.
  // Example: failOn(op::write, 2) lets the next write through and fails the one after. `nth` must
  // be at least 1 for the failure to fire.
  void failOn(op o, int nth = 1, bool storeHalf = false) {
    std::lock_guard lock(mu_);
    target_ = o;
    remaining_ = nth;
    storeHalf_ = storeHalf;
  }
  // Fails every call of `o` until heal().
  void failAlways(op o) {
    std::lock_guard lock(mu_);
    always_[o] = true;
  }
  // Disarms both kinds of failure; the call counts are kept.
  void heal() {
    std::lock_guard lock(mu_);
    target_.reset();
    always_.clear();
  }
  // Counts every call of `o`, failed ones included, because hit increments before it decides.
  int calls(op o) {
    std::lock_guard lock(mu_);
    return counts_[o];
  }

  platform::result<int> open(const std::string& path, int flags, mode_t mode) override {
    if (hit(op::open)) return fail();
    return real().open(path, flags, mode);
  }
  platform::result<int> openDirectory(const std::string& path) override {
    if (hit(op::openDirectory)) return fail();
    return real().openDirectory(path);
  }
  platform::result<platform::fileAttributes> fstat(int fd) override {
    if (hit(op::fstat)) return fail();
    return real().fstat(fd);
  }
  // stat, read, fchmod, unlink and mkdir pass straight through and can never be made to fail.
  platform::result<platform::fileAttributes> stat(const std::string& path) override { return real().stat(path); }
  platform::result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    return real().read(fd, buffer);
  }
  platform::result<std::size_t> write(int fd, platform::byteView data) override {
    bool half = false;
    if (hit(op::write, &half)) {
      // A partial store happens only for a failOn(..., true) hit, never under failAlways. Example:
      // 9 bytes stores the first 4 and then reports ENOSPC; a 1-byte write stores nothing.
      if (half && data.size() > 1) (void)real().write(fd, data.first(data.size() / 2));
      return platform::error::fromErrno(ENOSPC);
    }
    return real().write(fd, data);
  }
  platform::error fsync(int fd) override {
    if (hit(op::fsync)) return fail();
    return real().fsync(fd);
  }
  platform::error fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  platform::error close(int fd) override {
    // A failed close still releases the descriptor, as on Linux.
    if (hit(op::close)) {
      (void)real().close(fd);
      return fail();
    }
    return real().close(fd);
  }
  platform::error rename(const std::string& from, const std::string& to) override {
    if (hit(op::rename)) return fail();
    return real().rename(from, to);
  }
  platform::error unlink(const std::string& path) override { return real().unlink(path); }
  platform::error mkdir(const std::string& path, mode_t mode) override { return real().mkdir(path, mode); }
  platform::error ftruncate(int fd, off_t length) override {
    if (hit(op::ftruncate)) return fail();
    return real().ftruncate(fd, length);
  }

 private:
  static platform::fileSystem& real() { return platform::realFileSystem(); }
  static platform::error fail() { return platform::error::fromErrno(EIO); }
  // always_ is checked first. While an op fails always, its targeted countdown does not move and
  // stays armed for after heal().
  bool hit(op o, bool* half = nullptr) {
    std::lock_guard lock(mu_);
    ++counts_[o];
    if (always_[o]) return true;
    if (target_ && *target_ == o && --remaining_ == 0) {
      target_.reset();
      if (half) *half = storeHalf_;
      return true;
    }
    return false;
  }
  std::mutex mu_;
  std::optional<op> target_;       // guarded by mu_
  int remaining_ = 0;              // guarded by mu_
  bool storeHalf_ = false;         // guarded by mu_
  std::map<op, bool> always_;      // guarded by mu_
  std::map<op, int> counts_;       // guarded by mu_
};

// A file that cannot be opened reads as empty text.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes with raw POSIX calls, bypassing any faultFileSystem. fchmod follows because open applies
// `mode` only when it creates the file, and then under the umask.
inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// Keeps the permission bits plus setuid, setgid and sticky. Returns 0 when stat fails.
inline mode_t fileMode(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The exact line the ledger writes for an event, with its trailing newline.
inline std::string lineOf(const usageLedgerEvent& e) { return encodeUsageLedgerLine(e); }

}  // namespace usage::testing
