/*
 * Tests `localRelaySessionCoordinator` against a real registry with no file and a store double
 * that only records `releaseCommercialAllocation` calls. For each release, the double asks another
 * thread for the registry's size and waits on it. That shows whether the registry's mutex was free
 * at that moment and how many slots were still held. The fixture reserves one slot for `account`
 * and binds allocation 1 to it, so each test starts from a bound but inactive slot.
 */
#include "relay/relayplane/relay_session_coordinator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "relay/relayplane/relay_session_store.hpp"
#include "relay/relayplane/relay_session_test_support.hpp"

namespace relayplane {
namespace {

using namespace testSupport;

// A control store that only records its allocation releases, each with what
// another thread saw of the registry at that moment.
class releaseRecorder final : public service::controlRequestStore {
 public:
  explicit releaseRecorder(commercialSessionRegistry& registry) : registry_(registry) {}

  struct release {
    std::string allocationID, accountKey;
    bool registryFree = false;  // another thread could take the registry's mutex
    std::size_t slotsSeen = 0;  // slots that thread saw
  };
  std::vector<release> releases;

  void releaseCommercialAllocation(std::string_view allocationID, std::string_view accountKey) override {
    release r{std::string(allocationID), std::string(accountKey)};
    // `size()` takes the registry's mutex, so this thread can finish only once the coordinator no
    // longer holds it.
    auto seen = std::async(std::launch::async, [this] { return registry_.size(); });
    // Five seconds is the limit before the mutex counts as held; `slotsSeen` stays 0 when it was.
    r.registryFree = seen.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (r.registryFree) r.slotsSeen = seen.get();
    releases.push_back(r);
  }

  // Nothing else is called by the coordinator.
  std::string_view serviceRoleText() const override { return "combined"; }
  std::string_view relayAccessKeyPath() const override { return {}; }
  boost::asio::awaitable<platform::result<service::controlAccountLockHold>> lockAccountData(
      const control::controlRequest&) override {
    co_return service::errControlServiceUnavailable;
  }
  bool accountDeleted(const std::string&) override { return false; }
  platform::error authorizeControlRequest(const control::controlRequest&, timePoint) override { return unused(); }
  platform::result<control::controlResponse> process(const control::controlRequest&, timePoint) override {
    return unused();
  }
  platform::result<control::controlMailboxSnapshot> mailboxSnapshot(const control::controlRequest&,
                                                                    timePoint) override {
    return unused();
  }
  std::vector<std::string> commercialAllocationsForSession(timePoint, const control::controlRequest&) override {
    return {};
  }
  platform::error authorizeAccountDeletion(const std::string&, const control::membershipCertificate&) override {
    return unused();
  }
  platform::error relayDeletionReady() override { return unused(); }
  platform::error registrationDeletionReady() override { return unused(); }
  platform::result<control::accountDeletionRecord> beginAccountDeletion(const std::string&, timePoint) override {
    return unused();
  }
  platform::error deleteRegistrationAccount(const std::string&) override { return unused(); }
  platform::error deleteManagementAccount(const std::string&, timePoint) override { return unused(); }
  platform::result<control::accountDeletionRecord> completeAccountDeletion(const std::string&, timePoint) override {
    return unused();
  }

 private:
  // Any store call other than the release fails the test and returns an error.
  static platform::error unused() {
    ADD_FAILURE() << "the coordinator calls only releaseCommercialAllocation";
    return service::errControlServiceUnavailable;
  }
  commercialSessionRegistry& registry_;
};

class LocalRelaySessionCoordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means `markDirtyLocked` and `insertLocked` keep no stored or dirty lists, so
    // nothing here touches the disk.
    auto made = newPersistentCommercialSessionRegistry("", clock.function());
    ASSERT_TRUE(made);
    registry = std::move(*made);
    store = std::make_unique<releaseRecorder>(*registry);
    coordinator = std::make_unique<localRelaySessionCoordinator>(*registry, *store, "node-1");
    const timePoint now = clock.now;
    // Cap 4, reserved for 600 seconds. The allocation bound below expires at 300 seconds, inside
    // that window, so `bindAllocation` accepts it.
    ASSERT_FALSE(registry->reserve(key("r1"), account, 4, now + seconds(600), now));
    ASSERT_FALSE(registry->bindAllocation(key("r1"), key("f1"), now, allocation(allocationID(1), now + seconds(300))));
  }
  manualClock clock;
  const std::string account = key("account");
  std::unique_ptr<commercialSessionRegistry> registry;
  std::unique_ptr<releaseRecorder> store;
  std::unique_ptr<localRelaySessionCoordinator> coordinator;
};

