/*
 * Pins the writer's exact output. Whole documents from the document builders must match byte for
 * byte, including key order, indentation, empty arrays and the missing final newline. A table
 * checks encodeString on escapes and on input that is not valid UTF-8.
 */
#include "relay/cmd/setup/json_writer.hpp"

#include <gtest/gtest.h>

#include "relay/cmd/setup/documents.hpp"

namespace setup {
namespace {

TEST(SetupJSONWriter, RegistrationIdentityExactly) {
  const std::string seed(44, 'A');
  // The keys come out in byte order, the empty STUN list prints as [], and the 44-character seed
  // matches the length of a padded base64 seed.
  EXPECT_EQ(encodeDocument(serviceInfoDocument("https://localhost:8443/v2/control", "ZellQuarry", "registration",
                                               seed, {})),
            "{\n"
            "  \"controlURL\": \"https://localhost:8443/v2/control\",\n"
            "  \"providerName\": \"ZellQuarry\",\n"
            "  \"role\": \"registration\",\n"
            "  \"signingPrivateKeyBase64\": \"" +
                seed +
                "\",\n"
                "  \"stunServers\": [],\n"
                "  \"version\": 1\n"
                "}");
}

TEST(SetupJSONWriter, STUNEntriesAreObjectsOnTheirOwnLines) {
  // find is used instead of equality so that only the stunServers block is pinned; entries sit at
  // depth 2 and their members at depth 3, six spaces in.
  const std::string text = encodeDocument(serviceInfoDocument(
      "https://r.example/v2/control", "P", "registration", "S", {{"a.example", 3478}, {"b.example", 19302}}));
  EXPECT_NE(text.find("  \"stunServers\": [\n"
                      "    {\n"
                      "      \"host\": \"a.example\",\n"
                      "      \"port\": 3478\n"
                      "    },\n"
                      "    {\n"
                      "      \"host\": \"b.example\",\n"
                      "      \"port\": 19302\n"
                      "    }\n"
                      "  ],\n"),
            std::string::npos)
      << text;
}

TEST(SetupJSONWriter, KeysSortedAtEveryLevel) {
  // "Alpha" comes before "alpha" because 'A' (0x41) sorts below 'a' (0x61); the nested object is
  // sorted too, and the empty one stays {}.
  boost::json::value doc = boost::json::object{
      {"zeta", 1}, {"Alpha", true}, {"alpha", boost::json::object{{"b", false}, {"a", "x"}}}, {"empty", boost::json::object{}}};
  EXPECT_EQ(encodeDocument(doc),
            "{\n"
            "  \"Alpha\": true,\n"
            "  \"alpha\": {\n"
            "    \"a\": \"x\",\n"
            "    \"b\": false\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"zeta\": 1\n"
            "}");
}

TEST(SetupJSONWriter, StringEscapes) {
  struct row {
    std::string in, out;
  };
  // The rows show that '/' is not escaped, that 0x7f and valid multi-byte text pass through
  // unchanged, and that the NUL row is built with an explicit length so its first byte is kept.
  const row rows[] = {
      {"plain", "\"plain\""},
      {"A<&>B", "\"A\\u003c\\u0026\\u003eB\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      // Each byte outside valid UTF-8 becomes U+FFFD.
      {"a\xffz", "\"a\xef\xbf\xbdz\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},              // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  // PrintToString shows the input with escapes when a row fails.
  for (const row& r : rows) EXPECT_EQ(encodeString(r.in), r.out) << ::testing::PrintToString(r.in);
}

TEST(SetupJSONWriter, RelayFiles) {
  // Limits and ports are written as plain integers.
  EXPECT_EQ(encodeDocument(relayControlDocument("relay.example", 443, "SECRET")),
            "{\n"
            "  \"endpoints\": [\n"
            "    {\n"
            "      \"host\": \"relay.example\",\n"
            "      \"port\": 443,\n"
            "      \"region\": \"self-hosted\",\n"
            "      \"transport\": \"tcp-tls\"\n"
            "    }\n"
            "  ],\n"
            "  \"limits\": {\n"
            "    \"maximumBitrateBitsPerSecond\": 32000000,\n"
            "    \"maximumPacketsPerSecond\": 8000,\n"
            "    \"maximumSessionSeconds\": 28800\n"
            "  },\n"
            "  \"turnSharedSecretBase64\": \"SECRET\"\n"
            "}");
  // SHA-256 of the three bytes "abc".
  EXPECT_EQ(encodeDocument(relayAccessKeysDocument("abc")),
            "{\n"
            "  \"keys\": [\n"
            "    {\n"
            "      \"enabled\": true,\n"
            "      \"id\": \"initial-client\",\n"
            "      \"sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n"
            "    }\n"
            "  ],\n"
            "  \"version\": 1\n"
            "}");
  // The trailing '?' is kept as given, and '?' is not escaped.
  EXPECT_EQ(encodeDocument(clientConnectionDocument("KEY", "https://r.example/v2/control?")),
            "{\n"
            "  \"key\": \"KEY\",\n"
            "  \"url\": \"https://r.example/v2/control?\"\n"
            "}");
}

}  // namespace
}  // namespace setup
