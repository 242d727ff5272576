// The TCP-TLS plane over loopback: classification, host registration and
// controller routing.
#include "relay/relayplane/tcp_tls_data_plane_test_support.hpp"

namespace relayplane {
namespace {

using namespace tcpPlaneTest;

// Each test changes `options` if it needs to, then calls start() to listen on a loopback port; the
// fixture's destructor closes the plane and waits for its tasks.
class TCPTLSDataPlane : public planeFixture {};

// The silent peer is closed only when the 300ms first-byte deadline passes. The HTTP request
// starts with a byte that is neither a registration line nor a ClientHello, so the relay closes it
// without writing anything.
TEST_F(TCPTLSDataPlane, AConnectionThatSendsNothingOrAnotherFirstByteIsClosedWithoutAByte) {
  options.firstByte = 300ms;
  start();
  peer silent(port);
  peer http(port);
  ASSERT_TRUE(http.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(http.closedByRelay());
  EXPECT_TRUE(silent.closedByRelay());
}

// Every case uses the token of allocation 1 and runs on its own connection, in order. Each refusal
// answers ERR and closes. The final case publishes a slot, and a slot for that key would refuse
// any case that came after it.
TEST_F(TCPTLSDataPlane, RegistrationLinesAreAnsweredWaitOrErr) {
  start();
  const std::string token = tokenFor(1);
  struct testCase {
    const char* name;
    std::string line;
    const char* answer;
  };
  const testCase cases[] = {
      {"role Host", R"({"version":1,"role":"Host","accessToken":")" + token + "\"}\n", "ERR\n"},
      {"version 2", R"({"version":2,"role":"host","accessToken":")" + token + "\"}\n", "ERR\n"},
      {"empty token", R"({"version":1,"role":"host","accessToken":""})" "\n", "ERR\n"},
      {"two objects", R"({"version":1,"role":"host","accessToken":")" + token + "\"}{}\n", "ERR\n"},
      {"bad signature", registrationLine(token.substr(0, token.size() - 2) + "AA"), "ERR\n"},
      {"not a token", registrationLine("nothing"), "ERR\n"},
      {"the end of the stream before the newline", R"({"version":1)", "ERR\n"},
      // Accepted last: the slot it makes would refuse a second host.
      {"letter case and an unknown key",
       R"({"VERSION":1,"Role":"host","accesstoken":")" + token + R"(","note":"x"})" "\n", "WAIT\n"},
  };
  std::vector<std::unique_ptr<peer>> kept;
  for (const auto& c : cases) {
    auto host = std::make_unique<peer>(port);
    ASSERT_TRUE(host->send(c.line)) << c.name;
    // The truncated case has no newline, so shutting down the write side ends the stream. The
    // bounded read then fails instead of waiting out the host-line deadline.
    if (c.line.back() != '\n') host->shutdownWrite();
    EXPECT_EQ(host->readLine(), c.answer) << c.name;
    if (std::string(c.answer) == "ERR\n") EXPECT_TRUE(host->closedByRelay()) << c.name;
    // Every peer stays open to the end, so the one host that got WAIT keeps its slot until
    // slotsAre checks it.
    kept.push_back(std::move(host));
  }
  EXPECT_TRUE(slotsAre(1));
}

// lineOf pads an unknown "pad" key with 'p' so the whole line, newline included, is exactly
// `withNewline` bytes: 16384 at the bound and 16385 one over it.
TEST_F(TCPTLSDataPlane, AHostLineOfTheBoundIsReadAndOneByteMoreIsRefused) {
  start();
  auto lineOf = [&](int n, std::size_t withNewline) {
    const std::string token = tokenFor(n);
    const std::string head = R"({"version":1,"role":"host","accessToken":")" + token + R"(","pad":")";
    const std::string tail = "\"}\n";
    return head + std::string(withNewline - head.size() - tail.size(), 'p') + tail;
  };
  peer atBound(port);
  ASSERT_TRUE(atBound.send(lineOf(1, tcpTLSRegistrationMaximumBytes)));
  EXPECT_EQ(atBound.readLine(), "WAIT\n");
  peer over(port);
  // Allocation 2 gets its own slot key, so the refusal can only come from the line's length.
  ASSERT_TRUE(over.send(lineOf(2, tcpTLSRegistrationMaximumBytes + 1)));
  EXPECT_EQ(over.readLine(), "ERR\n");
}

