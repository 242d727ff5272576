/*
 * Tests the encoders and the strict decoders: RFC 4648 vectors for both base64 flavours, round
 * trips over many lengths, and tables of refused texts. Each refused text is paired with the exact
 * offset or message the decoder must report. These tables are the main record of which offending
 * byte wins when a text has several problems.
 */
#include "relay/platform/encoding.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// One plain text with its padded standard form and its unpadded URL form.
struct vector64 {
  std::string_view plain;
  std::string_view standard;
  std::string_view url;
};

// RFC 4648 section 10 vectors; the URL form is the same without padding.
constexpr vector64 rfcVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, KnownVectors) {
  for (const auto& v : rfcVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(encodeBase64(asBytes(v.plain)), v.standard);
    EXPECT_EQ(encodeBase64URL(asBytes(v.plain)), v.url);
    auto s = decodeBase64(v.standard);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(asText(*s), v.plain);
    auto u = decodeBase64URL(v.url);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(asText(*u), v.plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // 0xfb 0xff 0xbf splits into the sextets 62, 63, 62, 63, which are exactly the two characters
  // where the alphabets differ.
  const bytes data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(encodeBase64(data), "+/+/");
  EXPECT_EQ(encodeBase64URL(data), "-_-_");
  EXPECT_FALSE(decodeBase64("-_-_"));
  EXPECT_FALSE(decodeBase64URL("+/+/"));
  EXPECT_EQ(*decodeBase64URL("-_-_"), data);
}

TEST(Base64, RoundTripsEveryLengthUpTo70) {
  for (std::size_t n = 0; n <= 70; ++n) {
    bytes data(n);
    // Byte values depend on both i and n, so each length encodes different data.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + n * 11 + 0x80);
    const std::string s = encodeBase64(data);
    // The padded length is 4 characters for each started group of three bytes: n = 4 gives 8.
    EXPECT_EQ(s.size(), (n + 2) / 3 * 4);
    auto back = decodeBase64(s);
    ASSERT_TRUE(back) << n << ": " << back.error().text();
    EXPECT_EQ(*back, data) << n;

    const std::string u = encodeBase64URL(data);
    EXPECT_EQ(u.find('='), std::string::npos);
    auto backURL = decodeBase64URL(u);
    ASSERT_TRUE(backURL) << n << ": " << backURL.error().text();
    EXPECT_EQ(*backURL, data) << n;
  }
}

struct refusal {
  std::string_view text;
  std::size_t offset;
};

TEST(Base64, StandardRefusals) {
  // Offsets follow the decoder. "Zg" runs out at j = 2 and reports the text length, 2. "Zg=" finds
  // '=' at 2 with nothing after it and reports 3. "QR==" gives acc 0x411, whose low 4 bits are not
  // zero, and that is reported at 1.
  const refusal cases[] = {
      {"Zg", 2},          // missing padding
      {"Zg=", 3},         // one of two padding bytes missing
      {"Zm9", 3},         // length not a multiple of 4
      {"Z", 1},
      {"Zg===", 4},       // extra padding
      {"Zm8==", 4},
      {"Zg==Zg==", 4},    // data after padding
      {"Zm9v====", 4},    // padding as a whole quantum
      {"Z===", 1},        // '=' too early in the quantum
      {"=Zm9", 0},
      {"Zg=g", 3},        // '=' followed by data
      {"QR==", 1},        // non-zero trailing bits (one byte)
      {"Zm9=", 2},        // non-zero trailing bits (two bytes)
      {"Zm9v\n", 4},      // newline is not skipped
      {"Zm9v\r\nYmFy", 4},
      {"Zm 9v", 2},       // space
      {"Zm9*", 3},        // non-alphabet
      {"Zm9-", 3},        // URL alphabet
      {std::string_view("Zm\0v", 4), 2},
      {"Zm9\xc3", 3},     // high byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = decodeBase64(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(Base64, MinimalPaddedFormsAccepted) {
  // Minimal forms: zero unused bits and exactly the padding needed.
  auto q = decodeBase64("QQ==");
  ASSERT_TRUE(q);
  EXPECT_EQ(asText(*q), "A");
  auto two = decodeBase64("QUE=");
  ASSERT_TRUE(two);
  EXPECT_EQ(asText(*two), "AA");
  auto empty = decodeBase64("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Base64, URLRefusals) {
  // "Z" alone reports offset 0, the start of its quantum; "Zm9vY" reports 4 for the same reason.
  const refusal cases[] = {
      {"Zg==", 2},   // padding is not part of the URL form
      {"Zm8=", 3},
      {"Z", 0},      // a lone character
      {"Zm9vY", 4},
      {"QR", 1},     // non-zero trailing bits
      {"Zm9", 2},
      {"Zm9+", 3},   // standard alphabet
      {"Zm9/", 3},
      {"Zm\n9v", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = decodeBase64URL(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
  // The unpadded form of a single byte is two characters.
  auto q = decodeBase64URL("QQ");
  ASSERT_TRUE(q);
  EXPECT_EQ(asText(*q), "A");
}

TEST(Hex, EncodesLowercaseAndDecodesBothCases) {
  const bytes data = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(encodeHex(data), "0001abcdefff");
  EXPECT_EQ(encodeHex({}), "");
  // Upper, lower and mixed case all decode to the same bytes.
  for (std::string_view text : {"0001abcdefff", "0001ABCDEFFF", "0001AbCdEfFf"}) {
    auto r = decodeHex(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, data) << text;
  }
  auto empty = decodeHex("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Hex, Refusals) {
  // Non-printable bytes appear only as U+ code points; the quoted character is added only for
  // printable ASCII.
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"a", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // bad byte wins over odd length
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = decodeHex(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
}

TEST(Hex, IsLowerHex) {
  const struct {
    std::string_view text;
    std::size_t length;
    bool want;
  } cases[] = {
      {"", 0, true},
      {"0123456789abcdef", 16, true},
      {"0123456789abcdef", 15, false},
      {"0123456789abcdef", 17, false},
      {"0123456789ABCDEF", 16, false},
      {"012345678g", 10, false},
      {"01234 6789", 10, false},
  };
  // The length must match exactly, and uppercase is refused, unlike in decodeHex.
  for (const auto& c : cases) {
    EXPECT_EQ(isLowerHex(c.text, c.length), c.want) << c.text << " " << c.length;
  }
  EXPECT_TRUE(isLowerHex(std::string(64, 'f'), 64));
}

}  // namespace
}  // namespace platform
