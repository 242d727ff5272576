/*
 * Checks the monthly usage report from input to output. The tests cover parsing of the YYYY-MM
 * month into a half-open millisecond interval and naming the UTC month of a time point. Reports
 * are built through `reportOf`, which copies ledger records into a `monthlyUsageCopy` and supplies
 * fixed ledger state, and some are compared with golden JSON files. The radix sort is checked
 * against `std::sort`, and grouping over many accounts is checked against a plain `std::map`
 * grouping.
 */
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <algorithm>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/usage/usage_report.hpp"
#include "relay/usage/usage_report_internal.hpp"

namespace usage {
namespace {

using std::chrono::milliseconds;
using clockPoint = std::chrono::system_clock::time_point;

// A successful result has no error to read, so it maps to an empty string, which the refused cases
// can never expect.
std::string errorText(const platform::error& e) { return e ? e.text() : ""; }

std::string key(char c) { return std::string(64, c); }

// A case is refused only when both bounds are 0, so "1970-01", which starts at 0 but ends at
// 2678400000, is still an accepted month.
TEST(UsageMonth, OnlyTheCanonicalYearMonthParses) {
  struct testCase {
    const char* text;
    std::int64_t start, end;  // Unix milliseconds; 0 0 means refused
  };
  const testCase cases[] = {
      {"2024-01", 1704067200000, 1706745600000},
      {"2024-02", 1706745600000, 1709251200000},  // a leap February
      {"2023-02", 1675209600000, 1677628800000},
      {"2024-12", 1733011200000, 1735689600000},  // ends on the next year's first instant
      {"1970-01", 0, 2678400000},
      {"0000-01", -62167219200000, -62164540800000},
      {"9999-12", 253399622400000, 253402300800000},
      {"2024-1", 0, 0},
      {"2024-13", 0, 0},
      {"2024-00", 0, 0},
      {"24-01", 0, 0},
      {"02024-01", 0, 0},
      {"2024-001", 0, 0},
      {"2024/01", 0, 0},
      {"2024-01-01", 0, 0},
      {" 2024-01", 0, 0},
      {"2024-01 ", 0, 0},
      {"+024-01", 0, 0},
      {"2024-+1", 0, 0},
      {"2024-1a", 0, 0},
      {"", 0, 0},
  };
  // Every refusal must carry the same message and be classed as a request error, whatever part of
  // the text is wrong.
  for (const auto& c : cases) {
    auto m = parseUsageMonth(c.text);
    if (c.start == 0 && c.end == 0) {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(errorText(m.error()), "month must use YYYY-MM") << c.text;
      EXPECT_TRUE(usageReportRequestError(m.error())) << c.text;
      continue;
    }
    ASSERT_TRUE(m) << c.text << ": " << m.error().text();
    EXPECT_EQ(m->startMilliseconds, c.start) << c.text;
    EXPECT_EQ(m->endMilliseconds, c.end) << c.text;
  }
}

// The interval includes its start and excludes its end: 1704067200000 is inside, 1706745600000
// (February's first millisecond) is not, and so is `UINT64_MAX`.
TEST(UsageMonth, HalfOpenInterval) {
  auto m = parseUsageMonth("2024-01");
  ASSERT_TRUE(m);
  struct testCase {
    std::uint64_t endedAt;
    bool inside;
  };
  const testCase cases[] = {
      {1704067200000 - 1, false},
      {1704067200000, true},
      {1706745600000 - 1, true},
      {1706745600000, false},  // the next month's first millisecond
      {UINT64_MAX, false},
  };
  for (const auto& c : cases) EXPECT_EQ(m->contains(c.endedAt), c.inside) << c.endedAt;
}

// Millisecond -1 names "1969-12", so times before the epoch go to the month they fall in.
TEST(UsageMonth, CurrentMonthInUTC) {
  struct testCase {
    std::int64_t ms;
    const char* want;
  };
  const testCase cases[] = {
      {0, "1970-01"},
      {1706745600000 - 1, "2024-01"},
      {1706745600000, "2024-02"},
      {1735689600000 - 1, "2024-12"},
      {-1, "1969-12"},
  };
  for (const auto& c : cases) EXPECT_EQ(usageMonthOf(clockPoint(milliseconds(c.ms))), c.want) << c.ms;
}

// All client records share one event ID of 64 'e' characters; only the account letter and the end
// time vary between calls.
usageLedgerEvent clientRecord(char account, std::uint64_t endedAt) {
  usageLedgerEvent e;
  e.version = 1;
  e.eventID = key('e');
  e.source = "clientSessionReport";
  e.accountKey = key(account);
  e.endedAtMilliseconds = endedAt;
  e.result = "completed";
  return e;
}

// Relay records differ from client records by source and event ID and set no result field.
usageLedgerEvent relayRecord(char account, std::uint64_t endedAt) {
  usageLedgerEvent e;
  e.version = 1;
  e.eventID = key('f');
  e.source = "relayDataPlane";
  e.accountKey = key(account);
  e.endedAtMilliseconds = endedAt;
  return e;
}

// The ledger values are arbitrary but fixed, so `EmptyMonth` can check that each one reaches the
// report unchanged: 24 * 120 hours must come out as 120 retention days.
monthlyUsageReport reportOf(const std::vector<usageLedgerEvent>& events, const relayEconomicsInputs& inputs = {},
                            const std::string& month = "2024-01") {
  monthlyUsageCopy figures;
  for (const auto& e : events) figures.add(e);
  monthlyLedgerState ledger;
  ledger.generatedAt = clockPoint(milliseconds(1706000000123));
  ledger.retention = std::chrono::hours(24 * 120);
  ledger.retainedEvents = 42;
  ledger.duplicateEvents = 3;
  ledger.writeErrors = 2;
  return buildMonthlyUsageReport(month, ledger, inputs, figures);
}

void expectZero(const usageDistribution& d, const char* name) {
  EXPECT_EQ(d.total, 0) << name;
  EXPECT_EQ(d.p50, 0) << name;
  EXPECT_EQ(d.p90, 0) << name;
  EXPECT_EQ(d.p95, 0) << name;
}

// With no records, every distribution and the variable cost must be 0, and the economics must not
// be decision-ready.
TEST(MonthlyUsageReport, EmptyMonth) {
  const monthlyUsageReport r = reportOf({});
  EXPECT_EQ(r.monthUTC, "2024-01");
  EXPECT_EQ(r.generatedAtMilliseconds, 1706000000123u);
  EXPECT_EQ(r.retentionDays, 120);
  EXPECT_EQ(r.retainedEvents, 42);
  EXPECT_EQ(r.duplicateEventsIgnored, 3u);
  EXPECT_EQ(r.persistenceWriteErrors, 2u);
  EXPECT_EQ(r.measuredAccounts, 0);
  EXPECT_EQ(r.clientSessionEvents, 0);
  EXPECT_EQ(r.relayDataPlaneEvents, 0);
  for (const auto& [d, name] : {std::pair{&r.directMinutes, "direct"}, {&r.clientReportedRelayMinutes, "client relay"},
                                {&r.authoritativeRelayMinutes, "relay minutes"}, {&r.authoritativeRelayGB, "relay GB"},
                                {&r.authoritativeUDPRelayGB, "udp"}, {&r.authoritativeTCPRelayGB, "tcp"},
                                {&r.clientReportedRelayGBDiagnostic, "client GB"},
                                {&r.economics.perMeasuredAccountCostRMB, "cost"}})
    expectZero(*d, name);
  EXPECT_EQ(r.economics.variableRelayCostRMB, 0);
  EXPECT_FALSE(r.economics.decisionReady);
}

// Worked figures: account a has 1 direct minute, 2 client relay minutes, 3 relay minutes and 1 + 2
// + 0.5 + 1 = 4.5 relay GB. Account b has 4 + 1 = 5 direct minutes and 1 client relay minute. So
// direct minutes are {1, 5}, giving a total of 6, p50 of 1 and p95 of 5, and the cost is 4.5 GB *
// 2 RMB = 9.
TEST(MonthlyUsageReport, GroupsByAccountAndCountsBySource) {
  relayEconomicsInputs inputs;
  inputs.egressRMBPerGB = 2;
  usageLedgerEvent a1 = clientRecord('a', 1704067200000);
  a1.localDirectMilliseconds = 60000;
  a1.udpRelayMilliseconds = 120000;
  a1.clientReportedRelayBytes = 500000000;
  usageLedgerEvent a2 = relayRecord('a', 1704067200001);
  a2.authoritativeRelayMilliseconds = 180000;
  a2.authoritativeUDPRelayBytes = 1000000000;
  a2.authoritativeTCPRelayBytes = 2000000000;
  a2.authoritativeOtherRelayBytes = 500000000;
  usageLedgerEvent a3 = relayRecord('a', 1704067200002);
  a3.authoritativeUDPRelayBytes = 1000000000;
  // An account with client records only still takes a place in every list.
  usageLedgerEvent b1 = clientRecord('b', 1704067200003);
  b1.internetDirectMilliseconds = 240000;
  usageLedgerEvent b2 = clientRecord('b', 1704067200004);
  b2.legacyDirectMilliseconds = 60000;
  b2.tcpRelayMilliseconds = 60000;

  // The records are interleaved across accounts, so the sums must not depend on the records of an
  // account arriving together.
  const monthlyUsageReport r = reportOf({a1, a2, b1, a3, b2}, inputs);
  EXPECT_EQ(r.measuredAccounts, 2);
  // Three client records (a1, b1, b2) and two relay records (a2, a3).
  EXPECT_EQ(r.clientSessionEvents, 3);
  EXPECT_EQ(r.relayDataPlaneEvents, 2);
  struct expected {
    const char* name;
    const usageDistribution& got;
    double total, p50, p95;
  };
  const expected checks[] = {
      {"directMinutes", r.directMinutes, 6, 1, 5},
      {"clientReportedRelayMinutes", r.clientReportedRelayMinutes, 3, 1, 2},
      {"authoritativeRelayMinutes", r.authoritativeRelayMinutes, 3, 0, 3},
      {"authoritativeRelayGB", r.authoritativeRelayGB, 4.5, 0, 4.5},
      {"authoritativeUDPRelayGB", r.authoritativeUDPRelayGB, 2, 0, 2},
      {"authoritativeTCPRelayGB", r.authoritativeTCPRelayGB, 2, 0, 2},
      {"clientReportedRelayGBDiagnostic", r.clientReportedRelayGBDiagnostic, 0.5, 0, 0.5},
      {"perMeasuredAccountCostRMB", r.economics.perMeasuredAccountCostRMB, 9, 0, 9},
  };
  for (const auto& c : checks) {
    EXPECT_EQ(c.got.total, c.total) << c.name;
    EXPECT_EQ(c.got.p50, c.p50) << c.name;
    EXPECT_EQ(c.got.p95, c.p95) << c.name;
  }
  EXPECT_EQ(r.economics.variableRelayCostRMB, 9);
}

// Direct minutes sum local, internet and legacy milliseconds (1 + 4 + 1 = 6), and client relay
// minutes sum UDP and TCP (1 + 4 = 5), each divided once.
TEST(MonthlyUsageReport, MinutesSumTheMillisecondsBeforeDividing) {
  usageLedgerEvent e = clientRecord('a', 1704067200000);
  e.localDirectMilliseconds = 1;
  e.internetDirectMilliseconds = 4;
  e.legacyDirectMilliseconds = 1;
  e.udpRelayMilliseconds = 1;
  e.tcpRelayMilliseconds = 4;
  // The fixture tells the two ways apart.
  ASSERT_NE(1.0 / 60000 + 4.0 / 60000 + 1.0 / 60000, 6.0 / 60000);
  ASSERT_NE(1.0 / 60000 + 4.0 / 60000, 5.0 / 60000);
  const monthlyUsageReport r = reportOf({e});
  EXPECT_EQ(r.directMinutes.total, 6.0 / 60000);
  EXPECT_EQ(r.clientReportedRelayMinutes.total, 5.0 / 60000);
}

// Days are truncated: 24 * 31 - 1 hours is 30 days and 23 hours, giving 30.
TEST(MonthlyUsageReport, RetentionInWholeDays) {
  struct testCase {
    std::chrono::system_clock::duration retention;
    std::uint16_t days;
  };
  const testCase cases[] = {
      {std::chrono::hours(24 * 30), 30},
      {std::chrono::hours(24 * 400), 400},
      {std::chrono::hours(24 * 31 - 1), 30},
  };
  for (const auto& c : cases) {
    monthlyLedgerState ledger;
    ledger.retention = c.retention;
    EXPECT_EQ(buildMonthlyUsageReport("2024-01", ledger, {}, {}).retentionDays, c.days);
  }
}

// If the file cannot be opened, the expectation fails and an empty string comes back, so the
// comparison with it fails too.
std::string readGolden(const std::string& name) {
  const char* root = std::getenv("RELAY_SOURCE_DIR");
  // `RELAY_SOURCE_DIR` locates the test data; without it the path is taken relative to the working
  // directory.
  const std::string path = std::string(root ? root : ".") + "/relay/usage/testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two accounts in January 2024: "a" relayed 1.5 GB over UDP and 0.25 GB over
// TCP for 90 s and reported 30 s direct, "b" reported only 45 s direct.
std::vector<usageLedgerEvent> goldenRecords() {
  usageLedgerEvent a1 = relayRecord('a', 1704067200000);
  a1.authoritativeRelayMilliseconds = 90000;
  a1.authoritativeUDPRelayBytes = 1500000000;
  a1.authoritativeTCPRelayBytes = 250000000;
  usageLedgerEvent a2 = clientRecord('a', 1704067200500);
  a2.localDirectMilliseconds = 30000;
  a2.udpRelayMilliseconds = 90000;
  a2.clientReportedRelayBytes = 1700000000;
  // 1706745599999 is January's last millisecond, so b's record still counts in the month.
  usageLedgerEvent b1 = clientRecord('b', 1706745599999);
  b1.internetDirectMilliseconds = 45000;
  return {a1, a2, b1};
}

TEST(MonthlyUsageReport, GoldenJSONWithoutGates) {
  // No region, two regional prices, no revenue: the optional keys stay out.
  relayEconomicsInputs inputs;
  inputs.egressRMBPerGB = 2;
  inputs.regionalEgressRMBPerGB = {{"us-east", 1.25}, {"eu-west", 0.5}};
  inputs.fixedMonthlyInfrastructureRMB = 100;
  const std::string got = platform::json::encodeLine(reportOf(goldenRecords(), inputs));
  EXPECT_EQ(got, readGolden("monthly_report_no_gates.json"));
}

// Sets a region, revenue over 10 paid users and marks every measured account as paid, so the
// golden file holds the keys that the other golden test leaves out.
TEST(MonthlyUsageReport, GoldenJSONWithGates) {
  relayEconomicsInputs inputs;
  inputs.egressRMBPerGB = 4;
  inputs.relayRegion = "eu-west";
  inputs.fixedMonthlyInfrastructureRMB = 10;
  inputs.netRevenueRMBPerPaidUser = 20;
  inputs.paidUsers = 10;
  inputs.allMeasuredAccountsArePaidUsers = true;
  const std::string got = platform::json::encodeLine(reportOf(goldenRecords(), inputs));
  EXPECT_EQ(got, readGolden("monthly_report_gates.json"));
}

// The sizes sit around the 256-value threshold of `sortAscending`: 255 takes `std::sort`, while
// 256 and 257 take the radix path. The fixed seed makes every run see the same values.
TEST(MonthlyUsageReport, SortsLikeAComparisonSort) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> spread(-1e6, 1e6);
  for (std::size_t n : {0, 1, 255, 256, 257, 5000}) {
    std::vector<double> values;
    for (std::size_t i = 0; i < n; ++i) {
      switch (i % 5) {
        case 0: values.push_back(spread(random)); break;
        case 1: values.push_back(static_cast<double>(i % 7)); break;  // repeats
        case 2: values.push_back(1e-300 * static_cast<double>(i)); break;
        // -0.0 and 0.0 compare equal, so vector equality accepts either order between them, as
        // `std::sort` may give.
        case 3: values.push_back(i % 2 ? -0.0 : 0.0); break;
        default: values.push_back(-1e300 / static_cast<double>(i + 1)); break;
      }
    }
    std::vector<double> want = values;
    std::sort(want.begin(), want.end());
    detail::sortAscending(values);
    EXPECT_EQ(values, want) << n;
  }
}

// The report over many accounts spread across every group equals one built
// the plain way: one map of accounts, records added in copy order, sorted lists.
TEST(MonthlyUsageReport, ManyAccountsEqualAPlainGrouping) {
  std::mt19937_64 random(5);
  std::vector<usageLedgerEvent> events;
  // Records with i % 3 == 0 are relay records, so 6000 records split into 2000 relay and 4000
  // client records, the counts checked below.
  for (unsigned i = 0; i < 6000; ++i) {
    const unsigned account = static_cast<unsigned>(random() % 900);
    usageLedgerEvent e = i % 3 ? clientRecord('a', 1704067200000 + i) : relayRecord('a', 1704067200000 + i);
    // The product wraps modulo 2^32 and is zero-padded to 64 hex digits, so each key fills the 64
    // characters of an account key.
    e.accountKey = fmt::format("{:064x}", account * 2654435761u);
    if (i % 3) {
      e.localDirectMilliseconds = random() % 900001;
      e.udpRelayMilliseconds = random() % 77777;
      e.clientReportedRelayBytes = random() % 3000000001;
    } else {
      e.authoritativeRelayMilliseconds = random() % 600001;
      e.authoritativeUDPRelayBytes = random() % 2000000001;
      e.authoritativeTCPRelayBytes = random() % 700000001;
      e.authoritativeOtherRelayBytes = random() % 3;
    }
    events.push_back(e);
  }
  relayEconomicsInputs inputs;
  inputs.egressRMBPerGB = 0.7;
  inputs.paidUsers = 2000;
  inputs.netRevenueRMBPerPaidUser = 25;
  inputs.fixedMonthlyInfrastructureRMB = 1234.5;
  inputs.allMeasuredAccountsArePaidUsers = true;
  const monthlyUsageReport got = reportOf(events, inputs);

  // Adding each account's records in copy order is meant to reproduce the report's per-account
  // sums bit for bit, which is what allows the exact comparisons below.
  std::map<std::string, monthlyAccountUsage> accounts;
  for (const auto& e : events) {
    monthlyAccountUsage& a = accounts[e.accountKey];
    if (e.source == "relayDataPlane") {
      a.authoritativeRelayMinutes += static_cast<double>(e.authoritativeRelayMilliseconds) / 60000;
      a.authoritativeUDPRelayGB += static_cast<double>(e.authoritativeUDPRelayBytes) / 1e9;
      a.authoritativeTCPRelayGB += static_cast<double>(e.authoritativeTCPRelayBytes) / 1e9;
      a.authoritativeOtherRelayGB += static_cast<double>(e.authoritativeOtherRelayBytes) / 1e9;
    } else {
      a.directMinutes += static_cast<double>(e.localDirectMilliseconds) / 60000;
      a.clientRelayMinutes += static_cast<double>(e.udpRelayMilliseconds) / 60000;
      a.clientReportedRelayGB += static_cast<double>(e.clientReportedRelayBytes) / 1e9;
    }
  }
  std::vector<double> direct, relayGB;
  for (const auto& [k, a] : accounts) {
    direct.push_back(a.directMinutes);
    relayGB.push_back(a.authoritativeUDPRelayGB + a.authoritativeTCPRelayGB + a.authoritativeOtherRelayGB);
  }
  // The total is summed over the sorted list, so the report's total must add values in ascending
  // order to match exactly.
  std::sort(direct.begin(), direct.end());
  double directTotal = 0;
  for (double v : direct) directTotal += v;
  // With 900 possible accounts, over 800 distinct ones make sure most groups of the copy hold
  // several accounts.
  ASSERT_GT(accounts.size(), 800u);
  EXPECT_EQ(got.measuredAccounts, static_cast<std::int64_t>(accounts.size()));
  EXPECT_EQ(got.clientSessionEvents, 4000);
  EXPECT_EQ(got.relayDataPlaneEvents, 2000);
  EXPECT_EQ(got.directMinutes.total, directTotal);
  // Percentiles are by nearest rank: index ceil(q * n) - 1, so with n = 2, p50 takes index 0 and
  // p95 takes index 1.
  EXPECT_EQ(got.directMinutes.p50, direct[std::size_t(std::ceil(0.5 * double(direct.size()))) - 1]);
  EXPECT_EQ(got.directMinutes.p95, direct[std::size_t(std::ceil(0.95 * double(direct.size()))) - 1]);
  // The economics over the plainly grouped gigabytes, byte for byte.
  EXPECT_EQ(platform::json::encode(got.economics), platform::json::encode(economicsReport(inputs, relayGB)));
}

}  // namespace
}  // namespace usage
