// A randomized run of observations, prunings, counts and clock steps (also
// backwards) against a full walk over a plain model of the presence table.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "relay/registration/registration_inventory.hpp"
#include "relay/registration/registration_inventory_test_support.hpp"

namespace registration {
namespace {

namespace ts = control::testSupport;
using namespace std::chrono_literals;
using peer = registrationInventoryTestPeer;

// The table as the rules describe it, counted by walking every entry.
struct fullWalkModel {
  struct entry {
    std::int64_t first, last;
    inventoryClock::time_point lease;
  };
  std::map<std::string, entry> devices;
  inventoryClock::time_point nextPrune{};

  static std::int64_t seconds(inventoryClock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  void prune(inventoryClock::time_point now) {
    if (now < nextPrune) return;
    std::erase_if(devices, [&](const auto& d) { return d.second.last <= seconds(now) - 86400; });
    nextPrune = now + 60s;
  }
  void observe(const std::string& key, inventoryClock::time_point now, inventoryClock::time_point lease) {
    prune(now);
    auto it = devices.find(key);
    if (it == devices.end()) {
      devices[key] = {seconds(now), seconds(now), lease};
      return;
    }
    it->second.last = std::max(it->second.last, seconds(now));
    it->second.lease = lease;
  }
  usage::registrationCounts counts(inventoryClock::time_point now) {
    prune(now);
    usage::registrationCounts c;
    for (const auto& [key, d] : devices) {
      if (d.last <= seconds(now) - 86400) continue;
      ++c.registered;
      if (d.lease > now) ++c.online;
    }
    c.activeDay = c.registered;
    return c;
  }
};

TEST(RegistrationInventoryRandom, CountsEqualAFullWalk) {
  control::testSupport::temporaryDirectory dir;
  auto built = newRegistrationInventory(dir / "inventory.json", {});
  ASSERT_TRUE(built);
  registrationInventory& inv = **built;
  const auto account = ts::newTestAccount();
  std::vector<ts::testDevice> devices;
  for (int i = 0; i < 12; ++i) devices.push_back(ts::newHost(account, "Device " + std::to_string(i)));

  std::mt19937_64 random(20261216);
  const std::vector<std::chrono::seconds> steps = {0s, 1s, 30s, 59s, 60s, 61s, 1h, 23h + 59min + 59s, 24h,
                                                   -1s, -61s, -1h, -25h};
  const std::vector<std::string> operations = {"leaseUpsert", "leaseHeartbeat", "leaseRelease"};
  fullWalkModel model;
  inventoryClock::time_point now = ts::baseTime;
  std::uint64_t nonZero = 0;
  for (int step = 0; step < 2000; ++step) {
    now += steps[random() % steps.size()] + std::chrono::milliseconds(random() % 1000);
    switch (random() % 5) {
      case 0:
      case 1: {
        const auto& d = devices[random() % devices.size()];
        // Now and then a lease end far past the 24 h: such a device ages out while "online".
        const auto lease = random() % 8 == 0
                               ? now + 25h
                               : now + std::chrono::milliseconds(static_cast<std::int64_t>(random() % 180000) - 60000);
        const auto& op = operations[random() % operations.size()];
        ASSERT_FALSE(inv.observeDevice(now, lease, ts::leaseRequest(d, op, now))) << step;
        model.observe(inventoryTesting::deviceKey(d), now, lease);
        break;
      }
      case 4: {
        // A burst: several devices at one time with one lease end, equal
        // times in both indexes.
        const auto lease = now + std::chrono::seconds(random() % 90);
        for (std::size_t n = 1 + random() % devices.size(); n > 0; --n) {
          const auto& d = devices[random() % devices.size()];
          ASSERT_FALSE(inv.observeDevice(now, lease, ts::leaseRequest(d, "leaseHeartbeat", now))) << step;
          model.observe(inventoryTesting::deviceKey(d), now, lease);
        }
        break;
      }
      case 2:
        peer::prune(inv, now);
        model.prune(now);
        break;
      default: {
        const auto got = inv.counts(now);
        const auto want = model.counts(now);
        ASSERT_EQ(got.registered, want.registered) << step;
        ASSERT_EQ(got.online, want.online) << step;
        ASSERT_EQ(got.activeDay, want.activeDay) << step;
        if (want.online != 0 && want.online != want.registered) ++nonZero;
      }
    }
    ASSERT_EQ(peer::presence(inv), model.devices.size()) << step;
  }
  // The run reached mixed states, not only empty or all-online tables.
  EXPECT_GT(nonZero, 10u);
}

}  // namespace
}  // namespace registration
