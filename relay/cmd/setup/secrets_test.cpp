/*
 * Checks the encoders against fixed vectors and the secret makers through randomSource. A counting
 * source makes their output predictable, systemRandom is checked for distinct draws, and a failing
 * source must pass its error text through unchanged.
 */
#include "relay/cmd/setup/secrets.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace setup {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  // A view over the string's own bytes, with no copy, so it is only valid while s is.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SetupSecrets, Base64Vectors) {
  struct row {
    const char* in;
    const char* padded;
    const char* url;
  };
  // RFC 4648 section 10, and bytes that differ between the two alphabets.
  const row rows[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  // The URL form equals the padded one without '=', except in the last row, where '+' and '/'
  // become '-' and '_'.
  for (const row& r : rows) {
    EXPECT_EQ(base64Padded(bytesOf(r.in)), r.padded) << r.in;
    EXPECT_EQ(base64URLUnpadded(bytesOf(r.in)), r.url) << r.in;
  }
}

TEST(SetupSecrets, SHA256OfText) {
  EXPECT_EQ(sha256LowerHex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256LowerHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A random source that hands out 0, 1, 2, ... so the encodings can be checked.
randomSource counting() {
  // shared_ptr lets copies of the std::function share one counter, so each call continues where
  // the last one stopped.
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = (*next)++;
    return error();
  };
}

TEST(SetupSecrets, SecretsUseTheirEncodingsAndFreshBytes) {
  randomSource random = counting();
  // Each call draws 32 bytes in turn: the seed gets 0..31, the TURN secret 32..63 and the bearer
  // key 64..95.
  auto seed = newIdentitySeed(random);
  auto turn = newTURNSecret(random);
  auto bearer = newBearerKey(random);
  ASSERT_TRUE(seed && turn && bearer);
  std::vector<std::uint8_t> first(32), second(32), third(32);
  for (int i = 0; i < 32; ++i) {
    first[i] = static_cast<std::uint8_t>(i);
    second[i] = static_cast<std::uint8_t>(32 + i);
    third[i] = static_cast<std::uint8_t>(64 + i);
  }
  EXPECT_EQ(*seed, base64Padded(first));
  EXPECT_EQ(seed->size(), 44u);
  EXPECT_EQ(*turn, base64Padded(second));
  EXPECT_EQ(turn->size(), 44u);
  EXPECT_EQ(*bearer, base64URLUnpadded(third));
  EXPECT_EQ(bearer->size(), 43u);
}

TEST(SetupSecrets, SystemRandomDrawsDistinctSecrets) {
  auto a = newBearerKey(systemRandom);
  auto b = newBearerKey(systemRandom);
  ASSERT_TRUE(a && b);
  // With 32 random bytes per key, equal draws are practically impossible.
  EXPECT_NE(*a, *b);
  auto seed = newIdentitySeed(systemRandom);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), 44u);
  // 32 bytes leave 2 over, so there is exactly one '='.
  EXPECT_EQ(seed->back(), '=');
}

TEST(SetupSecrets, RandomFailureEndsWithItsText) {
  randomSource broken = [](std::span<std::uint8_t>) { return error("random source exhausted"); };
  for (auto draw : {newIdentitySeed, newTURNSecret, newBearerKey}) {
    auto r = draw(broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "random source exhausted");
  }
}

}  // namespace
}  // namespace setup