// Each case carries a token the issuer signed. The plane refuses it either at verification or in
// claimsAllowed, because the store has no matching live record.
TEST_F(TCPTLSDataPlane, ClaimsThatTheStoreDoesNotBackAreRefused) {
  start();
  struct testCase {
    const char* name;
    std::function<relayCredentialClaims()> claims;
  };
  const testCase cases[] = {
      {"no local allocation record", [&] { return claimsFor(10, 600s, planeLimits, false); }},
      {"another account",
       [&] {
         auto c = claimsFor(11);
         c.accountID = usageTest::testAccountID(2);
         return c;
       }},
      {"another host device",
       [&] {
         auto c = claimsFor(12);
         c.hostDeviceID = "00000000-0000-4000-8000-00000000d002";
         return c;
       }},
      {"an expired token", [&] { return claimsFor(13, -1s); }},
  };
  for (const auto& c : cases) {
    peer host(port);
    ASSERT_TRUE(host.send(registrationLine(tokenOf(c.claims())))) << c.name;
    EXPECT_EQ(host.readLine(), "ERR\n") << c.name;
  }
  // Device IDs compare without regard to case.
  auto upper = claimsFor(14);
  // Upper-casing the host device ID still matches the record, because claimsAllowed folds ASCII
  // case for device IDs.
  for (char& ch : upper.hostDeviceID) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(waitingHost(tokenOf(upper)));
  // A deleted account's hosts are refused.
  const std::string token = tokenFor(15);
  // The token is signed and its allocation recorded before the deletion. claimsAllowed then
  // refuses it on the deleted-account check, which runs before any record lookup.
  deleteAccount(1);
  peer deleted(port);
  ASSERT_TRUE(deleted.send(registrationLine(token)));
  EXPECT_EQ(deleted.readLine(), "ERR\n");
}

// The claims are built with `local` false, so no record exists. Passing false to start() makes
// claimsAllowed return before it looks up the record.
TEST_F(TCPTLSDataPlane, WithoutTheLocalRequirementAStatelessAllocationRegisters) {
  registry->enableStatelessAllocations(planeLimits);
  start(false);
  EXPECT_TRUE(waitingHost(tokenOf(claimsFor(20, 600s, planeLimits, false))));
}

TEST_F(TCPTLSDataPlane, ASlotExpiresWithItsTokenOrAfterFortyFiveSeconds) {
  start();
  // The fake clock does not move between the two registrations. Expiry is the earlier of the
  // token's expiry and now plus the TTL, so the results are min(10s, 45s) = 10s and min(600s, 45s)
  // = 45s.
  const auto registeredAt = now();
  auto shortHost = waitingHost(tokenFor(1, 10s));
  auto longHost = waitingHost(tokenFor(2, 600s));
  ASSERT_TRUE(shortHost && longHost);
  EXPECT_EQ(tcpTLSDataPlaneTestPeer::slotExpiry(*plane, allocationID(1)), registeredAt + 10s);
  EXPECT_EQ(tcpTLSDataPlaneTestPeer::slotExpiry(*plane, allocationID(2)), registeredAt + 45s);
}

TEST_F(TCPTLSDataPlane, AnExpiredSlotClosesItsHostWithoutAByte) {
  // A 500ms TTL lets the slot's timer expire the slot while the test waits.
  options.registrationTTL = 500ms;
  start();
  auto host = waitingHost(tokenFor(1));
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->closedByRelay());
  EXPECT_TRUE(slotsAre(0));
  auto entry = registry->entry(allocationID(1));
  ASSERT_TRUE(entry);
  // Expiry also detaches the slot from its allocation's usage entry. That can finish after the
  // socket closes, so the check polls.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(entry->mu);
    return entry->resources.empty();
  }));
}

