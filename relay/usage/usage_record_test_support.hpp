// The frozen record vectors of testdata/usage_records.json (written by
// testdata/make_usage_fixtures.py) and valid records to vary in tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/json.hpp"
#include "relay/usage/usage_record.hpp"

namespace usage::testing {

// One golden case: a fixture name, an encoded ledger line that the record test expects to end in a
// newline, and the receipt expected for it.
struct recordVector {
  std::string name;
  std::string line;
  std::string receipt;
};
// Maps the three members to JSON keys of the same names for platform::json::decode.
constexpr auto jsonFields(const recordVector*) {
  using namespace platform::json;
  return std::tuple{field("name", &recordVector::name), field("line", &recordVector::line),
                    field("receipt", &recordVector::receipt)};
}

inline std::vector<recordVector> loadRecordVectors() {
  // Fixtures are looked up under RELAY_SOURCE_DIR, or under the working directory when it is
  // unset. A missing or undecodable file records a test failure and returns an empty list, so the
  // count assertion in the caller fails too.
  const char* root = std::getenv("RELAY_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/relay/usage/testdata/usage_records.json";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto decoded = platform::json::decode<std::vector<recordVector>>(text.str(), 1 << 20);
  EXPECT_TRUE(decoded.has_value()) << path;
  return decoded.has_value() ? *decoded : std::vector<recordVector>{};
}

// Hex SHA-256 of a label: a usage key.
inline std::string usageKey(std::string_view label) {
  return platform::encodeHex(platform::sha256(platform::asBytes(label)));
}

// A client record that passes validation: version 1, hashed event and account keys, a completed
// result, experience not measured, and 1000 local direct milliseconds.
inline usageLedgerEvent validClientRecord(std::string_view id = "client", std::uint64_t ended = 1767225600000) {
  usageLedgerEvent e;
  e.version = 1;
  e.eventID = usageKey(id);
  e.source = std::string(usageSourceClientSessionReport);
  e.accountKey = usageKey("account");
  e.endedAtMilliseconds = ended;
  e.result = "completed";
  e.localDirectMilliseconds = 1000;
  return e;
}

// A relay record that passes validation, with relay time and UDP bytes set and no client fields.
inline usageLedgerEvent validRelayRecord(std::string_view id = "relay", std::uint64_t ended = 1767225600000) {
  usageLedgerEvent e;
  e.version = 1;
  e.eventID = usageKey(id);
  e.source = std::string(usageSourceRelayDataPlane);
  e.accountKey = usageKey("account");
  e.endedAtMilliseconds = ended;
  e.authoritativeRelayMilliseconds = 60000;
  e.authoritativeUDPRelayBytes = 4096;
  return e;
}

}  // namespace usage::testing
