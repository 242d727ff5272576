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

#include "relay/control/control_crash_test_support.hpp"
#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;
using namespace crashTest;
using peer = controlStoreTestPeer;

constexpr int deleters = 2;
constexpr int stepsPerThread = 40;

// Each line goes to the pipe in one write only after the step returned.
[[noreturn]] void runStoreChild(const std::string& store, const std::string& journal, int ackFD,
                                std::uint64_t round) {
  auto say = [ackFD](const std::string& line) { acknowledge(ackFD, line); };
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

TEST(ControlStoreCrash, KilledWhileThreadsDeleteAndRevokeLosesNothingAcknowledged) {
  const crashFiles files;
  const std::string& store = files.store;
  const std::string& journal = files.journal;
  acknowledged acks;
  runCrashRounds(files, 30, [&](int ackFD, std::uint64_t round) { runStoreChild(store, journal, ackFD, round); },
                 acks);
  if (HasFatalFailure()) return;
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
