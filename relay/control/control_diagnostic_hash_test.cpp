/*
 * Checks that diagnostic hashes fold letter case before hashing, for ASCII, device UUIDs and
 * non-ASCII letters alike, while still telling different text apart. Also checks that the short
 * hash equals the first 12 characters of the 64-character full hash.
 */
#include "relay/control/control_diagnostic_hash.hpp"

#include <gtest/gtest.h>

namespace control {
namespace {

TEST(DiagnosticHash, LowerCasesEveryLetterBeforeHashing) {
  // SHA-256("abc").
  EXPECT_EQ(fullDiagnosticHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Equal hashes here rely on lower-casing happening before SHA-256.
  EXPECT_EQ(fullDiagnosticHash("ABC"), fullDiagnosticHash("abc"));
  const std::string device = "4C0F7A1E-93B2-4D55-8A0E-1F2B3C4D5E6F";
  EXPECT_EQ(fullDiagnosticHash(device), fullDiagnosticHash("4c0f7a1e-93b2-4d55-8a0e-1f2b3c4d5e6f"));
  // Letters outside ASCII lower-case too: "ÄÖÜ ΣΑΣ" and "äöü σασ".
  EXPECT_EQ(fullDiagnosticHash("\u00c4\u00d6\u00dc \u03a3\u0391\u03a3"),
            fullDiagnosticHash("\u00e4\u00f6\u00fc \u03c3\u03b1\u03c3"));
  EXPECT_NE(fullDiagnosticHash("abc"), fullDiagnosticHash("abd"));
}

TEST(DiagnosticHash, ShortHashIsThePrefixOfTheFullHash) {
  // Includes the empty string and a non-ASCII letter, so the prefix relation holds at those edges
  // too.
  for (std::string_view text : {"", "abc", "[2001:db8::1]", "Mac Studio \u00c9"}) {
    const std::string full = fullDiagnosticHash(text);
    ASSERT_EQ(full.size(), 64u);
    EXPECT_EQ(shortDiagnosticHash(text), full.substr(0, 12)) << text;
    auto raw = controlDiagnosticHash(text);
    EXPECT_EQ(raw.size(), 32u);
  }
}

}  // namespace
}  // namespace control
