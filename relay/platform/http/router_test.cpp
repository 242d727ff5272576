/*
 * Runs router handlers to completion on a private io_context and checks status, body and Allow.
 * One sample router covers exact, prefix, wildcard and HEAD-only routes in a table of cases.
 * Shorter tests cover the HEAD length, the fallback for unowned paths and the replacing of a
 * re-registered route.
 */
#include "relay/platform/http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace platform::http {
namespace {

namespace asio = boost::asio;

handler answer(std::string text) {
  // The text is copied into the closure, so it outlives the argument.
  return [text](request&) -> asio::awaitable<response> { co_return response::text(200, text); };
}

// The request lives on this frame while io.run drives the coroutine to its end, so the handler's
// reference to it stays valid. get rethrows anything the handler threw.
response call(const handler& h, const std::string& method, const std::string& target) {
  asio::io_context io;
  request req(method, target);
  auto f = asio::co_spawn(io, h(req), asio::use_future);
  io.run();
  return f.get();
}

router sampleRouter() {
  router r;
  // The two "/admin/" prefixes are added shorter first, so only length can pick the owner.
  // "/head-only" has HEAD alone, so a GET there is refused with 405.
  r.handle("GET", "/healthz", answer("health"))
      .handle("POST", "/v2/control", answer("control"))
      .handle("GET", "/metrics", answer("metrics"))
      .handle("POST", "/metrics", answer("metrics-post"))
      .handle("HEAD", "/head-only", answer("head"))
      .handlePrefix("*", "/v2/pairing-rendezvous", answer("rendezvous"))
      .handlePrefix("GET", "/admin/", answer("admin"))
      .handlePrefix("GET", "/admin/api/", answer("admin-api"));
  return r;
}

TEST(Router, RoutesByMethodAndPath) {
  struct row {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;  // nullptr: no Allow header
  };
  // The router from sampleRouter is a temporary, gone after this line; the handler keeps its table
  // alive.
  const handler h = sampleRouter().asHandler();
  // "/healthz/" and "/admin" match no pattern, since exact means exact and the prefix needs its
  // slash. POST "/admin/api/users" lists only the longer prefix's methods.
  for (const row& r : {
           row{"GET", "/healthz", 200, "health", nullptr},
           row{"GET", "/healthz?probe=1", 200, "health", nullptr},
           row{"HEAD", "/healthz", 200, "", nullptr},
           row{"POST", "/healthz", 405, "405 method not allowed\n", "GET, HEAD"},
           row{"GET", "/v2/control", 405, "405 method not allowed\n", "POST"},
           row{"POST", "/v2/control", 200, "control", nullptr},
           row{"DELETE", "/metrics", 405, "405 method not allowed\n", "GET, HEAD, POST"},
           row{"GET", "/head-only", 405, "405 method not allowed\n", "HEAD"},
           row{"GET", "/healthz/", 404, "404 page not found\n", nullptr},
           row{"GET", "/nothing", 404, "404 page not found\n", nullptr},
           row{"PUT", "/v2/pairing-rendezvous/host", 200, "rendezvous", nullptr},
           row{"GET", "/v2/pairing-rendezvous", 200, "rendezvous", nullptr},
           row{"GET", "/admin/index.html", 200, "admin", nullptr},
           row{"GET", "/admin/api/users", 200, "admin-api", nullptr},
           row{"POST", "/admin/api/users", 405, "405 method not allowed\n", "GET, HEAD"},
           row{"GET", "/admin", 404, "404 page not found\n", nullptr},
       }) {
    response res = call(h, r.method, r.target);
    EXPECT_EQ(res.status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(res.body, r.body) << r.method << " " << r.target;
    if (r.allow) {
      EXPECT_EQ(res.headers.value("Allow"), r.allow) << r.method << " " << r.target;
    } else {
      EXPECT_FALSE(res.headers.contains("Allow")) << r.method << " " << r.target;
    }
    // Every refusal is plain text in UTF-8.
    if (r.status >= 400) {
      EXPECT_EQ(res.headers.value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, HeadKeepsTheGetLength) {
  response res = call(sampleRouter().asHandler(), "HEAD", "/healthz");
  // 6 is the length of "health", the body GET would send.
  EXPECT_EQ(res.headers.value("Content-Length"), "6");
  EXPECT_TRUE(res.body.empty());
}

TEST(Router, UnownedPathsGoToTheFallbackLayer) {
  router r;
  r.handle("GET", "/mine", answer("mine"));
  r.fallback(answer("next layer"));
  const handler h = r.asHandler();
  EXPECT_EQ(call(h, "GET", "/other").body, "next layer");
  EXPECT_EQ(call(h, "GET", "/mine").body, "mine");
  EXPECT_EQ(call(h, "POST", "/mine").status, 405);  // an owned path stays owned
}

TEST(Router, LaterRegistrationOfTheSameRouteReplacesIt) {
  router r;
  r.handle("GET", "/x", answer("first")).handle("GET", "/x", answer("second"));
  response res = call(r.asHandler(), "POST", "/x");
  // GET appears once: the second registration replaced the route rather than adding another.
  EXPECT_EQ(res.headers.value("Allow"), "GET, HEAD");
  EXPECT_EQ(call(r.asHandler(), "GET", "/x").body, "second");
}

}  // namespace
}  // namespace platform::http
