// The bounds of the legacy relay: route expiry, the caps on routes, waiting
// hosts and connection tasks, and the record of accepted nonces.
#include <gtest/gtest.h>

#include "relay/relayplane/legacy_relay.hpp"
#include "relay/relayplane/legacy_relay_server_test_support.hpp"

namespace relayplane {
namespace {

using namespace legacyTest;

// The whole acceptance line a waiting host receives; tests compare complete lines, so key order
// and the trailing newline are checked too.
const std::string waiting = "{\"accepted\":true,\"publicHost\":\"relay.test\",\"message\":\"waiting\"}\n";

// Polls up to 400 times 10 ms apart, about 4 s, then evaluates once more so the result reflects
// the state after the last sleep.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 400 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// Expiry counts from creation: at 44 s and 44.999 s the route still belongs to account-a, and only
// at 45 s can account-b take it.
TEST(legacyRouteTable, aRouteLeftEmptyFor45SecondsIsGoneAnd44AreNotEnough) {
  manualClock clock;
  legacyRouteTable table({}, clock.fn());
  bool created = false;
  ASSERT_TRUE(table.routeFor("Host-1", legacyChannel::control, "account-a", "Mac", created));
  EXPECT_TRUE(created);
  clock.advance(44s);
  // "host-1" finds the "Host-1" route, so host IDs match without case; another account on a live
  // route is a conflict.
  auto taken = table.routeFor("host-1", legacyChannel::control, "account-b", "Other", created);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(errLegacyAccountConflict));
  // The refused request did not extend the route: 44 s + 999 ms is one millisecond short.
  clock.advance(999ms);
  EXPECT_FALSE(table.routeFor("host-1", legacyChannel::control, "account-b", "Other", created));
  clock.advance(1ms);
  // The old route is gone, so a new one is made for account-b while the count stays one.
  auto again = table.routeFor("host-1", legacyChannel::control, "account-b", "Other", created);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(created);
  EXPECT_EQ((*again)->accountID, "account-b");
  EXPECT_EQ(table.routeCount(), 1u);
}

// Each round adds 10000 routes then lets 45 s pass; the second round again counts 10000, so
// expired routes are removed rather than adding up to 20000.
TEST(legacyRouteTable, twoRoundsOf10000RoutesHoldNoMoreThanOne) {
  manualClock clock;
  legacyRouteTable table({}, clock.fn());
  bool created = false;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10000; ++i)
      ASSERT_TRUE(table.routeFor("round" + std::to_string(round) + "-" + std::to_string(i), legacyChannel::control,
                                 "account", "Mac", created));
    EXPECT_EQ(table.routeCount(), 10000u) << "round " << round;
    clock.advance(45s);
  }
  // With default options at least 10000 routes fit, and after the last 45 s none remain.
  EXPECT_TRUE(table.reachableRoutes("account").empty());
  EXPECT_EQ(table.routeCount(), 0u);
}

// With maxRoutes at 2, only creating a third route is refused; reusing an existing one works, and
// expiry frees room.
TEST(legacyRouteTable, routeCapRefusesANewRouteOnly) {
  manualClock clock;
  legacyRouteTable table({.maxRoutes = 2, .maxParkedHosts = 8}, clock.fn());
  bool created = false;
  ASSERT_TRUE(table.routeFor("a", legacyChannel::control, "acc", "Mac", created));
  ASSERT_TRUE(table.routeFor("b", legacyChannel::control, "acc", "Mac", created));
  auto refused = table.routeFor("c", legacyChannel::control, "acc", "Mac", created);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errLegacyRouteCapacity));
  EXPECT_TRUE(table.routeFor("a", legacyChannel::control, "acc", "Renamed", created));  // an existing one still works
  clock.advance(45s);
  EXPECT_TRUE(table.routeFor("c", legacyChannel::control, "acc", "Mac", created));  // room again once they expire
}

// The parked-host cap answers after a waiting line on a route already made, while the route cap
// refuses before any route is made.
TEST(legacyRelayLimits, eachCapRefusesWithItsAnswer) {
  auto options = relayHarness::defaults();
  options.limits.routes.maxRoutes = 2;
  options.limits.routes.maxParkedHosts = 1;
  relayHarness relay(options);
  const auto account = newAccount();
  const auto host = newDevice(account, {"controllable"}, "Mac");

  peer first(relay.port());
  ASSERT_TRUE(first.send(requestLine(signedRequest(host, "hostSlot", host.id(), "control"))));
  EXPECT_EQ(first.readLine(), waiting);
  // Waits until the first host is parked, so the second surely meets the full parked-host cap.
  ASSERT_TRUE(waitParked(relay.server(), 1));
  // The second route is made, but the process holds its one waiting host already.
  peer second(relay.port());
  ASSERT_TRUE(second.send(requestLine(signedRequest(host, "hostSlot", host.id(), "screenSharing"))));
  EXPECT_EQ(second.readLine(), waiting);
  // The refusal follows the waiting line and closes the connection, yet its screenSharing route
  // stays, as the count of 2 shows.
  EXPECT_EQ(second.readLine(), "{\"accepted\":false,\"message\":\"slot capacity reached\"}\n");
  EXPECT_TRUE(second.closedByRelay());
  // A third route is beyond the cap.
  peer third(relay.port());
  ASSERT_TRUE(third.send(requestLine(signedRequest(host, "hostSlot", host.id(), "windowsRemoteDesktop"))));
  EXPECT_EQ(third.readLine(), "{\"accepted\":false,\"message\":\"route unavailable\"}\n");
  EXPECT_EQ(relay.server().routeCount(), 2u);
}

