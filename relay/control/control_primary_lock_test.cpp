/*
 * Exercises the primary lock against real files in a fresh temporary directory. It covers refusal
 * of a second holder, the exact line and mode written, repeated close, and path normalisation. It
 * also covers refusal of symlinks, loose modes and permissions, and missing arguments.
 */
#include "relay/control/control_primary_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace control {
namespace {

using clock = std::chrono::system_clock;

// mkdtemp fills in the XXXXXX template in place. The directory and everything in it are removed on
// destruction.
struct tempDir {
  std::string path;
  tempDir() {
    char tmpl[] = "/tmp/primary-lock-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
};

std::string contents(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fixed nonzero time with a millisecond part, so the expected line shows the milliseconds kept
// exactly.
const clock::time_point when = clock::time_point(std::chrono::milliseconds(1765843200123));

TEST(PrimaryLock, SecondHolderIsRefusedAndTheLineStays) {
  tempDir d;
  std::string path = d.path + "/state/primary.lock";
  // The surrounding spaces check that the path is trimmed before use.
  auto first = acquireControlPrimaryLock("  " + path + "  ", "node-a", when);
  ASSERT_TRUE(first) << first.error().text();
  std::string line = contents(path);
  EXPECT_EQ(line, "{\"version\":1,\"nodeID\":\"node-a\",\"processID\":" + std::to_string(getpid()) +
                      ",\"acquiredAtMilliseconds\":1765843200123}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Refused even in the same process: this call opens the file afresh, and flock conflicts between
  // separate open descriptions.
  auto second = acquireControlPrimaryLock(path, "node-b", when);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errControlPrimaryAlreadyActive));
  EXPECT_EQ(second.error().text(), "another control primary is active");
  // The refused attempt fails at flock, before any truncation, so the holder's line is unchanged.
  EXPECT_EQ(contents(path), line);

  EXPECT_FALSE((*first)->close());
  EXPECT_FALSE((*first)->close());  // second close does nothing
  // Releasing the lock leaves the last holder's line in place.
  EXPECT_EQ(contents(path), line);  // released, not rewritten

  // The extra slash and "." are cleaned away, so the stored path equals the first one.
  auto third = acquireControlPrimaryLock(d.path + "//state/./primary.lock", "node-c", when);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ((*third)->path(), path);
  EXPECT_NE(contents(path).find("\"nodeID\":\"node-c\""), std::string::npos);
}

TEST(PrimaryLock, RefusesUnsafeFilesAndBadArguments) {
  tempDir d;
  std::string target = d.path + "/real.lock";
  std::ofstream(target) << "x";
  chmod(target.c_str(), 0600);
  std::string link = d.path + "/link.lock";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto viaLink = acquireControlPrimaryLock(link, "node-a", when);
  ASSERT_FALSE(viaLink);
  // open fails on the link because of O_NOFOLLOW, and the error carries the wrap prefix.
  EXPECT_EQ(viaLink.error().text().rfind("open control primary lock: ", 0), 0u) << viaLink.error().text();

  std::string loose = d.path + "/loose.lock";
  std::ofstream(loose) << "";
  // The mode is set after creation because the mode ofstream creates with depends on the umask.
  chmod(loose.c_str(), 0644);
  auto wide = acquireControlPrimaryLock(loose, "node-a", when);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(), "control primary lock must be a regular file readable only by its owner");

  std::string open = d.path + "/open";
  mkdir(open.c_str(), 0750);
  // chmod is repeated because the umask may have masked mkdir's mode.
  chmod(open.c_str(), 0750);
  auto dir = acquireControlPrimaryLock(open + "/p.lock", "node-a", when);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "commercial state directory must be readable only by its owner");

  const std::string required = "control primary lock path, node ID, and time are required";
  EXPECT_EQ(acquireControlPrimaryLock("  ", "node-a", when).error().text(), required);
  // The validRelayNodeID check refuses both node IDs, as the test expects the shared message.
  EXPECT_EQ(acquireControlPrimaryLock(target, "ab", when).error().text(), required);
  EXPECT_EQ(acquireControlPrimaryLock(target, "node a", when).error().text(), required);
  EXPECT_EQ(acquireControlPrimaryLock(target, "node-a", clock::time_point{}).error().text(), required);
}

}  // namespace
}  // namespace control
