/*
 * Tests `readRelayControlConfig` against real files in a per-test temporary directory. Each case
 * writes text with a chosen mode through the fixture, reads it back, and compares either the
 * decoded record or the exact error text. `configText` builds a small valid document with one
 * endpoint and the limits, with an optional substitute secret and rollout object, so each case can
 * vary one part. `failure` reduces a read to "loaded" or the error's text, so tables of cases
 * compare plain strings.
 */
#include "relay/service/control_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "relay/platform/encoding.hpp"
#include "relay/service/service_test_support.hpp"

namespace service {
namespace {

using service::testing::tempDirectory;

// 32 bytes 0x00..0x1f in padded standard base64; its URL-safe form differs only
// where the standard alphabet has "+" or "/", so a second secret covers those.
const std::string secretBase64 = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
const std::string slashySecretBase64 = "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=";

// The secret is pasted between the quotes without escaping, so a test can pass malformed base64
// such as one with a leading space.
std::string configText(const std::string& secret = secretBase64, const std::string& rollout = "") {
  std::string text =
      R"({"turnSharedSecretBase64":")" + secret +
      R"(",)"
      R"("endpoints":[{"region":"eu-central","host":"relay.example.net","port":3478,)"
      R"("transport":"turn-udp","nodeID":"fra-1","priority":1,"capacityWeight":50,"draining":false}],)"
      R"("limits":{"maximumBitrateBitsPerSecond":8000000,"maximumSessionSeconds":3600,)"
      R"("maximumPacketsPerSecond":2000})";
  // An empty rollout leaves the "clientRollout" key out entirely, so the default document
  // exercises the no-policy path.
  if (!rollout.empty()) text += R"(,"clientRollout":)" + rollout;
  return text + "}";
}

class RelayControlConfig : public ::testing::Test {
 protected:
  // Each call truncates and rewrites the file, then sets its mode explicitly, so the process umask
  // cannot change what the permission cases see.
  std::string write(const std::string& text, mode_t mode = 0600,
                    const std::string& name = "relay-control.json") {
    const std::string path = dir.file(name);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(path.c_str(), mode);
    return path;
  }
  // A successful read always has a value here, because `write` returns a non-blank path; so
  // "loaded" means a decoded record.
  std::string failure(const std::string& text, mode_t mode = 0600) {
    auto config = readRelayControlConfig(write(text, mode));
    return config ? std::string("loaded") : config.error().text();
  }

  // The fixture is constructed anew for each test, so each test gets its own directory.
  tempDirectory dir;
};

// Checks that each member is moved across from the decoded file record, and that the secret
// arrives as raw bytes rather than base64 text.
TEST_F(RelayControlConfig, DecodesEveryPartAndTheSecret) {
  auto config = readRelayControlConfig(
      write(configText(secretBase64, R"({"version":1,"rolloutID":"r-1","connectivityMode":"observe",)"
                                     R"("cohortPercentage":10,"minimumIPadVersion":"1.0.0",)"
                                     R"("minimumMacHostVersion":"1.0.0","policyTTLSeconds":60})")));
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_TRUE(config->has_value());
  const relayControlConfig& c = **config;
  platform::bytes expectedSecret(32);
  for (std::size_t i = 0; i < 32; ++i) expectedSecret[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(c.turnSharedSecret, expectedSecret);
  ASSERT_EQ(c.endpoints.size(), 1u);
  EXPECT_EQ(c.endpoints[0], (control::relayEndpoint{"eu-central", "relay.example.net", 3478, "turn-udp",
                                                    "fra-1", 1, 50, false}));
  EXPECT_EQ(c.limits, (control::relayAllocationLimits{8000000, 3600, 2000}));
  ASSERT_TRUE(c.clientRollout);
  EXPECT_EQ(c.clientRollout->rolloutID, "r-1");
  EXPECT_EQ(c.clientRollout->cohortPercentage, 10);
}

// The blank strings trim to empty and give an empty optional, not an error. A real path with two
// leading spaces and a trailing newline still opens once trimmed.
TEST_F(RelayControlConfig, BlankPathIsNoConfigAndPathIsTrimmed) {
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto none = readRelayControlConfig(blank);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(none->has_value());
  }
  const std::string path = write(configText());
  auto trimmed = readRelayControlConfig("  " + path + "\n");
  ASSERT_TRUE(trimmed) << trimmed.error().text();
  EXPECT_TRUE(trimmed->has_value());
}

// Absent or null members keep their default values. The missing secret decodes to zero bytes
// without error, so only the issuer rejects it.
TEST_F(RelayControlConfig, NullOrMissingMembersTakeTheirEmptyValues) {
  auto config = readRelayControlConfig(write(R"({"clientRollout":null,"endpoints":null})"));
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_TRUE(config->has_value());
  EXPECT_TRUE((*config)->turnSharedSecret.empty());  // judged by the issuer: too short
  EXPECT_TRUE((*config)->endpoints.empty());
  EXPECT_EQ((*config)->limits, control::relayAllocationLimits{});
  EXPECT_FALSE((*config)->clientRollout);
}