// A connection past maxConnectionTasks is closed without an answer and its request is never
// handled.
TEST(legacyRelayLimits, aConnectionPastTheTaskCapIsClosedUnread) {
  auto options = relayHarness::defaults();
  options.limits.maxConnectionTasks = 1;
  relayHarness relay(options);
  const auto account = newAccount();
  const auto controller = newDevice(account, {"controller"}, "iPad");
  peer idle(relay.port());  // holds the one task while it sends nothing
  // Waits for the idle connection's task, so the next connection is the one past the cap.
  ASSERT_TRUE(eventually([&] { return relay.server().runningTasks() == 1; }));
  peer refused(relay.port());
  refused.send(requestLine(signedRequest(controller, "resolve", "h", "")));
  EXPECT_EQ(refused.readLine(), "");
  EXPECT_TRUE(refused.closedByRelay());
  EXPECT_FALSE(relay.log().has("resolve result"));
  // The refusal is counted in the log, not dropped silently.
  EXPECT_TRUE(eventually([&] { return relay.log().has("legacy relay connections refused refused=1 running=1 max_tasks=1"); }));
  // Closing the write side ends the idle task; then a request is handled again, reaching "device
  // offline" since no host waits for "h".
  idle.shutdownWrite();
  ASSERT_TRUE(eventually([&] { return relay.server().runningTasks() == 0; }));
  peer later(relay.port());
  ASSERT_TRUE(later.send(requestLine(signedRequest(controller, "resolve", "h", ""))));
  EXPECT_EQ(later.readLine(), "{\"accepted\":false,\"message\":\"device offline\"}\n");
}

// Two hosts wait on one control route; when one disconnects the count drops to 1 and the
// controller pairs with the other.
TEST(legacyRelayLimits, aWaitingHostThatGoesAwayLeavesItsSlot) {
  relayHarness relay;
  const auto account = newAccount();
  const auto host = newDevice(account, {"controllable"}, "Mac");
  auto gone = std::make_unique<peer>(relay.port());
  ASSERT_TRUE(gone->send(requestLine(signedRequest(host, "hostSlot", host.id(), "control"))));
  EXPECT_EQ(gone->readLine(), waiting);
  peer stays(relay.port());
  ASSERT_TRUE(stays.send(requestLine(signedRequest(host, "hostSlot", host.id(), "control"))));
  EXPECT_EQ(stays.readLine(), waiting);
  ASSERT_TRUE(waitParked(relay.server(), 2));
  ASSERT_TRUE(stays.send("stray bytes before GO are dropped"));
  gone.reset();  // the first host goes away
  ASSERT_TRUE(eventually([&] { return relay.server().parkedHosts() == 1; }));
  peer controller(relay.port());
  const std::string hello = clientHello("control." + host.id() + ".veltharrow");
  ASSERT_TRUE(controller.send(hello));
  // "GO\n" is three bytes, followed by the controller's hello byte for byte; the stray bytes are
  // absent, and pairing clears the count.
  EXPECT_EQ(stays.readExactly(3 + hello.size()), "GO\n" + hello);
  EXPECT_EQ(relay.server().parkedHosts(), 0u);
}

// The same signed line on another connection is refused because its nonce is already recorded,
// while the first host keeps waiting and is paired.
TEST(legacyRelayReplay, aRepeatedHostSlotLineIsRejectedAndTheFirstHostKeepsItsPlace) {
  relayHarness relay;
  const auto account = newAccount();
  const auto host = newDevice(account, {"controllable"}, "Mac");
  const std::string line = requestLine(signedRequest(host, "hostSlot", host.id(), "control"));
  peer real(relay.port());
  ASSERT_TRUE(real.send(line));
  EXPECT_EQ(real.readLine(), waiting);
  ASSERT_TRUE(waitParked(relay.server(), 1));
  peer observer(relay.port());
  ASSERT_TRUE(observer.send(line));
  EXPECT_EQ(observer.readLine(), "{\"accepted\":false,\"message\":\"authentication rejected\"}\n");
  EXPECT_TRUE(observer.closedByRelay());
  EXPECT_TRUE(relay.log().has("coordinator authentication rejected remote_hash="));
  EXPECT_TRUE(relay.log().has(" role=hostSlot host_hash="));

  peer controller(relay.port());
  const std::string hello = clientHello("control." + host.id() + ".veltharrow");
  ASSERT_TRUE(controller.send(hello));
  EXPECT_EQ(real.readExactly(3 + hello.size()), "GO\n" + hello);
}

}  // namespace
}  // namespace relayplane