TEST_F(TCPTLSDataPlane, ASecondHostIsRefusedWhileTheFirstWaitsAndReplacesItOnceExpired) {
  start();
  const std::string token = tokenFor(1);
  auto first = waitingHost(token);
  ASSERT_TRUE(first);
  peer second(port);
  // The same token maps to the same slot key, and that slot has not expired, so this registration
  // is refused.
  ASSERT_TRUE(second.send(registrationLine(token)));
  EXPECT_EQ(second.readLine(), "ERR\n");
  // The first still waits: a controller pairs with it.
  peer controller(port);
  ASSERT_TRUE(controller.send(clientHello(routeName(1, token))));
  EXPECT_EQ(first->readLine(), "GO\n");
  // The first host stays with the controller.
  controller.shutdownWrite();

  // Another allocation: once the slot has expired on the registry's clock a
  // new host takes its place and the old one is closed without a byte.
  const std::string other = tokenFor(2);
  auto stale = waitingHost(other);
  ASSERT_TRUE(stale);
  // Moving the fake clock 46s past registration puts the stale slot beyond its 45s cap. The next
  // registration for allocation 2 then replaces it instead of being refused.
  advance(46s);
  auto replacing = waitingHost(tokenFor(2));
  EXPECT_TRUE(replacing);
  EXPECT_TRUE(stale->closedByRelay());
  EXPECT_TRUE(slotsAre(1));
}

TEST_F(TCPTLSDataPlane, ControllersWithoutAMatchingWaitingHostAreClosedWithoutAByte) {
  start();
  const std::string token = tokenFor(1);
  peer early(port);
  // No host has registered yet, so this route finds no slot.
  ASSERT_TRUE(early.send(clientHello(routeName(1, token))));
  EXPECT_TRUE(early.closedByRelay());

  auto host = waitingHost(token);
  ASSERT_TRUE(host);
  peer wrongTag(port);
  // The route tag of another token does not match the waiting slot's tag.
  ASSERT_TRUE(wrongTag.send(clientHello(routeName(1, tokenFor(9)))));
  EXPECT_TRUE(wrongTag.closedByRelay());
  peer fiveLabels(port);
  // An extra leading label makes five labels, so the server name does not parse as a route.
  ASSERT_TRUE(fiveLabels.send(clientHello("x." + routeName(1, token))));
  EXPECT_TRUE(fiveLabels.closedByRelay());
  EXPECT_TRUE(slotsAre(1));

  // Upper case with blanks routes to the host that kept waiting.
  std::string upper = routeName(1, token);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  peer right(port);
  const std::string hello = clientHello(upper);
  ASSERT_TRUE(right.send(hello));
  EXPECT_EQ(host->readLine(), "GO\n");
  // The host reads GO and then the controller's ClientHello byte for byte.
  EXPECT_EQ(host->readExactly(hello.size()), hello);

  // The earlier controller has already paired with the host, so no host waits for this route.
  peer late(port);
  ASSERT_TRUE(late.send(clientHello(routeName(1, token))));
  EXPECT_TRUE(late.closedByRelay());
}

TEST_F(TCPTLSDataPlane, AControllerAfterTheSlotExpiredIsClosedWithoutAByte) {
  start();
  const std::string token = tokenFor(1);
  auto host = waitingHost(token);
  ASSERT_TRUE(host);
  // 46s on the fake clock is past the 45s cap, so routing finds the slot expired and closes the
  // controller.
  advance(46s);
  peer controller(port);
  ASSERT_TRUE(controller.send(clientHello(routeName(1, token))));
  EXPECT_TRUE(controller.closedByRelay());
}

// The test issues an allocation the way the control plane would and verifies its token at the same
// instant. It checks that the usage username built from the claims equals the issuer's username,
// even after the allocation ID is upper-cased.
TEST_F(TCPTLSDataPlane, UsageUsernameIsTheIssuersTURNUsername) {
  control::controlRequest r;
  r.version = 2;
  r.operation = "allocateRelay";
  r.account.accountID = usageTest::testAccountID(3);
  r.deviceCertificate.claims.deviceID = "99999999-0000-4000-8000-000000000009";
  r.hostDeviceID = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
  r.exchangeID = "0e0e0e0e-1111-4222-8333-444444444444";
  r.nonce = platform::bytes(16, 7);
  const auto at = now();
  r.issuedAtMilliseconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  // The request expires 600000 ms, ten minutes, after issue.
  r.expiresAtMilliseconds = r.issuedAtMilliseconds + 600000;
  auto allocation = issuer->issue(at, r);
  ASSERT_TRUE(allocation) << allocation.error().text();
  auto claims = issuer->verify(allocation->accessToken, at);
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ(relayUsageUsername(*claims), allocation->username);
  // Upper-case IDs in the claims still give the issuer's lower-case text.
  for (char& c : claims->allocationID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(relayUsageUsername(*claims), allocation->username);
}

}  // namespace
}  // namespace relayplane
