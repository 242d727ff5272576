// Fork-and-kill crash tests of the durable control state: a child runs steps
// that write the revocation store and the deletion journal and, after each
// step returned, writes one acknowledgement line to a pipe; the parent kills
// it at a random point and checks that what the next start reads holds every
// acknowledged step.
//
// Child lines: "S" (running), "U" (started up), "E <text>" (start-up failed),
// "B <account> <receipt> <tombstone>", "C <account> <receipt> <tombstone>
// <completed>", "R <account> <device>".
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "relay/control/control_persistence.hpp"

namespace control::crashTest {

struct acknowledged {
  std::map<std::string, accountDeletionRecord> deletions;
  std::set<std::pair<std::string, std::string>> revocations;  // (account, device)
};

// The next `n` lines, fewer only at the end of the stream.
inline std::string readLines(int fd, std::size_t n) {
  std::string out;
  char c = 0;
  while (n > 0) {
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out += c;
    if (c == '\n') --n;
  }
  return out;
}

// Reads the pipe to its end; `all` is what was read of it already.
inline void readAcknowledgements(int fd, acknowledged& acks, std::string& startError, std::string all) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream lines(all);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind, id, device;
    in >> kind;
    if (kind == "E") {
      startError = line;
    } else if (kind == "B" || kind == "C") {
      accountDeletionRecord r;
      in >> id >> r.receiptID >> r.tombstoneAtMilliseconds;
      if (kind == "C") in >> r.completedAtMilliseconds;
      // With several threads a completion line may come before its
      // beginning's: keep the later state.
      auto& kept = acks.deletions[id];
      if (kept.completedAtMilliseconds == 0) kept = r;
    } else if (kind == "R") {
      in >> id >> device;
      acks.revocations.emplace(id, device);
    }
  }
}

// Read-only, as the next start reads them.
inline void expectNothingLost(const std::string& store, const std::string& journal, const acknowledged& acks,
                              std::uint64_t round) {
  auto loadedStore = loadRevocations(store);
  ASSERT_TRUE(loadedStore) << "round " << round << ": " << loadedStore.error().text();
  auto loadedJournal = loadAccountDeletionJournal(journal);
  ASSERT_TRUE(loadedJournal) << "round " << round << ": " << loadedJournal.error().text();
  auto plan = planAccountDeletionJournalSync(loadedStore->deletedAccounts, *loadedJournal);
  for (const auto& [id, record] : acks.deletions) {
    ASSERT_TRUE(plan.deletions.contains(id)) << "round " << round << " lost deletion " << id;
    const auto& got = plan.deletions.at(id);
    EXPECT_EQ(got.receiptID, record.receiptID) << "round " << round;
    EXPECT_EQ(got.tombstoneAtMilliseconds, record.tombstoneAtMilliseconds) << "round " << round;
    if (record.completedAtMilliseconds != 0) {
      EXPECT_EQ(got.completedAtMilliseconds, record.completedAtMilliseconds) << "round " << round;
    }
  }
  for (const auto& [id, device] : acks.revocations) {
    auto it = loadedStore->revokedDevices.find(id);
    ASSERT_TRUE(it != loadedStore->revokedDevices.end() && it->second.contains(device))
        << "round " << round << " lost revocation " << device;
  }
}

// The files a crash test writes, in a fresh directory removed at the end.
class crashFiles {
 public:
  crashFiles() {
    char pattern[] = "/tmp/control-crash-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "";
    store = dir_ + "/revocations.json";
    journal = dir_ + "/state/journal.jsonl";
  }
  ~crashFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  crashFiles(const crashFiles&) = delete;
  crashFiles& operator=(const crashFiles&) = delete;
  std::string store;
  std::string journal;

 private:
  std::string dir_;
};

// A child's line, in one write; a child that cannot write it ends.
inline void acknowledge(int ackFD, const std::string& line) {
  if (::write(ackFD, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
}

// `rounds` times: forks a child that runs `child(ackFD, round)` (it must end
// with _exit), kills it, and checks that nothing it acknowledged was lost.
// A child is killed in one round of four while it starts up, else once it
// has started up and acknowledged a random number of steps (0 to 7), so the
// kills land among the steps however slow the disk is. Check
// HasFatalFailure() after it.
inline void runCrashRounds(const crashFiles& files, std::uint64_t rounds,
                           const std::function<void(int, std::uint64_t)>& child, acknowledged& acks) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  const std::string& store = files.store;
  const std::string& journal = files.journal;
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    int pipeFDs[2];
    ASSERT_EQ(::pipe(pipeFDs), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFDs[0]);
      child(pipeFDs[1], round);
      ::_exit(0);
    }
    ::close(pipeFDs[1]);
    std::string early = readLines(pipeFDs[0], 1);
    ASSERT_EQ(early, "S\n") << "round " << round;
    early.clear();
    if (random() % 4 != 0) early = readLines(pipeFDs[0], 1 + random() % 8);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    std::string startError;
    readAcknowledgements(pipeFDs[0], acks, startError, early);
    ::close(pipeFDs[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(startError.empty()) << "round " << round << ": " << startError;
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    expectNothingLost(store, journal, acks, round);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace control::crashTest
