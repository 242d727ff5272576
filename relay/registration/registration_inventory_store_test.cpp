// The inventory inside the real control store and the account-deletion
// workflow, with requests signed by real keys.
#include <gtest/gtest.h>

#include "relay/registration/registration_inventory.hpp"
#include "relay/registration/registration_inventory_test_support.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_pipeline_store.hpp"

namespace registration {
namespace {

namespace ts = control::testSupport;
using namespace std::chrono_literals;
using namespace inventoryTesting;
using peer = registrationInventoryTestPeer;

class RegistrationInventoryInStore : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(path, "{\"version\":1,\"devices\":{\"" + deviceKey(host) + "\":{\"firstSeen\":100,\"lastSeen\":200}}}");
    control::controlStoreSettings settings{ts::testServiceID};
    settings.role = control::serviceRole::registration;
    auto built = control::newPersistentControlStoreWithDeletionJournal(dir / "revocations.json",
                                                                       dir / "deletions.jsonl", settings);
    ASSERT_TRUE(built) << built.error().text();
    store = std::move(*built);
    auto opened = newRegistrationInventory(path, store->deletedAccountKeySnapshot(), inventoryFiles);
    ASSERT_TRUE(opened) << opened.error().text();
    inventory = *opened;
    store->setDeviceObserver(inventory);
    store->setRegistrationDeletion(inventory);
    requests = std::make_unique<service::controlStoreRequests>(*store);
    service::controlHTTPServices services;
    services.requests = requests.get();
    workflow = std::make_unique<service::controlHTTPHandler>(services, [this] { return now; });
  }
  control::controlResponse ok(const control::controlRequest& r) {
    auto answer = store->process(r, now);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? std::move(*answer) : control::controlResponse{};
  }

  temporaryDirectory dir;
  std::string path = dir / "inventory.json";
  ts::countingFileSystem inventoryFiles;
  ts::testDevice host = ts::newHost(ts::newTestAccount());
  ts::testDevice second = ts::newHost(ts::newTestAccount(), "Second");
  std::unique_ptr<control::controlStore> store;
  std::shared_ptr<registrationInventory> inventory;
  std::unique_ptr<service::controlStoreRequests> requests;
  std::unique_ptr<service::controlHTTPHandler> workflow;
  inventoryClock::time_point now = ts::baseTime;
};

TEST_F(RegistrationInventoryInStore, LeaseOperationsMigrateAndCountAndDeletionWaitsForAttribution) {
  // Refused before any tombstone while the legacy record remains.
  auto refused = workflow->deleteAccountData(second.accountID(), now);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errRegistrationInventoryUnattributed)) << refused.error().text();
  EXPECT_TRUE(store->deletedAccountKeySnapshot().empty());
  EXPECT_EQ(ts::lineCount(ts::readTextFile(dir / "deletions.jsonl")), 0u);

  // A lease operation of the legacy device moves it under its account.
  const auto upsert = ok(ts::leaseRequest(host, "leaseUpsert", now, 60s));
  ASSERT_TRUE(upsert.presence && upsert.presence->online);
  EXPECT_EQ(peer::legacy(*inventory), 0u);
  EXPECT_EQ(peer::accounts(*inventory).at(accountKey(host)).at(deviceKey(host)),
            (registrationDeviceRecord{100, 200}));
  EXPECT_EQ(inventory->counts(now).online, 1u);
  now += 1s;
  ok(ts::leaseRequest(host, "leaseRelease", now));
  auto counted = inventory->counts(now);
  EXPECT_EQ(counted.registered, 1u);
  EXPECT_EQ(counted.online, 0u);

  // Deletion now completes and writes a version 2 file without the account.
  ok(ts::leaseRequest(second, "leaseUpsert", now));
  auto deleted = workflow->deleteAccountData(host.accountID(), now);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(ts::readTextFile(path), "{\"version\":2,\"devices\":{},\"accounts\":{}}");
  now += 1s;
  auto afterDeletion = store->process(ts::leaseRequest(host, "leaseUpsert", now), now);
  EXPECT_FALSE(afterDeletion);
}

// A lease operation the inventory refuses (its own check of the request runs
// before the store's mutex) fails the request after the operation's effect.
TEST_F(RegistrationInventoryInStore, RefusedObservationFailsTheRequest) {
  now = inventoryClock::time_point{500ms};  // before the inventory's 1 s
  auto refused = store->process(ts::leaseRequest(host, "leaseUpsert", now), now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), errRegistrationObservation);
  EXPECT_EQ(peer::presence(*inventory), 0u);
}

TEST_F(RegistrationInventoryInStore, FailedFlushFailsTheDeletionStepAndTheNextFlushWrites) {
  ok(ts::leaseRequest(host, "leaseUpsert", now));
  ASSERT_FALSE(inventory->flush());
  ASSERT_NE(ts::readTextFile(path).find(accountKey(host)), std::string::npos);

  inventoryFiles.failOn(ts::countingFileSystem::op::rename);
  auto failed = workflow->deleteAccountData(host.accountID(), now);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().osCode(), EIO);
  // The tombstone is written; the history is gone from memory, not yet from the file.
  EXPECT_EQ(store->deletedAccountKeySnapshot().count(accountKey(host)), 1u);
  EXPECT_TRUE(peer::accounts(*inventory).empty());
  EXPECT_NE(ts::readTextFile(path).find(accountKey(host)), std::string::npos);

  ASSERT_FALSE(inventory->flush());
  EXPECT_EQ(ts::readTextFile(path), "{\"version\":2,\"devices\":{},\"accounts\":{}}");
  // The repeated workflow finishes the deletion.
  auto repeated = workflow->deleteAccountData(host.accountID(), now);
  EXPECT_TRUE(repeated) << repeated.error().text();
}

}  // namespace
}  // namespace registration