TEST_F(LocalRelaySessionCoordinator, CallsTheRegistryWithItsNodeID) {
  const timePoint now = clock.now;
  auto lease = coordinator->admitSession(allocationID(1), account, now);
  ASSERT_TRUE(lease) << lease.error().text();
  // The lease is `now` plus the lease duration or the session deadline, whichever comes first.
  // Here it is 90 seconds.
  EXPECT_EQ(*lease, now + seconds(90));
  EXPECT_EQ(registry->slot(key("r1"))->nodeID, "node-1");
  // A heartbeat 30 seconds later renews to 30 + 90 = 120 seconds.
  auto renewed = coordinator->heartbeatSession(allocationID(1), account, now + seconds(30));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, now + seconds(120));
  // The registry's refusals come back unchanged.
  EXPECT_TRUE(coordinator->admitSession(allocationID(2), account, now).error().is(service::errRelaySessionUnknown));
  // "short" is not a 64-character lower-case hex key, so the heartbeat fails validation before any
  // lookup.
  EXPECT_EQ(coordinator->heartbeatSession(allocationID(1), "short", now).error().text(),
            "invalid commercial relay heartbeat");
  // Only `endSession` releases; admits and heartbeats leave the store alone.
  EXPECT_TRUE(store->releases.empty());
}

TEST_F(LocalRelaySessionCoordinator, EndReleasesTheStoreRecordAfterTheRegistry) {
  const timePoint now = clock.now;
  ASSERT_TRUE(coordinator->admitSession(allocationID(1), account, now));
  // The session ends 10 seconds in, well before its lease runs out.
  ASSERT_FALSE(coordinator->endSession(allocationID(1), account, now + seconds(10)));
  ASSERT_EQ(store->releases.size(), 1u);
  const auto& release = store->releases[0];
  EXPECT_EQ(release.allocationID, allocationID(1));
  EXPECT_EQ(release.accountKey, account);
  EXPECT_TRUE(release.registryFree) << "the store was called with the registry's mutex held";
  // Zero slots seen means the registry had already erased the slot when the store was called.
  EXPECT_EQ(release.slotsSeen, 0u) << "the store was called before the slot ended";
}

TEST_F(LocalRelaySessionCoordinator, FailedEndReleasesNothing) {
  const timePoint now = clock.now;
  // Node-2 holds the session, so node-1 (the coordinator's node) may not end it.
  ASSERT_TRUE(registry->admit("node-2", allocationID(1), account, now));
  EXPECT_TRUE(coordinator->endSession(allocationID(1), account, now).is(service::errRelaySessionWrongNode));
  // A validation failure stops before the registry lock, and the store is not called.
  EXPECT_EQ(coordinator->endSession(allocationID(1), "short", now).text(), "invalid commercial relay end");
  EXPECT_TRUE(store->releases.empty());
  // The slot survived both refused ends.
  EXPECT_EQ(registry->size(), 1u);
  // An allocation the registry does not hold ends with success, and the
  // store forgets its record too.
  ASSERT_FALSE(coordinator->endSession(allocationID(7), account, now));
  // The registry returned success for an allocation it doesn't hold, so the coordinator went on to
  // release it.
  ASSERT_EQ(store->releases.size(), 1u);
  EXPECT_EQ(store->releases[0].allocationID, allocationID(7));
}

}  // namespace
}  // namespace relayplane
