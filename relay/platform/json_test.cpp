/*
 * Tests the record codec in platform::json. Each sample struct gets a jsonFields overload that
 * returns a tuple of field descriptors, tying each member to its JSON name and, where marked, to
 * omitEmpty. decode reads text no longer than a byte bound into a record, and encode, encodeLine
 * and writer turn a record back into text. parse and parseFirst build a tree of values instead.
 * The tests cover strict rejection, null against empty, key matching without case, escaping,
 * number text, key sorting, boxed members and text that follows the first value.
 */
#include "relay/platform/json.hpp"

#include <gtest/gtest.h>

namespace sample {

struct inner {
  std::string name;
  std::optional<std::vector<std::string>> tags;  // null and [] kept apart
  friend bool operator==(const inner&, const inner&) = default;
};
// Field list for inner in declaration order. encode writes members in this order unless
// sortRecordKeys is set, as JSONWrite.SortedRecordKeys shows.
constexpr auto jsonFields(const inner*) {
  using namespace platform::json;
  return std::tuple{field("name", &inner::name), field("tags", &inner::tags)};
}

struct outer {
  std::uint16_t version = 0;
  std::string operation;
  std::optional<inner> delegated;
  std::string exchangeID;
  std::vector<std::string> messageIDs;
  std::uint64_t expiresAtMilliseconds = 0;
  platform::bytes payload;
  std::uint32_t count = 0;
  bool accepted = false;
  double ratio = 0;
  std::map<std::string, std::uint64_t> totals;
};
// Members marked omitEmpty are dropped from output while they hold their default or empty value.
// totals has no mark, so an empty map is still written, and it comes out as null (see
// JSONWrite.DeclarationOrderOmitEmptyAndNullLists).
constexpr auto jsonFields(const outer*) {
  using namespace platform::json;
  return std::tuple{field("version", &outer::version),
                    field("operation", &outer::operation),
                    field("delegated", &outer::delegated, omitEmpty),
                    field("exchangeID", &outer::exchangeID, omitEmpty),
                    field("messageIDs", &outer::messageIDs, omitEmpty),
                    field("expiresAtMilliseconds", &outer::expiresAtMilliseconds),
                    field("payload", &outer::payload, omitEmpty),
                    field("count", &outer::count, omitEmpty),
                    field("accepted", &outer::accepted),
                    field("ratio", &outer::ratio, omitEmpty),
                    field("totals", &outer::totals)};
}

// The same member boxed and as an optional, which must read and write alike.
struct holder {
  platform::boxed<inner> box;
  std::optional<inner> opt;
  platform::boxed<inner> omitted;
  // Equality leaves out opt on purpose, so the boxed tests below compare only the two boxed
  // members.
  friend bool operator==(const holder& a, const holder& b) {
    return a.box == b.box && a.omitted == b.omitted;
  }
};
constexpr auto jsonFields(const holder*) {
  using namespace platform::json;
  return std::tuple{field("box", &holder::box), field("opt", &holder::opt),
                    field("omitted", &holder::omitted, omitEmpty)};
}

}  // namespace sample

namespace platform::json {
namespace {

using sample::inner;
using sample::outer;

// Byte limit passed to every decode and parse call, 65536 here, so that no test trips the size
// check by accident.
constexpr std::size_t bound = 1 << 16;

TEST(JSONRead, DecodesRecordAndNestedOptional) {
  // expiresAtMilliseconds carries the largest uint64 value to show the full range reads back.
  // totals is given out of key order, and ratio is the only field with a fraction.
  auto r = decode<outer>(
      R"({"version":2,"operation":"leaseUpsert","delegated":{"name":"a/b","tags":[]},)"
      R"("messageIDs":["x","y"],"expiresAtMilliseconds":18446744073709551615,)"
      R"("payload":"AAEC","accepted":true,"ratio":0.5,"totals":{"b":2,"a":1}})",
      bound);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, 2);
  EXPECT_EQ(r->operation, "leaseUpsert");
  ASSERT_TRUE(r->delegated);
  EXPECT_EQ(r->delegated->name, "a/b");
  ASSERT_TRUE(r->delegated->tags);
  EXPECT_TRUE(r->delegated->tags->empty());
  EXPECT_EQ(r->messageIDs, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r->expiresAtMilliseconds, 18446744073709551615ull);
  EXPECT_EQ(r->payload, (bytes{0, 1, 2}));
  EXPECT_TRUE(r->accepted);
  EXPECT_DOUBLE_EQ(r->ratio, 0.5);
  EXPECT_EQ(r->totals.at("a"), 1u);
}

// A null on a plain member leaves its default, so version stays 0 and the lists stay empty. A null
// on the optional tags leaves it without a value, unlike the [] in the previous test, which gives
// an empty vector.
TEST(JSONRead, NullMeansAbsentAndKeepsNullApartFromEmptyList) {
  auto r = decode<outer>(
      R"({"version":null,"delegated":{"name":"n","tags":null},"messageIDs":null,"payload":null})",
      bound);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, 0);
  ASSERT_TRUE(r->delegated);
  EXPECT_FALSE(r->delegated->tags.has_value());
  EXPECT_TRUE(r->messageIDs.empty());
  EXPECT_TRUE(r->payload.empty());

