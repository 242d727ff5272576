/*
 * Checks the protocol functions against fixed expectations: server-name parsing, lenient request
 * decoding, the exact signing text, each validation rule with the error it returns, answer
 * encoding, directory services and sorting, and the replay table's window and cap. Requests come
 * from shared test helpers that sign them for devices of a generated account, and validation runs
 * at fixedNow, so time limits are traced against that value.
 */
#include "relay/relayplane/legacy_relay_protocol.hpp"

#include <gtest/gtest.h>

#include "relay/relayplane/legacy_relay_replay.hpp"
#include "relay/relayplane/legacy_relay_test_support.hpp"

namespace relayplane {
namespace {

using namespace legacyTest;
using platform::error;

// Mixed case is accepted and the host ID comes back lower-cased; a trailing dot, extra labels, an
// unknown label, another suffix, a missing label and the empty string are refused.
TEST(legacyServerName, formAndCase) {
  struct tc {
    const char* name;
    bool ok;
    legacyChannel channel;
    const char* hostID;
  } cases[] = {
      {"control.host-1.veltharrow", true, legacyChannel::control, "host-1"},
      {"CONTROL.Host-1.VeltHarrow", true, legacyChannel::control, "host-1"},
      {"video.abc.veltharrow", true, legacyChannel::reliableVideo, "abc"},
      {"screenshare.abc.veltharrow", true, legacyChannel::screenSharing, "abc"},
      {"rdp.abc.veltharrow", true, legacyChannel::windowsRemoteDesktop, "abc"},
      {"control.host-1.veltharrow.", false, {}, ""},
      {"control.a.b.veltharrow", false, {}, ""},
      {"vnc.host-1.veltharrow", false, {}, ""},
      {"control.host-1.example", false, {}, ""},
      {"control.veltharrow", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = parseLegacyServerName(c.name);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(got->channel, c.channel) << c.name;
    EXPECT_EQ(got->hostID, c.hostID) << c.name;
  }
}

TEST(legacyRequestDecode, lenientButOneObject) {
  const auto account = newAccount();
  const auto host = newDevice(account, {"controllable"}, "Mac");
  auto line = requestLine(signedRequest(host, "hostSlot", host.id(), "control"));
  line.pop_back();
  auto decoded = decodeAuthenticationRequest(line);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_FALSE(validateRequest(fixedNow, *decoded));

  // Unknown keys at every level and names in another case are read.
  std::string loose = line;
  // Inserted after the opening brace: an unknown nested key and "ROLE", the role key in another
  // case with the same value, so the request stays valid.
  loose.insert(1, "\"extra\":{\"x\":[1,2]},\"ROLE\":\"hostSlot\",");
  const auto claims = loose.find("\"claims\":{");
  // 10 is the length of "\"claims\":{", so the unknown key lands first inside the claims object.
  loose.insert(claims + 10, "\"unknownClaim\":true,");
  // Spaces, carriage return, newline and tab after the object are accepted.
  auto looseDecoded = decodeAuthenticationRequest(loose + "  \r\n\t");
  ASSERT_TRUE(looseDecoded) << looseDecoded.error().text();
  EXPECT_FALSE(validateRequest(fixedNow, *looseDecoded));

  // Broken JSON, a second value after the object, null, an array, a string, a wrongly typed field
  // and a non-Base64 nonce each fail decoding.
  for (std::string bad : {std::string("{not json}"), line + " {}", std::string("null"), std::string("[1]"),
                          std::string("\"text\""), std::string("{\"version\":\"one\"}"),
                          std::string("{\"nonce\":\"not base64!\"}")}) {
    EXPECT_FALSE(decodeAuthenticationRequest(bad)) << bad;
  }
}

// 32 bytes of 0xFF encode as 40 slashes for the first 30 bytes and "//8=" for the last two, hence
// 42 slashes then "8="; the empty channel is written "none".
TEST(legacySigningText, eightLinesWithNoneAndPaddedNonce) {
  const auto account = newAccount();
  const auto host = newDevice(account, {"controllable"}, "Mac", "Host-ID");
  auto r = signedRequest(host, "resolve", "Other-Host", "", 1234);
  r.nonce = platform::bytes(32, 0xFF);
  const std::string want = "VeltHarrowRelay/v1\nresolve\n" + account.profile.accountID +
                           "\nHost-ID\nOther-Host\nnone\n1234\n" + std::string(42, '/') + "8=";
  EXPECT_EQ(legacySigningText(r), want);
}

TEST(validateRequest, eachCheckAndItsText) {
  const auto account = newAccount();
  const auto other = newAccount();
  const auto host = newDevice(account, {"controllable"}, "Mac");
  const auto controller = newDevice(account, {"controller"}, "iPad");
  const auto both = newDevice(account, {"controller", "controllable"}, "Mac mini");
  struct tc {
    const char* name;
    authenticationRequest request;
    const error* want;  // null: passes
  };
  // Each failing case starts from this valid host-slot request and changes one thing.
  auto base = [&] { return signedRequest(host, "hostSlot", host.id(), "control"); };
  std::vector<tc> cases;
  cases.push_back({"valid host slot", base(), nullptr});
  cases.push_back({"valid resolve", signedRequest(controller, "resolve", host.id(), ""), nullptr});
  cases.push_back({"valid resolve with a service", signedRequest(controller, "resolve", host.id(), "screenSharing"),
                   nullptr});
  cases.push_back({"valid directory", signedRequest(controller, "directory", controller.id(), ""), nullptr});
  {
    auto r = base();
    r.version = 2;
    // Re-signing keeps the signature valid, so only the envelope check fails.
    resign(r, host);
    cases.push_back({"version 2", r, &errLegacyInvalidEnvelope});
  }
  {
    auto r = base();
    r.role = "HostSlot";
    resign(r, host);
    cases.push_back({"unknown role", r, &errLegacyInvalidEnvelope});
  }
  {
    auto r = base();
    r.nonce.resize(31);
    resign(r, host);
    cases.push_back({"nonce of 31 bytes", r, &errLegacyInvalidEnvelope});
  }
  {
    auto r = base();
    r.signature.resize(63);
    // Not re-signed, since the signature length is checked before the signature itself.
    cases.push_back({"signature of 63 bytes", r, &errLegacyInvalidEnvelope});
  }
  // The skew limit is inclusive: 120000 ms either way passes, 120001 ms fails.
  cases.push_back({"120000 ms old", signedRequest(host, "hostSlot", host.id(), "control", fixedNow - 120000), nullptr});
  cases.push_back({"120000 ms ahead", signedRequest(host, "hostSlot", host.id(), "control", fixedNow + 120000), nullptr});
  cases.push_back({"120001 ms old", signedRequest(host, "hostSlot", host.id(), "control", fixedNow - 120001),
                   &errLegacyExpiredRequest});
  cases.push_back({"120001 ms ahead", signedRequest(host, "hostSlot", host.id(), "control", fixedNow + 120001),
                   &errLegacyExpiredRequest});
  {
    auto r = base();
    // The host's certificate with another account's profile fails membership, whose error passes
    // through unchanged.
    r.account = other.profile;
    resign(r, host);
    cases.push_back({"certificate of another account", r, &control::errControlInvalidMembership});
  }
  {
    auto r = base();
    r.deviceCertificate.accountSignature[0] ^= 1;
    resign(r, host);
    cases.push_back({"forged certificate", r, &control::errControlInvalidMembershipSignature});
  }
  std::string upperHost = host.id();
  for (auto& ch : upperHost) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // hostDeviceID must equal the certificate's device ID exactly; only the case differs here.
  cases.push_back({"host ID differing in case", signedRequest(host, "hostSlot", upperHost, "control"),
                   &errLegacyInvalidHostRegistration});
  cases.push_back({"host slot without a channel", signedRequest(host, "hostSlot", host.id(), ""),
                   &errLegacyInvalidHostRegistration});
  cases.push_back({"host slot on an unknown channel", signedRequest(host, "hostSlot", host.id(), "vnc"),
                   &errLegacyInvalidHostRegistration});
  cases.push_back({"host slot without controllable", signedRequest(controller, "hostSlot", controller.id(), "control"),
                   &errLegacyInvalidHostRegistration});
  cases.push_back({"resolve without controller", signedRequest(host, "resolve", host.id(), ""),
                   &errLegacyInvalidController});
  cases.push_back({"directory with a channel", signedRequest(controller, "directory", controller.id(), "control"),
                   &errLegacyInvalidDirectoryRequest});
  // both holds the controller capability, so the request reaches the directory rule and fails only
  // because hostDeviceID names another device.
  cases.push_back({"directory for another device", signedRequest(both, "directory", host.id(), ""),
                   &errLegacyInvalidDirectoryRequest});
  cases.push_back({"resolve with control", signedRequest(controller, "resolve", host.id(), "control"),
                   &errLegacyInvalidRequestedService});
  cases.push_back({"resolve with reliableVideo", signedRequest(controller, "resolve", host.id(), "reliableVideo"),
                   &errLegacyInvalidRequestedService});
  {
    auto r = base();
    // screenSharing is itself a valid channel, so only the signature check can fail.
    r.channel = "screenSharing";  // signed for "control"
    cases.push_back({"channel changed after signing", r, &errLegacyInvalidDeviceSignature});
  }
  {
    auto r = base();
    // A valid signature taken from a separately made request with its own nonce, so it doesn't
    // match this request's signing text.
    r.signature = signedRequest(host, "hostSlot", host.id(), "control").signature;
    cases.push_back({"signature over another nonce", r, &errLegacyInvalidDeviceSignature});
  }
  for (const auto& c : cases) {
    error got = validateRequest(fixedNow, c.request);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << got.text();
    } else {
      EXPECT_TRUE(got.is(*c.want)) << c.name << ": got \"" << got.text() << "\", want \"" << c.want->text() << "\"";
    }
  }
}

TEST(legacyAnswers, keyOrderAndOmissions) {
  // Keys follow jsonFields order; omitEmpty leaves out an empty publicHost and zero ports or
  // expiry, while accepted and message are always written.
  EXPECT_EQ(encodeResolutionLine({.accepted = false, .message = "invalid request"}),
            "{\"accepted\":false,\"message\":\"invalid request\"}\n");
  EXPECT_EQ(encodeResolutionLine({.accepted = true, .publicHost = "relay.example", .message = "waiting"}),
            "{\"accepted\":true,\"publicHost\":\"relay.example\",\"message\":\"waiting\"}\n");
  EXPECT_EQ(encodeResolutionLine({.accepted = true,
                                  .publicHost = "r",
                                  .controlPort = 8081,
                                  .reliableVideoPort = 8081,
                                  .screenSharingPort = 1,
                                  .windowsRemoteDesktopPort = 2,
                                  .expiresAtMilliseconds = 45000,
                                  .message = "online"}),
            "{\"accepted\":true,\"publicHost\":\"r\",\"controlPort\":8081,\"reliableVideoPort\":8081,"
            "\"screenSharingPort\":1,\"windowsRemoteDesktopPort\":2,\"expiresAtMilliseconds\":45000,"
            "\"message\":\"online\"}\n");
  // Even a rejection carries an empty devices list.
  EXPECT_EQ(encodeDirectoryLine({.accepted = false, .message = "authentication rejected"}),
            "{\"accepted\":false,\"devices\":[],\"message\":\"authentication rejected\"}\n");
  directoryResponse listed{.accepted = true, .devices = std::vector<deviceRecord>{{"h", "Mac", {"macScreenSharing"}}},
                           .expiresAtMilliseconds = 7, .message = "online"};
  EXPECT_EQ(encodeDirectoryLine(listed),
            "{\"accepted\":true,\"devices\":[{\"deviceID\":\"h\",\"deviceName\":\"Mac\",\"services\":"
            "[\"macScreenSharing\"]}],\"expiresAtMilliseconds\":7,\"message\":\"online\"}\n");
}

TEST(legacyDirectoryServices, byChannels) {
  using enum legacyChannel;
  // control alone gives no service; veltHarrowRemoteDesktop needs control with reliableVideo, and
  // the result is sorted.
  EXPECT_EQ(legacyDirectoryServices({control, reliableVideo, screenSharing}),
            (std::vector<std::string>{"macScreenSharing", "veltHarrowRemoteDesktop"}));
  EXPECT_EQ(legacyDirectoryServices({control}), std::vector<std::string>{});
  EXPECT_EQ(legacyDirectoryServices({windowsRemoteDesktop, reliableVideo}),
            std::vector<std::string>{"windowsRemoteDesktop"});
  // "Air" sorts before "Mac", then IDs "a" before "b" among the two named "Mac".
  std::vector<deviceRecord> hosts = {{"b", "Mac", {}}, {"a", "Mac", {}}, {"c", "Air", {}}};
  sortDirectory(hosts);
  EXPECT_EQ(hosts[0].deviceID, "c");
  EXPECT_EQ(hosts[1].deviceID, "a");
  EXPECT_EQ(hosts[2].deviceID, "b");
}

TEST(legacyReplayTable, repeatsRefusedUntilTheWindowPassesAndAFullTableRefuses) {
  legacyReplayTable table(2);
  const platform::bytes n1(32, 1), n2(32, 2), n3(32, 3);
  using o = legacyReplayTable::outcome;
  EXPECT_EQ(table.admit(fixedNow, "Dev", n1, fixedNow), o::fresh);
  // The device ID is matched without case, so "dev" repeats the nonce of "Dev".
  EXPECT_EQ(table.admit(fixedNow + 5, "dev", n1, fixedNow), o::replay);  // device ID without case
  // The same nonce from another device is a separate entry.
  EXPECT_EQ(table.admit(fixedNow, "other", n1, fixedNow), o::fresh);
  // Two entries fill the capacity of 2, so a new nonce is refused as full.
  EXPECT_EQ(table.admit(fixedNow, "dev", n2, fixedNow), o::full);
  // Kept until issue time + 120 s has passed, not longer.
  EXPECT_EQ(table.admit(fixedNow + 120000, "dev", n1, fixedNow), o::replay);
  // One millisecond past issue time + 120000 both entries have expired, so there is room and n1 is
  // fresh again.
  EXPECT_EQ(table.admit(fixedNow + 120001, "dev", n1, fixedNow), o::fresh);
  // A line issued ahead of the clock is kept from its issue time.
  legacyReplayTable ahead;
  // Issued 100000 ms ahead, the entry lasts until its issue time plus 120000 ms, that is fixedNow
  // + 220000.
  EXPECT_EQ(ahead.admit(fixedNow, "dev", n3, fixedNow + 100000), o::fresh);
  EXPECT_EQ(ahead.admit(fixedNow + 220000, "dev", n3, fixedNow + 100000), o::replay);
  EXPECT_EQ(ahead.admit(fixedNow + 220001, "dev", n3, fixedNow + 100000), o::fresh);
  // The replay added nothing and the expired entry was replaced, leaving one.
  EXPECT_EQ(ahead.size(), 1u);
}

}  // namespace
}  // namespace relayplane
