// What the relay session registry's tests share: keys and allocation IDs of
// the right forms, an allocation to bind, a settable clock, a file system
// whose chosen calls fail, and the store file's bytes.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_response.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/relayplane/relay_session_registry.hpp"

namespace relayplane::testSupport {

using timePoint = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed wall-clock start: 2026-03-01T00:00:00Z.
inline constexpr timePoint start{milliseconds(1772323200000)};

// A usage key (64 lower-case hex characters) named by `name`.
inline std::string key(const std::string& name) { return control::fullDiagnosticHash(name); }
// The n-th allocation ID, lower-case UUID text.
inline std::string allocationID(std::uint32_t n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n); }

inline std::uint64_t ms(timePoint t) { return sessionUnixMilliseconds(t); }

inline const control::relayAllocationLimits sessionLimits{8000000, 3600, 2000};

inline control::relayAllocation allocation(const std::string& id, timePoint expiresAt,
                                           control::relayAllocationLimits limits = sessionLimits) {
  control::relayAllocation a;
  a.allocationID = id;
  a.exchangeID = "00000000-0000-4000-8000-0000000000ee";
  a.username = "u";
  a.credential = "c";
  a.expiresAtMilliseconds = ms(expiresAt);
  a.limits = limits;
  return a;
}

// A clock the test moves.
struct manualClock {
  timePoint now = start;
  commercialSessionRegistry::clockFunction function() {
    return [this] { return now; };
  }
};

// The real file system; the next `count` calls of the chosen kind fail with EIO.
// Not thread-safe.
class failingFileSystem final : public platform::fileSystem {
 public:
  enum class op { open, write, fsync, rename, read };
  void failNext(op o, int count = 1) { failures_[o] = count; }
  int renames = 0;         // successful renames: store rewrites
  bool skipFsync = false;  // for files whose durability a test does not need

  platform::result<int> open(const std::string& path, int flags, mode_t mode) override {
    if (hit(op::open)) return fail();
    return real().open(path, flags, mode);
  }
  platform::result<int> openDirectory(const std::string& path) override { return real().openDirectory(path); }
  platform::result<platform::fileAttributes> fstat(int fd) override { return real().fstat(fd); }
  platform::result<platform::fileAttributes> stat(const std::string& path) override { return real().stat(path); }
  platform::result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    if (hit(op::read)) return fail();
    return real().read(fd, buffer);
  }
  platform::result<std::size_t> write(int fd, platform::byteView data) override {
    if (hit(op::write)) return fail();
    return real().write(fd, data);
  }
  platform::error fsync(int fd) override {
    if (hit(op::fsync)) return fail();
    if (skipFsync) return {};
    return real().fsync(fd);
  }
  platform::error fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  platform::error close(int fd) override { return real().close(fd); }
  platform::error rename(const std::string& from, const std::string& to) override {
    if (hit(op::rename)) return fail();
    platform::error err = real().rename(from, to);
    if (!err) ++renames;
    return err;
  }
  platform::error unlink(const std::string& path) override { return real().unlink(path); }
  platform::error mkdir(const std::string& path, mode_t mode) override { return real().mkdir(path, mode); }

 private:
  static platform::fileSystem& real() { return platform::realFileSystem(); }
  static platform::error fail() { return platform::error::fromErrno(EIO); }
  bool hit(op o) {
    auto it = failures_.find(o);
    if (it == failures_.end() || it->second == 0) return false;
    --it->second;
    return true;
  }
  std::map<op, int> failures_;
};

// The whole file, or "" when it does not exist.
inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace relayplane::testSupport
