// The registration inventory on its own: opening and the deletion barrier
// (fixture files in a temporary directory), observations, presence counts
// with an injected clock, account deletion, flushes and the maintenance task.
#include "relay/registration/registration_inventory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "relay/registration/registration_inventory_test_support.hpp"

namespace registration {
namespace {

namespace ts = control::testSupport;
using namespace std::chrono_literals;
using namespace inventoryTesting;
using peer = registrationInventoryTestPeer;

// Keys of valid shape that belong to no test device, used where only the document rules matter.
const std::string keyA(64, 'a');
const std::string keyB(64, 'b');

// A version 1 document with a single unattributed record and no accounts.
std::string legacyFile(const std::string& device, std::int64_t first, std::int64_t last) {
  return "{\"version\":1,\"devices\":{\"" + device + "\":{\"firstSeen\":" + std::to_string(first) +
         ",\"lastSeen\":" + std::to_string(last) + "}}}";
}

// Each test gets its own temporary directory. The counting file system is passed to the inventory
// so that writes can be counted through renames and rename failures can be injected.
class RegistrationInventory : public ::testing::Test {
 protected:
  // deleted is the deletion barrier: the account keys already deleted. On failure the test is
  // marked failed and nullptr is returned, so callers assert on the result before using it.
  std::shared_ptr<registrationInventory> open(const std::set<std::string>& deleted = {}) {
    auto built = newRegistrationInventory(path, deleted, files);
    EXPECT_TRUE(built) << built.error().text();
    return built ? *built : nullptr;
  }
  // The request is signed for the same instant it is observed. The lease end is passed on its own,
  // so a test can choose online or offline independently of the request.
  platform::error observe(registrationInventory& inv, const ts::testDevice& d, inventoryClock::time_point now,
                          inventoryClock::time_point leaseEnd, std::string op = "leaseHeartbeat") {
    return inv.observeDevice(now, leaseEnd, ts::leaseRequest(d, std::move(op), now));
  }

  temporaryDirectory dir;
  std::string path = dir / "inventory.json";
  control::testSupport::countingFileSystem files;
  ts::testAccount account = ts::newTestAccount();
  ts::testDevice host = ts::newHost(account);
  const inventoryClock::time_point t0 = ts::baseTime;
};

// Each case must be refused with an exact message. The refusals cover file checks (mode, link,
// type, size), the document rules, and the checks that combine the file with the deletion barrier.
TEST_F(RegistrationInventory, StartRefusals) {
  struct testCase {
    std::string name;
    std::function<void()> prepare;
    std::set<std::string> deleted;
    std::string error;
  };
  const std::string valid = "{\"version\":2,\"devices\":{},\"accounts\":{}}";
  const std::vector<testCase> cases = {
      {"group-readable", [&] { writeFile(path, valid, 0640); }, {}, "invalid registration inventory file"},
      {"symbolic link",
       [&] {
         writeFile(dir / "real.json", valid);
         // The opening fails with ELOOP instead of reading real.json, so the link is not followed.
         ASSERT_EQ(::symlink((dir / "real.json").c_str(), path.c_str()), 0);
       },
       {}, platform::error::fromErrno(ELOOP).text()},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, {}, "invalid registration inventory file"},
      {"one byte over the bound",
       [&] {
         std::string big = valid;
         // Trailing white space is accepted by the document rules, so padding the valid text with
         // spaces means only its length can cause the refusal.
         big.resize(maximumRegistrationInventoryBytes + 1, ' ');
         writeFile(path, big);
       },
       {}, "invalid registration inventory file"},
      {"unknown key", [&] { writeFile(path, "{\"version\":2,\"devices\":{},\"accounts\":{},\"x\":0}"); }, {},
       "json: unknown field \"x\""},
      {"second value", [&] { writeFile(path, valid + valid); }, {}, "invalid registration inventory"},
      {"version 3", [&] { writeFile(path, "{\"version\":3,\"devices\":{},\"accounts\":{}}"); }, {},
       "invalid registration inventory"},
      {"version 2 without accounts", [&] { writeFile(path, "{\"version\":2,\"devices\":{}}"); }, {},
       "invalid registration inventory"},
      {"firstSeen 0", [&] { writeFile(path, legacyFile(keyA, 0, 3)); }, {}, "invalid registration inventory record"},
      {"empty account", [&] { writeFile(path, "{\"version\":2,\"devices\":{},\"accounts\":{\"" + keyB + "\":{}}}"); },
       {}, "invalid registration account index"},
      {"legacy records and a deleted account", [&] { writeFile(path, legacyFile(keyA, 5, 9)); }, {keyB},
       "registration history requires verified device attribution"},
      {"malformed deletion barrier", [] {}, {std::string(64, 'A')}, "invalid registration deletion barrier"},
  };
  // Earlier cases may leave a link, a directory or a file at the path, so the path is removed
  // first; the error is ignored when nothing is there.
  for (const auto& c : cases) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    c.prepare();
    auto built = newRegistrationInventory(path, c.deleted, files);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().text(), c.error) << c.name;
  }
  // A read that fails after the checks.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  writeFile(path, valid);
  // The file passes every check and only the read itself fails.
  readFaultFileSystem faulty;
  faulty.failReads = true;
  auto unread = newRegistrationInventory(path, {}, faulty);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "cannot read bounded registration inventory");
  // None of the refused openings above wrote through files.
  EXPECT_EQ(files.renames(), 0);
}

