/*
 * Tests for the relay credential issuer. They cover building it from a secret, endpoints and
 * allocation limits, including which check fails first and with what text. They also cover loading
 * the JSON config file, ranking endpoints by priority, transport and a weighted score, issuing
 * allocations with fixed usernames, passwords and signed access tokens, and verifying those
 * tokens. Helpers build endpoints and one fixed 32-byte secret, so expected values can be compared
 * as literals. Most tests are case tables: each row is run through the API and its outcome is
 * reduced to a string, where an empty string means success.
 */
#include "relay/relayplane/relay_credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/service/service_test_support.hpp"

namespace relayplane {
namespace {

using control::relayAllocationLimits;
using control::relayEndpoint;
using service::testing::tempDirectory;

// Holds the bytes 0 to 31, which is exactly the shortest secret the issuer accepts. Because the
// content is fixed, the usernames, passwords and tokens that were computed independently stay
// reproducible.
platform::bytes secret() {
  platform::bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Fields in order: bitrate of 8,000,000 bits per second, session of 3600 seconds, 2000 packets per
// second. The "bitrate 0", "session 0" and "packets 0" rows below zero each of these positions in
// turn.
const relayAllocationLimits limits{8000000, 3600, 2000};

// The fields after transport start as an empty string, two zeros and false. Tests set node ID,
// capacity weight, priority and draining by name when they need them.
relayEndpoint endpoint(std::string region, std::string host, std::uint16_t port = 3478,
                       std::string transport = "turn-udp") {
  return {std::move(region), std::move(host), port, std::move(transport), "", 0, 0, false};
}

// Takes the endpoint by value, so `change` edits a copy and the caller's endpoint is left
// untouched. This lets table rows derive variants inline.
template <class F>
relayEndpoint with(relayEndpoint e, F change) {
  change(e);
  return e;
}

// ---------------------------------------------------------------- construction

TEST(NewRelayCredentialIssuer, EachRuleAndItsTextInOrder) {
  // These are the exact error texts. The rows below that break several rules at once show which
  // check runs first, for example an empty secret with an empty list reports the secret.
  constexpr const char* shortSecret = "relay credential secret must contain at least 32 bytes";
  constexpr const char* noEndpoint = "at least one relay endpoint is required";
  constexpr const char* invalidEndpoint = "invalid relay endpoint";
  constexpr const char* invalidNodeID = "invalid relay endpoint node ID";
  constexpr const char* inconsistent = "relay node ID has inconsistent region or host";
  constexpr const char* duplicate = "duplicate relay endpoint";
  constexpr const char* allDraining = "at least one non-draining relay endpoint is required";
  constexpr const char* badLimits = "invalid relay allocation limits";
  const relayEndpoint a = endpoint("eu-central", "a.example.net");
  const relayEndpoint b = endpoint("eu-west", "b.example.net");
  const auto draining = [](relayEndpoint e) { return with(e, [](auto& x) { x.draining = true; }); };
  const auto node = [](relayEndpoint e, std::string id) { return with(e, [&](auto& x) { x.nodeID = id; }); };
  // The eight endpoints differ only in port (1000 to 1007), so none is a duplicate and the issuer
  // accepts them. The nine-entry list adds a draining endpoint on port 2000 and is refused with
  // the same text as an empty list, so draining entries count toward that limit.
  std::vector<relayEndpoint> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(endpoint("r", "h", static_cast<std::uint16_t>(1000 + i)));
  std::vector<relayEndpoint> nine = eight;
  nine.push_back(draining(endpoint("r", "h", 2000)));

  // An empty `expected` means the issuer must be built. The loop turns success into an empty
  // string to compare.
  struct rule {
    const char* name;
    platform::bytes secret;
    std::vector<relayEndpoint> endpoints;
    relayAllocationLimits limits;
    const char* expected;
  } cases[] = {
      {"valid", secret(), {a, b}, limits, ""},
      {"31-byte secret", platform::bytes(31, 1), {a}, limits, shortSecret},
      {"empty secret before empty list", {}, {}, {}, shortSecret},
      {"no endpoint", secret(), {}, limits, noEndpoint},
      {"eight endpoints", secret(), eight, limits, ""},
      {"nine endpoints, one draining", secret(), nine, limits, noEndpoint},
      {"blank region", secret(), {endpoint(" \t", "h")}, limits, invalidEndpoint},
      {"blank host", secret(), {endpoint("r", "\u3000")}, limits, invalidEndpoint},
      {"port 0", secret(), {endpoint("r", "h", 0)}, limits, invalidEndpoint},
      {"transport in capitals", secret(), {endpoint("r", "h", 1, "TURN-UDP")}, limits, invalidEndpoint},
      {"unknown transport", secret(), {endpoint("r", "h", 1, "quic")}, limits, invalidEndpoint},
      {"draining endpoint is validated",
       secret(),
       {a, draining(endpoint("r", "h", 0))},
       limits,
       invalidEndpoint},
      {"node ID of 2 bytes", secret(), {node(a, "ab")}, limits, invalidNodeID},
      {"node ID of 65 bytes", secret(), {node(a, std::string(65, 'n'))}, limits, invalidNodeID},
      {"node ID with blank", secret(), {node(a, "fra 1")}, limits, invalidNodeID},
      {"node ID of 3 and 64 bytes", secret(), {node(a, "fra"), node(b, std::string(64, 'n'))}, limits, ""},
      {"node on two hosts", secret(), {node(a, "fra-1"), node(b, "fra-1")}, limits, inconsistent},
      {"node on one host, two transports",
       secret(),
       {node(a, "fra-1"), node(with(a,
                                    [](auto& x) {
                                      // The same host and node ID with another transport and port
                                      // is accepted, so one node may serve several transports.
                                      x.transport = "tcp-tls";
                                      x.port = 443;
                                    }),
                               "fra-1")},
       limits,
       ""},
      {"node binding ignores letter case",
       secret(),
       {node(a, "fra-1"), node(endpoint("EU-Central", "A.Example.NET", 443, "tcp-tls"), "fra-1")},
       limits,
       ""},
      {"node binding keeps blanks",
       secret(),
       {node(a, "fra-1"), node(endpoint("eu-central ", "a.example.net", 443, "tcp-tls"), "fra-1")},
       limits,
       inconsistent},
      {"draining endpoint binds its node",
       secret(),
       {node(draining(a), "fra-1"), node(b, "fra-1")},
       limits,
       inconsistent},
      {"same endpoint twice", secret(), {a, a}, limits, duplicate},
      {"duplicate in other letter case",
       secret(),
       {a, endpoint("EU-CENTRAL", "A.example.net")},
       limits,
       duplicate},
      {"duplicate of a draining endpoint", secret(), {draining(a), a}, limits, duplicate},
      {"same host, other port", secret(), {a, endpoint("eu-central", "a.example.net", 3479)}, limits, ""},
      {"all draining", secret(), {draining(a), draining(b)}, limits, allDraining},
      {"bitrate 0", secret(), {a}, {0, 3600, 2000}, badLimits},
      {"session 0", secret(), {a}, {1, 0, 2000}, badLimits},
      {"session 28800", secret(), {a}, {1, 28800, 1}, ""},
      {"session 28801", secret(), {a}, {1, 28801, 1}, badLimits},
      {"packets 0", secret(), {a}, {1, 1, 0}, badLimits},
      {"endpoints before limits", secret(), {draining(a)}, {}, allDraining},
  };
  // Success maps to an empty string, so one comparison covers both accepting and refusing rows.
  // The row name is streamed in to identify which row failed.
  for (const auto& c : cases) {
    auto issuer = newRelayCredentialIssuer(c.secret, c.endpoints, c.limits);
    EXPECT_EQ(issuer ? std::string() : issuer.error().text(), c.expected) << c.name;
  }
}

// Draining endpoints are dropped and the others keep their input order ("z" stays before "w"). A
// capacity weight of 0 becomes 100, while a weight set explicitly (7) is kept.
TEST(NewRelayCredentialIssuer, KeepsActiveEndpointsInOrderWithDefaultWeight) {
  relayEndpoint weighted = endpoint("r", "w");
  weighted.capacityWeight = 7;
  relayEndpoint gone = endpoint("r", "gone");
  gone.draining = true;
  auto issuer = newRelayCredentialIssuer(secret(), {endpoint("r", "z"), gone, weighted}, limits);
  ASSERT_TRUE(issuer) << issuer.error().text();
  ASSERT_EQ((*issuer)->endpoints().size(), 2u);
  EXPECT_EQ((*issuer)->endpoints()[0].host, "z");
  EXPECT_EQ((*issuer)->endpoints()[0].capacityWeight, 100);
  EXPECT_EQ((*issuer)->endpoints()[1].host, "w");
  EXPECT_EQ((*issuer)->endpoints()[1].capacityWeight, 7);
  EXPECT_EQ((*issuer)->limits(), limits);
  // An issuer built directly has no client rollout policy, and allocation is reported available at
  // once.
  EXPECT_FALSE((*issuer)->clientRollout());
  EXPECT_TRUE((*issuer)->allocationAvailable(std::chrono::system_clock::now()));
}

// ---------------------------------------------------------------- loading the config

class LoadRelayCredentialIssuer : public ::testing::Test {
 protected:
  // Always writes the same file name, truncating it, so each call replaces the previous config.
  // The inner scope closes the stream before chmod and loading, so the text is fully written
  // first.
  std::string write(const std::string& text) {
    const std::string path = dir.file("relay-control.json");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(path.c_str(), 0640);
    return path;
  }
  // Reduces the three outcomes to one string: the error text, "loaded" when an issuer came back,
  // or "none" for success without an issuer.
  std::string failure(const std::string& text) {
    auto issuer = loadRelayCredentialIssuer(write(text));
    if (!issuer) return issuer.error().text();
    return *issuer ? "loaded" : "none";
  }

  tempDirectory dir;
};

const std::string goodSecret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
const std::string shortSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";  // 31 bytes
const std::string goodEndpoints =
    R"([{"region":"eu","host":"relay.example.net","port":3478,"transport":"turn-udp"}])";
const std::string goodLimits =
    R"({"maximumBitrateBitsPerSecond":8000000,"maximumSessionSeconds":3600,"maximumPacketsPerSecond":2000})";
const std::string goodRollout =
    R"({"version":1,"rolloutID":"r-1","connectivityMode":"observe","cohortPercentage":10,)"
    R"("minimumIPadVersion":"1.0.0","minimumMacHostVersion":"1.0.0","policyTTLSeconds":60})";
// Version 2 is refused by the rollout check. The ordering rows put it in every row that must fail
// earlier, to show those checks win.
const std::string badRollout = R"({"version":2})";

// The secret is placed inside quotes, while endpoints, limits and rollout are inserted as raw JSON
// text. That is how "null", "[]" and "{}" reach the loader.
std::string config(const std::string& secretText, const std::string& endpoints, const std::string& limitsText,
                   const std::string& rollout) {
  return R"({"turnSharedSecretBase64":")" + secretText + R"(","endpoints":)" + endpoints + R"(,"limits":)" +
         limitsText + R"(,"clientRollout":)" + rollout + "}";
}

// Each row is valid up to one check and broken from there on, so the text it gets shows that check
// runs before all later ones. Trailing data after the object is caught before the bad secret "!",
// a non-base64 secret is caught before its length, and an empty secret gets the length text rather
// than an encoding error.
TEST_F(LoadRelayCredentialIssuer, ChecksRunInFileSecretIssuerRolloutOrder) {
  struct orderCase {
    const char* name;
    std::string text;
    const char* expected;
  } cases[] = {
      {"valid", config(goodSecret, goodEndpoints, goodLimits, goodRollout), "loaded"},
      {"null rollout", config(goodSecret, goodEndpoints, goodLimits, "null"), "loaded"},
      {"trailing data before secret", config("!", "[]", "{}", badRollout) + "{}",
       "relay control config contains trailing data"},
      {"secret encoding before its length", config("AAEC-w", "[]", "{}", badRollout),
       "TURN shared secret is not valid base64"},
      {"empty secret", config("", goodEndpoints, goodLimits, badRollout),
       "relay credential secret must contain at least 32 bytes"},
      {"short secret before endpoints", config(shortSecret, "[]", "{}", badRollout),
       "relay credential secret must contain at least 32 bytes"},
      {"endpoints before rollout", config(goodSecret, "[]", goodLimits, badRollout),
       "at least one relay endpoint is required"},
      {"limits before rollout", config(goodSecret, goodEndpoints, "{}", badRollout),
       "invalid relay allocation limits"},
      {"rollout last", config(goodSecret, goodEndpoints, goodLimits, badRollout),
       "client rollout policy version must be 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.expected) << c.name;
}

// A path of only blanks is not an error: the loader succeeds with an empty issuer and reads no
// file.
TEST_F(LoadRelayCredentialIssuer, AttachesTheRolloutAndBlankPathGivesNone) {
  auto issuer = loadRelayCredentialIssuer(write(config(goodSecret, goodEndpoints, goodLimits, goodRollout)));
  ASSERT_TRUE(issuer) << issuer.error().text();
  ASSERT_TRUE(*issuer);
  ASSERT_TRUE((*issuer)->clientRollout());
  EXPECT_EQ((*issuer)->clientRollout()->rolloutID, "r-1");

  auto none = loadRelayCredentialIssuer("  ");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
}

// ---------------------------------------------------------------- ranking

const std::string allocationID = "3f2c9a4e-1b7d-4c2e-9f10-5a6b7c8d9e0f";

// The weight-100 score times 100 equals the weight-0 score (0.0154898381 × 100 = 1.54898381),
// which shows a weight of 0 is used as 1. The mixed-case region and host give the score of the
// lower-case hash input, so letter case does not change it.
TEST(RelayEndpointScore, WeightedRendezvousHash) {
  // -ln((u + 1) * 2^-64) / w with u from SHA-256 of
  // "<allocation>|eu-central|relay.example.net|3478|turn-udp", computed independently.
  relayEndpoint e = endpoint("EU-Central", "Relay.Example.net");
  e.capacityWeight = 100;
  EXPECT_DOUBLE_EQ(relayEndpointScore(allocationID, e), 0.015489838100092744);
  e.capacityWeight = 0;  // counts as 1
  EXPECT_DOUBLE_EQ(relayEndpointScore(allocationID, e), 1.5489838100092743);
}

// Ranking sorts by priority (lower first), then "turn-udp" before "tcp-tls", then by score. Only
// "udp" has priority 1, so it ends last, behind both tcp-tls endpoints of priority 0.
TEST(RankRelayEndpoints, PriorityThenTransportThenScore) {
  relayEndpoint tcpFirst = endpoint("r", "tcp", 443, "tcp-tls");
  relayEndpoint udpSecond = endpoint("r", "udp", 3478, "turn-udp");
  udpSecond.priority = 1;
  relayEndpoint tcpSamePriority = endpoint("r", "tcp2", 443, "tcp-tls");
  relayEndpoint udpSamePriority = endpoint("r", "udp2", 3478, "turn-udp");
  const std::vector<relayEndpoint> input{udpSecond, tcpFirst, tcpSamePriority, udpSamePriority};

  // The two tcp-tls endpoints are checked only by transport, because their order between
  // themselves depends on the score.
  const auto ranked = rankRelayEndpoints(input, allocationID);
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0].host, "udp2");  // priority 0, "turn-udp" before "tcp-tls"
  EXPECT_EQ(ranked[1].transport, "tcp-tls");
  EXPECT_EQ(ranked[2].transport, "tcp-tls");
  EXPECT_EQ(ranked[3].host, "udp");                            // priority 1 last whatever its transport
  EXPECT_EQ(input[0].host, "udp");                             // the input is left as it was
  EXPECT_EQ(rankRelayEndpoints(input, allocationID), ranked);  // the same on every call

  // Within a group the score decides, so across many allocations each of
  // two equal endpoints comes first for some of them.
  std::vector<relayEndpoint> group{endpoint("r", "one"), endpoint("r", "two")};
  // The suffix runs from 10 to 73, so it always has two digits and every ID keeps 36 characters.
  // In each round the endpoint with the lower score must come first. The final bounds require that
  // over 64 IDs each endpoint leads at least once.
  int oneFirst = 0;
  for (int i = 0; i < 64; ++i) {
    const std::string id = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i);
    const auto order = rankRelayEndpoints(group, id);
    const bool first = order[0].host == "one";
    oneFirst += first;
    EXPECT_EQ(first, relayEndpointScore(id, group[0]) < relayEndpointScore(id, group[1])) << id;
  }
  EXPECT_GT(oneFirst, 0);
  EXPECT_LT(oneFirst, 64);
}

// ---------------------------------------------------------------- issuing and tokens

control::controlRequest allocateRequest(std::uint64_t expiresAt) {
  // Host and exchange IDs are given in upper case; the allocation and claims carry them in lower
  // case. The account ID is 64 'a' characters.
  control::controlRequest r;
  r.version = 2;
  r.operation = "allocateRelay";
  r.account.accountID = std::string(64, 'a');
  r.deviceCertificate.claims.deviceID = "99999999-0000-4000-8000-000000000009";
  r.hostDeviceID = "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB";
  r.exchangeID = "0E0E0E0E-1111-4222-8333-444444444444";
  r.expiresAtMilliseconds = expiresAt;
  return r;
}

// Builds an issuer with the fixed secret and limits, reporting any construction error through the
// test.
std::shared_ptr<relayCredentialIssuer> issuerFor(std::vector<relayEndpoint> endpoints) {
  auto issuer = newRelayCredentialIssuer(secret(), endpoints, limits);
  EXPECT_TRUE(issuer) << issuer.error().text();
  return *issuer;
}

using clock = std::chrono::system_clock;
// Milliseconds since the system clock's epoch, so time points and the millisecond fields in
// requests and claims use the same scale.
clock::time_point atMilliseconds(std::uint64_t ms) {
  return clock::time_point{} + std::chrono::milliseconds(ms);
}

// `issuePrepared` takes the allocation ID and expiry from the caller, so the whole allocation is
// reproducible. The username is built from the expiry in whole seconds (1700000600999 / 1000 =
// 1700000600), the allocation ID, a 64-hex-digit value, then the bitrate, session and packet
// limits. The tcp-tls endpoint listed first is ranked after turn-udp.
TEST(RelayCredentialIssuer, PreparedAllocationIsDeterministic) {
  relayEndpoint tcp = endpoint("eu", "relay.example.net", 443, "tcp-tls");
  tcp.nodeID = "fra-1";
  auto issuer = issuerFor({tcp, endpoint("eu", "relay.example.net")});
  auto allocation = issuer->issuePrepared(allocationID, 1700000600999, limits, allocateRequest(1700000700000),
                                          atMilliseconds(1700000000000));
  ASSERT_TRUE(allocation) << allocation.error().text();
  // Username, password and token computed independently from the secret and the fields.
  EXPECT_EQ(allocation->username,
            "1700000600:3f2c9a4e-1b7d-4c2e-9f10-5a6b7c8d9e0f:"
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb:8000000:3600:2000");
  EXPECT_EQ(allocation->credential, "KRXkpSI0Zhbk/YSZDMkmUpQkLyL=");
  // The password is recomputed from the username alone, so the username must carry every field the
  // credential depends on.
  EXPECT_EQ(issuer->turnPassword(allocation->username), allocation->credential);
  EXPECT_EQ(allocation->allocationID, allocationID);
  EXPECT_EQ(allocation->exchangeID, "0e0e0e0e-1111-4222-8333-444444444444");
  EXPECT_EQ(allocation->expiresAtMilliseconds, 1700000600999u);
  EXPECT_EQ(allocation->limits, limits);
  ASSERT_EQ(allocation->endpoints.size(), 2u);
  EXPECT_EQ(allocation->endpoints[0].transport, "turn-udp");
  // The default weight of 100 replaces the unset weight in the answer as well.
  EXPECT_EQ(allocation->endpoints[0].capacityWeight, 100);
  EXPECT_EQ(allocation->endpoints[1].nodeID, "");  // never answered to clients

  // The claims in field order: version, allocation ID, account, controller device, host device,
  // exchange, expiry in milliseconds, then the three limits. The token is the base64url payload, a
  // dot and the base64url MAC, with no padding.
  relayCredentialClaims claims{1,
                               allocationID,
                               std::string(64, 'a'),
                               "99999999-0000-4000-8000-000000000009",
                               "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab",
                               "0e0e0e0e-1111-4222-8333-444444444444",
                               1700000600000,
                               8000000,
                               3600,
                               2000};
  auto token = issuer->sign(claims);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token,
            "eyJ2ZXJzaW9uIjoxLCJhbGxvY2F0aW9uSUQiOiIzZjJjOWE0ZS0xYjdkLTRjMmUtOWYxMC01YTZiN2M4ZDllMGYiLCJhY2Nv"
            "dW50SUQi"
            "OiJhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhIiwiY29u"
            "dHJvbGxl"
            "ckRldmljZUlEIjoiOTk5OTk5OTktMDAwMC00MDAwLTgwMDAtMDAwMDAwMDAwMDA5IiwiaG9zdERldmljZUlEIjoiNmYxYzJk"
            "M2UtNGE1"
            "Yi00YzZkLThlN2YtMDEyMzQ1Njc4OWFiIiwiZXhjaGFuZ2VJRCI6IjBlMGUwZTBlLTExMTEtNDIyMi04MzMzLTQ0NDQ0NDQ0"
            "NDQ0NCIs"
            "ImV4cGlyZXNBdE1pbGxpc2Vjb25kcyI6MTcwMDAwMDYwMDAwMCwibWF4aW11bUJpdHJhdGVCaXRzUGVyU2Vjb25kIjo4MDAw"
            "MDAwLCJt"
            "YXhpbXVtU2Vzc2lvblNlY29uZHMiOjM2MDAsIm1heGltdW1QYWNrZXRzUGVyU2Vjb25kIjoyMDAwfQ."
            "NpYK2wed7h9Er31fQ6xIwKOsmOgO797ISwiiAaoqeAY");
}

// The expiry is the earliest of now plus the session limit (3600 s = 3,600,000 ms), the request's
// expiry and the delegated grant's expiry when it has one. For example, a request ending at
// session end plus 5 ms is cut to session end, and a grant at now + 90 s does not extend a request
// that ends at now + 60 s.
TEST(RelayCredentialIssuer, ExpiryIsTheEarliestOfSessionRequestAndGrant) {
  auto issuer = issuerFor({endpoint("eu", "relay.example.net")});
  const std::uint64_t now = 1700000000000;
  const std::uint64_t sessionEnd = now + 3600 * 1000;
  struct expiry {
    const char* name;
    std::uint64_t requestExpiry;
    std::optional<std::uint64_t> grantExpiry;
    bool delegated;
    std::uint64_t expected;
  } cases[] = {
      {"session limit", sessionEnd + 5, std::nullopt, false, sessionEnd},
      {"request expiry", now + 60000, std::nullopt, false, now + 60000},
      {"grant expiry", now + 60000, now + 30000, true, now + 30000},
      {"grant without expiry", now + 60000, std::nullopt, true, now + 60000},
      {"grant later than request", now + 60000, now + 90000, true, now + 60000},
  };
  for (const auto& c : cases) {
    auto r = allocateRequest(c.requestExpiry);
    if (c.delegated) {
      r.delegatedAuthorization.emplace();
      r.delegatedAuthorization->grant.claims.expiresAtMilliseconds = c.grantExpiry;
    }
    auto allocation = issuer->issue(atMilliseconds(now), r);
    ASSERT_TRUE(allocation) << c.name;
    EXPECT_EQ(allocation->expiresAtMilliseconds, c.expected) << c.name;
    EXPECT_TRUE(control::isUUID(allocation->allocationID)) << c.name;
    // The username's first field is the expiry in whole seconds; the claims keep the full
    // milliseconds.
    EXPECT_EQ(allocation->username.substr(0, allocation->username.find(':')),
              std::to_string(c.expected / 1000))
        << c.name;
    // A token just issued must verify at the same instant, and it must carry the same ID and
    // expiry as the allocation.
    auto claims = issuer->verify(allocation->accessToken, atMilliseconds(now));
    ASSERT_TRUE(claims) << c.name << ": " << claims.error().text();
    EXPECT_EQ(claims->allocationID, allocation->allocationID);
    EXPECT_EQ(claims->expiresAtMilliseconds, c.expected);
  }
  // Identical inputs still give different allocation IDs, so `issue` draws a new ID each time.
  auto first = issuer->issue(atMilliseconds(now), allocateRequest(now + 60000));
  auto second = issuer->issue(atMilliseconds(now), allocateRequest(now + 60000));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->allocationID, second->allocationID);
}

TEST(RelayCredentialIssuer, VerifyRefusesWithItsText) {
  auto issuer = issuerFor({endpoint("eu", "relay.example.net")});
  platform::bytes otherSecret(32, 9);
  auto other = newRelayCredentialIssuer(otherSecret, {endpoint("eu", "relay.example.net")}, limits);
  ASSERT_TRUE(other);
  // The claims expire at 2000 ms, so rows verify at 1000, 2000 or 2001 to fall before, at and
  // after expiry.
  relayCredentialClaims claims{1,
                               allocationID,
                               std::string(64, 'a'),
                               "99999999-0000-4000-8000-000000000009",
                               "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab",
                               "0e0e0e0e-1111-4222-8333-444444444444",
                               2000,
                               8000000,
                               3600,
                               2000};
  // Dereferences the signing result directly; these claims are valid, so signing succeeds.
  const auto signedBy = [](const relayCredentialIssuer& i, relayCredentialClaims c) { return *i.sign(c); };
  const auto changed = [&](auto change) {
    relayCredentialClaims c = claims;
    change(c);
    return signedBy(*issuer, c);
  };
  const std::string token = signedBy(*issuer, claims);
  const std::string payload = token.substr(0, token.find('.'));
  const std::string mac = token.substr(token.find('.') + 1);
  std::string alteredPayload = token;
  // Changes one character of the payload while keeping the old MAC.
  alteredPayload[5] = alteredPayload[5] == 'A' ? 'B' : 'A';
  // Tokens with a valid MAC over any payload text: the key is the HMAC of the
  // fixed label under the TURN shared secret.
  const auto macOver = [](const std::string& payloadPart) {
    const auto key = platform::hmacSha256(secret(), platform::asBytes("VeltHarrowRelayAccessToken/v1"));
    return payloadPart + "." +
           platform::encodeBase64URL(platform::hmacSha256(key, platform::asBytes(payloadPart)));
  };
  const auto jsonToken = [&](const std::string& json) {
    return macOver(platform::encodeBase64URL(platform::asBytes(json)));
  };
  ASSERT_EQ(macOver(payload), token);

  // Only a wrong number of dots, a bad MAC and an undecodable payload get their own texts. Every
  // later failure after the MAC has passed (not JSON, wrong shape, invalid field, expiry reached)
  // shares the `expired` text.
  constexpr const char* shape = "invalid relay credential";
  constexpr const char* signature = "invalid relay credential signature";
  constexpr const char* expired = "expired or invalid relay credential";
  struct refusal {
    const char* name;
    std::string token;
    std::uint64_t now;
    const char* expected;
  } cases[] = {
      {"no dot", payload + mac, 1000, shape},
      {"extra dot", token + ".", 1000, shape},
      {"dot inside", payload + "." + mac.substr(0, 10) + "." + mac.substr(10), 1000, shape},
      {"empty", "", 1000, shape},
      {"altered payload", alteredPayload, 1000, signature},
      {"MAC with padding", token + "=", 1000, signature},
      {"MAC in standard base64", payload + "." + platform::encodeBase64(*platform::decodeBase64URL(mac)),
       1000, signature},
      {"other secret", signedBy(**other, claims), 1000, signature},
      {"payload not base64", macOver("e30="), 1000, "invalid relay credential payload"},
      {"payload with bad character", macOver("e3*"), 1000, "invalid relay credential payload"},
      {"payload not JSON", jsonToken("not json"), 1000, expired},
      {"payload an array", jsonToken("[]"), 1000, expired},
      {"at its expiry", token, 2000, expired},
      {"after its expiry", token, 2001, expired},
      {"version 2", changed([](auto& c) { c.version = 2; }), 1000, expired},
      {"bad allocation ID", changed([](auto& c) { c.allocationID = "x"; }), 1000, expired},
      {"bad controller ID", changed([](auto& c) { c.controllerDeviceID = ""; }), 1000, expired},
      {"bad host ID", changed([](auto& c) { c.hostDeviceID = "host"; }), 1000, expired},
      {"bad exchange ID", changed([](auto& c) { c.exchangeID = "1"; }), 1000, expired},
      {"invalid limits", changed([](auto& c) { c.maximumSessionSeconds = 28801; }), 1000, expired},
  };
  // Each row must be refused with its own text. The row name identifies which row failed.
  for (const auto& c : cases) {
    auto verified = issuer->verify(c.token, atMilliseconds(c.now));
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().text(), c.expected) << c.name;
  }
  // Accepted one millisecond before its expiry but refused at 2000, so the expiry instant itself
  // already counts as expired.
  auto good = issuer->verify(token, atMilliseconds(1999));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, claims);

  // Keys outside the claims are ignored; the IDs come back as they stand.
  auto lenient = issuer->verify(
      jsonToken(R"({"version":1,"allocationID":"3F2C9A4E-1B7D-4C2E-9F10-5A6B7C8D9E0F","note":"x",)"
                R"("controllerDeviceID":"99999999-0000-4000-8000-000000000009",)"
                R"("hostDeviceID":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab",)"
                R"("exchangeID":"0e0e0e0e-1111-4222-8333-444444444444","expiresAtMilliseconds":2000,)"
                R"("maximumBitrateBitsPerSecond":1,"maximumSessionSeconds":1,"maximumPacketsPerSecond":1})"),
      atMilliseconds(1000));
  // The unknown key "note" is ignored, the upper-case allocation ID is returned unchanged, and
  // limits of 1 pass the limits check.
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_EQ(lenient->allocationID, "3F2C9A4E-1B7D-4C2E-9F10-5A6B7C8D9E0F");
}

}  // namespace
}  // namespace relayplane