  // A null for an optional record leaves the optional unset rather than holding an empty inner.
  auto absent = decode<outer>(R"({"delegated":null})", bound);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->delegated);
}

// Members match their field whatever the case, and repeats apply in text order. version is set to
// 1 and then 3; operation goes "a", "b", then "c", so the last repeat wins.
TEST(JSONRead, MemberNamesMatchWithoutCaseAndLastRepeatWins) {
  auto r = decode<outer>(R"({"VERSION":1,"Operation":"a","version":3,"operation":"b","OPERATION":"c"})",
                         bound);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, 3);
  EXPECT_EQ(r->operation, "c");

  // KELVIN SIGN folds to "k", LONG S to "s" (simple case folding).
  EXPECT_TRUE(keyMatches("\xE2\x84\xAA" "ey", "key"));
  EXPECT_TRUE(keyMatches("\xC5\xBF" "tate", "state"));
  EXPECT_FALSE(keyMatches("\xC5\xBF" "tate", "ktate"));
  // Only whole keys match: a prefix of the name fails, and so does a longer key.
  EXPECT_FALSE(keyMatches("versio", "version"));
  EXPECT_FALSE(keyMatches("versions", "version"));
}

// A repeated record replaces the earlier value outright and does not merge into it. tags from the
// first "delegated" is gone and is back to nullopt.
TEST(JSONRead, RepeatedRecordReplacesWhole) {
  auto r = decode<outer>(R"({"delegated":{"name":"first","tags":["t"]},"delegated":{"name":"second"}})",
                         bound);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->delegated->name, "second");
  EXPECT_FALSE(r->delegated->tags.has_value());
}

struct refusal {
  const char* name;
  std::string text;
};

TEST(JSONRead, RefusesWhatTheFormatDoesNotAllow) {
  // Each text must fail to decode. Unsigned members take only plain digits within the member's
  // range, and 65536 is one past the uint16 maximum. Types must match exactly. Only whitespace may
  // follow the value. base64 must be padded and use the standard alphabet. The top level must be
  // an object, and the UTF-8 must be valid.
  const refusal cases[] = {
      {"unknown key", R"({"version":2,"extra":1})"},
      {"unknown key in nested record", R"({"delegated":{"name":"x","other":1}})"},
      {"fraction in unsigned", R"({"version":2.0})"},
      {"exponent in unsigned", R"({"expiresAtMilliseconds":1e3})"},
      {"negative unsigned", R"({"count":-1})"},
      {"negative zero unsigned", R"({"count":-0})"},
      {"uint16 overflow", R"({"version":65536})"},
      {"uint32 overflow", R"({"count":4294967296})"},
      {"uint64 overflow", R"({"expiresAtMilliseconds":18446744073709551616})"},
      {"string for number", R"({"version":"2"})"},
      {"number for string", R"({"operation":2})"},
      {"number for boolean", R"({"accepted":1})"},
      {"second value", R"({"version":2} {"version":2})"},
      {"trailing garbage", R"({"version":2}x)"},
      {"unpadded base64", R"({"payload":"AAE"})"},
      {"bad base64 alphabet", R"({"payload":"AA-_"})"},
      {"array for record", R"([])"},
      {"invalid UTF-8", std::string("{\"operation\":\"\xff\"}")},
      {"empty input", ""},
      {"truncated", R"({"version":2)"},
      {"comment", R"({"version":2 /* c */})"},
  };
  for (const auto& c : cases) {
    auto r = decode<outer>(c.text, bound);
    EXPECT_FALSE(r) << c.name;
  }
}

// The bound is inclusive: text of exactly the bound length decodes, and one byte more fails with
// the size message rather than any parse error.
TEST(JSONRead, SizeBoundComesFirst) {
  std::string text = R"({"version":2})";
  EXPECT_TRUE(decode<outer>(text, text.size()));
  auto r = decode<outer>(text, text.size() - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: input exceeds maximum size");
}

// By default the unknown key is named in the error. With allowUnknownFields the whole unknown
// value, nested object and array included, is skipped and the known members still decode.
TEST(JSONRead, UnknownFieldTextAndLenientMode) {
  auto r = decode<outer>(R"({"surprise":true})", bound);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: unknown field \"surprise\"");
  auto lenient = decode<outer>(R"({"surprise":{"deep":[1]},"version":2})", bound,
                               decodeOptions{.allowUnknownFields = true});
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->version, 2);
}

