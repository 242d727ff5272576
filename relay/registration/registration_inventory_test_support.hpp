// Test helpers for the registration inventory: fixture files in a temporary
// directory, a file system whose reads can fail, and a peer that seeds and
// reads the presence table without signed requests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "relay/control/control_store_test_support.hpp"
#include "relay/registration/registration_inventory.hpp"

namespace registration {

class registrationInventoryTestPeer {
 public:
  // `n` devices with made-up keys, seen at `seen`, leases until `leaseUntil`.
  static void seedPresence(registrationInventory& inv, std::size_t n, std::int64_t seen,
                           inventoryClock::time_point leaseUntil) {
    std::lock_guard lock(inv.mu_);
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = std::to_string(i);
      key = "seed" + std::string(60 - key.size(), '0') + key;
      inv.insertPresenceLocked(key, seen, leaseUntil);
    }
  }
  static void prune(registrationInventory& inv, inventoryClock::time_point now) {
    std::lock_guard lock(inv.mu_);
    inv.prunePresenceLocked(now);
  }
  static std::size_t presence(registrationInventory& inv) {
    std::lock_guard lock(inv.mu_);
    EXPECT_EQ(inv.bySeen_.size(), inv.recentDevices_.size());
    EXPECT_EQ(inv.byLease_.size(), inv.recentDevices_.size());
    // The cursor stands at the first lease after its time, and the count is right.
    std::uint64_t after = 0;
    auto first = inv.byLease_.end();
    for (auto it = inv.byLease_.begin(); it != inv.byLease_.end(); ++it) {
      if (it->first <= inv.leaseCursorAt_) continue;
      if (first == inv.byLease_.end()) first = it;
      ++after;
    }
    EXPECT_EQ(after, inv.leasesAfterCursor_);
    EXPECT_TRUE(first == inv.leaseCursor_);
    // Each entry's places in the indexes carry its own times and lead back to it.
    for (auto& device : inv.recentDevices_) {
      const auto& entry = device.second;
      EXPECT_EQ(entry.seen->first.first, entry.record.lastSeen) << device.first;
      EXPECT_EQ(entry.seen->second, &device) << device.first;
      EXPECT_EQ(entry.lease->first, entry.leaseUntil.time_since_epoch().count()) << device.first;
    }
    return inv.recentDevices_.size();
  }
  static std::size_t legacy(registrationInventory& inv) {
    std::lock_guard lock(inv.mu_);
    return inv.devices_.size();
  }
  static registrationAccountMap accounts(registrationInventory& inv) {
    std::lock_guard lock(inv.mu_);
    return registrationAccountMap(inv.accounts_.begin(), inv.accounts_.end());
  }
};

namespace inventoryTesting {

using control::testSupport::temporaryDirectory;

// The device key of a test device: SHA-256 of its signing key, lower hex.
inline std::string deviceKey(const control::testSupport::testDevice& d) {
  return platform::encodeHex(platform::sha256(d.certificate.claims.deviceSigningPublicKey));
}
inline std::string accountKey(const control::testSupport::testDevice& d) {
  return control::fullDiagnosticHash(d.accountID());
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The real file system; reads fail with EIO while `failReads` is set.
class readFaultFileSystem final : public platform::fileSystem {
 public:
  bool failReads = false;
  platform::result<int> open(const std::string& p, int flags, mode_t mode) override { return real().open(p, flags, mode); }
  platform::result<int> openDirectory(const std::string& p) override { return real().openDirectory(p); }
  platform::result<platform::fileAttributes> fstat(int fd) override { return real().fstat(fd); }
  platform::result<platform::fileAttributes> stat(const std::string& p) override { return real().stat(p); }
  platform::result<std::size_t> read(int fd, std::span<std::uint8_t> b) override {
    if (failReads) return platform::error::fromErrno(EIO);
    return real().read(fd, b);
  }
  platform::result<std::size_t> write(int fd, platform::byteView d) override { return real().write(fd, d); }
  platform::error fsync(int fd) override { return real().fsync(fd); }
  platform::error fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  platform::error close(int fd) override { return real().close(fd); }
  platform::error rename(const std::string& a, const std::string& b) override { return real().rename(a, b); }
  platform::error unlink(const std::string& p) override { return real().unlink(p); }
  platform::error mkdir(const std::string& p, mode_t mode) override { return real().mkdir(p, mode); }

 private:
  static platform::fileSystem& real() { return platform::realFileSystem(); }
};

}  // namespace inventoryTesting
}  // namespace registration
