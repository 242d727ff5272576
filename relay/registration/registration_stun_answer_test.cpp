// The STUN responder's per-datagram decision.
#include "relay/registration/registration_stun_answer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace registration {
namespace {

namespace stun = platform::stun;

// A fixed ID, so every answer can be checked to echo it.
const stun::transactionId txid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const stun::address client = stun::address::ipv4({192, 0, 2, 7}, 40123);

// Builds a request of `type` with that ID; `attrs`, when given, adds attributes before finish,
// which each case expects to succeed.
platform::bytes request(std::uint16_t type, const std::function<void(stun::builder&)>& attrs = {}) {
  stun::builder b(type, txid);
  if (attrs) attrs(b);
  return std::move(b).finish().value();
}
const std::uint16_t bindingRequest = stun::messageType(stun::method::binding, stun::messageClass::request);

// Exactly a Binding success with the ID, XOR-MAPPED-ADDRESS of `source`
// and a FINGERPRINT that verifies, nothing else.
void expectAnswer(const platform::bytes& answer, const stun::address& source, const std::string& name) {
  auto m = stun::decode(answer);
  ASSERT_TRUE(m) << name;
  EXPECT_EQ(m->method, stun::method::binding) << name;
  EXPECT_EQ(m->cls, stun::messageClass::successResponse) << name;
  EXPECT_EQ(m->id, txid) << name;
  // The answer must be exactly one message, with no bytes after it.
  EXPECT_EQ(m->raw.size(), answer.size()) << name;
  // Exactly two attributes, in this order, and nothing else.
  ASSERT_EQ(m->attributes.size(), 2u) << name;
  EXPECT_EQ(m->attributes[0].type, stun::attr::xorMappedAddress) << name;
  EXPECT_EQ(m->attributes[1].type, stun::attr::fingerprint) << name;
  auto mapped = stun::decodeXorAddress(m->attributes[0].value, m->id);
  ASSERT_TRUE(mapped) << name;
  EXPECT_EQ(*mapped, source) << name;
  EXPECT_TRUE(stun::checkFingerprint(*m)) << name;
}

TEST(RegistrationSTUNAnswer, AnswersOnlyPlainBindingRequests) {
  struct testCase {
    std::string name;
    platform::bytes datagram;
    bool answered;
  };
  // A correct FINGERPRINT is built first and its last byte then flipped, so only the CRC check can
  // reject it.
  platform::bytes badFingerprint = request(bindingRequest, [](stun::builder& b) { b.addFingerprint(); });
  badFingerprint.back() ^= 0x01;
  platform::bytes trailing = request(bindingRequest);
  // A complete message followed by one zero byte.
  trailing.push_back(0);
  platform::bytes badCookie = request(bindingRequest);
  // Bytes 4 to 7 of a STUN header hold the magic cookie; flipping byte 4 spoils it.
  badCookie[4] ^= 0xFF;
  // Its value is irrelevant: any request that carries MESSAGE-INTEGRITY is refused.
  const platform::bytes integrityKey(16, 0x42);
  const platform::bytes plain = request(bindingRequest);
  const std::vector<testCase> cases = {
      {"20-byte request", request(bindingRequest), true},
      {"good FINGERPRINT", request(bindingRequest, [](stun::builder& b) { b.addFingerprint(); }), true},
      {"one FINGERPRINT byte changed", badFingerprint, false},
      {"SOFTWARE ignored", request(bindingRequest, [](stun::builder& b) { b.addText(stun::attr::software, "app"); }),
       true},
      // Unknown comprehension-required attributes are ignored, not answered with 420.
      {"unknown comprehension-required", request(bindingRequest, [](stun::builder& b) {
         // 0x7F01 lies below 0x8000, the comprehension-required range; it is ignored rather than
         // answered with a 420 error.
         b.addUint32(0x7F01, 9);
         b.addFingerprint();
       }),
       true},
      {"USERNAME", request(bindingRequest, [](stun::builder& b) { b.addText(stun::attr::username, "u:p"); }), false},
      {"MESSAGE-INTEGRITY", request(bindingRequest, [&](stun::builder& b) { b.addMessageIntegrity(integrityKey); }),
       false},
      {"indication", request(stun::messageType(stun::method::binding, stun::messageClass::indication)), false},
      {"success response", request(stun::messageType(stun::method::binding, stun::messageClass::successResponse)),
       false},
      {"Allocate request", request(stun::messageType(stun::method::allocate, stun::messageClass::request)), false},
      {"trailing byte", trailing, false},
      {"wrong cookie", badCookie, false},
      {"19 bytes", platform::bytes(plain.begin(), plain.begin() + 19), false},
  };
  // Every case goes through the decision, and each answer must also have the exact shape
  // expectAnswer demands.
  for (const auto& c : cases) {
    auto answer = registrationSTUNAnswer(c.datagram, client);
    EXPECT_EQ(answer.has_value(), c.answered) << c.name;
    if (answer) expectAnswer(*answer, client, c.name);
  }
}

TEST(RegistrationSTUNAnswer, MappedIPv4IsAnsweredAsIPv4) {
  std::array<std::uint8_t, 16> mapped{};
  // With the first ten bytes zero, 0xFF in bytes 10 and 11 forms the ::ffff: prefix.
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 198, mapped[13] = 51, mapped[14] = 100, mapped[15] = 9;
  const auto source = registrationSTUNSource(stun::address::ipv6(mapped, 5000));
  EXPECT_TRUE(source.isIpv4());
  EXPECT_EQ(source.ipText(), "198.51.100.9");
  auto answer = registrationSTUNAnswer(request(bindingRequest), source);
  ASSERT_TRUE(answer);
  expectAnswer(*answer, stun::address::ipv4({198, 51, 100, 9}, 5000), "mapped");

  // 2001:db8::1 is plain IPv6: it passes through unchanged and is answered as IPv6.
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  const auto plain = registrationSTUNSource(stun::address::ipv6(v6, 6000));
  EXPECT_FALSE(plain.isIpv4());
  auto answer6 = registrationSTUNAnswer(request(bindingRequest), plain);
  ASSERT_TRUE(answer6);
  expectAnswer(*answer6, plain, "ipv6");
}

TEST(RegistrationSTUNAnswer, SizeBounds) {
  // 19 and 577 lie just outside the accepted range of 20 to 576.
  EXPECT_FALSE(registrationSTUNSizeAccepted(19));
  EXPECT_TRUE(registrationSTUNSizeAccepted(20));
  EXPECT_TRUE(registrationSTUNSizeAccepted(576));
  EXPECT_FALSE(registrationSTUNSizeAccepted(577));
}

}  // namespace
}  // namespace registration
