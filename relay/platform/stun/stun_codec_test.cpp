/*
 * Tests the STUN codec against the RFC 5769 sample messages and against messages built here. It
 * covers decoding, integrity and fingerprint checks, byte-exact building, type interleaving,
 * refusal of malformed, overfull or oversized input, address text and ChannelData. Wire bytes are
 * written as spaced hex text and converted by hex(). Built messages are usually decoded again, so
 * both directions are tested together.
 */
#include "relay/platform/stun/stun_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform::stun {
namespace {

// Reads lower-case hex digit pairs and skips every other character, spaces and upper-case letters
// included. A final odd nibble is dropped.
bytes hex(std::string_view text) {
  bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    // nibble is -1 when no high half is pending; otherwise it holds the high half until the low
    // one arrives.
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// RFC 5769 section 2.1: request with short-term credentials.
const bytes sampleRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");

// RFC 5769 section 2.2: IPv4 response.
const bytes sampleIpv4Response = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");

// RFC 5769 section 2.3: IPv6 response.
const bytes sampleIpv6Response = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");

// RFC 5769 section 2.4: request with long-term credentials.
const bytes sampleLongTermRequest = hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

// Short-term credentials: this password is the HMAC key itself, without longTermKey.
const std::string_view shortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunCodec, Rfc5769Request) {
  auto m = decode(sampleRequest);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->method, method::binding);
  EXPECT_EQ(m->cls, messageClass::request);
  ASSERT_NE(m->find(attr::username), nullptr);
  EXPECT_EQ(asText(m->find(attr::username)->value), "evtj:h6vY");
  EXPECT_EQ(asText(m->find(attr::software)->value), "STUN test client");
  EXPECT_EQ(*decodeUint32(m->find(attr::priority)->value), 0x6e0001ffu);
  EXPECT_TRUE(checkFingerprint(*m));
  EXPECT_TRUE(checkMessageIntegrity(*m, asBytes(shortTermPassword)));
  // A password differing only in its last character must fail.
  EXPECT_FALSE(checkMessageIntegrity(*m, asBytes("VOkJxbRl1RmTxUk/WvJxBu")));
}

TEST(StunCodec, Rfc5769Responses) {
  struct testCase {
    const bytes* wire;
    std::string mapped;
  };
  for (const auto& tc : {testCase{&sampleIpv4Response, "192.0.2.1:32853"},
                         testCase{&sampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto m = decode(*tc.wire);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->cls, messageClass::successResponse);
    EXPECT_EQ(asText(m->find(attr::software)->value), "test vector");
    // The address is decoded with the message's own id, so the IPv6 case also tests the
    // transaction-id part of the XOR mask.
    auto a = decodeXorAddress(m->find(attr::xorMappedAddress)->value, m->id);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->text(), tc.mapped);
    EXPECT_TRUE(checkFingerprint(*m));
    EXPECT_TRUE(checkMessageIntegrity(*m, asBytes(shortTermPassword)));
  }
}

