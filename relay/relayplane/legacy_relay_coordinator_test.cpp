// The coordinator line over loopback: answers byte for byte, refusals and
// their log lines.
#include <gtest/gtest.h>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/relayplane/legacy_relay.hpp"
#include "relay/relayplane/legacy_relay_server_test_support.hpp"

namespace relayplane {
namespace {

using namespace legacyTest;
using control::shortDiagnosticHash;

// These expected lines assume the harness's public host is relay.test; the encoders omit fields
// that are left unset.
const std::string waiting = "{\"accepted\":true,\"publicHost\":\"relay.test\",\"message\":\"waiting\"}\n";
const std::string rejected = "{\"accepted\":false,\"message\":\"authentication rejected\"}\n";
const std::string routeUnavailable = "{\"accepted\":false,\"message\":\"route unavailable\"}\n";

// Each ask uses a fresh connection, because the relay answers one line and then closes.
std::string ask(relayHarness& relay, const std::string& line) {
  peer p(relay.port());
  EXPECT_TRUE(p.send(line));
  std::string answer = p.readLine();
  EXPECT_TRUE(p.closedByRelay()) << line.substr(0, 80);
  return answer;
}

// Polls for up to about four seconds (400 × 10 ms) for conditions met on the relay's threads.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 400 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

class coordinator : public ::testing::Test {
 protected:
  // Parks one host and waits until parkedHosts grows by one, so later requests see the route.
  std::unique_ptr<peer> park(const testDevice& host, const std::string& channel) {
    auto p = std::make_unique<peer>(relay.port());
    const std::size_t before = relay.server().parkedHosts();
    EXPECT_TRUE(p->send(requestLine(signedRequest(host, "hostSlot", host.id(), channel))));
    EXPECT_EQ(p->readLine(), waiting);
    EXPECT_TRUE(waitParked(relay.server(), before + 1));
    return p;
  }
  relayHarness relay;
  testAccount account = newAccount();
  testAccount stranger = newAccount();
  testDevice controller = newDevice(account, {"controller"}, "iPad");
};

TEST_F(coordinator, resolveAndDirectoryAnswers) {
  // IDs chosen so that the name sort and the ID sort differ.
  const auto zeta = newDevice(account, {"controllable"}, "Zeta", "00000000-0000-4000-8000-00000000000a");
  const auto alphaB = newDevice(account, {"controllable"}, "Alpha", "00000000-0000-4000-8000-00000000000c");
  const auto alphaOnlyControl = newDevice(account, {"controllable"}, "Alpha", "00000000-0000-4000-8000-00000000000b");
  const auto foreign = newDevice(stranger, {"controllable"}, "Other");
  std::vector<std::unique_ptr<peer>> parked;
  // Zeta gets three routes; the directory below lists it with two services derived from those
  // channels.
  for (const char* ch : {"control", "reliableVideo", "screenSharing"}) parked.push_back(park(zeta, ch));
  parked.push_back(park(alphaB, "windowsRemoteDesktop"));
  // This Alpha holds only a control route, so it is offline for a channel-less resolve and absent
  // from the directory.
  parked.push_back(park(alphaOnlyControl, "control"));
  parked.push_back(park(foreign, "screenSharing"));

  // This mirrors now + legacyRegistrationTTLMilliseconds with the harness clock fixed at fixedNow.
  const std::string expires = std::to_string(fixedNow + 45000);
  EXPECT_EQ(ask(relay, requestLine(signedRequest(controller, "resolve", zeta.id(), ""))),
            "{\"accepted\":true,\"publicHost\":\"relay.test\",\"controlPort\":8081,\"reliableVideoPort\":8081,"
            "\"expiresAtMilliseconds\":" + expires + ",\"message\":\"online\"}\n");
  std::string upper = zeta.id();
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The uppercased ID still resolves, because resolve lowercases the host ID before the lookup.
  EXPECT_EQ(ask(relay, requestLine(signedRequest(controller, "resolve", upper, "screenSharing"))),
            "{\"accepted\":true,\"publicHost\":\"relay.test\",\"screenSharingPort\":8081,"
            "\"expiresAtMilliseconds\":" + expires + ",\"message\":\"online\"}\n");
  EXPECT_EQ(ask(relay, requestLine(signedRequest(controller, "resolve", alphaB.id(), "windowsRemoteDesktop"))),
            "{\"accepted\":true,\"publicHost\":\"relay.test\",\"windowsRemoteDesktopPort\":8081,"
            "\"expiresAtMilliseconds\":" + expires + ",\"message\":\"online\"}\n");
  const std::string offline = "{\"accepted\":false,\"message\":\"device offline\"}\n";
  EXPECT_EQ(ask(relay, requestLine(signedRequest(controller, "resolve", alphaOnlyControl.id(), ""))), offline);
  // The host is parked but under another account, so this controller sees it as offline.
  EXPECT_EQ(ask(relay, requestLine(signedRequest(controller, "resolve", foreign.id(), "screenSharing"))), offline);
  EXPECT_EQ(ask(relay, requestLine(signedRequest(controller, "resolve", "no-such-host", ""))), offline);
  EXPECT_TRUE(relay.log().has("resolve result host_hash=" + shortDiagnosticHash(zeta.id()) +
                              " accepted=true message=online"));
  EXPECT_TRUE(relay.log().has("resolve result host_hash=" + shortDiagnosticHash(foreign.id()) +
                              " accepted=false message=device offline"));

  // Sorted by name, Alpha comes before Zeta even though its ID is higher. The control-only Alpha
  // is dropped for lack of services, so there are two devices.
  EXPECT_EQ(ask(relay, requestLine(signedRequest(controller, "directory", controller.id(), ""))),
            "{\"accepted\":true,\"devices\":["
            "{\"deviceID\":\"" + alphaB.id() + "\",\"deviceName\":\"Alpha\",\"services\":[\"windowsRemoteDesktop\"]},"
            "{\"deviceID\":\"" + zeta.id() + "\",\"deviceName\":\"Zeta\",\"services\":"
            "[\"macScreenSharing\",\"veltHarrowRemoteDesktop\"]}],"
            "\"expiresAtMilliseconds\":" + expires + ",\"message\":\"online\"}\n");
  EXPECT_TRUE(relay.log().has("directory result requester_hash=" + shortDiagnosticHash(controller.id()) +
                              " devices=2"));
  const auto lonely = newDevice(stranger, {"controller"}, "Phone");
  // The other account's controller sees only its own account's host.
  EXPECT_EQ(ask(relay, requestLine(signedRequest(lonely, "directory", lonely.id(), ""))),
            "{\"accepted\":true,\"devices\":[{\"deviceID\":\"" + foreign.id() +
                "\",\"deviceName\":\"Other\",\"services\":[\"macScreenSharing\"]}],\"expiresAtMilliseconds\":" +
                expires + ",\"message\":\"online\"}\n");
}

TEST_F(coordinator, refusalsAndTheirLines) {
  EXPECT_EQ(ask(relay, "{not json}\n"), "{\"accepted\":false,\"message\":\"invalid request\"}\n");
  EXPECT_TRUE(relay.log().has("coordinator invalid JSON remote_hash="));
  auto line = requestLine(signedRequest(controller, "resolve", "h", ""));
  // Inserting " {}" before the newline leaves trailing data after the JSON object, which the
  // decoder refuses.
  line.insert(line.size() - 1, " {}");
  EXPECT_EQ(ask(relay, line), "{\"accepted\":false,\"message\":\"invalid request\"}\n");

  // Issued far enough before fixedNow that validateRequest refuses it; the log still names the
  // role and the host hash.
  EXPECT_EQ(ask(relay, requestLine(signedRequest(controller, "resolve", "h", "", fixedNow - 120001))), rejected);
  EXPECT_TRUE(relay.log().has("coordinator authentication rejected remote_hash="));
  EXPECT_TRUE(relay.log().has(" role=resolve host_hash=" + shortDiagnosticHash("h")));
  // A directory request naming a channel is refused, and the answer keeps the directory shape.
  EXPECT_EQ(ask(relay, requestLine(signedRequest(controller, "directory", controller.id(), "control"))),
            "{\"accepted\":false,\"devices\":[],\"message\":\"authentication rejected\"}\n");
  // An unknown role is refused after decoding and is logged as role=unknown.
  auto odd = signedRequest(controller, "teleport", "h", "");
  EXPECT_EQ(ask(relay, requestLine(odd)), rejected);
  EXPECT_TRUE(relay.log().has(" role=unknown host_hash="));
  // A device created with only the controller capability is refused a host slot.
  EXPECT_EQ(ask(relay, requestLine(signedRequest(controller, "hostSlot", controller.id(), "control"))), rejected);

  // A line over the bound gets no answer.
  peer big(relay.port());
  // The line has 16385 bytes with its newline, more than the relay reads. The relay closes without
  // an answer, so readLine returns empty.
  ASSERT_TRUE(big.send("{" + std::string(16383, ' ') + "\n"));
  EXPECT_EQ(big.readLine(), "");
  EXPECT_TRUE(eventually([&] { return relay.log().has("coordinator read failed remote_hash="); }));
}

TEST_F(coordinator, aRouteStaysWithItsAccountAndCloseRefusesRegistrations) {
  const auto host = newDevice(account, {"controllable"}, "Mac", "shared-host-id");
  // The same host ID in other case and under another account cannot join the existing route.
  const auto impostor = newDevice(stranger, {"controllable"}, "Not the Mac", "SHARED-HOST-ID");
  auto first = park(host, "control");
  EXPECT_EQ(ask(relay, requestLine(signedRequest(impostor, "hostSlot", impostor.id(), "control"))), routeUnavailable);
  EXPECT_TRUE(relay.log().has("coordinator authenticated remote_hash="));
  // A second registration on the same host and channel parks beside the first.
  auto second = park(host, "control");
  EXPECT_EQ(relay.server().parkedHosts(), 2u);

  // close() must close both waiting hosts and make routeFor refuse any new registration.
  relay.server().close();
  EXPECT_TRUE(first->closedByRelay());
  EXPECT_TRUE(second->closedByRelay());
  EXPECT_EQ(ask(relay, requestLine(signedRequest(host, "hostSlot", host.id(), "control"))), routeUnavailable);
}

TEST_F(coordinator, bytesBehindTheRequestLineAreNotRelayed) {
  const auto host = newDevice(account, {"controllable"}, "Mac");
  peer h(relay.port());
  // "early bytes" arrive with the request line; they land in the reader that handleCoordinator
  // drops, so the controller never sees them.
  ASSERT_TRUE(h.send(requestLine(signedRequest(host, "hostSlot", host.id(), "control")) + "early bytes"));
  EXPECT_EQ(h.readLine(), waiting);
  ASSERT_TRUE(waitParked(relay.server(), 1));
  peer c(relay.port());
  const std::string hello = clientHello("control." + host.id() + ".veltharrow");
  ASSERT_TRUE(c.send(hello));
  // The host receives the 3-byte "GO\n" and then the ClientHello unchanged, which shows the splice
  // starts clean.
  EXPECT_EQ(h.readExactly(3 + hello.size()), "GO\n" + hello);
  // Bytes sent after GO do cross the splice to the controller.
  ASSERT_TRUE(h.send("late"));
  EXPECT_EQ(c.readExactly(4), "late");
}

}  // namespace
}  // namespace relayplane
