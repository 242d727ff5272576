// The control store's own deletion and revocation steps, run by several
// threads at once in a child that is killed at a random point: whatever a
// step acknowledged (it returned) is what the next start reads, although the
// steps write their files outside the store's mutex and their revocation
// store rewrites coalesce.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

constexpr int deleters = 2;
constexpr int stepsPerThread = 40;

struct acknowledged {
  std::map<std::string, accountDeletionRecord> deletions;
  std::set<std::pair<std::string, std::string>> revocations;  // (account, lower-cased device)
};

// Each line goes to the pipe in one write only after the step returned.
[[noreturn]] void runStoreChild(const std::string& store, const std::string& journal, int ackFD,
                                std::uint64_t round) {
  auto say = [&](const std::string& line) {
    if (::write(ackFD, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  };
  say("S\n");
  auto built = newPersistentControlStoreWithDeletionJournal(store, journal, controlStoreSettings{testServiceID});
  if (!built) {
    say("E " + built.error().text() + "\n");
    ::_exit(3);
  }
  controlStore& s = **built;
  say("U\n");  // started up
  const testAccount owner = newTestAccount();
  const testDevice authority = newTestDevice(owner, {"enrollmentAuthority"}, "Owner Mac");

  std::vector<std::thread> threads;
  for (int t = 0; t < deleters; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < stepsPerThread; ++k) {
        const std::string id = testAccountID(round * 100000 + static_cast<std::uint64_t>(t) * 1000 + k);
        auto begun = s.beginAccountDeletion(id, controlClock::now());
        if (!begun) ::_exit(5);
        say(fmt::format("B {} {} {}\n", id, begun->receiptID, begun->tombstoneAtMilliseconds));
        auto done = s.completeAccountDeletion(id, controlClock::now());
        if (!done) ::_exit(6);
        say(fmt::format("C {} {} {} {}\n", id, done->receiptID, done->tombstoneAtMilliseconds,
                        done->completedAtMilliseconds));
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < stepsPerThread; ++k) {
      const std::string device = lowerIdentifier(platform::randomUUID());
      const auto now = controlClock::now();
      if (!s.process(revokeRequest(authority, device, "", now), now)) ::_exit(7);
      say(fmt::format("R {} {}\n", owner.profile.accountID, device));
    }
  });
  for (auto& thread : threads) thread.join();
  ::_exit(0);
}

// `all`: what was read of the child's lines already.
void readAcknowledgements(int fd, acknowledged& acks, std::string& startError, std::string all) {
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
      // A completion line may be read before its beginning's: keep the later state.
      auto& kept = acks.deletions[id];
      if (kept.completedAtMilliseconds == 0) kept = r;
    } else if (kind == "R") {
      in >> id >> device;
      acks.revocations.emplace(id, device);
    }
  }
}

// The next `n` lines, fewer only at the end of the stream.
std::string readLines(int fd, std::size_t n) {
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

// Read-only, as the next start reads them.
void expectNothingLost(const std::string& store, const std::string& journal, const acknowledged& acks,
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

TEST(ControlStoreCrash, KilledWhileThreadsDeleteAndRevokeLosesNothingAcknowledged) {
  temporaryDirectory dir;
  const std::string store = dir / "revocations.json";
  const std::string journal = dir / "state/journal.jsonl";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  acknowledged acks;
  constexpr std::uint64_t rounds = 30;
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    int pipeFDs[2];
    ASSERT_EQ(::pipe(pipeFDs), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFDs[0]);
      runStoreChild(store, journal, pipeFDs[1], round);
    }
    ::close(pipeFDs[1]);
    // Killed in one round of four while it starts up, else once it has
    // started up and acknowledged a random number of steps (0 to 7), so the
    // kills land among the steps however slow the disk is.
    std::string early = readLines(pipeFDs[0], 1);
    ASSERT_EQ(early, "S\n") << "round " << round;
    early.clear();
    if (random() % 4 != 0) early = readLines(pipeFDs[0], 1 + random() % 8);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    std::string startError;
    readAcknowledgements(pipeFDs[0], acks, startError, early);
    ::close(pipeFDs[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(startError.empty()) << "round " << round << ": " << startError;
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    expectNothingLost(store, journal, acks, round);
    if (HasFatalFailure()) return;
  }
  EXPECT_FALSE(acks.deletions.empty());
  EXPECT_FALSE(acks.revocations.empty());
  RecordProperty("acknowledgedDeletions", static_cast<int>(acks.deletions.size()));
  RecordProperty("acknowledgedRevocations", static_cast<int>(acks.revocations.size()));

  // A full start after the last crash holds every acknowledged step.
  auto restarted = newPersistentControlStoreWithDeletionJournal(store, journal, controlStoreSettings{testServiceID});
  ASSERT_TRUE(restarted) << restarted.error().text();
  for (const auto& [id, record] : acks.deletions) {
    auto kept = peer::deletion(**restarted, id);
    ASSERT_TRUE(kept) << id;
    EXPECT_EQ(kept->receiptID, record.receiptID);
  }
  for (const auto& [id, device] : acks.revocations)
    EXPECT_TRUE(peer::revoked(**restarted, id).devices.contains(device)) << device;
}

}  // namespace
}  // namespace control