TEST(StunCodec, Rfc5769LongTermCredentials) {
  auto m = decode(sampleLongTermRequest);
  ASSERT_TRUE(m.has_value());
  const std::string username = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(asText(m->find(attr::username)->value), username);
  EXPECT_EQ(asText(m->find(attr::nonce)->value), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(asText(m->find(attr::realm)->value), "example.org");
  EXPECT_FALSE(m->has(attr::fingerprint));
  // With no FINGERPRINT present, the check returns false rather than failing.
  EXPECT_FALSE(checkFingerprint(*m));
  // The password "The<U+00AD>M<U+00AA>tr<U+2168>" after SASLprep.
  const auto key = longTermKey(username, "example.org", "TheMatrIX");
  EXPECT_TRUE(checkMessageIntegrity(*m, key));
  EXPECT_FALSE(checkMessageIntegrity(*m, longTermKey(username, "example.org", "TheMatrix")));
}

TEST(StunCodec, AnyChangedByteBreaksTheFingerprintOrIntegrity) {
  // Flips the low bit of each byte in turn. Where decode still accepts the result, at least one of
  // the two checks must fail, padding bytes included.
  for (std::size_t i = 0; i < sampleRequest.size(); ++i) {
    bytes b = sampleRequest;
    b[i] ^= 0x01;
    auto m = decode(b);
    if (!m.has_value()) continue;  // header damage is caught by the decoder itself
    EXPECT_FALSE(checkFingerprint(*m) && checkMessageIntegrity(*m, asBytes(shortTermPassword)))
        << "byte " << i;
  }
}

TEST(StunCodec, BuilderReproducesRfc5769LongTermRequest) {
  // Its padding is zero bytes, as ours is, so the builder must match it byte for byte.
  const std::string username = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  const transactionId id{0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e};
  // No FINGERPRINT is added, like the sample. The MI value must match because the header length at
  // the HMAC matches too.
  builder b(messageType(method::binding, messageClass::request), id);
  b.addText(attr::username, username)
      .addText(attr::nonce, "f//499k954d6OL34oL9FSTvy64sA")
      .addText(attr::realm, "example.org")
      .addMessageIntegrity(longTermKey(username, "example.org", "TheMatrIX"));
  auto wire = std::move(b).finish();
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(*wire, sampleLongTermRequest);
}

TEST(StunCodec, BuiltResponseChecksLikeTheRfcOne) {
  auto rfc = decode(sampleIpv4Response);
  ASSERT_TRUE(rfc.has_value());
  builder b(messageType(method::binding, messageClass::successResponse), rfc->id);
  b.addText(attr::software, "test vector")
      .addXorAddress(attr::xorMappedAddress, address::ipv4({192, 0, 2, 1}, 32853))
      .addMessageIntegrity(asBytes(shortTermPassword))
      .addFingerprint();
  auto wire = std::move(b).finish();
  ASSERT_TRUE(wire.has_value());
  ASSERT_EQ(wire->size(), sampleIpv4Response.size());
  // Same bytes up to SOFTWARE's pad byte (a blank in the RFC, zero here) and
  // the same XOR-MAPPED-ADDRESS value.
  EXPECT_TRUE(std::equal(wire->begin(), wire->begin() + 35, sampleIpv4Response.begin()));
  EXPECT_TRUE(std::equal(wire->begin() + 36, wire->begin() + 48, sampleIpv4Response.begin() + 36));
  auto m = decode(*wire);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(checkMessageIntegrity(*m, asBytes(shortTermPassword)));
  EXPECT_TRUE(checkFingerprint(*m));
}

TEST(StunCodec, BuildThenDecodeRoundTrip) {
  transactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto key = longTermKey("user", "realm", "pass");
  const std::vector<std::uint16_t> unknown = {0x0031, 0x7001};
  // Uses every typed builder helper once, then reads each back with its decoder.
  builder b(messageType(method::allocate, messageClass::errorResponse), id);
  b.addErrorCode(420, defaultReason(420))
      .addUnknownAttributes(unknown)
      .addXorAddress(attr::xorRelayedAddress, address::ipv4({203, 0, 113, 9}, 50001))
      .addUint32(attr::lifetime, 600)
      .addChannelNumber(0x71d6)
      .addRequestedTransport(transportUdp)
      .addAddressFamily(attr::requestedAddressFamily, familyIpv6)
      .addEvenPort(true)
      .addText(attr::realm, "realm")
      .addMessageIntegrity(key)
      .addFingerprint();
  auto wire = std::move(b).finish();
  ASSERT_TRUE(wire.has_value());
  auto m = decode(*wire);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->method, method::allocate);
  EXPECT_EQ(m->cls, messageClass::errorResponse);
  EXPECT_EQ(m->id, id);
  auto ec = decodeErrorCode(m->find(attr::errorCode)->value);
  ASSERT_TRUE(ec.has_value());
  EXPECT_EQ(ec->code, 420);
  EXPECT_EQ(ec->reason, "Unknown Attribute");
  EXPECT_EQ(*decodeUnknownAttributes(m->find(attr::unknownAttributes)->value), unknown);
  EXPECT_EQ(decodeXorAddress(m->find(attr::xorRelayedAddress)->value, id)->text(), "203.0.113.9:50001");
  EXPECT_EQ(*decodeUint32(m->find(attr::lifetime)->value), 600u);
  EXPECT_EQ(*decodeChannelNumber(m->find(attr::channelNumber)->value), 0x71d6);
  EXPECT_EQ(*decodeRequestedTransport(m->find(attr::requestedTransport)->value), transportUdp);
  EXPECT_EQ(*decodeAddressFamily(m->find(attr::requestedAddressFamily)->value), familyIpv6);
  EXPECT_TRUE(*decodeEvenPort(m->find(attr::evenPort)->value));
  EXPECT_TRUE(checkMessageIntegrity(*m, key));
  EXPECT_TRUE(checkFingerprint(*m));
  // raw matching the whole buffer shows the declared length covers every attribute built.
  EXPECT_EQ(m->raw.size(), wire->size());
}

