/*
 * Checks the control HTTP metrics from the pieces up to the mounted chain: exact route labels,
 * status classes at their bounds, cell sums under concurrency, and the wrapper's pass-through
 * answer and timing. The timing uses an injected clock that the handler steps, and finally a real
 * timer. One case mounts the layer on the control router, so the router's own 404 and 405 answers
 * are counted too.
 */
#include "relay/usage/operational_metrics.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <vector>

#include "relay/service/control_http.hpp"
#include "relay/service/control_http_helpers.hpp"
#include "relay/service/service_test_support.hpp"

namespace usage {
namespace {

namespace http = platform::http;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ControlMetricRoute, ExactDecodedPathsOnly) {
  struct testCase {
    const char* path;
    const char* route;
  };
  const testCase cases[] = {
      {"/readyz", "readiness"},
      {"/healthz", "health"},
      {"/v2/control", "control"},
      {"/v1/account-deletion", "account_deletion"},
      {"/internal/v1/relay-events", "relay_events"},
      {"/v2/control/", "not_found"},
      {"/V2/control", "not_found"},
      {"/v2/controls", "not_found"},
      {"/v2", "not_found"},
      {"/", "not_found"},
      {"", "not_found"},
      {"/healthz?x=1", "not_found"},
  };
  // Each mismatch prints its path, so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(controlMetricRoute(c.path), c.route) << c.path;
}

TEST(ControlMetricStatusClass, HundredsAndUnknown) {
  struct testCase {
    int status;
    const char* cls;
  };
  // The rows sit on both edges of 100..599, and the unknown class includes zero and negative
  // codes.
  const testCase cases[] = {{99, "unknown"}, {100, "1xx"}, {204, "2xx"}, {301, "3xx"}, {429, "4xx"},
                            {599, "5xx"},    {600, "unknown"}, {0, "unknown"}, {-200, "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(controlMetricStatusClass(c.status), c.cls) << c.status;
}

TEST(ControlHTTPMetrics, ObserveAddsCountAndSeconds) {
  controlHTTPMetrics m;
  // 200 and 204 share the cell ("control", "2xx"): the count is 2 and the time 2.5 + 0.25 = 2.75.
  m.observe("control", 200, seconds(2) + nanoseconds(500000000));
  m.observe("control", 204, nanoseconds(250000000));
  m.observe("health", 503, nanoseconds(1));
  const controlHTTPMetricCells cells = m.snapshot();
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells.at({"control", "2xx"}), (controlHTTPMetricValue{2, 2.75}));
  // 1 ns is kept as 1e-9 s.
  EXPECT_EQ(cells.at({"health", "5xx"}), (controlHTTPMetricValue{1, 1e-9}));
}

TEST(ControlHTTPMetrics, AbsentObjectObservesNothingAndHasNoCells) {
  observe(nullptr, "control", 200, seconds(1));
  EXPECT_FALSE(snapshot(nullptr).has_value());
  // A null layer converts to false.
  EXPECT_FALSE(controlHTTPMetricsLayer(nullptr));
  controlHTTPMetrics m;
  ASSERT_TRUE(snapshot(&m).has_value());
  EXPECT_TRUE(snapshot(&m)->empty());
}

TEST(ControlHTTPMetrics, ConcurrentObserversLoseNothing) {
  controlHTTPMetrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m, t] {
      // Threads 0 and 2 write "health" and threads 1 and 3 write "control", each cycling 200, 300
      // and 400. That gives 2 routes × 3 classes = 6 cells and 4 × 1000 = 4000 requests.
      for (int i = 0; i < 1000; ++i) m.observe(t % 2 ? "control" : "health", 200 + 100 * (i % 3), nanoseconds(1000));
    });
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  for (const auto& [key, value] : m.snapshot()) total += value.count;
  EXPECT_EQ(total, 4000u);
  EXPECT_EQ(m.snapshot().size(), 6u);
}

// A handler that returns `answer` after the injected clock moved by `took`.
struct steppedClock {
  // Each clock reading returns `t`, which only the handler moves.
  std::chrono::steady_clock::time_point t{};
  monotonicClock fn() {
    return [this] { return t; };
  }
};

