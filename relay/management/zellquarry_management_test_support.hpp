// Shared pieces of the management tests: a private temporary directory, the
// sqlite3 tool, a store opened on a fresh file, and sample records.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "relay/management/zellquarry_management_store.hpp"
#include "relay/management/zellquarry_time.hpp"

namespace management::testing {

inline constexpr std::int64_t testNow = 1767225600000;  // 2026-01-01T00:00:00Z
// testTime gives the same instant as testNow, as a system_clock time point, for calls such as
// expireResolvedTickets that take a clock value instead of milliseconds.
inline std::chrono::system_clock::time_point testTime() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(testNow));
}

// Each call builds a new context through managementContext::within with a ten-second bound, so
// every store call in a test gets its own limit.
inline managementContext shortContext() { return managementContext::within(std::chrono::seconds(10)); }

class tempDir {
 public:
  // mkdtemp replaces the six X's in place, so the pattern must be a writable std::string passed
  // through data(). A failure throws, so a test never runs without its directory. chmod then
  // limits the directory to its owner.
  tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mgmt-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    ::chmod(path_.c_str(), 0700);
  }
  // The error_code overload of remove_all keeps the destructor from throwing when cleanup fails.
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a slash and returns a plain string, as in dir / "customers.db".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command and returns its standard output (and the exit status).
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  // If popen fails, the result is empty and *status is left as it was.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(p);
  // The status becomes -1 when the child did not exit normally, for example when a signal killed
  // it.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen). For example, O'Brien becomes 'O'\''Brien'.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The sqlite3 tool on a database file (read as it stands), or on a URI.
inline std::string sqlite3(const std::string& db, const std::string& sql, int* status = nullptr) {
  // 2>&1 merges sqlite3's error text into the returned string, so a failing statement shows up in
  // the output the tests compare.
  return run("sqlite3 -batch " + shellQuote(db) + " " + shellQuote(sql) + " 2>&1", status);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t modeOf(const std::string& path) {
  struct stat st{};
  // lstat reports a symlink's own mode rather than its target's. A missing path yields 0, and the
  // mask keeps only the permission and special bits.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string sourceDir() {
  const char* dir = std::getenv("RELAY_SOURCE_DIR");
  // Falls back to the current directory when RELAY_SOURCE_DIR is unset.
  return dir ? dir : ".";
}

inline std::string testdata(const std::string& name) {
  return sourceDir() + "/relay/management/testdata/" + name;
}

// A store on a new file in `dir`.
inline std::shared_ptr<managementStore> openFresh(const tempDir& dir, const std::string& name = "customers.db") {
  auto store = openManagementStore(dir / name);
  // A failed open is recorded as a non-fatal failure and nullptr is returned, so callers must
  // check the pointer before using it.
  if (!store) ADD_FAILURE() << store.error().text();
  return store ? *store : nullptr;
}

inline std::string accountID(int n) {
  char buf[65];
  // Prints n + 0x1000 as 64 zero-padded hex digits; the 65th byte holds the terminator. For
  // example, accountID(1) is 60 zeros followed by 1001.
  std::snprintf(buf, sizeof buf, "%064x", n + 0x1000);
  return buf;
}

inline std::string deviceID(int n) {
  char buf[37];
  // A fixed 24-character prefix plus n as 12 hex digits gives 36 characters, and the 37th byte
  // holds the terminator.
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", n);
  return buf;
}

// Every one of the 32 bytes equals n cut to eight bits, so keyOf(1) and keyOf(257) are the same
// key.
inline platform::bytes keyOf(int n) { return platform::bytes(32, static_cast<std::uint8_t>(n)); }

// Registers account `a` with device `d` (key d) at `now`.
inline platform::error registerSample(managementStore& store, int a, int d, std::int64_t now = testNow,
                                      const std::string& name = "") {
  // An empty name falls back to "User <a>", and the email is built from the account number.
  managementUser u{accountID(a), name.empty() ? "User " + std::to_string(a) : name,
                   "user" + std::to_string(a) + "@example.com"};
  managementDevice dev{u.accountID, deviceID(d), "Device " + std::to_string(d), "mac", "14.1", "1.2.0"};
  // The device number also seeds the key, so re-registering device d with keyOf(d) presents the
  // same key again.
  return store.registerUser(shortContext(), u, dev, keyOf(d), "2025-01", now);
}

}  // namespace management::testing
