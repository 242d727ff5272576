/*
 * Tests decoding and matching of identity documents against one fixed URL and the role
 * "registration". The first test requires every document to decode and then checks whether it
 * matches a given STUN list. The second lists documents that must not decode at all.
 */
#include "relay/cmd/setup/identity_reader.hpp"

#include <gtest/gtest.h>

namespace setup {
namespace {

const std::string url = "https://r.example/v2/control";

TEST(SetupIdentityReader, MatchesOnlyTheSameURLRoleAndSTUNList) {
  const std::vector<stunEndpoint> none;
  // Two endpoints in a fixed order. Later rows reorder, shorten or alter them to show that each
  // kind of difference counts.
  const std::vector<stunEndpoint> two{{"a.example", 1}, {"b.example", 2}};
  struct row {
    std::string document;
    std::vector<stunEndpoint> stun;
    bool same;
  };
  // Every row decodes, so the false rows test sameIdentity alone and not the decoder.
  const row rows[] = {
      {R"({"controlURL":"https://r.example/v2/control","role":"registration","stunServers":[]})", none, true},
      // Other keys, even malformed ones, are ignored.
      {R"({"version":7,"providerName":null,"x":{"y":[1]},"controlURL":"https://r.example/v2/control",
          "role":"registration","stunServers":[]})", none, true},
      // Member names match without regard to case; the later one wins.
      {R"({"CONTROLURL":"https://r.example/v2/control","Role":"registration","stunservers":[]})", none, true},
      {R"({"controlURL":"https://old.example/v2/control","controlurl":"https://r.example/v2/control",
          "role":"registration","stunServers":[]})", none, true},
      {R"({"controlURL":"https://r.example/v2/control","role":"registration",
          "stunServers":[{"host":"a.example","port":1,"extra":true},{"host":"b.example","port":2}]})", two, true},
      // Byte for byte: case, a trailing slash or another role differ.
      {R"({"controlURL":"https://R.example/v2/control","role":"registration","stunServers":[]})", none, false},
      {R"({"controlURL":"https://r.example/v2/control","role":"Registration","stunServers":[]})", none, false},
      {R"({"controlURL":"https://r.example/v2/control","role":"relay","stunServers":[]})", none, false},
      // An absent or null list is not an empty one.
      {R"({"controlURL":"https://r.example/v2/control","role":"registration"})", none, false},
      {R"({"controlURL":"https://r.example/v2/control","role":"registration","stunServers":null})", none, false},
      // Same length, host and port in the same order.
      {R"({"controlURL":"https://r.example/v2/control","role":"registration",
          "stunServers":[{"host":"b.example","port":2},{"host":"a.example","port":1}]})", two, false},
      {R"({"controlURL":"https://r.example/v2/control","role":"registration",
          "stunServers":[{"host":"a.example","port":1}]})", two, false},
      {R"({"controlURL":"https://r.example/v2/control","role":"registration",
          "stunServers":[{"host":"a.example","port":1},{"host":"b.example","port":3}]})", two, false},
      {R"({"controlURL":"https://r.example/v2/control","role":"registration","stunServers":[]})", two, false},
  };
  for (const row& r : rows) {
    auto identity = decodeExistingIdentity(r.document);
    // ASSERT ends the test at an undecodable row, since sameIdentity needs a decoded value.
    ASSERT_TRUE(identity) << r.document;
    EXPECT_EQ(sameIdentity(*identity, url, "registration", r.stun), r.same) << r.document;
  }
}

TEST(SetupIdentityReader, UndecodableDocuments) {
  // These cover empty or broken JSON and non-object roots. They also cover trailing text and a
  // missing or non-string URL or role. The list cases are a list that is an object or holds a
  // non-object, and a port that is missing, a string, out of 0..65535 or fractional. The last case
  // is an invalid UTF-8 byte in a string.
  for (const char* document : {
           "",
           "{",
           "[]",
           "\"text\"",
           R"({"controlURL":"https://r.example/v2/control","role":"registration"} {})",
           R"({"role":"registration","stunServers":[]})",
           R"({"controlURL":"https://r.example/v2/control","stunServers":[]})",
           R"({"controlURL":1,"role":"registration","stunServers":[]})",
           R"({"controlURL":"https://r.example/v2/control","role":null,"stunServers":[]})",
           R"({"controlURL":"https://r.example/v2/control","role":"registration","stunServers":{}})",
           R"({"controlURL":"https://r.example/v2/control","role":"registration","stunServers":["a:1"]})",
           R"({"controlURL":"https://r.example/v2/control","role":"registration","stunServers":[{"host":"a"}]})",
           R"({"controlURL":"https://r.example/v2/control","role":"registration",
               "stunServers":[{"host":"a","port":"1"}]})",
           R"({"controlURL":"https://r.example/v2/control","role":"registration",
               "stunServers":[{"host":"a","port":65536}]})",
           R"({"controlURL":"https://r.example/v2/control","role":"registration",
               "stunServers":[{"host":"a","port":-1}]})",
           R"({"controlURL":"https://r.example/v2/control","role":"registration",
               "stunServers":[{"host":"a","port":1.5}]})",
           "{\"controlURL\":\"https://r.example/v2/control\",\"role\":\"registration\xff\",\"stunServers\":[]}",
       })
    EXPECT_FALSE(decodeExistingIdentity(document)) << document;
}

}  // namespace
}  // namespace setup