TEST(JSONRead, WhiteSpaceAroundTheValueIsFine) {
  EXPECT_TRUE(decode<outer>(" \r\n\t{\"version\":2}\n\n", bound));
}

// The first encode shows every omitEmpty member dropped at its default, while non-marked defaults
// stay, and the empty totals map is written as null. In the second, totals comes out as a then b
// because std::map keeps keys ordered. 1e21 is written in exponent form, an empty tags vector as
// [], and the bytes 0xfb 0xff as padded standard base64.
TEST(JSONWrite, DeclarationOrderOmitEmptyAndNullLists) {
  outer o;
  o.version = 2;
  o.operation = "x";
  EXPECT_EQ(encode(o),
            R"({"version":2,"operation":"x","expiresAtMilliseconds":0,"accepted":false,"totals":null})");
  o.delegated = inner{"n", std::vector<std::string>{}};
  o.messageIDs = {"a"};
  o.payload = {0xfb, 0xff};
  o.count = 7;
  o.totals = {{"b", 2}, {"a", 1}};
  o.ratio = 1e21;
  EXPECT_EQ(encode(o),
            R"({"version":2,"operation":"x","delegated":{"name":"n","tags":[]},"messageIDs":["a"],)"
            R"("expiresAtMilliseconds":0,"payload":"+/8=","count":7,"accepted":false,"ratio":1e+21,)"
            R"("totals":{"a":1,"b":2}})");
  inner absentTags{"n", std::nullopt};
  EXPECT_EQ(encode(absentTags), R"({"name":"n","tags":null})");
  // encodeLine is encode plus one trailing newline.
  EXPECT_EQ(encodeLine(absentTags), R"({"name":"n","tags":null})" "\n");
}

TEST(JSONWrite, EscapesHTMLLineSeparatorsControlsAndInvalidUTF8) {
  writer w;
  w.string("<a href=\"x\">&</a>\u2028\u2029\x01\n\\/\xff\xc3\xa9");
  EXPECT_EQ(w.take(),
            R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029\u0001\n\\/\ufffdé")");

  // With these options HTML characters stay raw and the slash is escaped instead.
  writer canonical({.escapeHTML = false, .escapeSlash = true});
  canonical.string("<a/b>&");
  EXPECT_EQ(canonical.take(), R"("<a\/b>&")");
}

// A boxed member reads and writes like std::optional. Empty is written as null, or dropped under
// omitEmpty as "omitted" would be, and a nested record missing "tags" reads with tags unset.
TEST(JSONBoxed, ReadsAndWritesAsAnOptionalAndCopiesDeeply) {
  sample::holder h;
  EXPECT_EQ(encode(h), R"({"box":null,"opt":null})");
  h.box = inner{"n", std::nullopt};
  h.opt = inner{"n", std::nullopt};
  h.omitted = inner{"m", std::vector<std::string>{"t"}};
  EXPECT_EQ(encode(h), R"({"box":{"name":"n","tags":null},"opt":{"name":"n","tags":null},)"
                       R"("omitted":{"name":"m","tags":["t"]}})");

  auto read = decode<sample::holder>(R"({"box":{"name":"x"},"opt":null,"omitted":null})", bound);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read->box);
  EXPECT_EQ(read->box->name, "x");
  EXPECT_FALSE(read->omitted);
  // A type error inside the boxed record fails the whole decode.
  EXPECT_FALSE(decode<sample::holder>(R"({"box":{"name":1}})", bound));

  // A copy owns its own value; equality compares values, and empty only
  // equals empty.
  sample::holder copy = h;
  copy.box->name = "changed";
  EXPECT_EQ(h.box->name, "n");
  EXPECT_FALSE(copy == h);
  copy.box->name = "n";
  EXPECT_TRUE(copy == h);
  copy.omitted.reset();
  EXPECT_FALSE(copy == h);
  sample::holder moved = std::move(copy);
  EXPECT_FALSE(copy.box);  // NOLINT: a moved-from box is empty
  EXPECT_EQ(moved.box->name, "n");
}

