// Account deletion against TURN relay sockets, with the real usage registry
// and control store: a deletion while the generator makes the socket fails
// the allocation and frees its port; a deletion of a live allocation closes
// its socket and returns only after the allocation's deleted event.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay/platform/stun/stun_codec.hpp"
#include "relay/relayplane/turn_plane_test_support.hpp"
#include "relay/relayplane/turn_relay_sockets.hpp"

namespace relayplane::turnTest {
namespace {

namespace stun = platform::stun;
namespace turn = platform::turn;

// Runs `during` after the base generator made its socket, before the
// metered generator goes on.
class gatedGenerator final : public turn::relayAddressGenerator {
 public:
  explicit gatedGenerator(std::shared_ptr<turn::relayAddressGenerator> base) : base_(std::move(base)) {}
  platform::result<turn::relayAllocation> allocateUdp(const turn::relayRequest& request) override {
    auto made = base_->allocateUdp(request);
    if (made) {
      madeAt = made->relayAddress;
      if (during) during();
    }
    return made;
  }
  std::function<void()> during;  // set before use
  udpEndpoint madeAt;

 private:
  std::shared_ptr<turn::relayAddressGenerator> base_;
};

class TURNAccountDeletion : public planeFixture {
 public:
  bool portFree(std::uint16_t port) {
    return eventually([&] {
      auto rebound = turn::udpRelaySocket::open(io.io, loopback(port));
      if (rebound) (*rebound)->close();
      return rebound.has_value();
    });
  }

  std::shared_ptr<turnDataPlaneMetrics> metrics = std::make_shared<turnDataPlaneMetrics>();
  std::shared_ptr<turnRelaySockets> sockets = std::make_shared<turnRelaySockets>();
};

TEST_F(TURNAccountDeletion, DeletionWhileTheSocketIsMadeFailsTheAllocationAndFreesThePort) {
  allocate(1, 1, 0, wideLimits);
  const std::string user = username(1, 1);
  auto base = turn::portRangeRelayGenerator::make(io.io, loopback().address(), loopback().address(), 0, 0);
  ASSERT_TRUE(base);
  auto gated = std::make_shared<gatedGenerator>(*base);
  meteredRelayAddressGenerator generator(gated, metrics, registry, sockets, io.io.get_executor());

  std::future<void> deletion;
  gated->during = [&] {
    auto e = registry->entry(allocationID(1));
    ASSERT_TRUE(e);
    deletion = std::async(std::launch::async, [&] {
      auto record = store.beginAccountDeletion(usageTest::testAccountID(1), now());
      EXPECT_TRUE(record) << record.error().text();
    });
    // The deletion stopped the entry's resource while it had no socket yet.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(e->mu);
      if (e->resources.size() != 1) return false;
      auto* r = dynamic_cast<turnSocketResource*>(*e->resources.begin());
      return r && r->stopRequested();
    }));
  };
  auto made = generator.allocateUdp({.username = user, .realm = testRealm, .source = loopback(40001)});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "relay account is no longer active");
  // The deletion's wait returns once the generator is done.
  ASSERT_EQ(deletion.wait_for(5s), std::future_status::ready);
  deletion.get();
  EXPECT_TRUE(portFree(gated->madeAt.port()));
  EXPECT_EQ(sockets->openCount(), 0u);
  EXPECT_EQ(sockets->pendingCount(), 0u);
}

TEST_F(TURNAccountDeletion, GeneratorRefusesWithoutALiveEntry) {
  auto base = turn::portRangeRelayGenerator::make(io.io, loopback().address(), loopback().address(), 0, 0);
  ASSERT_TRUE(base);
  meteredRelayAddressGenerator generator(*base, metrics, registry, sockets, io.io.get_executor());
  // No allocation record in the store: no usage entry for it.
  auto made = generator.allocateUdp({.username = username(5, 5), .realm = testRealm, .source = loopback(40001)});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "relay allocation is no longer active");
  EXPECT_EQ(generator.allocateTcp({}).text(), "TURN TCP allocations are not supported; use the TLS relay");
  EXPECT_EQ(sockets->openCount(), 0u);
}

TEST_F(TURNAccountDeletion, DeletionOfALiveAllocationReturnsAfterItsDeletedEvent) {
  allocate(1, 1, 0, wideLimits);
  auto plane = startPlane(settings());
  ASSERT_TRUE(plane);
  auto c = client(*plane, username(1, 1));
  auto r = c->allocate();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->msg.cls, stun::messageClass::successResponse) << r->errorCode();
  auto relay = relayedAddress(*r);
  ASSERT_TRUE(relay);
  ASSERT_EQ(plane->sockets().allocationCount(), 1u);

  auto deletion = std::async(std::launch::async, [&] {
    auto record = store.beginAccountDeletion(usageTest::testAccountID(1), now());
    EXPECT_TRUE(record) << record.error().text();
  });
  ASSERT_EQ(deletion.wait_for(5s), std::future_status::ready);
  deletion.get();
  // Everything the deleted event does has happened by the time it returned.
  EXPECT_EQ(plane->metrics().allocationsDeleted.load(), 1u);
  EXPECT_EQ(plane->sockets().allocationCount(), 0u);
  EXPECT_EQ(plane->sockets().openCount(), 0u);
  // The announced count goes down last, after the release the wait saw.
  EXPECT_TRUE(eventually([&] { return plane->hooks().allocations().value() == 0; }));
  EXPECT_TRUE(portFree(relay->port()));
  // The deleted account's credential authenticates no more.
  auto again = client(*plane, username(1, 1));
  auto refused = again->allocate();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->errorCode(), 401);
}

TEST_F(TURNAccountDeletion, SameSourceAndUsernameWaitForThePredecessorsRelease) {
  allocate(1, 1, 0, wideLimits);
  const std::string user = username(1, 1);
  auto [entry, ok] = registry->entryForUsername(user, now());
  ASSERT_TRUE(ok);
  auto make = [&] {
    auto base = turn::udpRelaySocket::open(io.io, loopback());
    EXPECT_TRUE(base);
    auto s = std::make_shared<meteredRelaySocket>(*base, metrics, registry, entry, sockets,
                                                  std::make_shared<turnSocketResource>());
    sockets->add(s);
    return s;
  };
  auto first = make();
  auto second = make();
  const udpEndpoint client = loopback(40001);
  sockets->trackPending(first->localEndpoint(), first);
  sockets->allocationCreated(client, first->localEndpoint(), user);
  sockets->trackPending(second->localEndpoint(), second);
  auto announced =
      std::async(std::launch::async, [&] { sockets->allocationCreated(client, second->localEndpoint(), user); });
  EXPECT_EQ(announced.wait_for(150ms), std::future_status::timeout);
  EXPECT_EQ(sockets->pendingCount(), 1u) << "still waiting for the predecessor";
  // Another source is not held back meanwhile (the set's lock is free).
  auto other = make();
  sockets->trackPending(other->localEndpoint(), other);
  sockets->allocationCreated(loopback(40002), other->localEndpoint(), user);
  EXPECT_EQ(sockets->allocationCount(), 2u);

  sockets->allocationDeleted(client, user, io.io.get_executor());
  EXPECT_TRUE(first->resource()->allocationDone.fired());
  ASSERT_EQ(announced.wait_for(2s), std::future_status::ready);
  announced.get();
  EXPECT_EQ(sockets->pendingCount(), 0u);
  EXPECT_EQ(sockets->allocationCount(), 2u);
  EXPECT_FALSE(sockets->closeAll());
  EXPECT_EQ(sockets->openCount(), 0u);
}

}  // namespace
}  // namespace relayplane::turnTest