// With no file and no deleted accounts, an observation only adds presence. The flush creates no
// file, and deletion is allowed because there is no unattributed record.
TEST_F(RegistrationInventory, NoFileAndNoDeletionsWritesNothing) {
  auto inv = open();
  ASSERT_TRUE(inv);
  ASSERT_FALSE(observe(*inv, host, t0, t0 + 40s));
  EXPECT_FALSE(inv->flush());
  EXPECT_EQ(inv->counts(t0).registered, 1u);
  EXPECT_FALSE(inv->deletionReady());
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(files.renames(), 0);
}

// Opening a legacy file neither rewrites it nor allows deletion. Deletion is refused while any
// record has no account.
TEST_F(RegistrationInventory, LegacyFileStaysUntouchedUntilItsDeviceIsSeen) {
  const std::string text = legacyFile(deviceKey(host), 100, 200);
  writeFile(path, text);
  auto inv = open();
  ASSERT_TRUE(inv);
  EXPECT_EQ(ts::readTextFile(path), text);
  EXPECT_EQ(files.renames(), 0);
  EXPECT_EQ(inv->deletionReady(), errRegistrationInventoryUnattributed);
  EXPECT_EQ(inv->deleteAccount(account.profile.accountID), errRegistrationInventoryUnattributed);

  // Seeing the device attributes its record to the host's account. The flush then writes version 2
  // with the record's times as they were in the legacy file.
  ASSERT_FALSE(observe(*inv, host, t0, t0 + 40s));
  EXPECT_FALSE(inv->deletionReady());
  ASSERT_FALSE(inv->flush());
  EXPECT_EQ(ts::readTextFile(path), "{\"version\":2,\"devices\":{},\"accounts\":{\"" + accountKey(host) + "\":{\"" +
                                        deviceKey(host) + "\":{\"firstSeen\":100,\"lastSeen\":200}}}}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The writer leaves the file owner-only, the mode the opening requires, since 0640 was refused.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing moved since: no second write.
  ASSERT_FALSE(observe(*inv, host, t0 + 1s, t0 + 40s));
  ASSERT_FALSE(inv->flush());
  EXPECT_EQ(files.renames(), 1);
}

// The merged record takes the earlier firstSeen and the later lastSeen: legacy {50, 60} and
// attributed {70, 300} give {50, 300}.
TEST_F(RegistrationInventory, MigrationMergesWithTheAccountsRecord) {
  // The device is both legacy and already under its account.
  writeFile(path, "{\"version\":2,\"devices\":{\"" + deviceKey(host) +
                      "\":{\"firstSeen\":50,\"lastSeen\":60}},\"accounts\":{\"" + accountKey(host) + "\":{\"" +
                      deviceKey(host) + "\":{\"firstSeen\":70,\"lastSeen\":300}}}}");
  auto inv = open();
  ASSERT_TRUE(inv);
  ASSERT_FALSE(observe(*inv, host, t0, t0));
  EXPECT_EQ(peer::legacy(*inv), 0u);
  EXPECT_EQ(peer::accounts(*inv).at(accountKey(host)).at(deviceKey(host)), (registrationDeviceRecord{50, 300}));
}

// A deleted account found in the file is dropped during opening and the file is rewritten at once,
// before any flush.
TEST_F(RegistrationInventory, DeletedAccountIsDroppedAndTheFileRewrittenAtStart) {
  const ts::testDevice other = ts::newHost(ts::newTestAccount());
  writeFile(path, "{\"version\":2,\"devices\":{},\"accounts\":{\"" + accountKey(host) + "\":{\"" + deviceKey(host) +
                      "\":{\"firstSeen\":1,\"lastSeen\":2}},\"" + accountKey(other) + "\":{\"" + deviceKey(other) +
                      "\":{\"firstSeen\":3,\"lastSeen\":4}}}}");
  auto inv = open({accountKey(host)});
  ASSERT_TRUE(inv);
  EXPECT_EQ(files.renames(), 1);
  EXPECT_EQ(ts::readTextFile(path), "{\"version\":2,\"devices\":{},\"accounts\":{\"" + accountKey(other) + "\":{\"" +
                                        deviceKey(other) + "\":{\"firstSeen\":3,\"lastSeen\":4}}}}");
  // Its lease operations are refused from now on.
  EXPECT_EQ(observe(*inv, host, t0, t0 + 40s), control::errControlAccountDeleted);
  EXPECT_FALSE(observe(*inv, other, t0, t0 + 40s));
}

// observeDevice checks the request itself. A flipped signature bit, a non-lease operation, a time
// 10 min past the request, or a clock before 1 s is each refused, and none of them adds presence.
TEST_F(RegistrationInventory, ObservationIsVerifiedAgain) {
  auto inv = open();
  ASSERT_TRUE(inv);
  auto forged = ts::leaseRequest(host, "leaseHeartbeat", t0);
  forged.signature[0] ^= 1;
  auto presence = ts::signed_(ts::newRequest(host, "queryPresence", host.deviceID(), t0, 60s), host);
  struct testCase {
    std::string name;
    inventoryClock::time_point now;
    control::controlRequest request;
  };
  const std::vector<testCase> cases = {
      {"bad signature", t0, forged},
      {"not a lease operation", t0, presence},
      {"expired", t0 + 10min, ts::leaseRequest(host, "leaseHeartbeat", t0)},
      {"clock before 1 s", inventoryClock::time_point{999ms}, ts::leaseRequest(host, "leaseHeartbeat", t0)},
  };
  // c.now is also the lease end; refused cases record nothing either way.
  for (const auto& c : cases) EXPECT_EQ(inv->observeDevice(c.now, c.now, c.request), errRegistrationObservation) << c.name;
  EXPECT_EQ(peer::presence(*inv), 0u);
  // All three lease operations are accepted when the request is valid.
  for (const char* op : {"leaseUpsert", "leaseHeartbeat", "leaseRelease"}) EXPECT_FALSE(observe(*inv, host, t0, t0, op));
}

// A successful prepareObservation lets the next observeDevice skip its check only for the same
// request object, at the same time, unchanged. A refused preparation skips nothing.
TEST_F(RegistrationInventory, PreparedObservationSkipsOnlyTheSameRequestsCheck) {
  auto inv = open();
  ASSERT_TRUE(inv);
  auto good = ts::leaseRequest(host, "leaseHeartbeat", t0);
  auto forged = good;
  forged.signature[0] ^= 1;
  EXPECT_EQ(inv->prepareObservation(t0, forged), errRegistrationObservation);
  EXPECT_EQ(inv->observeDevice(t0, t0, forged), errRegistrationObservation);

  ASSERT_FALSE(inv->prepareObservation(t0, good));
  // Another request object, another time, or a changed request is checked in full.
  EXPECT_EQ(inv->observeDevice(t0, t0, forged), errRegistrationObservation);
  ASSERT_FALSE(inv->prepareObservation(t0, good));
  EXPECT_EQ(inv->observeDevice(t0 + 10min, t0, good), errRegistrationObservation);
  ASSERT_FALSE(inv->prepareObservation(t0, good));
  // Changing a field of the prepared object after preparing it brings back the full check.
  good.operation = "queryPresence";
  EXPECT_EQ(inv->observeDevice(t0, t0, good), errRegistrationObservation);
  good.operation = "leaseHeartbeat";
  ASSERT_FALSE(inv->prepareObservation(t0, good));
  EXPECT_FALSE(inv->observeDevice(t0, t0 + 40s, good));
  EXPECT_EQ(inv->counts(t0).online, 1u);
}

// A device counts as registered while lastSeen is more than now minus 24 h, and as online while
// its lease end is after now. Host: seen t0, lease t0 + 40 s. Released: seen t0 + 1 s, lease
// ending at t0 + 1 s.
TEST_F(RegistrationInventory, CountsAtTheEdges) {
  auto inv = open();
  ASSERT_TRUE(inv);
  const ts::testDevice released = ts::newHost(account, "Office");
  ASSERT_FALSE(observe(*inv, host, t0, t0 + 40s, "leaseUpsert"));
  ASSERT_FALSE(observe(*inv, released, t0, t0 + 40s, "leaseUpsert"));
  EXPECT_EQ(inv->counts(t0).online, 2u);
  // A release counts offline at once and stays registered.
  ASSERT_FALSE(observe(*inv, released, t0 + 1s, t0 + 1s, "leaseRelease"));
  struct testCase {
    std::string name;
    inventoryClock::time_point at;
    std::uint64_t registered, online;
  };
  const std::vector<testCase> cases = {
      {"after the release", t0 + 1s, 2, 1},
      {"lease end is not online", t0 + 40s, 2, 0},
      // The host was seen exactly 24 h before, the released device a second less.
      {"the 24 h edge", t0 + 24h, 1, 0},
      {"24 h after the release's sighting", t0 + 1s + 24h, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = inv->counts(c.at);
    EXPECT_EQ(got.registered, c.registered) << c.name;
    EXPECT_EQ(got.activeDay, c.registered) << c.name;
    EXPECT_EQ(got.online, c.online) << c.name;
  }
  // Counted out before the next pruning (at most once a minute) removes it.
  EXPECT_EQ(peer::presence(*inv), 1u);
  peer::prune(*inv, t0 + 24h + 59s);
  EXPECT_EQ(peer::presence(*inv), 1u);
  peer::prune(*inv, t0 + 24h + 60s);
  EXPECT_EQ(peer::presence(*inv), 0u);
}

// A full presence table drops a new device without an error. The table stays at the maximum until
// its entries age out after 24 h.
TEST_F(RegistrationInventory, PresenceCapacityIsNotAnError) {
  auto inv = open();
  ASSERT_TRUE(inv);
  const std::int64_t seen = std::chrono::duration_cast<std::chrono::seconds>(t0.time_since_epoch()).count();
  peer::seedPresence(*inv, maximumRegistrationDevices, seen, t0 + 30s);
  EXPECT_FALSE(observe(*inv, host, t0, t0 + 40s));
  EXPECT_EQ(peer::presence(*inv), maximumRegistrationDevices);
  EXPECT_EQ(inv->counts(t0).registered, maximumRegistrationDevices);
  // Room again once the table aged out.
  EXPECT_EQ(inv->counts(t0 + 24h).registered, 0u);
  EXPECT_FALSE(observe(*inv, host, t0 + 24h, t0 + 24h + 40s));
  EXPECT_EQ(inv->counts(t0 + 24h).online, 1u);
}

// Account IDs that are not keys, including upper-case ones, are refused. Each valid deletion
// writes the file, even when repeated for the same account, and from then on that account's
// observations are refused.
TEST_F(RegistrationInventory, AccountDeletionWritesEveryTime) {
  auto inv = open();
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->deleteAccount("not-an-account"), errRegistrationAccountDeletion);
  EXPECT_EQ(inv->deleteAccount(std::string(64, 'A')), errRegistrationAccountDeletion);
  ASSERT_FALSE(inv->deleteAccount(account.profile.accountID));
  EXPECT_EQ(ts::readTextFile(path), "{\"version\":2,\"devices\":{},\"accounts\":{}}");
  ASSERT_FALSE(inv->deleteAccount(account.profile.accountID));
  EXPECT_EQ(files.renames(), 2);
  EXPECT_EQ(observe(*inv, host, t0, t0 + 40s), control::errControlAccountDeleted);
}

// A failed rename returns EIO, but the account is already gone from memory and barred, so the next
// flush writes the result.
TEST_F(RegistrationInventory, FailedFlushKeepsMemoryAndTheNextFlushWrites) {
  writeFile(path, "{\"version\":2,\"devices\":{},\"accounts\":{\"" + accountKey(host) + "\":{\"" + deviceKey(host) +
                      "\":{\"firstSeen\":1,\"lastSeen\":2}}}}");
  auto inv = open();
  ASSERT_TRUE(inv);
  files.failOn(control::testSupport::countingFileSystem::op::rename);
  EXPECT_EQ(inv->deleteAccount(account.profile.accountID).osCode(), EIO);
  EXPECT_TRUE(peer::accounts(*inv).empty());
  EXPECT_EQ(observe(*inv, host, t0, t0 + 40s), control::errControlAccountDeleted);
  ASSERT_FALSE(inv->flush());
  EXPECT_EQ(ts::readTextFile(path), "{\"version\":2,\"devices\":{},\"accounts\":{}}");
}

// The inventory reads an injected clock, which lets the test move time for the task. Each wait
// loop gives up after about 2000 sleeps of 1 ms.
TEST_F(RegistrationInventory, TaskPrunesFlushesAndFlushesOnceMoreAtTheEnd) {
  writeFile(path, legacyFile(deviceKey(host), 10, 20));
  std::atomic<std::int64_t> clockSeconds{0};
  auto built = newRegistrationInventory(path, {}, files, [&] {
    return t0 + std::chrono::seconds(clockSeconds.load());
  });
  ASSERT_TRUE(built);
  auto inv = *built;
  ASSERT_FALSE(observe(*inv, host, t0, t0 + 40s));  // a migration to write

  std::stop_source ctx;
  platform::error result = platform::makeError("still running");
  std::thread task([&] { result = inv->run(ctx.get_token(), 5ms); });
  // Ticks flush the migration and prune with the task's clock.
  for (int i = 0; i < 2000 && files.renames() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(files.renames(), 1);
  // Moving the clock 24 h ages the host out, and the task's next prune removes it.
  clockSeconds = 24 * 3600;
  for (int i = 0; i < 2000 && peer::presence(*inv) != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(peer::presence(*inv), 0u);
  // A change made just before the end is written by the last flush.
  ASSERT_FALSE(inv->deleteAccount(ts::testAccountID(7)));
  ctx.request_stop();
  task.join();
  // No error is returned, because the final flush at stop succeeded.
  EXPECT_FALSE(result);

  // A failing flush ends the task with its error.
  files.failOn(control::testSupport::countingFileSystem::op::rename, 1);
  EXPECT_EQ(inv->deleteAccount(ts::testAccountID(9)).osCode(), EIO);  // the revision stays ahead
  files.failOn(control::testSupport::countingFileSystem::op::rename, 1);
  std::stop_source never;
  EXPECT_EQ(inv->run(never.get_token(), 1ms).osCode(), EIO);
}

}  // namespace
}  // namespace registration
