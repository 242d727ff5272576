/*
 * Tests for the control HTTP helpers, each checked against exact bytes or header order.
 * writeControlJSON replaces the content type, keeps other headers, and writes the answer form:
 * escaped text, omitted or null empty members, sorted map keys and base64 bytes. writeControlError
 * writes four refusal members, with the time in whole milliseconds. securityHeaders puts its four
 * defaults ahead of the inner handler's headers and lets the inner handler replace them.
 * remoteAddressKey is fed ports, brackets and malformed text.
 */
#include "relay/service/control_http_helpers.hpp"

#include <gtest/gtest.h>

#include <map>

#include "relay/service/service_test_support.hpp"

namespace sampleAnswer {

// A nested record, used to see how an absent optional and lists of records come out.
struct item {
  std::string name;
};
constexpr auto jsonFields(const item*) {
  using namespace platform::json;
  return std::tuple{field("name", &item::name)};
}

// One member of each kind the answer form treats specially.
struct answer {
  // Written although it is a plain number, because it has no omitEmpty.
  std::uint16_t version = 0;
  std::string text;
  // False with omitEmpty, so it is absent from the expected body.
  bool flag = false;
  std::uint64_t count = 0;
  std::optional<item> nested;
  // Empty with omitEmpty, so it is left out entirely.
  std::vector<std::string> empties;
  // Empty without omitEmpty, so it is written as null rather than [].
  std::vector<item> absentList;
  // Engaged but empty, so it is written as [], unlike absentList.
  std::optional<std::vector<item>> presentEmptyList;
  std::map<std::string, std::uint32_t> totals;
  // An empty map without omitEmpty comes out as null, just as absentList does.
  std::map<std::string, std::uint32_t> absentMap;
  platform::bytes raw;
};
constexpr auto jsonFields(const answer*) {
  using namespace platform::json;
  // Members are written in this tuple order, not sorted by name.
  return std::tuple{field("version", &answer::version),
                    field("text", &answer::text),
                    field("flag", &answer::flag, omitEmpty),
                    field("count", &answer::count, omitEmpty),
                    field("nested", &answer::nested, omitEmpty),
                    field("empties", &answer::empties, omitEmpty),
                    field("absentList", &answer::absentList),
                    field("presentEmptyList", &answer::presentEmptyList),
                    field("totals", &answer::totals),
                    field("absentMap", &answer::absentMap),
                    field("raw", &answer::raw)};
}

}  // namespace sampleAnswer

namespace service {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

TEST(WriteControlJSON, ReplacesContentTypeAndWritesTheAnswerForm) {
  http::response w;
  w.headers.set("Content-Type", "text/html");
  w.headers.set("X-Inner", "kept");
  sampleAnswer::answer a;
  a.version = 2;
  a.text = "<a href=\"x\">&\u2028\u2029</a>";
  a.presentEmptyList.emplace();
  // Keys come out in byte order: "Alpha" (0x41) before "alpha" (0x61) before "zeta".
  a.totals = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}};
  // Standard base64 with padding. 0xfb 0xff gives the 6-bit groups 62, 63 and 60, so "+/8=".
  a.raw = {0xfb, 0xff};
  writeControlJSON(w, 201, a);

  EXPECT_EQ(w.status, 201);
  // A count of 1 shows that the old value was replaced, not joined by a second header.
  EXPECT_EQ(w.headers.count("Content-Type"), 1u);
  EXPECT_EQ(w.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.value("X-Inner"), "kept");
  EXPECT_EQ(w.body,
            R"({"version":2,"text":"\u003ca href=\"x\"\u003e\u0026\u2028\u2029\u003c/a\u003e",)"
            R"("absentList":null,"presentEmptyList":[],"totals":{"Alpha":2,"alpha":3,"zeta":1},)"
            R"("absentMap":null,"raw":"+/8="})"
            "\n");
}

TEST(WriteControlError, BodyHasExactlyTheFourRefusalMembers) {
  http::response w;
  w.headers.set("Content-Type", "text/plain");
  // The 999 µs are dropped, not rounded: the body reports ...123, not ...124.
  const auto now = std::chrono::system_clock::time_point{} + 1700000000123ms + 999us;
  writeControlError(w, 429, now, "rate limited");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            R"({"version":2,"accepted":false,"serverTimeMilliseconds":1700000000123,"message":"rate limited"})"
            "\n");
}

// The inner handler answers 204 and adds the given headers in order, so the wrapper's placement of
// its own headers is visible.
http::handler innerSetting(std::vector<std::pair<std::string, std::string>> headers) {
  return [headers](http::request&) -> boost::asio::awaitable<http::response> {
    http::response r(204);
    for (const auto& [n, v] : headers) r.headers.add(n, v);
    co_return r;
  };
}

TEST(SecurityHeaders, SetsTheFourHeadersFirstOnEveryAnswer) {
  auto h = securityHeaders(innerSetting({{"X-Own", "1"}}));
  auto r = testing::call(h, "GET", "/anything");
  EXPECT_EQ(r.status, 204);
  std::vector<std::pair<std::string, std::string>> got(r.headers.begin(), r.headers.end());
  const std::vector<std::pair<std::string, std::string>> want{
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Own", "1"},
  };
  // The exact sequence is compared, so the defaults must come first, in this order, before the
  // inner handler's headers.
  EXPECT_EQ(got, want);
}

TEST(SecurityHeaders, InnerLayerValuesReplaceTheDefaults) {
  // The lower-case name still replaces "Cache-Control", so names are matched without regard to
  // case.
  auto h = securityHeaders(innerSetting({{"cache-control", "private"}, {"X-Own", "1"}}));
  auto r = testing::call(h, "POST", "/x");
  EXPECT_EQ(r.headers.count("Cache-Control"), 1u);
  EXPECT_EQ(r.headers.value("Cache-Control"), "private");
  EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.value("Referrer-Policy"), "no-referrer");
}

TEST(RemoteAddressKey, TakesTheHostOrTheWholeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"198.51.100.7:443", "198.51.100.7"},
      {"[2001:db8::1]:8443", "2001:db8::1"},
      {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1"},
      {"localhost:80", "localhost"},
      {"198.51.100.7", "198.51.100.7"},      // no port: whole text
      {"2001:db8::1", "2001:db8::1"},        // bare IPv6 does not split
      {"[2001:db8::1]", "[2001:db8::1]"},    // brackets without a port
      {"", ""},
      {":9", ""},
  };
  // Streaming the input names the failing case in the test output.
  for (const auto& [in, want] : cases) EXPECT_EQ(remoteAddressKey(in), want) << in;
}

}  // namespace
}  // namespace service
