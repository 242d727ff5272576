// How the server frames request bodies it cannot trust: elements of a chunked
// body that must be whole before they parse are bounded, and heads whose
// framing a proxy could read otherwise are refused before any handler runs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "relay/platform/http/request_framing.hpp"
#include "relay/platform/http/server.hpp"
#include "relay/platform/http/server_test_support.hpp"

namespace platform::http {
namespace {

using namespace testing;

constexpr std::size_t bodyBound = 65536;

// Answers with the body it read, 413 for a body over its bound, 400 for any
// other body error.
handler echoBody() {
  return [](request& req) -> asio::awaitable<response> {
    auto body = co_await req.readBody(bodyBound);
    if (!body) co_return response::text(body.error().is(errBodyTooLarge) ? 413 : 400, body.error().text());
    co_return response::text(200, "body=" + *body + ";");
  };
}

TEST(ServerFraming, ChunkedBodyLinesAndTrailersAreBounded) {
  struct row {
    const char* name;
    std::string chunks;  // everything after the head
    const char* want;
  };
  // Far more than the connection's read buffer may hold.
  const std::string endless(8 * detail::readBufferLimit(16384), 'a');
  std::string manyTrailers;
  for (int i = 0; i < 8000; ++i) manyTrailers += "X-T: a\r\n";
  ioPool pool;
  serverOptions o = quickOptions();
  o.maxHeaderBytes = 16384;
  o.readTimeout = 30s;  // a refusal must come from the bound, not from the clock
  o.writeTimeout = 30s;
  runningServer srv(pool, o, echoBody());
  const std::string head = "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const row& r : {
           row{"extension within bound", "1;x=abc\r\nz\r\n0\r\n\r\n", "HTTP/1.1 200"},
           row{"endless chunk extension", "1;x=" + endless, "HTTP/1.1 400"},
           row{"long chunk extension",
               "1;x=" + std::string(detail::maxChunkExtensionBytes, 'e') + "\r\nz\r\n0\r\n\r\n", "HTTP/1.1 400"},
           row{"long last-chunk extension",
               "0;x=" + std::string(detail::maxChunkExtensionBytes, 'e') + "\r\n\r\n", "HTTP/1.1 400"},
           row{"endless trailer line", "1\r\nz\r\n0\r\nX-T: " + endless, "HTTP/1.1 400"},
           row{"too many trailer lines", "1\r\nz\r\n0\r\n" + manyTrailers + "\r\n", "HTTP/1.1 400"},
           row{"body larger than the read buffer, within its bound",
               "ea60\r\n" + std::string(60000, 'b') + "\r\n0\r\n\r\n", "HTTP/1.1 200"},
           row{"body over the handler's bound",
               "10000\r\n" + std::string(0x10000, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n", "HTTP/1.1 413"},
       }) {
    rawClient c(srv.port(), false);
    ASSERT_TRUE(c.send(head + r.chunks)) << r.name;
    EXPECT_EQ(c.readUntil("\r\n").substr(0, 12), r.want) << r.name;
    if (std::string_view(r.want) != "HTTP/1.1 200") {
      EXPECT_TRUE(c.readToClose()) << r.name << ": the connection stays open";
    }
  }
}

TEST(ServerFraming, HeadsWhoseBodyCouldBeFramedOtherwiseAreRefused) {
  struct row {
    const char* name;
    std::string fields;
    const char* want;
  };
  ioPool pool;
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  runningServer srv(pool, quickOptions(), [&](request& req) -> asio::awaitable<response> {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.path());
    }
    auto body = co_await req.readBody(bodyBound);
    co_return response::text(200, body ? "body=" + *body + ";" : body.error().text());
  });
  // Each request carries "hello" framed as chunks, then a second request; a
  // server that reads the first as bodiless runs the chunk bytes and
  // /smuggled as requests of their own.
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  const std::string smuggled = get("/smuggled");
  for (const row& r : {
           row{"chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 200"},
           row{"gzip", "Transfer-Encoding: gzip\r\n", "HTTP/1.1 400"},
           row{"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400"},
           row{"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400"},
           row{"gzip and a length", "Transfer-Encoding: gzip\r\nContent-Length: 19\r\n", "HTTP/1.1 400"},
           row{"length and chunked", "Content-Length: 19\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400"},
           row{"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 19\r\n", "HTTP/1.1 400"},
           row{"folded coding", "Transfer-Encoding: gzip,\r\n chunked\r\n", "HTTP/1.1 400"},
           row{"folded field", "X-Note: one\r\n\ttwo\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400"},
       }) {
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    rawClient c(srv.port(), false);
    ASSERT_TRUE(c.send("POST /first HTTP/1.1\r\nHost: t\r\n" + r.fields + "\r\n" + chunks + smuggled)) << r.name;
    EXPECT_EQ(c.readUntil("\r\n").substr(0, 12), r.want) << r.name;
    if (std::string_view(r.want) == "HTTP/1.1 200") {
      // Both requests run, each once.
      EXPECT_NE(c.readUntil("body=;").find("body=hello;"), std::string::npos) << r.name << ": " << c.received();
      std::lock_guard lock(mu);
      EXPECT_EQ(seen, (std::vector<std::string>{"/first", "/smuggled"})) << r.name;
      continue;
    }
    EXPECT_TRUE(c.readToClose()) << r.name << ": the connection stays open";
    EXPECT_EQ(c.received().find("HTTP/1.1", 1), std::string::npos) << r.name << ": " << c.received();
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty()) << r.name << ": the handler ran for " << seen.front();
  }
}

}  // namespace
}  // namespace platform::http
