// Crash safety of the relay session store: a child process runs registry
// operations on a persistent registry and acknowledges each on a pipe once it
// returned; the parent kills it with SIGKILL at a random moment and loads the
// file as the next start would. The file must always load and hold the state
// after the last acknowledged operation, or after the one in flight.
//
// Child lines: "S" (running), "U" (registry loaded), "E <text>" (load
// failed), "A <index> <outcome>" (operation returned).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/platform/json.hpp"
#include "relay/relayplane/relay_session_store.hpp"
#include "relay/relayplane/relay_session_test_support.hpp"
#include "relay/service/service_test_support.hpp"

namespace relayplane {
namespace {

using namespace testSupport;
using service::testing::tempDirectory;

constexpr std::size_t slotPool = 120;  // reservation keys; four per account
constexpr std::size_t operationsPerRound = 64;

std::string reservation(std::size_t i) { return key(fmt::format("crash-reservation-{}", i)); }
std::string accountOf(std::size_t i) { return key(fmt::format("crash-account-{}", i / 4)); }
std::string fingerprint(std::size_t i) { return key(fmt::format("crash-fingerprint-{}", i)); }
std::string node(std::size_t n) { return n == 0 ? "node-1" : "node-2"; }

struct operation {
  int kind = 0;
  std::size_t slot = 0;
  std::size_t node = 0;
};

// The round's operations: the same for the child and for the parent's replay.
std::vector<operation> operationsOf(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<operation> out;
  static constexpr int weights[] = {0, 0, 0, 1, 1, 1, 2, 2, 3, 4, 5, 6};
  for (std::size_t i = 0; i < operationsPerRound; ++i) {
    out.push_back({weights[random() % std::size(weights)], static_cast<std::size_t>(random() % slotPool),
                   static_cast<std::size_t>(random() % 2)});
  }
  return out;
}

// Runs one operation at the fixed clock; its outcome as text.
std::string run(commercialSessionRegistry& r, const operation& o) {
  const timePoint now = start;
  const std::string id = allocationID(static_cast<std::uint32_t>(o.slot));
  auto text = [](const platform::error& e) { return e ? std::string("error") : std::string("ok"); };
  switch (o.kind) {
    case 0:
      return text(r.reserve(reservation(o.slot), accountOf(o.slot), 4, now + seconds(600), now));
    case 1:
      return text(r.bindAllocation(reservation(o.slot), fingerprint(o.slot), now, allocation(id, now + seconds(300))));
    case 2:
      return r.admit(node(o.node), id, accountOf(o.slot), now) ? "ok" : "error";
    case 3:
      return text(r.end(node(o.node), id, accountOf(o.slot), now));
    case 4:
      return text(r.releaseAllocation(id, accountOf(o.slot)));
    case 5:
      return text(r.releaseReservation(reservation(o.slot)));
    default:
      return text(r.revokeAccount(accountOf(o.slot)));
  }
}

// What the file says of the registry: the stored form of every slot.
std::string storedState(const commercialSessionRegistry& r) {
  persistedCommercialSessionState state{1, {}};
  for (const auto& slot : r.slots()) state.records.push_back(persistedCommercialSessionRecordOf(slot));
  return platform::json::encode(state);
}

void say(int fd, const std::string& line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
}

[[noreturn]] void child(int fd, const std::string& path, std::uint64_t seed) {
  say(fd, "S\n");
  manualClock clock;
  auto made = newPersistentCommercialSessionRegistry(path, clock.function());
  if (!made) {
    say(fd, "E " + made.error().text() + "\n");
    ::_exit(0);
  }
  say(fd, "U\n");
  const auto operations = operationsOf(seed);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    say(fd, fmt::format("A {} {}\n", i, run(**made, operations[i])));
  }
  ::_exit(0);
}

// The next `n` lines, fewer only at the end of the stream.
std::string readLines(int fd, std::size_t n) {
  std::string out;
  char c = 0;
  while (n > 0) {
    const ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out += c;
    if (c == '\n') --n;
  }
  return out;
}

std::string readRest(int fd, std::string all) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

TEST(CommercialSessionStoreCrash, KilledWritersLoseNothingAcknowledged) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  tempDirectory dir;
  const std::string path = dir.file("state/sessions.json");
  const std::string replayPath = dir.file("replay/sessions.json");
  std::filesystem::create_directories(dir.file("replay"));
  ::chmod(dir.file("replay").c_str(), 0700);
  failingFileSystem replayFiles;  // the replay's file needs no durability
  replayFiles.skipFsync = true;
  std::size_t acknowledgedTotal = 0;

  for (std::uint64_t round = 1; round <= 200; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // The state the child starts from, for the replay.
    std::error_code ignored;
    std::filesystem::remove(replayPath, ignored);
    if (std::filesystem::exists(path)) std::filesystem::copy_file(path, replayPath);
    const std::uint64_t roundSeed = (static_cast<std::uint64_t>(seed) << 32) | round;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(fds[1], path, roundSeed);
    }
    ::close(fds[1]);
    std::string lines = readLines(fds[0], 1);
    ASSERT_EQ(lines, "S\n");
    // One kill in four lands while the child loads; the others among its
    // operations, however slow the disk.
    if (random() % 4 != 0) lines += readLines(fds[0], 1 + random() % 4);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(pid, SIGKILL);
    lines = readRest(fds[0], lines);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) ASSERT_EQ(WEXITSTATUS(status), 0);

    std::vector<std::string> outcomes;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      ASSERT_NE(line.rfind("E ", 0), 0u) << "the file did not load: " << line;
      if (line.rfind("A ", 0) == 0) outcomes.push_back(line.substr(line.find(' ', 2) + 1));
    }
    acknowledgedTotal += outcomes.size();

    // Replay the acknowledged operations and the one that may have been in
    // flight; the states before and after the last of them are allowed.
    manualClock clock;
    auto replay = newPersistentCommercialSessionRegistry(replayPath, clock.function(), {}, replayFiles);
    ASSERT_TRUE(replay) << replay.error().text();
    const auto operations = operationsOf(roundSeed);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      ASSERT_EQ(run(**replay, operations[i]), outcomes[i]) << "operation " << i;
    }
    const std::string acknowledged = storedState(**replay);
    std::string inFlight = acknowledged;
    if (outcomes.size() < operations.size()) {
      run(**replay, operations[outcomes.size()]);
      inFlight = storedState(**replay);
    }

    auto loaded = newPersistentCommercialSessionRegistry(path, clock.function());
    ASSERT_TRUE(loaded) << loaded.error().text();
    const std::string got = storedState(**loaded);
    ASSERT_TRUE(got == acknowledged || got == inFlight)
        << "acknowledged " << outcomes.size() << " operations; the file holds " << (*loaded)->size() << " slots";
  }
  EXPECT_GT(acknowledgedTotal, 0u);
}

}  // namespace
}  // namespace relayplane