TEST(JSONWrite, NumbersAsWritten) {
  // Writes one number with a fresh writer and returns its text.
  auto num = [](double d) {
    writer w;
    w.number(d);
    return w.take();
  };
  // Integral values print without a fraction, even 1e20, which prints as 21 digits, while the
  // previous test wrote 1e21 as "1e+21". Small magnitudes use an exponent with no plus sign and no
  // leading zeros, as in "1e-7".
  EXPECT_EQ(num(0), "0");
  EXPECT_EQ(num(0.1), "0.1");
  EXPECT_EQ(num(100), "100");
  EXPECT_EQ(num(1e20), "100000000000000000000");
  EXPECT_EQ(num(1e-7), "1e-7");
  EXPECT_EQ(num(-2.5e-10), "-2.5e-10");
  EXPECT_EQ(num(123456.789), "123456.789");
}

// Sorting applies to record member names only: the array keeps its element order ["b","a"].
// codec<inner>::write can also be driven on a writer directly.
TEST(JSONWrite, SortedRecordKeys) {
  inner i{"n", std::vector<std::string>{"b", "a"}};
  writer w({.sortRecordKeys = true});
  codec<inner>::write(w, i);
  EXPECT_EQ(w.take(), R"({"name":"n","tags":["b","a"]})");
  outer o;
  o.operation = "op";
  // Sorted output still drops omitEmpty members: only the five non-marked fields appear,
  // alphabetically.
  EXPECT_EQ(encode(o, {.sortRecordKeys = true}),
            R"({"accepted":false,"expiresAtMilliseconds":0,"operation":"op","totals":null,"version":0})");
}

// outer has no operator==, so the round trip compares the encoded text of the two records. The
// values sit at the edges: the uint16 and uint64 maxima, characters the writer escapes, and a
// negative fraction.
TEST(JSONRoundTrip, WriteThenReadGivesTheSameRecord) {
  outer o;
  o.version = 65535;
  o.operation = "<&>\u2028";
  o.delegated = inner{"d", std::nullopt};
  o.messageIDs = {"1", "2"};
  o.expiresAtMilliseconds = 18446744073709551615ull;
  o.payload = {1, 2, 3, 4, 5};
  o.ratio = -0.125;
  o.totals = {{"k", 9}};
  auto back = decode<outer>(encode(o), bound);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(encode(*back), encode(o));
}

// parseFirst reads one value and sets trailing to true only when something other than whitespace
// follows it. It also clears the flag on failure, which is why trailing starts as true. Braces and
// escaped quotes inside strings do not end the value. parse succeeds only when the first value is
// the whole input.
TEST(JSONTree, FirstValueAndWhatFollowsIt) {
  struct row {
    std::string text;
    bool ok;
    bool trailing;
  };
  const row rows[] = {
      {"{}", true, false},
      {"  {} {}", true, true},
      {R"({"a":"}"} x)", true, true},
      {R"({"a":"\"}"}x)", true, true},
      {R"([{"a":[1,2]},3]  )", true, false},
      {R"("text" 1)", true, true},
      {"123 4", true, true},
      {"true}", true, true},
      {" \t\r\n{}\n", true, false},
      {"{", false, false},
      {R"({"a":"unterminated)", false, false},
      {"", false, false},
      {"   ", false, false},
      {"}", false, false},
  };
  for (const auto& r : rows) {
    bool trailing = true;
    auto v = parseFirst(r.text, bound, trailing);
    EXPECT_EQ(v.has_value(), r.ok) << r.text;
    EXPECT_EQ(trailing, r.trailing) << r.text;
    EXPECT_EQ(parse(r.text, bound).has_value(), r.ok && !r.trailing) << r.text;
  }
  bool trailing = false;
  // decodeFirst decodes the first object into a record and leaves the second unread, reporting it
  // through trailing.
  auto first = decodeFirst<outer>(R"({"version":7} {"version":8})", bound, trailing);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, 7);
  EXPECT_TRUE(trailing);
  // An unknown field in the first value makes decodeFirst fail even though text follows it.
  EXPECT_FALSE(decodeFirst<outer>(R"({"extra":1} x)", bound, trailing));  // decoding errors first
}

TEST(JSONTree, KeepsRepeatsAndNumberText) {
  // The tree keeps every member, repeats included, so members holds three. A number keeps its
  // source text even beyond 64-bit range, and find("a") yields the second "a" here.
  auto t = parse(R"({"a":1,"a":12345678901234567890123,"b":[true,null,"s"]})", bound);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->members.size(), 3u);
  EXPECT_EQ(t->find("a")->text, "12345678901234567890123");
  const value* b = t->find("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->items.size(), 3u);
  EXPECT_TRUE(b->items[0].boolean);
  EXPECT_TRUE(b->items[1].isNull());
  EXPECT_EQ(b->items[2].text, "s");
  // Nesting 100 arrays deep exceeds the parser's depth limit, so this well-formed text is refused.
  EXPECT_FALSE(parse(std::string(100, '[') + std::string(100, ']'), bound));  // too deep
}

}  // namespace
}  // namespace platform::json
