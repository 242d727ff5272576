// interruptRead on a taken-over connection: the pending read ends with
// errReadTimedOut, the connection stays open and no later byte is lost.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay/platform/http/http_test_support.hpp"
#include "relay/platform/http/server.hpp"
#include "relay/platform/http/server_test_support.hpp"

namespace platform::http::testing {
namespace {

class UpgradeInterrupt : public ::testing::TestWithParam<bool> {
 protected:
  testCertificate cert;
  serverOptions options() {
    serverOptions o = quickOptions();
    if (GetParam()) o.tls = tlsServerOptions{cert.cert, cert.key, tlsVersion::tls13};
    return o;
  }
};

TEST_P(UpgradeInterrupt, EndsThePendingReadAndKeepsLaterBytes) {
  ASSERT_TRUE(cert.ok);
  ioPool pool;
  std::promise<duplexStream*> streamReady;
  std::promise<std::string> outcome;
  runningServer srv(pool, options(), [&](request& req) -> asio::awaitable<response> {
    auto taken = co_await req.takeOver();
    if (!taken) co_return response(500);
    duplexStream& s = **taken;
    if (co_await s.write(asBytes(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\n")))) co_return response(500);
    std::string log;
    std::uint8_t byte = 0;
    streamReady.set_value(&s);
    // 1. A pending read, interrupted from another thread.
    auto first = co_await s.readSome({&byte, 1});
    log += first ? "byte;" : (first.error().is(errReadTimedOut) ? "timeout;" : "error;");
    // 2. The byte the client sends afterwards is still there.
    if (co_await s.write(asBytes(std::string_view("go")))) co_return response(500);
    auto second = co_await s.readSome({&byte, 1});
    log += second ? std::string(1, static_cast<char>(byte)) + ";" : "error;";
    // 3. An interruption asked for while no read waits ends the next read.
    s.interruptRead();
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(50ms);
    co_await t.async_wait(asio::use_awaitable);
    auto third = co_await s.readSome({&byte, 1});
    log += third ? "byte;" : (third.error().is(errReadTimedOut) ? "timeout;" : "error;");
    auto fourth = co_await s.readSome({&byte, 1});
    log += fourth ? std::string(1, static_cast<char>(byte)) : "error";
    outcome.set_value(log);
    co_return response(500);
  });
  rawClient c(srv.port(), GetParam());
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: x\r\nContent-Length: 0\r\n\r\n"));
  auto ready = streamReady.get_future();
  ASSERT_EQ(ready.wait_for(5s), std::future_status::ready);
  duplexStream* s = ready.get();
  std::this_thread::sleep_for(100ms);  // the read is pending by now
  s->interruptRead();
  ASSERT_NE(c.readUntil("go").find("go"), std::string::npos);
  ASSERT_TRUE(c.send("x"));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(c.send("y"));
  auto log = outcome.get_future();
  ASSERT_EQ(log.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log.get(), "timeout;x;timeout;y");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, UpgradeInterrupt, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

}  // namespace
}  // namespace platform::http::testing
