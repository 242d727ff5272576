// The TURN plane's hooks against the real usage registry and control store
// with a clock the test moves: one row per refusal of the authentication
// callback, continuation after expiry, the quota and source registry, the
// peer policy, and the order of the created and deleted events.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay/platform/stun/stun_codec.hpp"
#include "relay/relayplane/turn_plane_hooks.hpp"
#include "relay/relayplane/turn_plane_test_support.hpp"

namespace relayplane::turnTest {
namespace {

namespace stun = platform::stun;
using platform::turn::endpointText;

constexpr std::uint16_t allocateMethod = stun::method::allocate;
constexpr std::uint16_t refreshMethod = stun::method::refresh;

// Source n is loopback port 40000 + n, so each n gives a distinct source text.
udpEndpoint source(int n) { return loopback(static_cast<std::uint16_t>(40000 + n)); }

class TURNPlaneHooks : public planeFixture {
 public:
  // Passing false builds hooks that do not require a live local control allocation.
  std::unique_ptr<turnPlaneHooks> makeHooks(bool requireLocal = true) {
    return std::make_unique<turnPlaneHooks>(turnPlaneDependencies{.realm = testRealm,
                                                                  .issuer = issuer,
                                                                  .store = &store,
                                                                  .usage = registry,
                                                                  .requireLocalControlAllocation = requireLocal,
                                                                  .allowPrivatePeers = false,
                                                                  .metrics = metrics,
                                                                  .sockets = sockets,
                                                                  .executor = io.io.get_executor()});
  }
  // The expected key is built the same way as an accepting authenticate builds it.
  platform::turn::longTermKey keyOf(const std::string& user) {
    return stun::longTermKey(user, testRealm, issuer->turnPassword(user));
  }
  // Builds a two-field username, "<expiry>:<allocation ID>", with no account key. Expiry is now
  // floored to whole seconds plus `lead`: for example, a now of 1000.7 s with lead 600 gives 1600.
  std::string username2(int allocation, std::chrono::seconds lead = 600s) {
    const auto expiry = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()) + lead;
    return fmt::format("{}:{}", expiry.count(), allocationID(allocation));
  }