TEST(StunCodec, MessageTypeInterleavesMethodAndClass) {
  struct testCase {
    std::uint16_t method;
    messageClass cls;
    std::uint16_t type;
  };
  // 0x0101: class 2 has only its high bit, which moves to bit 8. 0xFFF with class 3 sets all 14
  // type bits, 0x3FFF.
  const testCase cases[] = {
      {method::binding, messageClass::request, 0x0001},
      {method::binding, messageClass::successResponse, 0x0101},
      {method::binding, messageClass::errorResponse, 0x0111},
      {method::allocate, messageClass::request, 0x0003},
      {method::allocate, messageClass::errorResponse, 0x0113},
      {method::send, messageClass::indication, 0x0016},
      {method::data, messageClass::indication, 0x0017},
      {method::channelBind, messageClass::successResponse, 0x0109},
      {0xFFF, messageClass::errorResponse, 0x3FFF},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(messageType(tc.method, tc.cls), tc.type);
    EXPECT_EQ(methodOf(tc.type), tc.method);
    EXPECT_EQ(classOf(tc.type), tc.cls);
  }
}

TEST(StunCodec, RefusesMalformedInput) {
  // A 28-byte message with length 8 and one SOFTWARE attribute of length 3 plus one pad byte.
  const bytes ok = hex("00 01 00 08 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00 80 22 00 03 61 62 63 00");
  ASSERT_TRUE(decode(ok).has_value());
  struct testCase {
    const char* name;
    bytes wire;
    error want;
  };
  // Copies ok and patches a single byte.
  auto with = [&](std::size_t at, std::uint8_t v) {
    bytes b = ok;
    b[at] = v;
    return b;
  };
  // Byte 0 = 0x40 sets a top bit and byte 4 breaks the cookie, both errNotStun. Byte 3 makes the
  // length 7 (not a multiple of 4) or 12 (past the 8 present). Byte 23 makes the attribute length
  // 5, needing 8 of the 4 bytes left.
  const testCase cases[] = {
      {"short", bytes(ok.begin(), ok.begin() + 19), errNotStun},
      {"top bits", with(0, 0x40), errNotStun},
      {"cookie", with(4, 0x22), errNotStun},
      {"length not multiple of 4", with(3, 0x07), errMalformed},
      {"length past datagram", with(3, 0x0c), errMalformed},
      {"attribute past message", with(23, 0x05), errMalformed},
      {"second attribute past message", hex("00 01 00 0c 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00 80 22 00 00 80 22 00 08 00 00 00 00"),
       errMalformed},
      {"value longer than message", hex("00 01 00 08 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00 80 22 00 05 61 62 63 64"),
       errMalformed},
  };
  for (const auto& tc : cases) {
    auto m = decode(tc.wire);
    ASSERT_FALSE(m.has_value()) << tc.name;
    EXPECT_TRUE(m.error().is(tc.want)) << tc.name << ": " << m.error().text();
  }
}

// A 64 KB datagram holds over 16000 empty attributes; the decoder stops at
// the cap instead of listing them, and attributes after MESSAGE-INTEGRITY
// count too.
TEST(StunCodec, RefusesMessagesWithTooManyAttributes) {
  struct testCase {
    int before;  // empty unknown attributes before MESSAGE-INTEGRITY
    bool integrity;
    int after;   // attributes after it (ignored by the decoder, but counted)
    bool ok;
  };
  // The cap alone passes and cap + 1 fails. cap - 1 plus MI reaches the cap, and one more after MI
  // fails although decode would drop it. 16000 empty attributes take 64000 bytes, still within
  // what builder allows.
  const int cap = static_cast<int>(maxAttributes);
  const testCase cases[] = {
      {cap, false, 0, true},
      {cap + 1, false, 0, false},
      {16000, false, 0, false},
      {cap - 1, true, 0, true},
      {cap - 1, true, 1, false},
      {10, true, 16000 - 11, false},
  };
  for (const auto& tc : cases) {
    transactionId id{};
    builder b(messageType(method::binding, messageClass::request), id);
    // Distinct types from 0x4000 avoid duplicates. Each empty attribute costs 4 bytes.
    for (int i = 0; i < tc.before; ++i) b.add(static_cast<std::uint16_t>(0x4000 + i), {});
    if (tc.integrity) b.addMessageIntegrity(asBytes("k"));
    for (int i = 0; i < tc.after; ++i) b.add(attr::software, {});
    auto wire = std::move(b).finish();
    ASSERT_TRUE(wire.has_value()) << tc.before << "+" << tc.after;
    auto m = decode(*wire);
    EXPECT_EQ(m.has_value(), tc.ok) << tc.before << "+" << tc.after << " in " << wire->size() << " bytes";
    if (m) {
      // The count excludes attributes dropped after MESSAGE-INTEGRITY.
      EXPECT_EQ(m->attributes.size(), static_cast<std::size_t>(tc.before + (tc.integrity ? 1 : 0)));
    } else {
      EXPECT_TRUE(m.error().is(errMalformed)) << m.error().text();
    }
  }
}