// Only the bits under 007 are judged. So 0640 and 0660 load because they add only group bits. Each
// of 0604, 0602 and 0601 sets a single bit for others, and each fails.
TEST_F(RelayControlConfig, PermissionsAllowGroupNeverOthers) {
  constexpr const char* unreadable = "relay control config must be a regular file unreadable by other users";
  for (mode_t mode : {0600, 0640, 0660, 0400})
    EXPECT_EQ(failure(configText(), mode), "loaded") << std::oct << mode;
  for (mode_t mode : {0644, 0604, 0602, 0601, 0666})
    EXPECT_EQ(failure(configText(), mode), unreadable) << std::oct << mode;

  auto directory = readRelayControlConfig(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), unreadable);

  // Opening a FIFO read-only waits for a writer unless O_NONBLOCK is given, so this read would
  // hang if the flag were dropped.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto fifo = readRelayControlConfig(dir.file("fifo"));  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), unreadable);

  auto missing = readRelayControlConfig(dir.file("missing.json"));
  ASSERT_FALSE(missing);
  // The OS code is checked rather than the text, because the wrapped message also carries the
  // path.
  EXPECT_EQ(missing.error().osCode(), ENOENT);
}

// The link is followed and the target is judged. Loosening the target to 0644 makes the same link
// fail, so the link's own mode plays no part.
TEST_F(RelayControlConfig, FollowsASymbolicLinkAndJudgesItsTarget) {
  const std::string target = write(configText(), 0600, "target.json");
  std::filesystem::create_symlink(target, dir.file("link.json"));
  auto linked = readRelayControlConfig(dir.file("link.json"));
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_TRUE(linked->has_value());

  ::chmod(target.c_str(), 0644);
  auto open = readRelayControlConfig(dir.file("link.json"));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "relay control config must be a regular file unreadable by other users");
}

TEST_F(RelayControlConfig, DecodeErrorsAreWrappedTrailingDataIsItsOwn) {
  constexpr const char* trailing = "relay control config contains trailing data";
  struct decodeCase {
    const char* name;
    std::string text;
    // The cases without an expected text only need the decoder's prefix. The decoder rejects
    // unknown keys at every level and integers out of their field's range. A second value or stray
    // text after the first value is reported as trailing data.
    const char* expected;  // nullptr: "decode relay control config: " and the decoder's text
  } cases[] = {
      {"empty file", "", nullptr},
      {"only white space", " \n\t", nullptr},
      {"extra top-level key", R"({"comment":"x"})", nullptr},
      {"extra endpoint key", R"({"endpoints":[{"region":"r","comment":"x"}]})", nullptr},
      {"extra limits key", R"({"limits":{"comment":1}})", nullptr},
      {"extra rollout key", R"({"clientRollout":{"comment":1}})", nullptr},
      {"percentage above 255", R"({"clientRollout":{"cohortPercentage":256}})", nullptr},
      {"port above 65535", R"({"endpoints":[{"port":65536}]})", nullptr},
      {"weight above 255", R"({"endpoints":[{"capacityWeight":256}]})", nullptr},
      {"array", "[]", nullptr},
      {"truncated", R"({"endpoints":[)", nullptr},
      {"two objects", configText() + configText(), trailing},
      {"two objects with blank", configText() + "\n{}", trailing},
      {"garbage after", configText() + " x", trailing},
      {"stray closer after", configText() + "}", trailing},
  };
  for (const auto& c : cases) {
    const std::string text = failure(c.text);
    if (c.expected) {
      EXPECT_EQ(text, c.expected) << c.name;
    } else {
      // `rfind` with position 0 only matches at the start, so this is a starts-with test.
      EXPECT_EQ(text.rfind("decode relay control config: json: ", 0), 0u) << c.name << ": " << text;
    }
  }
  // White space after the value, including a carriage return, is accepted.
  EXPECT_EQ(failure(configText() + " \r\n\t\n"), "loaded");
}

// The window is read as one block of at most 32768 bytes. For a value of N bytes, adding 32768 − N
// spaces ends the window exactly, so the text after it is never read. With 32767 − N spaces, the
// "x" lands on the window's last byte and counts as trailing. A host of 32768 bytes alone overruns
// the window, so the value is cut mid-string and decoding fails.
TEST_F(RelayControlConfig, OnlyTheFirst32768BytesAreRead) {
  const std::string value = configText();
  // The value and white space fill the window; what lies beyond is never read.
  EXPECT_EQ(failure(value + std::string(32768 - value.size(), ' ') + "not json at all"), "loaded");
  // Trailing data inside the window still counts.
  EXPECT_EQ(failure(value + std::string(32767 - value.size(), ' ') + "x"),
            "relay control config contains trailing data");
  // A value that does not end inside the window is a decode error.
  const std::string longHost(32768, 'h');
  const std::string tooLong = R"({"endpoints":[{"host":")" + longHost + R"("}]})";
  const std::string text = failure(tooLong);
  EXPECT_EQ(text.rfind("decode relay control config: json: ", 0), 0u) << text;
}

// Only padded standard base64 is accepted. The URL-safe alphabet fails, dropping the final padding
// character fails, and a leading space fails because the secret is not trimmed. An empty secret
// loads as zero bytes.
TEST_F(RelayControlConfig, SecretMustBePaddedStandardBase64) {
  constexpr const char* invalid = "TURN shared secret is not valid base64";
  EXPECT_EQ(failure(configText(slashySecretBase64)), "loaded");
  std::string urlSafe = slashySecretBase64;
  // Maps "+" to "-" and "/" to "_", turning the standard alphabet into its URL-safe form.
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(failure(configText(urlSafe)), invalid);
  EXPECT_EQ(failure(configText(secretBase64.substr(0, secretBase64.size() - 1))),
            invalid);  // padding dropped
  EXPECT_EQ(failure(configText(" " + secretBase64)), invalid);
  EXPECT_EQ(failure(configText("")), "loaded");  // zero bytes: the issuer refuses the length
}

}  // namespace
}  // namespace service
