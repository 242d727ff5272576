/*
 * Tests lowerCase, trimSpace and codePointCount. A shared table of named cases covers ASCII,
 * multi-byte and supplementary-plane letters, mappings that must stay per code point, and invalid
 * sequences that must become one U+FFFD per rejected byte. The same table drives the idempotence
 * check, so every new case is also tested there.
 */
#include "relay/platform/unicode.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct lowerCaseCase {
  std::string_view name;
  std::string_view in;
  std::string_view want;
};

// Each case's name is streamed into the failure message, so a failing row is identified without an
// index.
const lowerCaseCase cases[] = {
    {"empty", "", ""},
    {"ascii", "Hello, World 123 @[`{", "hello, world 123 @[`{"},
    {"ascii lower stays", "already-lower_0.9", "already-lower_0.9"},
    {"uuid", "3F2504E0-4F89-41D3-9A0C-0305E82C3301", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
    {"umlauts", "\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},
    {"mixed ascii and umlaut", "Gr\xC3\x9C\xC3\x9F" "E", "gr\xC3\xBC\xC3\x9F" "e"},  // ß is already lower case
    {"dotted capital I", "\xC4\xB0", "i"},
    {"greek sigma per code point", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},
    {"kelvin sign", "\xE2\x84\xAA", "k"},
    {"lower form longer in utf-8", "\xC8\xBA", "\xE2\xB1\xA5"},  // U+023A -> U+2C65
    {"supplementary plane", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 -> U+10428
    {"valid replacement character stays", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    {"lone continuation byte", "A\x80" "B", "a\xEF\xBF\xBD" "b"},
    {"truncated sequence, one per byte", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"truncated then ascii", "\xE2\x82Z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
    {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong three bytes", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"invalid lead byte", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
};

TEST(LowerCase, Table) {
  for (const auto& c : cases) {
    EXPECT_EQ(lowerCase(c.in), c.want) << c.name;
  }
}

TEST(LowerCase, EmbeddedNulIsKept) {
  // The length argument keeps the NUL; constructing from the literal alone would stop at the first
  // byte.
  const std::string in("A\0B", 3);
  EXPECT_EQ(lowerCase(in), std::string("a\0b", 3));
}

TEST(LowerCase, Idempotent) {
  for (const auto& c : cases) {
    const std::string once = lowerCase(c.in);
    // This holds for invalid input too, because the replacement U+FFFD emitted on the first pass
    // is valid and stays the same on the second.
    EXPECT_EQ(lowerCase(once), once) << c.name;
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("\u00a0\u3000x\u2028"), "x");
  EXPECT_EQ(trimSpace(" \u200b "), "\u200b");  // ZERO WIDTH SPACE is not white space
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace(""), "");
  // An invalid byte is not white space, so it stays between the trimmed blanks.
  EXPECT_EQ(trimSpace(" \xff "), "\xff");  // an invalid byte is kept
  // One ASCII letter, a two-byte and a four-byte code point, and one invalid byte count as four.
  EXPECT_EQ(codePointCount("a\u00e9\U0001F600\xff"), 4u);
}

}  // namespace
}  // namespace platform
