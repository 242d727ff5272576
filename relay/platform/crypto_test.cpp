/*
 * Checks the crypto wrappers against published answers: RFC 8032 Ed25519 vectors and known
 * SHA-256, MD5, HMAC and CRC-32 values. It also checks properties that have no fixed answer:
 * random output differs, UUIDs have the right shape, and verification refuses altered input.
 * Inputs are decoded with decodeHex and results compared as lowercase text through encodeHex, so
 * these tests also depend on the encoding module. Wrong-length inputs must come back as errors or
 * false, not abort the process.
 */
#include "relay/platform/crypto.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "relay/platform/encoding.hpp"

namespace platform {
namespace {

// A bad literal is recorded as a test failure, but empty bytes are still returned so the test runs
// on to its own assertions.
bytes hex(std::string_view text) {
  auto r = decodeHex(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : bytes{};
}

template <std::size_t N>
std::string hexOf(const std::array<std::uint8_t, N>& a) {
  return encodeHex(a);
}

// All four fields are hex text; the message may be empty, as in the first vector.
struct ed25519Vector {
  std::string_view seed, publicKey, message, signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr ed25519Vector rfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// For each vector this checks key derivation, that the seed comes back unchanged, that signing is
// deterministic (the same bytes as the vector) and that the signature verifies.
TEST(Ed25519, RFC8032Vectors) {
  for (const auto& v : rfc8032) {
    SCOPED_TRACE(v.seed);
    auto pair = ed25519KeyPairFromSeed(hex(v.seed));
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_EQ(encodeHex(pair->publicKey), v.publicKey);
    EXPECT_EQ(encodeHex(pair->seed), v.seed);
    const bytes message = hex(v.message);
    auto sig = ed25519Sign(hex(v.seed), message);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(encodeHex(*sig), v.signature);
    EXPECT_TRUE(ed25519Verify(pair->publicKey, message, *sig));
  }
}

TEST(Ed25519, VerifyRefusesAlteredInput) {
  const auto& v = rfc8032[2];
  const bytes publicKey = hex(v.publicKey);
  const bytes message = hex(v.message);
  const bytes signature = hex(v.signature);
  ASSERT_TRUE(ed25519Verify(publicKey, message, signature));

  // Flips each message bit in turn; the third vector's message is 2 bytes long, so this gives 16
  // cases.
  for (std::size_t i = 0; i < message.size() * 8; ++i) {
    bytes m = message;
    m[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(ed25519Verify(publicKey, m, signature)) << "message bit " << i;
  }
  // Bits 0 to 255 fall in the first 32 signature bytes and bits 256 to 511 in the last 32, so both
  // halves are probed, including each edge.
  for (std::size_t i : {0u, 100u, 255u, 256u, 400u, 511u}) {
    bytes s = signature;
    s[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(ed25519Verify(publicKey, message, s)) << "signature bit " << i;
  }
  bytes otherKey = publicKey;
  otherKey[0] ^= 1;
  EXPECT_FALSE(ed25519Verify(otherKey, message, signature));
  // Appending a zero byte changes the message even though none of its existing bits change.
  bytes extended = message;
  extended.push_back(0);
  EXPECT_FALSE(ed25519Verify(publicKey, extended, signature));
}

TEST(Ed25519, WrongLengthsAreRefusedNotFatal) {
  const auto& v = rfc8032[0];
  const bytes publicKey = hex(v.publicKey);
  const bytes signature = hex(v.signature);
  const bytes shortKey(publicKey.begin(), publicKey.end() - 1);
  bytes longKey = publicKey;
  longKey.push_back(0);
  const bytes shortSig(signature.begin(), signature.end() - 1);
  bytes longSig = signature;
  longSig.push_back(0);

  // An empty braced argument is an empty view; every wrong length here must give false before any
  // OpenSSL call.
  EXPECT_FALSE(ed25519Verify(shortKey, {}, signature));
  EXPECT_FALSE(ed25519Verify(longKey, {}, signature));
  EXPECT_FALSE(ed25519Verify({}, {}, signature));
  EXPECT_FALSE(ed25519Verify(publicKey, {}, shortSig));
  EXPECT_FALSE(ed25519Verify(publicKey, {}, longSig));
  EXPECT_FALSE(ed25519Verify(publicKey, {}, {}));
  // All-ones is not a valid point encoding.
  EXPECT_FALSE(ed25519Verify(bytes(32, 0xff), {}, signature));

  // Lengths 0, 31, 33 and 64 sit on each side of the valid 32 and at double it; both functions
  // must give the same error text.
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    const bytes seed(n, 7);
    auto pair = ed25519KeyPairFromSeed(seed);
    ASSERT_FALSE(pair) << n;
    EXPECT_EQ(pair.error().text(), "invalid ed25519 seed length");
    auto sig = ed25519Sign(seed, asBytes("x"));
    ASSERT_FALSE(sig) << n;
    EXPECT_EQ(sig.error().text(), "invalid ed25519 seed length");
  }
}

TEST(Ed25519, GeneratedPairsSignAndDiffer) {
  auto a = generateEd25519KeyPair();
  auto b = generateEd25519KeyPair();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->publicKey.size(), 32u);
  EXPECT_EQ(a->seed.size(), 32u);
  EXPECT_NE(a->seed, b->seed);
  // Rebuilding from the generated seed must give the same public key, which ties generation to
  // ed25519KeyPairFromSeed.
  EXPECT_EQ(ed25519KeyPairFromSeed(a->seed)->publicKey, a->publicKey);
  auto sig = ed25519Sign(a->seed, asBytes("payload"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519Verify(a->publicKey, asBytes("payload"), *sig));
  EXPECT_FALSE(ed25519Verify(b->publicKey, asBytes("payload"), *sig));
}

TEST(Digest, KnownAnswers) {
  // Empty input exercises the path where dataOf supplies a non-null pointer.
  EXPECT_EQ(hexOf(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexOf(sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexOf(md5({})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexOf(md5(asBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, HmacKnownAnswers) {
  const bytes key20(20, 0x0b);
  const bytes longKey(131, 0xaa);
  // RFC 4231 cases 1, 2 and 6 (key longer than the block).
  EXPECT_EQ(hexOf(hmacSha256(key20, asBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hexOf(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hexOf(hmacSha256(longKey, asBytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // RFC 2202 cases 1 and 2.
  EXPECT_EQ(hexOf(hmacSha1(key20, asBytes("Hi There"))), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hexOf(hmacSha1(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // An empty key is a valid key, not "no key".
  EXPECT_EQ(hexOf(hmacSha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(hexOf(hmacSha1({}, {})), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(Digest, Crc32) {
  // "123456789" is the usual CRC-32 check input; empty input gives 0 because the initial and final
  // inversions cancel.
  EXPECT_EQ(crc32(asBytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  EXPECT_EQ(crc32(asBytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Random, FillsAndDiffers) {
  // A request for zero bytes returns an empty vector, and fillRandom makes no RNG call.
  EXPECT_TRUE(randomBytes(0).empty());
  const bytes a = randomBytes(32);
  const bytes b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  std::array<std::uint8_t, 64> buf{};
  fillRandom(buf);
  EXPECT_NE(buf, (std::array<std::uint8_t, 64>{}));
}

TEST(UUID, SetsVersionAndVariant) {
  const struct {
    std::uint8_t fill;
    std::string_view want;
  } cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
  };
  // With fill 0x00, byte 6 becomes 0x40 and byte 8 becomes 0x80; with 0xff they become 0x4f and
  // 0xbf, which gives the "4fff" and "bfff" groups.
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> raw{};
    raw.fill(c.fill);
    EXPECT_EQ(uuidFromBytes(raw), c.want);
  }
  std::array<std::uint8_t, 16> seq{};
  // Byte i is i*17, giving 0x00, 0x11 up to 0xff. Only byte 6 changes (0x66 to 0x46), because byte
  // 8 (0x88) already has the variant bits.
  for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(uuidFromBytes(seq), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(UUID, RandomIsWellFormedAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string u = randomUUID();
    ASSERT_EQ(u.size(), 36u) << u;
    // Positions 8, 13, 18 and 23 are where the dashes land in the 8-4-4-4-12 layout.
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[pos], '-') << u;
    std::string digits;
    for (char c : u) {
      if (c != '-') digits.push_back(c);
    }
    EXPECT_TRUE(isLowerHex(digits, 32)) << u;
    // Position 14 is the first digit of the third group, which is the high nibble of byte 6.
    EXPECT_EQ(u[14], '4') << u;
    // Position 19 is the high nibble of byte 8, whose top bits are 10, so it is 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  // The set keeps only distinct strings, so any repeat among the 100 would make it smaller.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ConstantTimeEqual, Cases) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", "secret!", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  // Each pair runs both ways so the result cannot depend on argument order. The embedded NUL case
  // shows that the whole length is compared, not a C string.
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEqual(asBytes(c.a), asBytes(c.b)), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(constantTimeEqual(asBytes(c.b), asBytes(c.a)), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace platform
