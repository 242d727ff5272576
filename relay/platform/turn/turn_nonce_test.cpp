/*
 * Checks that a nonce is accepted only by the issuer that made it, only for the same client text
 * and only before its expiry, and that any edit is refused.
 */
#include "relay/platform/turn/turn_nonce.hpp"

#include <gtest/gtest.h>

namespace platform::turn {
namespace {

TEST(TurnNonce, ValidOnlyForItsClientAndBeforeItsExpiry) {
  const nonceIssuer issuer;
  const std::string n = issuer.issue("127.0.0.1:4000", 1000);
  EXPECT_EQ(n.size(), 48u);
  struct testCase {
    std::string nonce;
    std::string client;
    std::int64_t now;
    bool valid;
  };
  std::string flipped = n;
  // Hex character 20 lies in the MAC half, because the first 16 characters encode the expiry.
  flipped[20] = flipped[20] == '0' ? '1' : '0';
  // The expiry of a later nonce spliced onto this nonce's MAC.
  std::string laterExpiry = issuer.issue("127.0.0.1:4000", 2000).substr(0, 16) + n.substr(16);
  const testCase cases[] = {
      {n, "127.0.0.1:4000", 999, true},
      {n, "127.0.0.1:4000", 1000, false},   // expired
      {n, "127.0.0.1:4001", 999, false},    // another client
      {flipped, "127.0.0.1:4000", 999, false},
      {laterExpiry, "127.0.0.1:4000", 1500, false},  // expiry moved without the MAC
      {"", "127.0.0.1:4000", 0, false},
      {std::string(48, 'g'), "127.0.0.1:4000", 0, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(issuer.valid(tc.nonce, tc.client, tc.now), tc.valid) << tc.nonce;
  EXPECT_FALSE(nonceIssuer().valid(n, "127.0.0.1:4000", 999));  // another server's secret
}

}  // namespace
}  // namespace platform::turn
