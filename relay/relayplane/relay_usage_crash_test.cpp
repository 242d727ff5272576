// Crash safety of finished windows: a child finishes windows on several
// threads over a real ledger file and reports each event ID whose write
// succeeded; it is killed at a random point. The ledger must then load and
// hold every reported ID exactly once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "relay/relayplane/relay_usage_test_support.hpp"
#include "relay/usage/usage_ledger.hpp"

namespace relayplane {
namespace {

using namespace usageTest;

// Each child round finishes 4 × 12 = 48 windows, while the parent waits for at most 12
// acknowledged windows before killing it, so the kill can land before, during or after the writes.
constexpr int childThreads = 4;
constexpr int windowsPerThread = 12;

// Never returns: every path ends in _exit, with 0 when all windows are done, 3 when the ledger
// cannot be opened and 4 when the pipe takes a short write.
[[noreturn]] void runChild(const std::string& path, int ackFD, int round) {
  // Each report goes out as one whole line in a single write call; the parent counts newlines to
  // know how far the child got.
  auto say = [ackFD](const std::string& line) {
    if (::write(ackFD, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  };
  // Every round reopens the file the previously killed child left behind, so the ledger must load
  // after a kill at any point; its last argument answers false for every string.
  auto built = usage::newUsageLedger(path, std::chrono::hours(24 * 30), {}, [](const std::string&) { return false; });
  if (!built) {
    say("E " + built.error().text() + "\n");
    ::_exit(3);
  }
  usage::relayPlaneUsageLedger ledger(built->get());
  control::controlStore store;
  auto registry = newRelayUsageRegistry(&store, "eu-1", 0, 80);
  registry->enableStatelessAllocations(smallLimits);
  registry->setUsageLedger(&ledger);
  // The first line marks a started child; the parent subtracts it from its line count.
  say("U\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < childThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < windowsPerThread; ++k) {
        // Usernames never repeat: round 3, thread 2, window 5 gives 3205, and t * 100 + k stays
        // below 1000, so rounds cannot overlap.
        const std::string user = username2(round * 1000 + t * 100 + k);
        const auto now = std::chrono::system_clock::now();
        auto [e, ok] = registry->entryForUsername(user, now);
        if (!ok) continue;  // another thread's write failed: the node is closed
        registry->allocationCreated(user, now);
        relayUsageTime started;
        {
          std::lock_guard lock(e->mu);
          // The event ID names the window being finished, so its start is captured before
          // allocationDeleted runs.
          started = e->startedAt;
        }
        registry->allocationDeleted(user, std::chrono::system_clock::now());
        std::lock_guard lock(e->mu);
        // Reported only when the finished window is neither waiting to be written nor marked
        // failed; the entry lock is still held while the line is sent.
        if (!e->pendingUsage && !e->usagePersistenceFailed)
          say("W " + relayUsageEventID(e->allocationID, "eu-1", started) + "\n");
      }
    });
  for (auto& t : threads) t.join();
  ::_exit(0);
}

TEST(RelayUsageCrash, KilledWhileFinishingWindowsLosesNoWrittenRecord) {
  char pattern[] = "/tmp/relay-usage-crash-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  ASSERT_NE(made, nullptr);
  const std::string dir = made;
  const std::string path = dir + "/state/usage.jsonl";
  // The seed is traced so that a failing run can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::set<std::string> reported;
  constexpr int rounds = 200;
  // All rounds share one file, so a record that is lost or written twice across restarts shows up
  // in the final count.
  for (int round = 1; round <= rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      runChild(path, fds[1], round);
    }
    ::close(fds[1]);
    // Started, then a random number of acknowledged windows (0 to 12).
    const int waitFor = static_cast<int>(random() % 13);
    std::string all;
    char buf[4096];
    // Starts at -1 so the started line brings it to 0; with waitFor 0 the loop ends as soon as the
    // child has started, and a closed pipe ends it early.
    int seen = -1;
    while (seen < waitFor) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      seen = static_cast<int>(std::count(all.begin(), all.end(), '\n')) - 1;
    }
    ::kill(pid, SIGKILL);
    // Lines already in the pipe when the child died are still read and counted.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An error line means a restart could not load the ledger.
    ASSERT_EQ(all.find("E "), std::string::npos) << "round " << round << ": " << all;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("W ")) reported.insert(line.substr(2));
  }
  EXPECT_GT(reported.size(), 0u);
  // The ledger must load once more after the last kill.
  auto loaded = usage::newUsageLedger(path, std::chrono::hours(24 * 30), {}, [](const std::string&) { return false; });
  ASSERT_TRUE(loaded) << loaded.error().text();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  for (const auto& id : reported) {
    std::size_t count = 0;
    // Counts raw occurrences of the ID in the file text; exactly one means the record was neither
    // lost nor duplicated.
    for (auto at = file.find(id); at != std::string::npos; at = file.find(id, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << "event " << id;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace relayplane