TEST(InstrumentControlHTTP, CountsTheReturnedStatusUnderThePathLabel) {
  struct testCase {
    const char* name;
    const char* method;
    const char* target;
    http::response (*answer)();
    controlHTTPMetricKey key;
  };
  const testCase cases[] = {
      {"204", "GET", "/healthz", [] { return http::response(204); }, {"health", "2xx"}},
      {"99", "GET", "/readyz", [] { return http::response(99); }, {"readiness", "unknown"}},
      {"600", "GET", "/readyz", [] { return http::response(600); }, {"readiness", "unknown"}},
      {"429", "POST", "/v2/control", [] { return http::response(429); }, {"control", "4xx"}},
      {"chosen 503", "POST", "/v2/control", [] { return http::response(503); }, {"control", "5xx"}},
      {"no answer: counts as written by nobody", "POST", "/v2/control", [] { return service::unansweredResponse(); },
       {"control", "2xx"}},
      {"query left out", "GET", "/healthz?probe=1", [] { return http::response(200); }, {"health", "2xx"}},
      {"escaped path decoded", "GET", "/health%7A", [] { return http::response(200); }, {"health", "2xx"}},
  };
  for (const auto& c : cases) {
    controlHTTPMetrics m;
    steppedClock clock;
    // The function pointer is copied so the handler lambda can capture it by value.
    auto answer = c.answer;
    auto h = instrumentControlHTTP(
        [&clock, answer](http::request&) -> boost::asio::awaitable<http::response> {
          // The step falls between the wrapper's two readings, so each recorded time is exactly
          // 1.5 s.
          clock.t += std::chrono::milliseconds(1500);
          co_return answer();
        },
        &m, clock.fn());
    auto w = service::testing::call(h, c.method, c.target);
    // The recorded status may differ (an unwritten answer counts as 200), but the answer itself
    // passes through unchanged.
    EXPECT_EQ(w.status, c.answer().status) << c.name;  // the answer passes through unchanged
    const auto cells = m.snapshot();
    ASSERT_EQ(cells.size(), 1u) << c.name;
    EXPECT_EQ(cells.begin()->first, c.key) << c.name;
    EXPECT_EQ(cells.begin()->second, (controlHTTPMetricValue{1, 1.5})) << c.name;
  }
}

// Gives the control handler a "combined" role that is not fenced, enough for it to be built.
struct fakeStore : service::controlStoreStatus {
  std::string_view serviceRole() const override { return "combined"; }
  bool primaryFenced() const override { return false; }
};

// The control routes as start-up builds them: the wrapper sits outside the
// router, so its own 404 and 405 are counted.
TEST(InstrumentControlHTTP, ControlRoutesCountTheRoutersAnswers) {
  fakeStore store;
  controlHTTPMetrics m;
  // The metrics layer wraps the whole router, so answers the router makes itself are observed.
  auto h = service::newControlHTTPHandlerWithOperationalMetrics({.store = &store}, controlHTTPMetricsLayer(&m));
  struct testCase {
    const char* method;
    const char* target;
    int status;
  };
  // In order: a health probe, a wrong method, a path this role does not serve, and a
  // trailing-slash path that matches no route label.
  const testCase cases[] = {
      {"HEAD", "/healthz", 200},
      {"GET", "/v2/control", 405},
      {"GET", "/v1/account-deletion", 404},  // no deletion endpoint in "combined"
      {"GET", "/v2/control/", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(service::testing::call(h, c.method, c.target).status, c.status) << c.target;
  const auto cells = m.snapshot();
  // The map's byte order of route labels sets this order: "account_deletion" < "control" <
  // "health" < "not_found".
  const std::vector<controlHTTPMetricKey> want{
      {"account_deletion", "4xx"}, {"control", "4xx"}, {"health", "2xx"}, {"not_found", "4xx"}};
  std::vector<controlHTTPMetricKey> got;
  for (const auto& [key, value] : cells) {
    got.push_back(key);
    EXPECT_EQ(value.count, 1u) << key.route;
  }
  EXPECT_EQ(got, want);
}

TEST(InstrumentControlHTTP, AWaitingHandlerCountsItsWholeWait) {
  controlHTTPMetrics m;
  auto h = instrumentControlHTTP(
      [](http::request&) -> boost::asio::awaitable<http::response> {
        // A real 200 ms timer on the wrapper's default steady clock.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return http::response(200);
      },
      &m);
  service::testing::call(h, "POST", "/v2/control");
  const auto cells = m.snapshot();
  ASSERT_EQ(cells.count({"control", "2xx"}), 1u);
  // Only a lower bound is checked, since the real wait may run longer than 200 ms.
  EXPECT_GE(cells.at({"control", "2xx"}).durationSeconds, 0.2);
}

}  // namespace
}  // namespace usage
