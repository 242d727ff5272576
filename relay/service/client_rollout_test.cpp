/*
 * Table-driven tests for release-version parsing and its error texts, the version-against-minimum
 * comparison, the cohort draw, configuration validation and JSON decoding, header parsing with
 * platform inference, and the assembled policy. Each row carries its own expectation and a label
 * that is printed on failure. The helpers validConfiguration, with and request build inputs that
 * differ from a known baseline only in the fields a row names. The policy tests rely on the cohort
 * residue pinned in the cohort table, so changing the hashed input breaks both.
 */
#include "relay/service/client_rollout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace service {
namespace {

// ---------------------------------------------------------------- release versions

TEST(ReleaseVersion, ParsesThreeCanonicalComponents) {
  // Each row pairs a version text with the exact components it must yield, covering zeros, the
  // 65535 ceiling and multi-digit parts.
  struct good {
    const char* text;
    std::array<std::uint16_t, 3> parts;
  } cases[] = {
      {"0.0.0", {0, 0, 0}}, {"1.2.3", {1, 2, 3}}, {"65535.10.0", {65535, 10, 0}}, {"10.20.30", {10, 20, 30}}};
  for (const auto& c : cases) {
    // ASSERT ends the test at the first row that fails to parse, so the dereference below runs
    // only on success.
    auto parsed = parseReleaseVersion(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.parts) << c.text;
  }
}

// The expected text shows which check fired: splitting gives the three-components text, the length
// and leading-zero checks give the bare component text, and only digit-parser failures give the
// wrapped form with the part quoted.
TEST(ReleaseVersion, RefusesWithItsText) {
  constexpr const char* three = "release version must have three components";
  constexpr const char* component = "invalid release version component";
  struct refusal {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1.2", three},
      {"1.2.3.4", three},
      {"", three},
      {"123", three},
      {"1..3", component},
      {".1.2", component},
      {"1.2.", component},
      {"1.02.3", component},
      {"00.1.1", component},
      {"1.2.123456", component},
      {"1.2.65536", "invalid release version component: parsing \"65536\": value out of range"},
      {"1.2.99999", "invalid release version component: parsing \"99999\": value out of range"},
      {"1.2.x", "invalid release version component: parsing \"x\": invalid syntax"},
      {"1.+2.3", "invalid release version component: parsing \"+2\": invalid syntax"},
      {"1.-2.3", "invalid release version component: parsing \"-2\": invalid syntax"},
      {"1.2. 3", "invalid release version component: parsing \" 3\": invalid syntax"},
  };
  // Every row must fail with its full error text, so any change to the wording or to the order of
  // checks shows up here.
  for (const auto& c : cases) {
    auto parsed = parseReleaseVersion(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.expected) << c.text;
  }
}

// Versions compare per component numerically, the build counts only when all components tie, and
// unparsable text on either side reads as below.
TEST(ClientVersionIsBelow, ComponentsInOrderThenBuild) {
  struct comparison {
    const char* version;
    std::uint64_t build;
    const char* minimum;
    std::uint64_t minimumBuild;
    bool below;
  } cases[] = {
      {"2.0.0", 1, "1.9.9", 500, false},
      {"1.9.9", 499, "1.9.9", 500, true},
      {"1.9.9", 500, "1.9.9", 500, false},
      {"1.9.9", 501, "1.9.9", 500, false},
      {"1.10.0", 0, "1.9.9", 500, false},  // numeric, not text, comparison
      {"1.9.10", 0, "1.10.0", 0, true},
      {"0.0.0", 0, "0.0.0", 0, false},
      {"0.0.0", 0, "0.0.0", 1, true},
      {"0.0.0", 0, "0.0.1", 0, true},
      {"3.0.0", 1, "2.99.99", 2147483647, false},
      {"1.2", 9999, "1.0.0", 0, true},  // unparsable client
      {"9.9.9", 9999, "1.0", 0, true},  // unparsable minimum
  };
  // The failure message prints both sides as version+build, so a wrong row is easy to read.
  for (const auto& c : cases)
    EXPECT_EQ(clientVersionIsBelow(c.version, c.build, c.minimum, c.minimumBuild), c.below)
        << c.version << "+" << c.build << " vs " << c.minimum << "+" << c.minimumBuild;
}

// ---------------------------------------------------------------- cohort

TEST(RolloutCohort, HashOfDomainRolloutAndLowerCasedDevice) {
  // n = first 4 bytes of SHA-256("VeltHarrowClientRollout/v1\n" + rollout + "\n" + device),
  // big-endian; the residues n mod 100 were computed independently.
  struct draw {
    // Each draw fixes the residue n mod 100 for one rollout ID and device ID pair.
    const char* rolloutID;
    const char* deviceID;
    std::uint8_t residue;
  } draws[] = {
      {"rollout-1", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", 51},
      {"rollout-1", "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB", 51},  // letter case never moves a device
      {"rollout-1", "00000000-0000-4000-8000-000000000001", 38},
      {"spring.2025_b", "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", 83},
      {"rollout-2", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", 76},  // a new rollout draws anew
      {"rollout-1",
       "\xC3\x84"
       "BC-DEVICE-\xCE\xA9",
       31},  // "ÄBC-DEVICE-Ω": Unicode lower case
  };
  // For residue r, percentage r must exclude the device and r+1 must include it, because inclusion
  // is n mod 100 < percentage. 0 and 100 are also checked; they take the early returns without
  // hashing.
  for (const auto& d : draws) {
    EXPECT_FALSE(rolloutCohortIncluded(d.rolloutID, d.deviceID, d.residue))
        << d.rolloutID << " " << d.deviceID;
    EXPECT_TRUE(rolloutCohortIncluded(d.rolloutID, d.deviceID, static_cast<std::uint8_t>(d.residue + 1)))
        << d.rolloutID << " " << d.deviceID;
    EXPECT_FALSE(rolloutCohortIncluded(d.rolloutID, d.deviceID, 0));
    EXPECT_TRUE(rolloutCohortIncluded(d.rolloutID, d.deviceID, 100));
  }
}

// ---------------------------------------------------------------- configuration

clientRolloutConfiguration validConfiguration() {
  // A configuration that passes every rule, so a row that changes a single field fails only
  // because of that field.
  clientRolloutConfiguration c;
  c.version = 1;
  c.rolloutID = "spring.2025_b";
  c.connectivityMode = "preferDirect";
  c.cohortPercentage = 25;
  c.minimumIPadVersion = "2.1.0";
  c.minimumIPadBuild = 410;
  c.minimumMacHostVersion = "2.0.3";
  c.minimumMacHostBuild = 399;
  c.policyTTLSeconds = 3600;
  return c;
}

// Copies the valid baseline and applies one lambda to it, so each table row states only the fields
// it changes.
template <class F>
clientRolloutConfiguration with(F change) {
  clientRolloutConfiguration c = validConfiguration();
  change(c);
  return c;
}

// Bounds are tested on both sides: ID length 2/3 and 64/65, percent 100/101, build
// 2147483647/2147483648, TTL 59/60 and 86400/86401. An empty expected text means the configuration
// must pass.
TEST(ClientRolloutConfiguration, EachRuleAndItsText) {
  constexpr const char* versionText = "client rollout policy version must be 1";
  constexpr const char* idText = "client rollout ID is invalid";
  constexpr const char* modeText = "client connectivity rollout mode is invalid";
  constexpr const char* percentText = "client rollout percentage must be between 0 and 100";
  constexpr const char* minimumVersionText = "minimum client release version is invalid";
  constexpr const char* minimumBuildText = "minimum client build is invalid";
  constexpr const char* ttlText = "client rollout policy TTL must be between 60 and 86400 seconds";
  struct rule {
    const char* name;
    clientRolloutConfiguration configuration;
    const char* expected;
  } cases[] = {
      {"valid", validConfiguration(), ""},
      {"version 0", with([](auto& c) { c.version = 0; }), versionText},
      {"version 2", with([](auto& c) { c.version = 2; }), versionText},
      {"id of 2 bytes", with([](auto& c) { c.rolloutID = "ab"; }), idText},
      {"id of 3 bytes", with([](auto& c) { c.rolloutID = "abc"; }), ""},
      {"id of 64 bytes", with([](auto& c) { c.rolloutID = std::string(64, 'a'); }), ""},
      {"id of 65 bytes", with([](auto& c) { c.rolloutID = std::string(65, 'a'); }), idText},
      {"id beginning with -", with([](auto& c) { c.rolloutID = "-abc"; }), idText},
      {"id ending with -", with([](auto& c) { c.rolloutID = "abc-"; }), idText},
      {"id with - inside", with([](auto& c) { c.rolloutID = "a-b-c"; }), ""},
      {"id beginning with . and _", with([](auto& c) { c.rolloutID = "._x_."; }), ""},
      {"id with upper case", with([](auto& c) { c.rolloutID = "Spring"; }), idText},
      {"id with blank", with([](auto& c) { c.rolloutID = "a b c"; }), idText},
      {"id missing", with([](auto& c) { c.rolloutID = ""; }), idText},
      {"mode observe", with([](auto& c) { c.connectivityMode = "observe"; }), ""},
      {"mode legacyOnly", with([](auto& c) { c.connectivityMode = "legacyOnly"; }), ""},
      {"mode preferVeltHarrow", with([](auto& c) { c.connectivityMode = "preferVeltHarrow"; }), ""},
      {"mode in other case", with([](auto& c) { c.connectivityMode = "PreferDirect"; }), modeText},
      {"mode missing", with([](auto& c) { c.connectivityMode = ""; }), modeText},
      {"percent 0", with([](auto& c) { c.cohortPercentage = 0; }), ""},
      {"percent 100", with([](auto& c) { c.cohortPercentage = 100; }), ""},
      {"percent 101", with([](auto& c) { c.cohortPercentage = 101; }), percentText},
      {"iPad minimum bad", with([](auto& c) { c.minimumIPadVersion = "2.1"; }), minimumVersionText},
      {"Mac minimum bad", with([](auto& c) { c.minimumMacHostVersion = "2.01.0"; }), minimumVersionText},
      {"minimum missing", with([](auto& c) { c.minimumMacHostVersion = ""; }), minimumVersionText},
      {"builds missing", with([](auto& c) { c.minimumIPadBuild = 0, c.minimumMacHostBuild = 0; }), ""},
      {"iPad build at bound", with([](auto& c) { c.minimumIPadBuild = 2147483647; }), ""},
      {"iPad build above bound", with([](auto& c) { c.minimumIPadBuild = 2147483648; }), minimumBuildText},
      {"Mac build above bound", with([](auto& c) { c.minimumMacHostBuild = ~std::uint64_t{0}; }),
       minimumBuildText},
      {"TTL 59", with([](auto& c) { c.policyTTLSeconds = 59; }), ttlText},
      {"TTL 60", with([](auto& c) { c.policyTTLSeconds = 60; }), ""},
      {"TTL 86400", with([](auto& c) { c.policyTTLSeconds = 86400; }), ""},
      {"TTL 86401", with([](auto& c) { c.policyTTLSeconds = 86401; }), ttlText},
      {"TTL missing", with([](auto& c) { c.policyTTLSeconds = 0; }), ttlText},
      // Order: every earlier rule wins over every later one.
      {"version before id", with([](auto& c) { c.version = 3, c.rolloutID = "-"; }), versionText},
      {"id before mode", with([](auto& c) { c.rolloutID = "-", c.connectivityMode = "x"; }), idText},
      {"mode before percent", with([](auto& c) { c.connectivityMode = "x", c.cohortPercentage = 200; }),
       modeText},
      {"percent before versions", with([](auto& c) { c.cohortPercentage = 200, c.minimumIPadVersion = "x"; }),
       percentText},
      {"Mac version before iPad build",
       with([](auto& c) { c.minimumIPadBuild = 1ull << 40, c.minimumMacHostVersion = "x"; }),
       minimumVersionText},
      {"builds before TTL", with([](auto& c) { c.minimumMacHostBuild = 1ull << 40, c.policyTTLSeconds = 1; }),
       minimumBuildText},
  };
  // An error that tests false means success and is compared as the empty text, matching the rows
  // that expect "".
  for (const auto& c : cases) {
    platform::error err = validateClientRolloutConfiguration(c.configuration);
    EXPECT_EQ(err ? err.text() : "", c.expected) << c.name;
  }
}

// Fields missing from the JSON decode to their zero defaults, and that result still passes
// validation, since percent 0 and builds 0 are allowed.
TEST(ClientRolloutConfiguration, DecodesStrictlyAndMissingCountsAsEmpty) {
  auto decoded = platform::json::decode<clientRolloutConfiguration>(
      R"({"version":1,"rolloutID":"r-1","connectivityMode":"observe","minimumIPadVersion":"1.0.0",)"
      R"("minimumMacHostVersion":"1.0.0","policyTTLSeconds":60})",
      4096);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->cohortPercentage, 0);
  EXPECT_EQ(decoded->minimumIPadBuild, 0u);
  EXPECT_FALSE(validateClientRolloutConfiguration(*decoded));
  // 256 does not fit the 8-bit cohortPercentage, so decoding fails before validation is reached.
  EXPECT_FALSE(platform::json::decode<clientRolloutConfiguration>(R"({"cohortPercentage":256})", 4096));
  // A key outside the jsonFields list makes the decode fail.
  EXPECT_FALSE(platform::json::decode<clientRolloutConfiguration>(R"({"comment":"x"})", 4096));
}

// ---------------------------------------------------------------- metadata

control::controlRequest request(std::string_view operation, std::vector<std::string> capabilities) {
  // Builds a minimal request with only what the metadata and policy code read here: the operation,
  // a fixed device ID and the given capabilities.
  control::controlRequest r;
  r.operation = std::string(operation);
  // The ID is upper case. The cohort draw lower-cases it, so under "rollout-1" it draws residue
  // 51, like its lower-case row in the cohort table.
  r.deviceCertificate.claims.deviceID = "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB";
  r.deviceCertificate.claims.capabilities = std::move(capabilities);
  return r;
}

// Rows cover the header path (trimming, leading zeros, bounds, case and capability mismatches,
// each missing header) and the inference path. The inference rows include blank headers that trim
// to nothing and certificates holding both capabilities, where the operation decides the platform.
TEST(ClientMetadata, FromHeadersOrInferred) {
  const std::vector<std::string> controller{"controller"};
  const std::vector<std::string> controllable{"controllable"};
  const std::vector<std::string> both{"controller", "controllable"};
  constexpr const char* inconsistent = "client metadata is incomplete or inconsistent";
  constexpr const char* badVersion = "client release version is invalid";
  constexpr const char* badBuild = "client build is invalid";
  // A row with expected set must succeed; a row without it must fail with the text in error.
  struct metadataCase {
    const char* name;
    const char* platform;
    const char* version;
    const char* build;
    const char* operation;
    std::vector<std::string> capabilities;
    std::optional<controlClientMetadata> expected;
    const char* error;
  } cases[] = {
      {"iPad headers", "ipad", "2.1.0", "410", "allocateRelay", controller,
       controlClientMetadata{"ipad", "2.1.0", 410}, ""},
      {"Mac headers trimmed", " mac-host ", "\t2.0.3 ", " 7\r\n", "leaseUpsert", controllable,
       controlClientMetadata{"mac-host", "2.0.3", 7}, ""},
      {"build with leading zeros", "ipad", "1.0.0", "0042", "queryPresence", controller,
       controlClientMetadata{"ipad", "1.0.0", 42}, ""},
      {"build at bound", "ipad", "1.0.0", "2147483647", "queryPresence", controller,
       controlClientMetadata{"ipad", "1.0.0", 2147483647}, ""},
      {"iPad in other case", "iPad", "1.0.0", "1", "queryPresence", controller, std::nullopt, inconsistent},
      {"ipad without controller", "ipad", "1.0.0", "1", "queryPresence", controllable, std::nullopt,
       inconsistent},
      {"mac-host without controllable", "mac-host", "1.0.0", "1", "leaseUpsert", controller, std::nullopt,
       inconsistent},
      {"unknown platform", "iphone", "1.0.0", "1", "queryPresence", both, std::nullopt, inconsistent},
      {"only version", "", "1.0.0", "", "queryPresence", controller, std::nullopt, inconsistent},
      {"no build", "ipad", "1.0.0", "", "queryPresence", controller, std::nullopt, inconsistent},
      {"no version", "ipad", "", "1", "queryPresence", controller, std::nullopt, inconsistent},
      {"version with leading zero", "ipad", "1.02.3", "1", "queryPresence", controller, std::nullopt,
       badVersion},
      {"version of two parts", "ipad", "1.2", "1", "queryPresence", controller, std::nullopt, badVersion},
      {"version above 65535", "ipad", "1.65536.0", "1", "queryPresence", controller, std::nullopt,
       badVersion},
      {"build 0", "ipad", "1.0.0", "0", "queryPresence", controller, std::nullopt, badBuild},
      {"build above bound", "ipad", "1.0.0", "2147483648", "queryPresence", controller, std::nullopt,
       badBuild},
      {"build with plus", "ipad", "1.0.0", "+1", "queryPresence", controller, std::nullopt, badBuild},
      {"build with letters", "ipad", "1.0.0", "12a", "queryPresence", controller, std::nullopt, badBuild},
      {"endless build", "ipad", "1.0.0", "99999999999999999999999999", "queryPresence", controller,
       std::nullopt, badBuild},
      {"none, controller", "", "", "", "allocateRelay", controller, controlClientMetadata{"ipad", "0.0.0", 0},
       ""},
      {"none, host", "", "", "", "queryPresence", controllable, controlClientMetadata{"mac-host", "0.0.0", 0},
       ""},
      {"none, both, lease", "", "", "", "leaseUpsert", both, controlClientMetadata{"mac-host", "0.0.0", 0},
       ""},
      {"none, both, heartbeat", "", "", "", "leaseHeartbeat", both,
       controlClientMetadata{"mac-host", "0.0.0", 0}, ""},
      {"none, both, release", "", "", "", "leaseRelease", both, controlClientMetadata{"mac-host", "0.0.0", 0},
       ""},
      {"none, both, presence", "", "", "", "queryPresence", both, controlClientMetadata{"ipad", "0.0.0", 0},
       ""},
      {"blank headers, controller", "  ", " ", "\t", "leaseUpsert", controller,
       controlClientMetadata{"ipad", "0.0.0", 0}, ""},
      {"none, no capability",
       "",
       "",
       "",
       "queryPresence",
       {"enrollmentAuthority"},
       std::nullopt,
       "client platform cannot be inferred"},
  };
  for (const auto& c : cases) {
    auto metadata =
        controlClientMetadataForRequest(c.platform, c.version, c.build, request(c.operation, c.capabilities));
    // Success rows compare all three metadata fields; failure rows compare the exact error text.
    if (c.expected) {
      ASSERT_TRUE(metadata) << c.name << ": " << metadata.error().text();
      EXPECT_EQ(*metadata, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(metadata) << c.name;
      EXPECT_EQ(metadata.error().text(), c.error) << c.name;
    }
  }
}

// ---------------------------------------------------------------- policy

TEST(ClientRolloutPolicy, MinimumsOfThePlatformCohortAndExpiry) {
  // The instant has a millisecond part, and the expected expiries below show that those
  // milliseconds are kept.
  const auto now = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1700000000123);
  clientRolloutConfiguration c = validConfiguration();
  c.rolloutID = "rollout-1";  // the device's residue is 51
  // One above the residue, so the device is included and gets the configured mode.
  c.cohortPercentage = 52;
  const auto r = request("allocateRelay", {"controller"});

  // An iPad at 2.1.0 build 409 ties the 2.1.0 minimum on every component and loses on build
  // against 410, so updateRequired is true.
  const control::clientRolloutPolicy included = c.policyFor(r, {"ipad", "2.1.0", 409}, now);
  EXPECT_EQ(included, (control::clientRolloutPolicy{1, "rollout-1", "preferDirect", true, "2.1.0", 410, true,
                                                    1700000000123 + 3600 * 1000}));

  // The percentage now equals the residue, and 51 < 51 is false, so the device drops to legacyOnly
  // with cohortIncluded false.
  c.cohortPercentage = 51;
  // A Mac host exactly at its minimum, 2.0.3 build 399, is not below it, and the policy carries
  // the Mac minimums instead of the iPad ones.
  const control::clientRolloutPolicy excluded = c.policyFor(r, {"mac-host", "2.0.3", 399}, now);
  EXPECT_EQ(excluded, (control::clientRolloutPolicy{1, "rollout-1", "legacyOnly", false, "2.0.3", 399, false,
                                                    1700000000123 + 3600 * 1000}));

  // A client without headers is below any non-zero minimum.
  EXPECT_TRUE(c.policyFor(r, {"ipad", "0.0.0", 0}, now).updateRequired);
  // With the iPad minimum at 0.0.0 build 0, an inferred client ties on everything and 0 < 0 is
  // false, so no update is required.
  c.minimumIPadVersion = "0.0.0";
  c.minimumIPadBuild = 0;
  EXPECT_FALSE(c.policyFor(r, {"ipad", "0.0.0", 0}, now).updateRequired);
}

// Percentages 0 and 100 take the early exits, so the mode follows inclusion whatever this device
// hashes to. An included device still gets legacyOnly when that is the configured mode.
TEST(ClientRolloutPolicy, ModeFollowsTheCohortBounds) {
  const auto now = std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000);
  const auto r = request("queryPresence", {"controller"});
  clientRolloutConfiguration c = validConfiguration();
  c.cohortPercentage = 0;
  EXPECT_EQ(c.policyFor(r, {"ipad", "9.9.9", 1}, now).connectivityMode, "legacyOnly");
  EXPECT_FALSE(c.policyFor(r, {"ipad", "9.9.9", 1}, now).cohortIncluded);
  c.cohortPercentage = 100;
  EXPECT_EQ(c.policyFor(r, {"ipad", "9.9.9", 1}, now).connectivityMode, "preferDirect");
  EXPECT_TRUE(c.policyFor(r, {"ipad", "9.9.9", 1}, now).cohortIncluded);
  c.connectivityMode = "legacyOnly";
  EXPECT_EQ(c.policyFor(r, {"ipad", "9.9.9", 1}, now).connectivityMode, "legacyOnly");
  EXPECT_TRUE(c.policyFor(r, {"ipad", "9.9.9", 1}, now).cohortIncluded);
}

}  // namespace
}  // namespace service