  std::shared_ptr<turnDataPlaneMetrics> metrics = std::make_shared<turnDataPlaneMetrics>();
  std::shared_ptr<turnRelaySockets> sockets = std::make_shared<turnRelaySockets>();
};

// The rows run in order on shared hooks, store and registry. Later rows reuse earlier state: the
// second allocation-6 row relies on the sources created by the row before it.
TEST_F(TURNPlaneHooks, EveryRefusalOfTheAuthenticationCallbackIsCounted) {
  auto hooks = makeHooks();
  auto stateless = makeHooks(false);
  struct row {
    std::string name;
    std::function<std::string()> setUp;  // gives the username
    int source;
    std::uint16_t method;
    bool accepted;
    turnPlaneHooks* on = nullptr;  // the default hooks when null
  };
  const row rows[] = {
      {"fresh credential, Allocate", [&] { allocate(1, 1, 0, wideLimits); return username(1, 1); }, 1, allocateMethod,
       true},
      {"stale credential on an Allocate", [&] { allocate(2, 2, 0, wideLimits); return username(2, 2, -1s); }, 1,
       allocateMethod, false},
      {"credential 901 s ahead on an Allocate",
       [&] { allocate(3, 3, 0, wideLimits); return username(3, 3, 901s); }, 1, allocateMethod, false},
      {"malformed credential", [] { return std::string("1:not-a-uuid"); }, 1, refreshMethod, false},
      {"stale credential from a source without a live allocation",
       [&] {
         allocate(4, 4, 0, wideLimits);
         const std::string u = username(4, 4, -1s);
         // The live allocation belongs to source 1, while the request comes from source 2, so
         // matches fails.
         hooks->allocationCreated(source(1), u, source(90));
         return u;
       },
       2, refreshMethod, false},
      {"stale credential whose entry may not continue",
       [&] {
         allocate(5, 5, 0, wideLimits);
         const std::string u = username(5, 5, -1s);
         hooks->allocationCreated(source(1), u, source(90));
         // Only allowsCredentialContinuation can refuse this request, because the source registry
         // still matches.
         registry->allocationDeleted(u, now());  // the window ended; the source still holds it
         return u;
       },
       1, refreshMethod, false},
      {"fresh credential, Allocate, two other sources hold it",
       [&] {
         allocate(6, 6, 0, wideLimits);
         const std::string u = username(6, 6);
         // Sources 1 and 2 fill turnSourcesPerCredential, so a third source is refused. The next
         // row asks from source 2, which already holds an allocation, and is accepted.
         hooks->allocationCreated(source(1), u, source(90));
         hooks->allocationCreated(source(2), u, source(91));
         return u;
       },
       3, allocateMethod, false},
      {"fresh credential, Allocate, from one of the two sources",
       [&] { return username(6, 6); }, 2, allocateMethod, true},
      {"fresh credential, Refresh, from a source without a live allocation",
       [&] { allocate(7, 7, 0, wideLimits); return username(7, 7); }, 1, refreshMethod, false},
      {"the credential's account is deleted",
       [&] {
         allocate(8, 8, 0, wideLimits);
         // The account is deleted, so this fresh credential is refused by the account-key check.
         deleteAccount(8);
         return username(8, 8);
       },
       1, allocateMethod, false},
      {"a 2-field credential carries no account to check",
       [&] { return username2(8); }, 1, allocateMethod, true, stateless.get()},
      {"local allocation required but not live", [&] { return username(9, 9); }, 1, allocateMethod, false},
      {"no local allocation, none required", [&] { return username(9, 9); }, 1, allocateMethod, true,
       stateless.get()},
  };
  for (const auto& r : rows) {
    const std::string user = r.setUp();
    turnPlaneHooks& h = r.on ? *r.on : *hooks;
    const auto before = metrics->authenticationRejected.load();
    // The refusal counter is compared before and after each call: 1 for a refused row, 0 for an
    // accepted one.
    const auto key = h.authenticate(user, source(r.source), r.method);
    EXPECT_EQ(key.has_value(), r.accepted) << r.name;
    if (key) {
      EXPECT_EQ(*key, keyOf(user)) << r.name;
    }
    EXPECT_EQ(metrics->authenticationRejected.load() - before, r.accepted ? 0u : 1u) << r.name;
  }

  // The node takes no new allocations (a usage write waits for a retry):
  // a new allocation is refused, a live one keeps refreshing by continuation.
  allocate(10, 10, 0, wideLimits);
  const std::string live = username(10, 10);
  hooks->allocationCreated(source(1), live, source(92));
  allocate(11, 11, 0, wideLimits);
  auto [failed, ok] = registry->entryForUsername(username(11, 11), now());
  ASSERT_TRUE(ok);
  // A failed usage write makes the registry stop accepting new allocations.
  relayUsageRegistryTestPeer::failedWrite(*registry, *failed);
  ASSERT_FALSE(registry->acceptsNewAllocations());
  const auto before = metrics->authenticationRejected.load();
  // username(1, 1) has no live allocation, so it is not a continuation and the new-allocation gate
  // refuses it.
  EXPECT_FALSE(hooks->authenticate(username(1, 1), source(5), allocateMethod));
  EXPECT_EQ(metrics->authenticationRejected.load() - before, 1u);
  EXPECT_TRUE(hooks->authenticate(live, source(1), refreshMethod));
  EXPECT_EQ(metrics->authenticationRejected.load() - before, 1u);
}

// The credential expires 60 s after now and the entry allows 3600 session seconds.
TEST_F(TURNPlaneHooks, StaleCredentialRefreshesByContinuationUntilTheWindowEnds) {
  auto hooks = makeHooks();
  allocate(1, 1, 0, wideLimits);  // 3600 session seconds
  const std::string user = username(1, 1, 60s);
  ASSERT_TRUE(hooks->quota(user, source(1)));
  hooks->allocationCreated(source(1), user, source(90));
  // At 120 s the credential is stale, but source 1's live allocation keeps it going as a
  // continuation.
  advance(120s);  // the credential has expired
  EXPECT_TRUE(hooks->authenticate(user, source(1), refreshMethod));
  EXPECT_FALSE(hooks->authenticate(user, source(2), refreshMethod)) << "another source";
  EXPECT_FALSE(hooks->authenticate(user, source(1), allocateMethod)) << "a new allocation needs a fresh credential";
  // The clock is now at 3720 s, which is past 3600, so the continuation ends.
  advance(3600s);  // past the session's maximum seconds
  EXPECT_FALSE(hooks->authenticate(user, source(1), refreshMethod));
  // Three refusals are counted: source 2, the Allocate, and the final refresh.
  EXPECT_EQ(metrics->authenticationRejected.load(), 3u);
}

TEST_F(TURNPlaneHooks, StaleCredentialIsRefusedOnceTheLeaseLapsed) {
  auto coordinator = std::make_shared<usageTest::fakeCoordinator>();
  registry->setSessionCoordinator(coordinator);
  auto hooks = makeHooks();
  allocate(1, 1, 0, wideLimits);
  const std::string user = username(1, 1, 30s);
  ASSERT_TRUE(hooks->quota(user, source(1)));
  hooks->allocationCreated(source(1), user, source(90));
  // At 60 s the credential (30 s) has expired, but the lease admitted at 0 still runs until 90 s.
  advance(60s);  // expired credential, lease (90 s) still running
  EXPECT_TRUE(hooks->authenticate(user, source(1), refreshMethod));
  // 60 + 31 = 91 s, which is past the 90 s lease, so the continuation is refused.
  advance(31s);  // the lease lapsed: no heartbeat renewed it
  EXPECT_FALSE(hooks->authenticate(user, source(1), refreshMethod));
}

// Two allocations from source 1 fill the quota. Each quota call that is allowed asks the
// coordinator for one admission.
TEST_F(TURNPlaneHooks, QuotaAndSourceRegistryCountLiveAllocations) {
  auto coordinator = std::make_shared<usageTest::fakeCoordinator>();
  registry->setSessionCoordinator(coordinator);
  auto hooks = makeHooks();
  allocate(1, 1, 0, wideLimits);
  const std::string user = username(1, 1);
  const std::string a = endpointText(source(1)), b = endpointText(source(2)), c = endpointText(source(3));

  EXPECT_TRUE(hooks->quota(user, source(1)));
  hooks->allocationCreated(source(1), user, source(90));
  EXPECT_TRUE(hooks->quota(user, source(1)));
  hooks->allocationCreated(source(1), user, source(91));
  EXPECT_EQ(coordinator->count("admit"), 2);
  // Two live allocations: refused before the session admission is asked.
  EXPECT_FALSE(hooks->quota(user, source(2)));
  EXPECT_EQ(coordinator->count("admit"), 2);
  EXPECT_EQ(hooks->quotaCounts().count(user), 2);

  const auto& s = hooks->sources();
  EXPECT_TRUE(s.matches(user, a));
  EXPECT_FALSE(s.matches(user, b));
  EXPECT_TRUE(s.allowsNewAllocation(user, b)) << "one source so far";
  hooks->allocationDeleted(source(1), user);
  // Source a held two allocations, so after one deletion it still matches with a count of 1.
  EXPECT_TRUE(s.matches(user, a)) << "one of the source's two allocations is left";
  EXPECT_EQ(hooks->quotaCounts().count(user), 1);
  hooks->allocationCreated(source(2), user, source(92));
  // Sources a and b now hold the username, so a third source c is refused while either holder is
  // allowed.
  EXPECT_FALSE(s.allowsNewAllocation(user, c)) << "two sources hold it";
  EXPECT_TRUE(s.allowsNewAllocation(user, a));
  EXPECT_TRUE(s.allowsNewAllocation(user, b));
  hooks->allocationDeleted(source(1), user);
  hooks->allocationDeleted(source(2), user);
  EXPECT_FALSE(s.matches(user, a));
  EXPECT_FALSE(s.matches(user, b));
  // With every allocation deleted, the username is erased and any source is allowed again.
  EXPECT_TRUE(s.allowsNewAllocation(user, c));
  EXPECT_EQ(hooks->quotaCounts().count(user), 0);
  EXPECT_EQ(hooks->allocations().value(), 0);
  // Three allocations (relay ends 90, 91 and 92) were created and all three were deleted.
  EXPECT_EQ(metrics->allocationsCreated.load(), 3u);
  EXPECT_EQ(metrics->allocationsDeleted.load(), 3u);

  // Unknown usernames and sources change nothing and match nothing.
  turnCredentialSourceRegistry fresh;
  fresh.allocationDeleted("nobody", a);
  EXPECT_FALSE(fresh.matches("nobody", a));
  EXPECT_TRUE(fresh.allowsNewAllocation("nobody", a));
  turnAllocationQuota quota;
  quota.deleted("nobody");
  EXPECT_TRUE(quota.allows("nobody"));
}

TEST_F(TURNPlaneHooks, PeerPolicyRefusesNonPublicPeersUnlessAllowed) {
  auto hooks = makeHooks();
  // These hooks differ only in allowPrivatePeers, so every non-public address is permitted.
  auto allowing = std::make_unique<turnPlaneHooks>(turnPlaneDependencies{
      .realm = testRealm, .issuer = issuer, .store = &store, .usage = registry, .allowPrivatePeers = true,
      .metrics = metrics, .sockets = sockets, .executor = io.io.get_executor()});
  for (const char* refused : {"10.0.0.5", "127.0.0.1", "169.254.1.1", "224.0.0.1"}) {
    EXPECT_FALSE(hooks->peerPermitted(boost::asio::ip::make_address(refused))) << refused;
    EXPECT_TRUE(allowing->peerPermitted(boost::asio::ip::make_address(refused))) << refused;
  }
  EXPECT_TRUE(hooks->peerPermitted(boost::asio::ip::make_address("203.0.113.7")));
}

// Snapshots the plane's state when the registry ends the session, which is
// step 2 of the deleted event.
class snapshotCoordinator final : public relayCommercialSessionCoordinator {
 public:
  // Admission and heartbeat each grant a lease of now + 90 s.
  platform::result<relayUsageTime> admitSession(std::string_view, std::string_view, relayUsageTime now) override {
    return now + 90s;
  }
  platform::result<relayUsageTime> heartbeatSession(std::string_view, std::string_view, relayUsageTime now) override {
    return now + 90s;
  }
  platform::error endSession(std::string_view, std::string_view, relayUsageTime) override {
    // endSession runs the snapshot hook from inside the registry's step of the deleted event.
    if (atEnd) atEnd();
    return {};
  }
  std::function<void()> atEnd;  // set before use
};

TEST_F(TURNPlaneHooks, CreatedAndDeletedEventsRunInOrder) {
  auto coordinator = std::make_shared<snapshotCoordinator>();
  registry->setSessionCoordinator(coordinator);
  auto hooks = makeHooks();
  allocate(1, 1, 0, wideLimits);
  const std::string user = username(1, 1);
  const std::string src = endpointText(source(1));

  // Created: the announced count rises first; a predecessor of the same
  // source and username holds the rest back until it is released.
  auto predecessor = std::make_shared<turnSocketResource>();
  auto base = platform::turn::udpRelaySocket::open(io.io, loopback());
  ASSERT_TRUE(base);
  auto [entry, ok] = registry->entryForUsername(user, now());
  ASSERT_TRUE(ok);
  auto held = std::make_shared<meteredRelaySocket>(*base, metrics, registry, entry, sockets, predecessor);
  sockets->add(held);
  // The socket is tracked as pending at relay address source(80). The set's allocationCreated then
  // binds it to source 1 and the user.
  sockets->trackPending(source(80), held);
  sockets->allocationCreated(source(1), source(80), user);
  ASSERT_EQ(sockets->allocationCount(), 1u);

  // The call runs on another thread because it blocks until the predecessor is released.
  auto created = std::async(std::launch::async, [&] { hooks->allocationCreated(source(1), user, source(81)); });
  ASSERT_TRUE(eventually([&] { return hooks->allocations().value() == 1; }));
  // Only the announced count has risen. Quota, sources and metrics stay untouched while the call
  // waits.
  EXPECT_EQ(created.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(hooks->quotaCounts().count(user), 0);
  EXPECT_FALSE(hooks->sources().matches(user, src));
  EXPECT_EQ(metrics->allocationsCreated.load(), 0u);
  // The predecessor's deleted event releases it: out of the set, then fired.
  sockets->allocationDeleted(source(1), user, io.io.get_executor());
  EXPECT_TRUE(predecessor->allocationDone.fired());
  created.get();
  EXPECT_EQ(hooks->quotaCounts().count(user), 1);
  EXPECT_TRUE(hooks->sources().matches(user, src));
  {
    std::lock_guard lock(entry->mu);
    // The registry entry now counts the one allocation that was created.
    EXPECT_EQ(entry->activeAllocations, 1);
  }
  EXPECT_EQ(metrics->allocationsCreated.load(), 1u);

  // Deleted: quota first, then the registry (here, its session end), then
  // the source registry, the counter, the set and the announced count.
  struct seen {
    // The value -1 shows whether the snapshot ever ran.
    int quota = -1;
    bool sourceHeld = false;
    std::uint64_t deleted = 0;
    std::int64_t announced = 0;
  } atEnd;
  coordinator->atEnd = [&] {
    atEnd = {hooks->quotaCounts().count(user), hooks->sources().matches(user, src),
             metrics->allocationsDeleted.load(), hooks->allocations().value()};
  };
  hooks->allocationDeleted(source(1), user);
  // At the session end the quota is already 0, while the source, the deleted counter and the
  // announced count are still unchanged. This shows the order: quota, registry, then the rest.
  EXPECT_EQ(atEnd.quota, 0);
  EXPECT_TRUE(atEnd.sourceHeld);
  EXPECT_EQ(atEnd.deleted, 0u);
  EXPECT_EQ(atEnd.announced, 1);
  EXPECT_FALSE(hooks->sources().matches(user, src));
  EXPECT_EQ(metrics->allocationsDeleted.load(), 1u);
  EXPECT_EQ(hooks->allocations().value(), 0);
  // The held socket is closed so that it does not outlive the test.
  held->close();
}

TEST_F(TURNPlaneHooks, DeletedEventCountsOutWhenTheEntryIsGone) {
  auto hooks = makeHooks();
  allocate(1, 1, 0, wideLimits);
  const std::string user = username(1, 1);
  hooks->allocationCreated(source(1), user, source(90));
  // The registry entry is removed before the deleted event runs.
  relayUsageRegistryTestPeer::remove(*registry, allocationID(1));
  hooks->allocationDeleted(source(1), user);
  // The event still counts out, counts the deletion and clears the source when the registry has no
  // entry.
  EXPECT_EQ(hooks->allocations().value(), 0);
  EXPECT_EQ(metrics->allocationsDeleted.load(), 1u);
  EXPECT_FALSE(hooks->sources().matches(user, endpointText(source(1))));
}

}  // namespace
}  // namespace relayplane::turnTest
