/*
 * Tests the monthly economics code against small hand-worked numbers. They cover the nearest-rank
 * distribution and its summation order, the report figures and gates over a virtual paid
 * population, the conditions that must all hold before gates are evaluated, hourly prices per
 * region, the regional-rate flag parser and the order of input validation. Where a figure is
 * absent, the JSON from platform::json::encode is checked to leave its field out.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/usage/usage_report.hpp"

namespace usage {
namespace {

// No error maps to the empty text, so the cases use "" to mean success.
std::string errorText(const platform::error& e) { return e ? e.text() : ""; }

// The expected aggregates read as total, p50, p90, p95, matching the order the assertions check
// them in.
TEST(UsageDistribution, NearestRankOfTheSortedCopy) {
  struct testCase {
    std::vector<double> values;
    usageDistribution want;
  };
  // Worked ranks for the ten values, sorted 1..10: p50 at index ceil(5)-1 = 4 gives 5, p90 at
  // index 8 gives 9, p95 at ceil(9.5)-1 = 9 gives 10. For {2, 1}, p50 is at index 0 and p90 at
  // ceil(1.8)-1 = 1.
  const testCase cases[] = {
      {{}, {0, 0, 0, 0}},
      {{7.5}, {7.5, 7.5, 7.5, 7.5}},
      {{3, 10, 1, 8, 5, 2, 9, 4, 7, 6}, {55, 5, 9, 10}},
      {{2, 1}, {3, 1, 2, 2}},
      {{0, 0, 4}, {4, 0, 4, 4}},
      // 20 values: ceil(10) - 1 = 9, ceil(18) - 1 = 17, ceil(19) - 1 = 18.
      {{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {210, 10, 18, 19}},
  };
  for (const auto& c : cases) {
    // Keeps a copy so the last check can prove that distribution sorted its own copy rather than
    // the caller's vector.
    const std::vector<double> before = c.values;
    const usageDistribution d = distribution(c.values);
    EXPECT_EQ(d.total, c.want.total) << fmt::format("{}", fmt::join(c.values, ","));
    EXPECT_EQ(d.p50, c.want.p50) << fmt::format("{}", fmt::join(c.values, ","));
    EXPECT_EQ(d.p90, c.want.p90) << fmt::format("{}", fmt::join(c.values, ","));
    EXPECT_EQ(d.p95, c.want.p95) << fmt::format("{}", fmt::join(c.values, ","));
    EXPECT_EQ(c.values, before) << "the input is not reordered";
  }
}

TEST(UsageDistribution, TotalAddsFromTheSmallestUp) {
  // 1e16 + 1 rounds back to 1e16, so adding the large value first loses both ones.
  const std::vector<double> values{1e16, 1, 1};
  // Guards the premise: if this double arithmetic did not lose the ones, the next check would
  // prove nothing about the order of summation.
  ASSERT_NE((1e16 + 1) + 1, 1e16 + 2);
  EXPECT_EQ(distribution(values).total, 1e16 + 2);
}

// With these inputs the fixed share is 10 / 10 = 1 per user and the estimated revenue is 10 × 20 =
// 200.
relayEconomicsInputs gateInputs() {
  relayEconomicsInputs in;
  in.egressRMBPerGB = 1;
  in.fixedMonthlyInfrastructureRMB = 10;
  in.netRevenueRMBPerPaidUser = 20;
  in.paidUsers = 10;
  in.allMeasuredAccountsArePaidUsers = true;
  return in;
}

// Trace: the variable cost is 3 + 1 = 4, the total is 14 and the contribution is 186, or 93% of
// 200. Eight unmeasured users hold 1 and the sums are 2 and 4. p50 takes rank 4, which is a share
// of 1, or 5% of 20. p95 takes rank 9, which is 4, or 20%.
TEST(RelayEconomics, GatesOverTheVirtualPaidPopulation) {
  // Ten paid users, two measured at costs 3 and 1, a share of 1 each: the
  // population is eight 1s, then 2 and 4.
  const std::vector<double> gb{3, 1};
  const relayEconomicsReport r = economicsReport(gateInputs(), gb);
  EXPECT_EQ(r.effectiveEgressRMBPerGB, 1);
  EXPECT_EQ(r.variableRelayCostRMB, 4);
  EXPECT_EQ(r.totalInfrastructureCostRMB, 14);
  EXPECT_EQ(r.estimatedNetRevenueRMB, 200);
  EXPECT_EQ(r.estimatedContributionRMB, 186);
  EXPECT_EQ(r.estimatedContributionPercent, 93);
  EXPECT_EQ(r.perMeasuredAccountCostRMB.total, 4);
  // Over the two measured costs alone, sorted 1 and 3: p50 is at index ceil(1)-1 = 0 and p95 is at
  // ceil(1.9)-1 = 1.
  EXPECT_EQ(r.perMeasuredAccountCostRMB.p50, 1);
  EXPECT_EQ(r.perMeasuredAccountCostRMB.p95, 3);
  EXPECT_EQ(r.p50RelayCostToRevenuePercent, 5);
  EXPECT_EQ(r.p95RelayCostToRevenuePercent, 20);
  EXPECT_TRUE(r.p50Within15PercentGate);
  EXPECT_TRUE(r.p95Within35PercentGate);
  EXPECT_TRUE(r.decisionReady);
  EXPECT_EQ(r.decisionNote, "explicit assumption: every measured account is a paid user");
}

// Two paid users put p50 at index 0 and p95 at index 1 of the sums, so each case sets the two
// percent figures directly. For example, 3 and 7 give 15% and 35%, and both gates pass because the
// limits are inclusive.
TEST(RelayEconomics, GateFiguresAndTheirLimits) {
  struct testCase {
    const char* name;
    std::uint64_t paidUsers;
    double fixed;
    std::vector<double> gb;
    double p50, p95;
    bool gate50, gate95;
  };
  // Revenue 20 per user, price 1.
  const testCase cases[] = {
      {"at both limits", 2, 0, {3, 7}, 15, 35, true, true},
      {"p50 above its limit", 2, 0, {3.2, 3.2}, 16, 16, false, true},
      {"p95 above its limit", 2, 0, {1, 8}, 5, 40, true, false},
      {"the share is every user's", 2, 2, {2, 6}, 15, 35, true, true},
      // 1000 paid users, one measured: the share 0.01 sits at both ranks.
      {"most users unmeasured", 1000, 10, {100}, 0.05, 0.05, true, true},
      // Ten users, one measured: only the 95th percentile reaches it.
      {"only the top rank measured", 10, 0, {10}, 0, 50, true, false},
  };
  for (const auto& c : cases) {
    relayEconomicsInputs in = gateInputs();
    in.paidUsers = c.paidUsers;
    in.fixedMonthlyInfrastructureRMB = c.fixed;
    const relayEconomicsReport r = economicsReport(in, c.gb);
    // Every case here meets all the gate conditions, so the report must be decision-ready.
    EXPECT_TRUE(r.decisionReady) << c.name;
    EXPECT_EQ(r.p50RelayCostToRevenuePercent, c.p50) << c.name;
    EXPECT_EQ(r.p95RelayCostToRevenuePercent, c.p95) << c.name;
    EXPECT_EQ(r.p50Within15PercentGate, c.gate50) << c.name;
    EXPECT_EQ(r.p95Within35PercentGate, c.gate95) << c.name;
  }
}

// Each case breaks exactly one gate condition, and a report that is not ready must keep zero
// percent figures, both gates false and the missing-inputs note.
TEST(RelayEconomics, GatesNotEvaluatedWithoutEveryCondition) {
  struct testCase {
    const char* name;
    void (*change)(relayEconomicsInputs&);
    std::vector<double> gb;
  };
  const testCase cases[] = {
      {"no assertion", [](relayEconomicsInputs& in) { in.allMeasuredAccountsArePaidUsers = false; }, {3, 1}},
      {"no revenue per user", [](relayEconomicsInputs& in) { in.netRevenueRMBPerPaidUser = 0; }, {3, 1}},
      {"no paid users", [](relayEconomicsInputs& in) { in.paidUsers = 0; }, {3, 1}},
      {"more accounts than paid users", [](relayEconomicsInputs& in) { in.paidUsers = 1; }, {3, 1}},
      {"no measured account", [](relayEconomicsInputs&) {}, {}},
  };
  for (const auto& c : cases) {
    relayEconomicsInputs in = gateInputs();
    c.change(in);
    const relayEconomicsReport r = economicsReport(in, c.gb);
    EXPECT_FALSE(r.decisionReady) << c.name;
    EXPECT_EQ(r.p50RelayCostToRevenuePercent, 0) << c.name;
    EXPECT_EQ(r.p95RelayCostToRevenuePercent, 0) << c.name;
    EXPECT_FALSE(r.p50Within15PercentGate) << c.name;
    EXPECT_FALSE(r.p95Within35PercentGate) << c.name;
    EXPECT_EQ(r.decisionNote, "subscription attribution or complete economics inputs are missing") << c.name;
    // The JSON must carry neither percent field when the gates were not evaluated.
    const std::string json = platform::json::encode(r);
    EXPECT_EQ(json.find("RelayCostToRevenuePercent"), std::string::npos) << c.name << ": " << json;
  }
}

// Default inputs plus a fixed cost give zero revenue, so the contribution is -5 and the percent
// stays 0 and is absent from the JSON.
TEST(RelayEconomics, ContributionPercentOnlyWithRevenue) {
  relayEconomicsInputs in;
  in.fixedMonthlyInfrastructureRMB = 5;
  const relayEconomicsReport r = economicsReport(in, std::vector<double>{});
  EXPECT_EQ(r.estimatedNetRevenueRMB, 0);
  EXPECT_EQ(r.estimatedContributionRMB, -5);
  EXPECT_EQ(r.estimatedContributionPercent, 0);
  EXPECT_EQ(platform::json::encode(r).find("estimatedContributionPercent"), std::string::npos);
}

TEST(RelayEconomics, BillionPaidUsersNeverBuildThePopulation) {
  // A population of 10^9 doubles would need 8 GB; the report needs the three accounts.
  relayEconomicsInputs in = gateInputs();
  // With 999999997 unmeasured users, p50 falls at rank 499999999 and p95 at rank 949999999. Both
  // lie among the unmeasured users, so both equal the share.
  in.paidUsers = 1000000000;
  in.fixedMonthlyInfrastructureRMB = 1e9;  // a share of 1 per user
  const std::vector<double> gb{5, 100, 7};
  const relayEconomicsReport r = economicsReport(in, gb);
  ASSERT_TRUE(r.decisionReady);
  EXPECT_EQ(r.p50RelayCostToRevenuePercent, 5);  // the share alone, 1 of 20
  EXPECT_EQ(r.p95RelayCostToRevenuePercent, 5);
  EXPECT_EQ(r.estimatedNetRevenueRMB, 2e10);

  // With every user measured but one, the top ranks reach the measured sums.
  in.paidUsers = 4;
  in.fixedMonthlyInfrastructureRMB = 4;
  const relayEconomicsReport top = economicsReport(in, gb);
  EXPECT_EQ(top.p50RelayCostToRevenuePercent, 30);   // rank 2 of 1, 6, 8, 101
  EXPECT_EQ(top.p95RelayCostToRevenuePercent, 505);  // rank 4
}

TEST(RelayEconomics, EffectivePriceAndHourlyPricesPerRegion) {
  relayEconomicsInputs in;
  in.egressRMBPerGB = 0.9;
  in.relayRegion = "eu-west";
  in.regionalEgressRMBPerGB = {{"eu-west", 0.5}, {"ap-east", 2}};
  // The regional price 0.5 for eu-west replaces the node price 0.9, so 4 GB cost 2.
  const relayEconomicsReport r = economicsReport(in, std::vector<double>{4});
  EXPECT_EQ(r.effectiveEgressRMBPerGB, 0.5);
  EXPECT_EQ(r.variableRelayCostRMB, 2);
  ASSERT_EQ(r.relayBitrateHourlyCosts.size(), 6u);
  // "ap-east" sorts before "eu-west", and eu-west keeps its regional price 0.5 because the relay
  // region never overrides an existing entry.
  const char* regions[] = {"ap-east", "ap-east", "ap-east", "eu-west", "eu-west", "eu-west"};
  const unsigned bitrates[] = {5, 8, 16, 5, 8, 16};
  const double gbPerHour[] = {2.25, 3.6, 7.2, 2.25, 3.6, 7.2};
  const double prices[] = {2, 2, 2, 0.5, 0.5, 0.5};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& c = r.relayBitrateHourlyCosts[i];
    EXPECT_EQ(c.region, regions[i]) << i;
    EXPECT_EQ(c.bitrateMbps, bitrates[i]) << i;
    EXPECT_EQ(c.decimalGBPerHour, gbPerHour[i]) << i;
    EXPECT_EQ(c.egressRMBPerGB, prices[i]) << i;
    EXPECT_EQ(c.relayCostRMBPerHour, gbPerHour[i] * prices[i]) << i;
  }
}

TEST(RelayEconomics, HourlyRegionsFromTheInputs) {
  struct testCase {
    const char* name;
    std::string relayRegion;
    std::map<std::string, double> regional;
    std::vector<std::pair<std::string, double>> want;  // region and price, once per region
  };
  // Each expected pair stands for three rows, one per bitrate, so row i belongs to want[i / 3].
  const testCase cases[] = {
      {"nothing configured", "", {}, {{"configured-node", 0.9}}},
      {"region without its own price", "us", {{"eu", 2}}, {{"eu", 2}, {"us", 0.9}}},
      {"no region: the node price does not appear", "", {{"eu", 2}, {"ap", 3}}, {{"ap", 3}, {"eu", 2}}},
      {"byte order", "b", {{"a", 1}, {"B", 2}, {"_", 3}}, {{"B", 2}, {"_", 3}, {"a", 1}, {"b", 0.9}}},
  };
  for (const auto& c : cases) {
    relayEconomicsInputs in;
    in.egressRMBPerGB = 0.9;
    in.relayRegion = c.relayRegion;
    in.regionalEgressRMBPerGB = c.regional;
    const auto costs = relayBitrateHourlyCosts(in);
    ASSERT_EQ(costs.size(), c.want.size() * 3) << c.name;
    for (std::size_t i = 0; i < costs.size(); ++i) {
      EXPECT_EQ(costs[i].region, c.want[i / 3].first) << c.name << " " << i;
      EXPECT_EQ(costs[i].egressRMBPerGB, c.want[i / 3].second) << c.name << " " << i;
    }
  }
}

TEST(RegionalEgressRates, ParsesTheFlagText) {
  struct testCase {
    std::string text;
    std::string wantError;
    std::map<std::string, double> want;
  };
  // Builds "r0=0,r1=1,…" with 32 pieces, one short of the limit, and with 33 pieces, one past it.
  std::string thirtyTwo, thirtyThree;
  for (int i = 0; i < 33; ++i) {
    std::string piece = fmt::format("{}r{}={}", i ? "," : "", i, i);
    if (i < 32) thirtyTwo += piece;
    thirtyThree += piece;
  }
  const std::string format = "regional egress rates must use region=RMB-per-GB";
  const std::string duplicate = "duplicate regional egress rate";
  const std::string rate = "invalid regional egress rate";
  const testCase cases[] = {
      {"", "", {}},
      {" \t\n", "", {}},
      {"eu=1", "", {{"eu", 1}}},
      {" eu-west = 0.25 ,ap.east=2, us_1=+3 ", "", {{"eu-west", 0.25}, {"ap.east", 2}, {"us_1", 3}}},
      {"eu=1000000000", "", {{"eu", 1e9}}},
      {"eu=0,us=.5,ap=1e2", "", {{"eu", 0}, {"us", 0.5}, {"ap", 100}}},
      {"eu=1,eu=2", duplicate, {}},
      {"eu=1,", format, {}},
      {",eu=1", format, {}},
      {"eu=1,,us=2", format, {}},
      {"eu", format, {}},
      {"eu=", format, {}},
      {"eu= ", format, {}},
      {"=1", format, {}},
      {"e u=1", format, {}},
      {"\u00e9u=1", format, {}},
      {"eu=-1", rate, {}},
      {"eu=abc", rate, {}},
      {"eu=1x", rate, {}},
      {"eu=1 2", rate, {}},
      {"eu=1=2", rate, {}},
      {"eu=1000000000.5", rate, {}},
      {"eu=1e400", rate, {}},
      {"eu=inf", rate, {}},
      {"eu=NaN", rate, {}},
      {"eu=++1", rate, {}},
      // The first failing piece decides.
      {"eu=1,eu=-1", duplicate, {}},
      {"eu=-1,eu=1", rate, {}},
      {"eu=x,bad", rate, {}},
      {thirtyTwo, "", {}},
      {thirtyThree, "too many regional egress rates", {}},
      {thirtyTwo + ",r0=1", duplicate, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parseRegionalEgressRates(c.text);
    EXPECT_EQ(errorText(parsed ? platform::error{} : parsed.error()), c.wantError) << c.text;
    if (!parsed || !c.wantError.empty()) continue;
    // The 32-region map is checked by its size and one entry rather than being written out in
    // full.
    if (c.text == thirtyTwo) {
      EXPECT_EQ(parsed->size(), 32u);
      EXPECT_EQ(parsed->at("r31"), 31);
    } else {
      EXPECT_EQ(*parsed, c.want) << c.text;
    }
  }
}

// Adds regions named r0 to r(count-1), all at the same price.
void addRegions(relayEconomicsInputs& in, int count, double price) {
  for (int i = 0; i < count; ++i) in.regionalEgressRMBPerGB[fmt::format("r{}", i)] = price;
}

TEST(RelayEconomicsInputs, ValidationTextsInOrder) {
  struct testCase {
    const char* name;
    void (*change)(relayEconomicsInputs&);
    const char* want;
  };
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const char* input = "invalid relay economics input";
  const char* region = "invalid relay economics region";
  const char* tooMany = "too many relay economics regions";
  const char* regional = "invalid regional relay economics input";
  const testCase cases[] = {
      {"defaults", [](relayEconomicsInputs&) {}, ""},
      {"upper bounds",
       [](relayEconomicsInputs& in) {
         in.egressRMBPerGB = in.fixedMonthlyInfrastructureRMB = in.netRevenueRMBPerPaidUser = 1e9;
         in.paidUsers = 1000000000;
         in.relayRegion = std::string(64, 'a');
         addRegions(in, 32, 1e9);
       },
       ""},
      {"egress NaN", [](relayEconomicsInputs& in) { in.egressRMBPerGB = nan; }, input},
      {"egress negative", [](relayEconomicsInputs& in) { in.egressRMBPerGB = -0.01; }, input},
      {"fixed infinite", [](relayEconomicsInputs& in) { in.fixedMonthlyInfrastructureRMB = inf; }, input},
      {"revenue above 1e9", [](relayEconomicsInputs& in) { in.netRevenueRMBPerPaidUser = 1000000000.0001; }, input},
      {"paid users above 1e9", [](relayEconomicsInputs& in) { in.paidUsers = 1000000001; }, input},
      {"region with a space", [](relayEconomicsInputs& in) { in.relayRegion = "eu west"; }, region},
      {"region of 65 bytes", [](relayEconomicsInputs& in) { in.relayRegion = std::string(65, 'a'); }, region},
      {"33 regions", [](relayEconomicsInputs& in) { addRegions(in, 33, 1); }, tooMany},
      {"regional empty region", [](relayEconomicsInputs& in) { in.regionalEgressRMBPerGB[""] = 1; }, regional},
      {"regional negative", [](relayEconomicsInputs& in) { in.regionalEgressRMBPerGB["eu"] = -1; }, regional},
      {"regional NaN", [](relayEconomicsInputs& in) { in.regionalEgressRMBPerGB["eu"] = nan; }, regional},
      {"regional above 1e9", [](relayEconomicsInputs& in) { in.regionalEgressRMBPerGB["eu"] = 2e9; }, regional},
      // The first failure wins.
      {"money before region",
       [](relayEconomicsInputs& in) {
         // An invalid region and too many paid users together: the paid-user check runs first.
         in.relayRegion = "?";
         in.paidUsers = 1000000001;
       },
       input},
      {"region before region count",
       [](relayEconomicsInputs& in) {
         in.relayRegion = "?";
         // 33 regions, each with an invalid price, show that the region count is checked before
         // any entry.
         addRegions(in, 33, -1);
       },
       region},
      {"count before entries", [](relayEconomicsInputs& in) { addRegions(in, 33, -1); }, tooMany},
  };
  for (const auto& c : cases) {
    relayEconomicsInputs in;
    c.change(in);
    const platform::error err = validateRelayEconomicsInputs(in);
    EXPECT_EQ(errorText(err), c.want) << c.name;
    // Every validation error counts as a request error, and success does not.
    EXPECT_EQ(usageReportRequestError(err), *c.want != '\0') << c.name;
  }
}

}  // namespace
}  // namespace usage
