// The customer route's replay cache at its bound: 10000 live nonces fill it,
// the next fresh envelope is refused 503 "busy" (never admitted unchecked),
// and once the entries expire the route admits again.
#include <atomic>
#include <thread>

#include "relay/management/zellquarry_console_test_support.hpp"

namespace management::testing {
namespace {

using namespace std::chrono_literals;

TEST(customerReplayCap, theRouteRefusesAFreshEnvelopeWhileTheCacheIsFull) {
  consoleFixture f;
  ASSERT_TRUE(f.front);
  // Enough devices and peers that neither limiter refuses: 500 devices of 20
  // requests (each device's burst) from 200 peers of 50 (below the burst of
  // 60). Four senders, each with accounts of its own, so that the account
  // locks do not put every request in one line.
  constexpr int senders = 4, devicesPerSender = 125;
  std::vector<std::vector<cts::testDevice>> devices(senders);
  for (auto& own : devices) {
    const auto account = cts::newTestAccount();
    for (int i = 0; i < devicesPerSender; ++i) own.push_back(cts::newHost(account, "Host " + std::to_string(i)));
  }
  // An invalid payload is refused after the replay step, so each request
  // spends a nonce and writes nothing to the database.
  const auto send = [&](const cts::testDevice& d, int peer) {
    customerEnvelope e;
    e.issuedAt = f.nowMs();
    e.payload = "{}";
    return f.send("POST", "/v1/customer", encodeRequest(signedRequest(d, e)), {},
                  "10.0." + std::to_string(peer / 100) + "." + std::to_string(peer % 100 + 1));
  };
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([&, s] {
      const int each = static_cast<int>(managementMaximumNonces) / senders;
      for (int n = 0; n < each; ++n)
        if (send(devices[s][n % devicesPerSender], s * 50 + n % 50).error() != "invalid-payload") ++unexpected;
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(unexpected.load(), 0);
  EXPECT_EQ(f.front->liveNonces(), managementMaximumNonces);

  // Full: a fresh envelope is not admitted and leaves the cache as it was.
  f.advance(1s);  // one more token for every device
  auto full = send(devices[0][0], 0);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.error(), "busy");
  EXPECT_EQ(f.front->liveNonces(), managementMaximumNonces);

  // 300 s after they were stored the entries are gone; the route admits again.
  f.advance(299s);
  auto again = send(devices[1][0], 51);
  EXPECT_EQ(again.error(), "invalid-payload") << again.status << " " << again.body;
  EXPECT_EQ(f.front->liveNonces(), 1u);
}

}  // namespace
}  // namespace management::testing
