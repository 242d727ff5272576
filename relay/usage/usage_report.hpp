// The monthly usage and relay-economics report: one UTC calendar month of the
// usage ledger turned into per-account distributions and relay costs priced
// against the operator's revenue assumptions.
//
// Everything here is plain computation without state or locks. The ledger's
// `monthlyReport` takes its lock only to expire, to copy the month's figures
// into a `monthlyUsageCopy` and to read its retained count; it then releases
// the lock and calls `buildMonthlyUsageReport` on the copy. Memory and time
// grow with the month's records and accounts only, never with `paidUsers`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"
#include "relay/usage/usage_record.hpp"

namespace usage {

// Refusals of a report request, the caller's own fault: an HTTP front answers
// them 400 (see `usageReportRequestError`).
extern const platform::error errUsageMonthFormat;             // "month must use YYYY-MM"
extern const platform::error errRelayEconomicsInput;          // "invalid relay economics input"
extern const platform::error errRelayEconomicsRegion;         // "invalid relay economics region"
extern const platform::error errRelayEconomicsTooManyRegions;  // "too many relay economics regions"
extern const platform::error errRegionalRelayEconomicsInput;  // "invalid regional relay economics input"
// Refusals of the "usage-regional-egress-rmb-per-gb" flag text.
extern const platform::error errRegionalEgressFormat;     // "regional egress rates must use region=RMB-per-GB"
extern const platform::error errRegionalEgressDuplicate;  // "duplicate regional egress rate"
extern const platform::error errRegionalEgressRate;       // "invalid regional egress rate"
extern const platform::error errRegionalEgressTooMany;    // "too many regional egress rates"

inline constexpr std::size_t maximumEconomicsRegions = 32;
inline constexpr double maximumEconomicsMoney = 1e9;
inline constexpr std::uint64_t maximumEconomicsPaidUsers = 1000000000;

// The operator's economics assumptions, from the command line; checked at
// start and again by every report.
struct relayEconomicsInputs {
  double egressRMBPerGB = 0;
  std::string relayRegion;  // trimmed
  std::map<std::string, double> regionalEgressRMBPerGB;
  double fixedMonthlyInfrastructureRMB = 0;
  double netRevenueRMBPerPaidUser = 0;
  std::uint64_t paidUsers = 0;
  bool allMeasuredAccountsArePaidUsers = false;
};
constexpr auto jsonFields(const relayEconomicsInputs*) {
  using namespace platform::json;
  using t = relayEconomicsInputs;
  return std::tuple{field("egressRMBPerGB", &t::egressRMBPerGB),
                    field("relayRegion", &t::relayRegion, omitEmpty),
                    field("regionalEgressRMBPerGB", &t::regionalEgressRMBPerGB, omitEmpty),
                    field("fixedMonthlyInfrastructureRMB", &t::fixedMonthlyInfrastructureRMB),
                    field("netRevenueRMBPerPaidUser", &t::netRevenueRMBPerPaidUser),
                    field("paidUsers", &t::paidUsers),
                    field("allMeasuredAccountsArePaidUsers", &t::allMeasuredAccountsArePaidUsers)};
}

// Nearest-rank summary of a list of values.
struct usageDistribution {
  double total = 0;
  double p50 = 0;
  double p90 = 0;
  double p95 = 0;
};
constexpr auto jsonFields(const usageDistribution*) {
  using namespace platform::json;
  return std::tuple{field("total", &usageDistribution::total), field("p50", &usageDistribution::p50),
                    field("p90", &usageDistribution::p90), field("p95", &usageDistribution::p95)};
}

// One measured account while a report is built; never written out.
struct monthlyAccountUsage {
  double directMinutes = 0;
  double clientRelayMinutes = 0;
  double authoritativeRelayMinutes = 0;
  double authoritativeUDPRelayGB = 0;
  double authoritativeTCPRelayGB = 0;
  double authoritativeOtherRelayGB = 0;
  double clientReportedRelayGB = 0;
};

// The price of an hour of relaying at one bitrate in one region.
struct relayBitrateHourlyCost {
  std::string region;
  std::uint8_t bitrateMbps = 0;  // 5, 8 or 16
  double decimalGBPerHour = 0;
  double egressRMBPerGB = 0;
  double relayCostRMBPerHour = 0;
};
constexpr auto jsonFields(const relayBitrateHourlyCost*) {
  using namespace platform::json;
  using t = relayBitrateHourlyCost;
  return std::tuple{field("region", &t::region), field("bitrateMbps", &t::bitrateMbps),
                    field("decimalGBPerHour", &t::decimalGBPerHour), field("egressRMBPerGB", &t::egressRMBPerGB),
                    field("relayCostRMBPerHour", &t::relayCostRMBPerHour)};
}

inline constexpr std::string_view decisionNoteEvaluated = "explicit assumption: every measured account is a paid user";
inline constexpr std::string_view decisionNoteMissing =
    "subscription attribution or complete economics inputs are missing";

struct relayEconomicsReport {
  relayEconomicsInputs inputs;
  double effectiveEgressRMBPerGB = 0;
  std::vector<relayBitrateHourlyCost> relayBitrateHourlyCosts;
  double variableRelayCostRMB = 0;
  double totalInfrastructureCostRMB = 0;
  double estimatedNetRevenueRMB = 0;
  double estimatedContributionRMB = 0;
  double estimatedContributionPercent = 0;  // 0 when there is no revenue
  usageDistribution perMeasuredAccountCostRMB;
  double p50RelayCostToRevenuePercent = 0;  // 0 unless the gates were evaluated
  double p95RelayCostToRevenuePercent = 0;
  bool p50Within15PercentGate = false;
  bool p95Within35PercentGate = false;
  bool decisionReady = false;
  std::string decisionNote;
};
constexpr auto jsonFields(const relayEconomicsReport*) {
  using namespace platform::json;
  using t = relayEconomicsReport;
  return std::tuple{field("inputs", &t::inputs),
                    field("effectiveEgressRMBPerGB", &t::effectiveEgressRMBPerGB),
                    field("relayBitrateHourlyCosts", &t::relayBitrateHourlyCosts),
                    field("variableRelayCostRMB", &t::variableRelayCostRMB),
                    field("totalInfrastructureCostRMB", &t::totalInfrastructureCostRMB),
                    field("estimatedNetRevenueRMB", &t::estimatedNetRevenueRMB),
                    field("estimatedContributionRMB", &t::estimatedContributionRMB),
                    field("estimatedContributionPercent", &t::estimatedContributionPercent, omitEmpty),
                    field("perMeasuredAccountCostRMB", &t::perMeasuredAccountCostRMB),
                    field("p50RelayCostToRevenuePercent", &t::p50RelayCostToRevenuePercent, omitEmpty),
                    field("p95RelayCostToRevenuePercent", &t::p95RelayCostToRevenuePercent, omitEmpty),
                    field("p50Within15PercentGate", &t::p50Within15PercentGate),
                    field("p95Within35PercentGate", &t::p95Within35PercentGate),
                    field("decisionReady", &t::decisionReady),
                    field("decisionNote", &t::decisionNote)};
}

struct monthlyUsageReport {
  std::string monthUTC;
  std::uint64_t generatedAtMilliseconds = 0;
  std::uint16_t retentionDays = 0;
  std::int64_t retainedEvents = 0;
  std::uint64_t duplicateEventsIgnored = 0;
  std::uint64_t persistenceWriteErrors = 0;
  std::int64_t measuredAccounts = 0;
  std::int64_t clientSessionEvents = 0;
  std::int64_t relayDataPlaneEvents = 0;
  usageDistribution directMinutes;
  usageDistribution clientReportedRelayMinutes;
  usageDistribution authoritativeRelayMinutes;
  usageDistribution authoritativeRelayGB;
  usageDistribution authoritativeUDPRelayGB;
  usageDistribution authoritativeTCPRelayGB;
  usageDistribution clientReportedRelayGBDiagnostic;
  relayEconomicsReport economics;
};
constexpr auto jsonFields(const monthlyUsageReport*) {
  using namespace platform::json;
  using t = monthlyUsageReport;
  return std::tuple{field("monthUTC", &t::monthUTC),
                    field("generatedAtMilliseconds", &t::generatedAtMilliseconds),
                    field("retentionDays", &t::retentionDays),
                    field("retainedEvents", &t::retainedEvents),
                    field("duplicateEventsIgnored", &t::duplicateEventsIgnored),
                    field("persistenceWriteErrors", &t::persistenceWriteErrors),
                    field("measuredAccounts", &t::measuredAccounts),
                    field("clientSessionEvents", &t::clientSessionEvents),
                    field("relayDataPlaneEvents", &t::relayDataPlaneEvents),
                    field("directMinutes", &t::directMinutes),
                    field("clientReportedRelayMinutes", &t::clientReportedRelayMinutes),
                    field("authoritativeRelayMinutes", &t::authoritativeRelayMinutes),
                    field("authoritativeRelayGB", &t::authoritativeRelayGB),
                    field("authoritativeUDPRelayGB", &t::authoritativeUDPRelayGB),
                    field("authoritativeTCPRelayGB", &t::authoritativeTCPRelayGB),
                    field("clientReportedRelayGBDiagnostic", &t::clientReportedRelayGBDiagnostic),
                    field("economics", &t::economics)};
}

// ---------------------------------------------------------------- inputs

// First failure wins: the money values (egress, fixed, revenue), the paid
// users, the region, the number of regional prices, each regional price.
platform::error validateRelayEconomicsInputs(const relayEconomicsInputs& inputs);

// The "usage-regional-egress-rmb-per-gb" flag text: "region=price" pieces
// joined by ","; blank text gives an empty map.
platform::result<std::map<std::string, double>> parseRegionalEgressRates(std::string_view text);

// Whether a report refusal is the request's own (the month text or the
// economics inputs) rather than the server's (a failed rewrite of the ledger).
bool usageReportRequestError(const platform::error& err);

// ---------------------------------------------------------------- months

// A month as the half-open interval [start, end) of Unix milliseconds.
struct usageMonth {
  std::int64_t startMilliseconds = 0;
  std::int64_t endMilliseconds = 0;
  bool contains(std::uint64_t endedAtMilliseconds) const {
    if (endedAtMilliseconds > static_cast<std::uint64_t>(INT64_MAX)) return false;
    auto t = static_cast<std::int64_t>(endedAtMilliseconds);
    return t >= startMilliseconds && t < endMilliseconds;
  }
};

// "YYYY-MM" exactly (four-digit year, month 01..12), else errUsageMonthFormat.
platform::result<usageMonth> parseUsageMonth(std::string_view text);

// The UTC month of `t` as "YYYY-MM".
std::string usageMonthOf(std::chrono::system_clock::time_point t);

// Unix milliseconds of `t`, truncated toward zero.
std::int64_t unixMilliseconds(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------- computation

// Nearest-rank distribution of `values` (not reordered): sum from the smallest
// up, p50/p90/p95 at index ceil(q * n) - 1 clamped to 0..n-1; empty gives zeros.
usageDistribution distribution(std::span<const double> values);

// The relay economics over the per-account authoritative relay gigabytes (one
// value per measured account, any order).
relayEconomicsReport economicsReport(const relayEconomicsInputs& inputs, std::span<const double> accountRelayGB);

// Hourly prices per region (byte order) at 5, 8 and 16 Mbit/s.
std::vector<relayBitrateHourlyCost> relayBitrateHourlyCosts(const relayEconomicsInputs& inputs);

// What a report needs of one record of the month: copied under the ledger lock
// so that grouping can run after it is released. Fixed size, no allocation.
struct monthlyUsageFigures {
  enum class kind : std::uint8_t { other, client, relay };
  // The record's usage key (64 characters, as every retained record has).
  std::array<char, 64> accountKey{};
  kind source = kind::other;
  std::uint64_t directMilliseconds = 0;       // local + internet + legacy, summed as integers
  std::uint64_t clientRelayMilliseconds = 0;  // udp + tcp, summed as integers
  std::uint64_t authoritativeRelayMilliseconds = 0;
  std::uint64_t authoritativeUDPRelayBytes = 0;
  std::uint64_t authoritativeTCPRelayBytes = 0;
  std::uint64_t authoritativeOtherRelayBytes = 0;
  std::uint64_t clientReportedRelayBytes = 0;
};
monthlyUsageFigures monthlyUsageFiguresOf(const usageLedgerEvent& event);

// The month's figures as a report copies them, spread over a fixed number of
// groups by a hash of the account key: grouping then works on one small group
// at a time, so its cost per record stays flat as the month grows. Within a
// group the records keep the order in which they were added.
class monthlyUsageCopy {
 public:
  static constexpr std::size_t groupCount = 256;

  void add(const monthlyUsageFigures& figures);
  void add(const usageLedgerEvent& event) { add(monthlyUsageFiguresOf(event)); }
  std::size_t size() const { return size_; }
  const std::vector<monthlyUsageFigures>& group(std::size_t i) const { return groups_[i]; }

 private:
  std::array<std::vector<monthlyUsageFigures>, groupCount> groups_;
  std::size_t size_ = 0;
};

// The ledger's side of a report, read under its lock (retained count,
// retention) or atomically afterwards (counters).
struct monthlyLedgerState {
  std::chrono::system_clock::time_point generatedAt;
  std::chrono::system_clock::duration retention{};
  std::int64_t retainedEvents = 0;
  std::uint64_t duplicateEvents = 0;
  std::uint64_t writeErrors = 0;
};

// Groups the month's figures by account and computes the distributions and
// the economics. `monthUTC` is echoed unchanged; `inputs` must be valid.
monthlyUsageReport buildMonthlyUsageReport(std::string monthUTC, const monthlyLedgerState& ledger,
                                           const relayEconomicsInputs& inputs, const monthlyUsageCopy& figures);

}  // namespace usage
