/*
 * Tests the two record builders: one full Mac record field by field, a table of feeds that must
 * parse (with the notes chosen) or fail with errInvalidUpdateFeed, the 65536-byte bound at and
 * past its edge, and which revisions yield a server record.
 */
#include "relay/management/zellquarry_release_feed_codec.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace management {
namespace {

// A fixed clock value, so releasedAt can be compared exactly.
constexpr std::int64_t now = 1767225600000;  // 2026-01-01
const std::string revision = "0123456789abcdef0123456789abcdef01234567";

// Doubled braces are fmt's escape for literal ones. `notes` is pasted unquoted as raw JSON, so a
// row can give an object, an empty list or a value of the wrong type.
std::string feed(std::string version, std::string build, std::string url, std::string notes) {
  return fmt::format(R"({{"version":"{}","build":"{}","downloadURL":"{}","notes":{}}})", version, build, url, notes);
}
// The default revision makes a valid download path; rows pass other revisions to hit the pattern's
// edges.
std::string downloadURL(const std::string& rev = revision) {
  return "https://updates.example.com/downloads/macos/" + rev + "/App.dmg";
}

TEST(MacUpdateFeed, ParsesTheMacRecord) {
  // Both languages are present, so the zh-Hans list is the one kept.
  auto r = parseMacUpdateFeed(feed("1.4.2", "1402", downloadURL(), R"({"zh-Hans":["修复"],"en":["Fixes"]})"), now);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "auto-mac-1402");
  EXPECT_EQ(r->platform, "mac");
  EXPECT_EQ(r->version, "1.4.2 (1402)");
  EXPECT_EQ(r->channel, "inAppUpdate");
  EXPECT_EQ(r->revision, "01234567");
  EXPECT_EQ(r->notes, std::vector<std::string>{"修复"});
  EXPECT_EQ(r->releasedAt, now);
  EXPECT_EQ(r->source, "admin");
}

TEST(MacUpdateFeed, Table) {
  struct row {
    const char* name;
    std::string data;
    bool ok;
    // Left empty for rows that must fail; notes are compared only when parsing succeeds.
    std::vector<std::string> notes = {};
  };
  const std::string zh = R"({"zh-Hans":["中文"]})";
  for (const row& r : {
           // Accepted rows come first, then refusals from the notes choice, version and build
           // shapes, the download path, field types, validRelease's note rules and JSON framing.
           row{"zh-Hans notes", feed("1.0.0", "1", downloadURL(), zh), true, {"中文"}},
           row{"en only", feed("1.0.0", "1", downloadURL(), R"({"en":["English"]})"), true, {"English"}},
           row{"empty zh-Hans falls back to en", feed("1.0.0", "1", downloadURL(), R"({"zh-Hans":[],"en":["E"]})"),
               true, {"E"}},
           row{"unknown keys ignored",
               R"({"version":"1.0.0","build":"9","downloadURL":")" + downloadURL() +
                   R"(","notes":{"en":["a"]},"minimumSystem":"13.0","extra":{"x":[1]}})",
               true, {"a"}},
           row{"largest parts", feed("999.999.999", "999999", downloadURL(), zh), true, {"中文"}},
           row{"fr only", feed("1.0.0", "1", downloadURL(), R"({"fr":["Français"]})"), false},
           row{"empty zh-Hans without en", feed("1.0.0", "1", downloadURL(), R"({"zh-Hans":[]})"), false},
           row{"no notes", R"({"version":"1.0.0","build":"1","downloadURL":")" + downloadURL() + "\"}", false},
           row{"two-part version", feed("1.4", "1", downloadURL(), zh), false},
           row{"four-digit part", feed("1.1000.0", "1", downloadURL(), zh), false},
           row{"build with a leading zero", feed("1.0.0", "0123", downloadURL(), zh), false},
           row{"seven-digit build", feed("1.0.0", "1234567", downloadURL(), zh), false},
           row{"no revision path", feed("1.0.0", "1", "https://updates.example.com/App.dmg", zh), false},
           row{"upper-case revision", feed("1.0.0", "1", downloadURL("0123456789ABCDEF0123456789ABCDEF01234567"), zh),
               false},
           row{"short revision", feed("1.0.0", "1", downloadURL("0123456789abcdef"), zh), false},
           row{"revision path without its slash",
               feed("1.0.0", "1", "https://u.example.com/downloads/macos/" + revision, zh), false},
           row{"version of another type",
               R"({"version":1,"build":"1","downloadURL":")" + downloadURL() + R"(","notes":{"en":["a"]}})", false},
           row{"notes of another type", feed("1.0.0", "1", downloadURL(), R"({"en":"a"})"), false},
           row{"13 notes", feed("1.0.0", "1", downloadURL(),
                                R"({"en":["1","2","3","4","5","6","7","8","9","10","11","12","13"]})"),
               false},
           row{"note with a leading space", feed("1.0.0", "1", downloadURL(), R"({"en":[" a"]})"), false},
           row{"note with a tab", feed("1.0.0", "1", downloadURL(), R"({"en":["a\tb"]})"), false},
           row{"not an object", "[1,2]", false},
           row{"two values", feed("1.0.0", "1", downloadURL(), zh) + "{}", false},
           row{"not JSON", "version=1.0.0", false},
       }) {
    auto got = parseMacUpdateFeed(r.data, now);
    EXPECT_EQ(got.has_value(), r.ok) << r.name;
    if (got) {
      EXPECT_EQ(got->notes, r.notes) << r.name;
    } else {
      // Every refusal, JSON errors included, must surface as errInvalidUpdateFeed rather than a
      // lower-level error.
      EXPECT_TRUE(got.error().is(errInvalidUpdateFeed)) << r.name << ": " << got.error().text();
    }
  }
}

TEST(MacUpdateFeed, RefusesAFeedAboveTheBound) {
  // Trailing spaces are valid JSON whitespace, so only the size decides these two cases.
  const std::string pad(releaseFeedMaxBytes, ' ');
  const std::string data = feed("1.0.0", "1", downloadURL(), R"({"en":["a"]})");
  // data plus (65536 - data.size()) spaces is exactly 65536 bytes and is accepted; data plus 65536
  // spaces is over the bound and refused.
  EXPECT_TRUE(parseMacUpdateFeed(data + std::string(releaseFeedMaxBytes - data.size(), ' '), now));
  EXPECT_FALSE(parseMacUpdateFeed(data + pad, now));
}

TEST(ServerReleaseRecord, FullRevisionsOnly) {
  auto r = serverReleaseRecord(revision, now);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "auto-server-01234567");
  EXPECT_EQ(r->platform, "server");
  EXPECT_EQ(r->version, "01234567");
  EXPECT_EQ(r->channel, "production");
  EXPECT_EQ(r->revision, "01234567");
  EXPECT_EQ(r->notes, std::vector<std::string>{"正式服务器更新到代码版本 01234567。"});
  EXPECT_EQ(r->releasedAt, now);
  // The test requires validRelease to accept the record, although serverReleaseRecord itself does
  // not call it.
  EXPECT_TRUE(validRelease(now, *r));
  // Refused: all zeros, 7 digits, empty, upper case, 41 digits, and a non-hexadecimal first
  // character.
  for (const char* other : {"0000000000000000000000000000000000000000", "0123456", "",
                            "0123456789ABCDEF0123456789ABCDEF01234567", "0123456789abcdef0123456789abcdef012345678",
                            "g123456789abcdef0123456789abcdef01234567"})
    EXPECT_FALSE(serverReleaseRecord(other, now)) << other;
}

}  // namespace
}  // namespace management
