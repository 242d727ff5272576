/*
 * Tests the monthly route through its function overload, with fakeLedger as the report source and
 * a fixed `now`. It checks the 404 without a ledger, how the month is picked from the query or the
 * clock, and the split between 400 and 503. Each case builds a fresh fake, so recorded months
 * never carry over.
 */
#include "relay/usage/usage_monthly_http.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace usage {
namespace {

using std::chrono::milliseconds;
const std::chrono::system_clock::time_point now{milliseconds(1709251199999)};  // 2024-02-29T23:59:59.999Z

// A report source that checks the month and inputs as the ledger does and
// fails its rewrite while `rewriteFails` is set.
struct fakeLedger {
  relayEconomicsInputs inputs;
  bool rewriteFails = false;
  std::vector<std::string> months;

  monthlyReportFunction function() {
    return [this](std::string_view month) -> platform::result<monthlyUsageReport> {
      // The month is recorded before any check, so a test sees what the route passed even when it
      // is refused. The checks then run in the ledger's order: month, inputs, rewrite.
      months.emplace_back(month);
      if (auto m = parseUsageMonth(month); !m) return m.error();
      if (auto err = validateRelayEconomicsInputs(inputs)) return err;
      if (rewriteFails) return platform::error::fromErrno(ENOSPC);
      monthlyLedgerState state;
      state.generatedAt = now;
      return buildMonthlyUsageReport(std::string(month), state, inputs, {});
    };
  }
};

// Issues a GET for `target` at the fixed `now`.
platform::http::response get(const std::string& target, const monthlyReportFunction& report) {
  platform::http::request req("GET", target);
  return usageMonthlyResponse(req, report, now);
}

TEST(UsageMonthlyRoute, WithoutLedgerAlways404) {
  for (const char* target : {"/usage/monthly", "/usage/monthly?month=2024-01", "/usage/monthly?month=bad"}) {
    // With no report function the month is never parsed, so even "bad" gets 404.
    auto w = get(target, nullptr);
    EXPECT_EQ(w.status, 404) << target;
    EXPECT_EQ(w.headers.value("Content-Type"), "application/json") << target;
    EXPECT_EQ(w.body, "{\"message\":\"usage ledger is disabled\",\"ok\":false}\n") << target;
  }
}

TEST(UsageMonthlyRoute, MonthFromTheQueryOrTheCurrentUTCMonth) {
  struct testCase {
    const char* target;
    const char* month;
  };
  // A missing, empty or absent month falls back to the UTC month of `now`, here 2024-02. A
  // percent-encoded value is decoded, and of two month values the first wins.
  const testCase cases[] = {
      {"/usage/monthly", "2024-02"},
      {"/usage/monthly?month=", "2024-02"},
      {"/usage/monthly?other=1", "2024-02"},
      {"/usage/monthly?month=2023-11", "2023-11"},
      {"/usage/monthly?month=2023%2D11", "2023-11"},
      {"/usage/monthly?month=2023-10&month=2023-09", "2023-10"},
  };
  for (const auto& c : cases) {
    fakeLedger ledger;
    auto w = get(c.target, ledger.function());
    EXPECT_EQ(w.status, 200) << c.target;
    ASSERT_EQ(ledger.months.size(), 1u) << c.target;
    EXPECT_EQ(ledger.months[0], c.month) << c.target;
    EXPECT_EQ(w.headers.value("Content-Type"), "application/json") << c.target;
    // rfind(..., 0) == 0 checks that the body starts with the month and the `now` milliseconds.
    EXPECT_EQ(w.body.rfind(std::string("{\"monthUTC\":\"") + c.month + "\",\"generatedAtMilliseconds\":1709251199999,", 0),
              0u)
        << w.body;
    EXPECT_EQ(w.body.back(), '\n');
  }
}

TEST(UsageMonthlyRoute, RequestFaults400ServerFaults503) {
  struct testCase {
    const char* target;
    bool badInputs;
    bool rewriteFails;
    int status;
    std::string message;
  };
  const testCase cases[] = {
      {"/usage/monthly?month=2024-1", false, false, 400, "month must use YYYY-MM"},
      {"/usage/monthly?month=2024-13", false, false, 400, "month must use YYYY-MM"},
      {"/usage/monthly?month=24-01", false, false, 400, "month must use YYYY-MM"},
      {"/usage/monthly?month=%202024-01", false, false, 400, "month must use YYYY-MM"},
      {"/usage/monthly?month=2024-01", true, false, 400, "invalid relay economics input"},
      // The month is checked before the rewrite, so a bad month stays 400.
      {"/usage/monthly?month=2024-13", false, true, 400, "month must use YYYY-MM"},
      {"/usage/monthly?month=2024-01", false, true, 503, platform::error::fromErrno(ENOSPC).text()},
  };
  for (const auto& c : cases) {
    fakeLedger ledger;
    // A negative egress price fails validateRelayEconomicsInputs, which gives a 400.
    if (c.badInputs) ledger.inputs.egressRMBPerGB = -1;
    ledger.rewriteFails = c.rewriteFails;
    auto w = get(c.target, ledger.function());
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.headers.value("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(w.body, "{\"message\":\"" + c.message + "\",\"ok\":false}\n") << c.target;
  }
}

}  // namespace
}  // namespace usage
