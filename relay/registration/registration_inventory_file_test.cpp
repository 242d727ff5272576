// The inventory file's document rules and its writer.
#include "relay/registration/registration_inventory_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace registration {
namespace {

// Three distinct keys of 64 lower-case characters; the cases below refuse 64 upper-case or 63
// characters, so these have the shape the decoder accepts for both device and account keys.
const std::string keyA(64, 'a');
const std::string keyB(64, 'b');
const std::string keyC(64, 'c');

// Builds a record in the same member order the writer emits, so one helper serves both decoder
// input and expected writer output, e.g. rec(1, 2) gives {"firstSeen":1,"lastSeen":2}.
std::string rec(std::int64_t first, std::int64_t last) {
  return "{\"firstSeen\":" + std::to_string(first) + ",\"lastSeen\":" + std::to_string(last) + "}";
}
std::string q(const std::string& key) { return "\"" + key + "\""; }

// Version 1 accepts missing or null accounts but refuses an accounts object, and version 2
// requires an accounts object. A missing version is refused like version 0 or 3. The "legacy
// first" case shows that record checks come before account-index checks.
TEST(RegistrationInventoryFile, DocumentRulesInOrder) {
  struct testCase {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // A device map holding one valid record, reused both as the legacy devices map and as an
  // account's device map.
  const std::string one = "{" + q(keyA) + ":" + rec(1, 2) + "}";
  const std::vector<testCase> cases = {
      {"version 1 without accounts", "{\"version\":1,\"devices\":" + one + "}", ""},
      {"version 1 with null accounts", "{\"version\":1,\"devices\":{},\"accounts\":null}", ""},
      {"version 2, white space after", "{\"version\":2,\"devices\":{},\"accounts\":{}} \n\t", ""},
      {"version 2 with history", "{\"version\":2,\"devices\":" + one + ",\"accounts\":{" + q(keyB) + ":" + one + "}}",
       ""},
      {"unknown key", "{\"version\":2,\"devices\":{},\"accounts\":{},\"extra\":1}", "json: unknown field \"extra\""},
      {"unknown record key", "{\"version\":1,\"devices\":{" + q(keyA) + ":{\"firstSeen\":1,\"lastSeen\":1,\"x\":0}}}",
       "json: unknown field \"x\""},
      {"second value", "{\"version\":1,\"devices\":{}} {}", "invalid registration inventory"},
      {"version 3", "{\"version\":3,\"devices\":{},\"accounts\":{}}", "invalid registration inventory"},
      {"version 0", "{\"devices\":{}}", "invalid registration inventory"},
      {"devices missing", "{\"version\":2,\"accounts\":{}}", "invalid registration inventory"},
      {"devices null", "{\"version\":1,\"devices\":null}", "invalid registration inventory"},
      {"version 2 without accounts", "{\"version\":2,\"devices\":{}}", "invalid registration inventory"},
      {"version 2 with null accounts", "{\"version\":2,\"devices\":{},\"accounts\":null}",
       "invalid registration inventory"},
      {"version 1 with accounts", "{\"version\":1,\"devices\":{},\"accounts\":{}}", "invalid registration inventory"},
      {"firstSeen 0", "{\"version\":1,\"devices\":{" + q(keyA) + ":" + rec(0, 5) + "}}",
       "invalid registration inventory record"},
      {"firstSeen negative", "{\"version\":1,\"devices\":{" + q(keyA) + ":" + rec(-1, 5) + "}}",
       "invalid registration inventory record"},
      {"lastSeen below firstSeen", "{\"version\":1,\"devices\":{" + q(keyA) + ":" + rec(5, 4) + "}}",
       "invalid registration inventory record"},
      {"record null", "{\"version\":1,\"devices\":{" + q(keyA) + ":null}}", "invalid registration inventory record"},
      {"upper-case device key", "{\"version\":1,\"devices\":{" + q(std::string(64, 'A')) + ":" + rec(1, 1) + "}}",
       "invalid registration inventory record"},
      {"short device key", "{\"version\":1,\"devices\":{" + q(std::string(63, 'a')) + ":" + rec(1, 1) + "}}",
       "invalid registration inventory record"},
      {"bad record in an account", "{\"version\":2,\"devices\":{},\"accounts\":{" + q(keyB) + ":{" + q(keyA) + ":" +
                                       rec(3, 2) + "}}}",
       "invalid registration inventory record"},
      {"empty account", "{\"version\":2,\"devices\":{},\"accounts\":{" + q(keyB) + ":{}}}",
       "invalid registration account index"},
      {"null account", "{\"version\":2,\"devices\":{},\"accounts\":{" + q(keyB) + ":null}}",
       "invalid registration account index"},
      {"bad account key", "{\"version\":2,\"devices\":{},\"accounts\":{\"zz\":" + one + "}}",
       "invalid registration account index"},
      // A legacy record's fault is found before an account's.
      {"legacy first", "{\"version\":2,\"devices\":{" + q(keyA) + ":" + rec(0, 0) + "},\"accounts\":{\"zz\":" + one +
                           "}}",
       "invalid registration inventory record"},
      {"string version", "{\"version\":\"2\",\"devices\":{},\"accounts\":{}}", "*"},
  };
  // An accepted text must come back with both maps present, including version 1 texts without
  // accounts, so the decoder supplies an empty accounts map itself.
  for (const auto& c : cases) {
    auto got = decodeRegistrationInventory(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_TRUE(got->devices && got->accounts) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // "*" marks a case where only the refusal is checked, not the wording of its error.
      if (c.error != "*") {
        EXPECT_EQ(got.error().text(), c.error) << c.name;
      }
    }
  }
}

// 60000 legacy plus 40000 attributed records pass and one more attributed record fails, so the
// bound applies to the sum of both maps, not to each map separately.
TEST(RegistrationInventoryFile, CapacityCountsLegacyAndAttributedTogether) {
  // Left-pads the decimal index with '0' to 64 characters, e.g. i = 42 gives 62 zeros followed by
  // "42", so each index yields a distinct key of valid shape.
  auto key = [](std::size_t i) {
    std::string k = std::to_string(i);
    return std::string(64 - k.size(), '0') + k;
  };
  // Attributed keys start at index legacy, so no key is in both maps. All attributed devices go
  // under the single account keyC, and when attributed is 0 the accounts map stays empty.
  auto document = [&](std::size_t legacy, std::size_t attributed) {
    registrationDeviceMap devices, inAccount;
    for (std::size_t i = 0; i < legacy; ++i) devices[key(i)] = {1, 1};
    for (std::size_t i = 0; i < attributed; ++i) inAccount[key(legacy + i)] = {1, 1};
    registrationAccountMap accounts;
    if (attributed) accounts[keyC] = inAccount;
    return encodeRegistrationInventory(devices, accounts);
  };
  EXPECT_TRUE(decodeRegistrationInventory(document(60000, 40000)));
  auto over = decodeRegistrationInventory(document(60000, 40001));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "registration inventory capacity exceeded");
}

// The writer emits version 2 with both maps even when they are empty, and uses no white space.
TEST(RegistrationInventoryFile, WriterIsCompactSortedWithBothMapsAndReadsBack) {
  EXPECT_EQ(encodeRegistrationInventory({}, {}), "{\"version\":2,\"devices\":{},\"accounts\":{}}");
  // keyB is listed first here, but the expected text puts keyA first, so the writer's key order
  // does not depend on how the map was built.
  registrationDeviceMap devices{{keyB, {7, 9}}, {keyA, {1, 2}}};
  registrationAccountMap accounts{{keyC, {{keyB, {3, 4}}}}};
  const std::string text = encodeRegistrationInventory(devices, accounts);
  EXPECT_EQ(text, "{\"version\":2,\"devices\":{" + q(keyA) + ":" + rec(1, 2) + "," + q(keyB) + ":" + rec(7, 9) +
                      "},\"accounts\":{" + q(keyC) + ":{" + q(keyB) + ":" + rec(3, 4) + "}}}");
  // Decoding the writer's own text gives back version 2 and maps equal to the inputs.
  auto back = decodeRegistrationInventory(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->version, 2);
  EXPECT_EQ(*back->devices, devices);
  EXPECT_EQ(*back->accounts, accounts);
}

}  // namespace
}  // namespace registration
