/*
 * Tests header lookup and editing, request target splitting and query parsing, remote endpoint
 * text, the body bound without a connection, and the order in which chained layers run. Coroutine
 * cases are spawned on a local io_context with use_future, and run() drains them before the result
 * is read.
 */
#include "relay/platform/http/message.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace platform::http {
namespace {

namespace asio = boost::asio;

TEST(HeaderMap, CaseInsensitiveLookupAndMultipleValues) {
  headerMap h;
  h.add("X-Thing", "1");
  h.add("Content-Type", "text/plain");
  h.add("x-thing", "2");
  EXPECT_EQ(h.get("X-THING").value(), "1");
  EXPECT_EQ(h.values("x-Thing"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.count("X-Thing"), 2u);
  EXPECT_FALSE(h.get("Missing").has_value());
  EXPECT_EQ(h.value("Missing"), "");

  h.set("X-THING", "3");  // replaces both lines, keeps the first one's place
  EXPECT_EQ(h.values("x-thing"), (std::vector<std::string_view>{"3"}));
  EXPECT_EQ(h.begin()->first, "X-THING");
  h.set("Cache-Control", "no-store");  // new name appends
  EXPECT_EQ((h.end() - 1)->first, "Cache-Control");
  h.remove("content-type");
  EXPECT_FALSE(h.contains("Content-Type"));
  EXPECT_EQ(h.size(), 2u);
}

TEST(Request, TargetParts) {
  struct row {
    const char* target;
    const char* path;
    const char* rawPath;
    const char* query;
    bool hasQuery;
    bool valid;
  };
  // Each row gives a target and the parts expected from it. A bare '?' still sets hasQuery with an
  // empty query, and a bad escape leaves the raw path as the path and marks the target invalid.
  for (const row& r : {row{"/v2/control", "/v2/control", "/v2/control", "", false, true},
                       row{"/a%20b?x=1&y", "/a b", "/a%20b", "x=1&y", true, true},
                       row{"/p?", "/p", "/p", "", true, true},
                       row{"http://host/abs?q", "/abs", "/abs", "q", true, true},
                       row{"/bad%zz", "/bad%zz", "/bad%zz", "", false, false}}) {
    request req("GET", r.target);
    EXPECT_EQ(req.path(), r.path) << r.target;
    EXPECT_EQ(req.rawPath(), r.rawPath) << r.target;
    EXPECT_EQ(req.rawQuery(), r.query) << r.target;
    EXPECT_EQ(req.hasQuery(), r.hasQuery) << r.target;
    EXPECT_EQ(req.validTarget(), r.valid) << r.target;
    EXPECT_EQ(req.target(), r.target);
  }
}

TEST(Request, QueryValue) {
  // month appears twice to show that the first one wins, and x shows '+' and %21 being decoded in
  // a query value.
  request req("GET", "/usage/monthly?month=2025-01&x=a+b%21&empty=&month=2");
  EXPECT_EQ(req.queryValue("month").value(), "2025-01");
  EXPECT_EQ(req.queryValue("x").value(), "a b!");
  EXPECT_EQ(req.queryValue("empty").value(), "");
  EXPECT_FALSE(req.queryValue("none").has_value());
}

TEST(Request, RemoteText) {
  EXPECT_EQ((remoteEndpoint{"::1", 443}.text()), "[::1]:443");
  EXPECT_EQ((remoteEndpoint{"10.1.2.3", 8}.text()), "10.1.2.3:8");
}

TEST(Request, BodyBoundWithoutConnection) {
  asio::io_context io;
  request req("POST", "/");
  req.setBody("0123456789");
  auto f = asio::co_spawn(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    // The same body is read twice against different bounds. A bound of 9 refuses the 10-byte body
    // and 10 accepts it, so a refusal does not drop the kept body.
    auto small = co_await req.readBody(9);
    auto fits = co_await req.readBody(10);
    co_return std::pair{!small && small.error().is(errBodyTooLarge), fits && *fits == "0123456789"};
  }, asio::use_future);
  io.run();
  auto [refused, read] = f.get();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(read);
}

TEST(Chain, OuterLayerSeesRequestFirstAndAnswerLast) {
  asio::io_context io;
  std::vector<std::string> order;
  // Each tag layer records when it passes the request on and when the answer comes back, and adds
  // an X-Layer line on the way out.
  auto tag = [&](std::string name) -> layer {
    return [&order, name](handler next) -> handler {
      return [&order, name, next](request& req) -> asio::awaitable<response> {
        order.push_back(name + ">");
        response r = co_await next(req);
        r.headers.add("X-Layer", name);
        order.push_back("<" + name);
        co_return r;
      };
    };
  };
  handler h = chain({tag("outer"), tag("inner")}, [&](request&) -> asio::awaitable<response> {
    order.push_back("core");
    co_return response::text(200, "ok");
  });
  request req("GET", "/");
  auto f = asio::co_spawn(io, h(req), asio::use_future);
  io.run();
  response r = f.get();
  EXPECT_EQ(order, (std::vector<std::string>{"outer>", "inner>", "core", "<inner", "<outer"}));
  // The inner layer adds its header first because it finishes first.
  EXPECT_EQ(r.headers.values("X-Layer"), (std::vector<std::string_view>{"inner", "outer"}));
}

}  // namespace
}  // namespace platform::http