TEST(StunCodec, TrailingBytesAreNotPartOfTheMessage) {
  // A header with length 0 followed by two extra bytes.
  bytes b = hex("00 01 00 00 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 01 ff ff");
  auto m = decode(b);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->raw.size(), 20u);
  EXPECT_TRUE(m->attributes.empty());
}

TEST(StunCodec, AttributesAfterIntegrityAreIgnoredExceptFingerprint) {
  transactionId id{};
  builder b(messageType(method::binding, messageClass::request), id);
  b.addText(attr::username, "u").addMessageIntegrity(asBytes("k")).addText(attr::realm, "late").addFingerprint();
  auto wire = *std::move(b).finish();
  auto m = decode(wire);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->has(attr::realm));
  EXPECT_TRUE(m->has(attr::fingerprint));
  // The three are USERNAME, MESSAGE-INTEGRITY and FINGERPRINT; the late REALM is dropped.
  EXPECT_EQ(m->attributes.size(), 3u);
}

TEST(StunCodec, AttributeValueDecodersCheckLengths) {
  const transactionId id{};
  // Each input is one byte short, or has one bad field. These are a 7-byte IPv4 value, family 3,
  // an IPv6 family with only 8 bytes, a 3-byte integer, and class 2. The rest are number 0x64
  // (100), an odd length, 2-byte channel and EVEN-PORT values, and a single zero byte read as
  // false.
  EXPECT_FALSE(decodeXorAddress(hex("00 01 00 00 00 00 00"), id).has_value());
  EXPECT_FALSE(decodeXorAddress(hex("00 03 00 00 00 00 00 00"), id).has_value());
  EXPECT_FALSE(decodeXorAddress(hex("00 02 00 00 00 00 00 00"), id).has_value());
  EXPECT_FALSE(decodeUint32(hex("00 00 00")).has_value());
  EXPECT_FALSE(decodeErrorCode(hex("00 00 02 00")).has_value());  // class 2
  EXPECT_FALSE(decodeErrorCode(hex("00 00 04 64")).has_value());  // number 100
  EXPECT_FALSE(decodeUnknownAttributes(hex("00 01 00")).has_value());
  EXPECT_FALSE(decodeChannelNumber(hex("40 00")).has_value());
  EXPECT_FALSE(decodeEvenPort(hex("80 00")).has_value());
  EXPECT_FALSE(*decodeEvenPort(hex("00")));
}

TEST(StunCodec, AddressText) {
  struct testCase {
    address a;
    std::string text;
  };
  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  // Groups 2001 db8 0 0 1 0 0 1: two equal zero runs, so only the first becomes "::".
  std::array<std::uint8_t, 16> mid{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  const testCase cases[] = {
      {address::ipv4({127, 0, 0, 1}, 3478), "127.0.0.1:3478"},
      {address::ipv4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
      {address::ipv6(loop6, 1), "[::1]:1"},
      {address::ipv6({}, 2), "[::]:2"},
      {address::ipv6(mid, 3), "[2001:db8::1:0:0:1]:3"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.a.text(), tc.text);
}

TEST(StunCodec, ChannelData) {
  // Channel 0x71d6 with length 3 and one trailing pad byte, which is ignored.
  bytes padded = hex("71 d6 00 03 61 62 63 00");
  auto c = decodeChannelData(padded);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->channel, 0x71d6);
  EXPECT_EQ(asText(c->payload), "abc");
  // Length 5 with only 4 bytes after the header; first byte 0x80, outside 0x40..0x7F; 3 bytes, too
  // short for the header.
  EXPECT_FALSE(decodeChannelData(hex("40 00 00 05 61 62 63 00")).has_value());
  EXPECT_FALSE(decodeChannelData(hex("80 00 00 00")).has_value());
  EXPECT_FALSE(decodeChannelData(hex("40 00 00")).has_value());
}

TEST(StunCodec, BuilderRefusesOversizedMessage) {
  builder b(messageType(method::send, messageClass::indication), transactionId{});
  bytes big(0xFFF0);
  // The first 0xFFF0 value gives a body of 0xFFF4. The second would add 0xFFF4 more, past 0xFFFF,
  // so grow marks overflow and finish fails.
  b.add(attr::data, big).add(attr::data, big);
  EXPECT_FALSE(std::move(b).finish().has_value());
}

}  // namespace
}  // namespace platform::stun
