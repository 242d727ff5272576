// Many threads run lease and mailbox operations on one store while long polls
// wait on mailbox signals. Each thread owns one host and one controller, so it
// can model exactly what the store must hold for them; the store's indexes are
// checked against its maps afterwards.
#include "relay/control/control_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/control/control_store_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

struct threadResult {
  std::set<std::string> mailbox;  // message IDs the host's mailbox must hold
  bool leased = false;
  std::vector<std::string> failures;
};

struct pollShared {
  controlStore& store;
  std::atomic<std::int64_t>& tick;
  std::atomic<bool>& stop;
  std::atomic<int>& wakeUps;
  std::atomic<int>& errors;
};

// A long poll as the control API runs it: snapshot, then wait on the signal
// with a timer, then snapshot again.
boost::asio::awaitable<void> pollMailbox(pollShared& shared, const testDevice& host) {
  while (!shared.stop.load()) {
    const auto now = baseTime + std::chrono::milliseconds(shared.tick.load());  // polls do not move the clock
    auto snapshot = shared.store.mailboxSnapshot(fetchRequest(host, host.deviceID(), now), now);
    if (!snapshot) {
      ++shared.errors;
      co_return;
    }
    if (co_await snapshot->signal->waitFor(std::chrono::milliseconds(20))) ++shared.wakeUps;
  }
}

TEST(ControlStoreConcurrency, ManyThreadsKeepEveryInvariant) {
  constexpr int threads = 8;
  constexpr int iterations = 300;
  controlStore store(controlStoreSettings{testServiceID});
  const testAccount account = newTestAccount();
  std::vector<testDevice> hosts;
  std::vector<testDevice> controllers;
  for (int i = 0; i < threads; ++i) {
    hosts.push_back(newHost(account, "Host " + std::to_string(i)));
    controllers.push_back(newController(account));
  }
  // One clock for all: each call takes the next millisecond, so nothing expires
  // during the run (requests live 60 s, the run takes fewer calls than that).
  std::atomic<std::int64_t> tick{0};
  auto next = [&] { return baseTime + std::chrono::milliseconds(tick.fetch_add(1)); };

  // Long polls on every host's mailbox, woken by the publishing threads.
  std::atomic<bool> stop{false};
  std::atomic<int> wakeUps{0};
  std::atomic<int> pollErrors{0};
  platform::asyncTest::ioPool pool(2);
  std::vector<std::future<void>> polls;
  pollShared shared{store, tick, stop, wakeUps, pollErrors};
  for (int i = 0; i < threads; ++i) polls.push_back(pool.spawn(pollMailbox(shared, hosts[i])));

  std::vector<threadResult> results(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      threadResult& model = results[i];
      const testDevice& host = hosts[i];
      const testDevice& controller = controllers[i];
      auto fail = [&](std::string what) { model.failures.push_back(std::move(what)); };
      std::deque<std::string> order;  // published IDs, oldest first
      for (int k = 0; k < iterations; ++k) {
        auto now = next();
        auto lease = store.process(leaseRequest(host, model.leased ? "leaseHeartbeat" : "leaseUpsert", now), now);
        if (!lease || !lease->presence || !lease->presence->online) fail("lease");
        model.leased = true;

        now = next();
        const std::string id = platform::randomUUID();
        auto published = store.process(publishRequest(controller, host.deviceID(), host.deviceID(), now, id), now);
        if (model.mailbox.size() < controlMaximumMailboxMessages) {
          if (!published) fail("publish: " + published.error().text());
          model.mailbox.insert(id);
          order.push_back(id);
        } else if (published || !published.error().is(errControlMailboxFull)) {
          fail("publish into a full mailbox");
        }

        if (k % 3 == 0) {
          now = next();
          auto fetched = store.process(fetchRequest(host, host.deviceID(), now), now);
          std::set<std::string> seen;
          if (fetched) {
            for (const auto& m : fetched->descriptions) seen.insert(m.messageID);
          }
          if (!fetched || seen != model.mailbox) fail("fetch");
        }
        if (k % 4 == 0 && !order.empty()) {
          now = next();
          std::vector<std::string> ids{order.front()};
          order.pop_front();
          if (!store.process(acknowledgeRequest(host, host.deviceID(), now, ids), now)) fail("acknowledge");
          model.mailbox.erase(ids[0]);
        }
        now = next();
        auto presence = store.process(presenceRequest(controller, host.deviceID(), now), now);
        if (!presence || presence->presence->online != model.leased) fail("presence");
        if (k % 50 == 49) {
          now = next();
          auto released = store.process(leaseRequest(host, "leaseRelease", now), now);
          if (!released || released->message != "offline") fail("release");
          model.leased = false;
          model.mailbox.clear();
          order.clear();
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  for (auto& p : polls) ASSERT_TRUE(platform::asyncTest::ready(p));
  for (auto& p : polls) p.get();

  EXPECT_EQ(pollErrors.load(), 0);
  EXPECT_GT(wakeUps.load(), 0);
  for (int i = 0; i < threads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i].failures.empty()) << results[i].failures.front();
    std::set<std::string> held;
    for (const auto& m : peer::messages(store, hosts[i].memberKey())) held.insert(m.messageID);
    EXPECT_EQ(held, results[i].mailbox);
    EXPECT_EQ(peer::lease(store, hosts[i].memberKey()).has_value(), results[i].leased);
    EXPECT_TRUE(peer::member(store, controllers[i].memberKey()));
  }
  const auto sizes = store.stateSizes();
  EXPECT_EQ(sizes.members, 2u * threads);
  EXPECT_LE(sizes.mailboxes, std::size_t(threads));
  peer::expectConsistent(store);
}

}  // namespace
}  // namespace control
