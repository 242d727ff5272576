// The economics half of the monthly report: input checks, the regional price
// flag, the nearest-rank distribution, costs, gates and hourly prices.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "relay/platform/stable_identifier.hpp"
#include "relay/platform/unicode.hpp"
#include "relay/usage/usage_report.hpp"
#include "relay/usage/usage_report_internal.hpp"

namespace usage {

namespace {

bool validMoney(double v) { return std::isfinite(v) && v >= 0 && v <= maximumEconomicsMoney; }

// Parses a whole decimal floating-point text; a leading "+" is allowed, as
// operators write it.
bool parseFloat64(std::string_view text, double& out) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The element at nearest rank q of a sorted list of n elements.
std::size_t nearestRankIndex(double q, std::uint64_t n) {
  double index = std::ceil(q * static_cast<double>(n)) - 1;
  if (index < 0) index = 0;
  if (index > static_cast<double>(n - 1)) index = static_cast<double>(n - 1);
  return static_cast<std::size_t>(index);
}

usageDistribution distributionOfSorted(std::span<const double> sorted) {
  usageDistribution d;
  if (sorted.empty()) return d;
  for (double v : sorted) d.total += v;
  d.p50 = sorted[nearestRankIndex(0.5, sorted.size())];
  d.p90 = sorted[nearestRankIndex(0.9, sorted.size())];
  d.p95 = sorted[nearestRankIndex(0.95, sorted.size())];
  return d;
}

// The value at nearest rank q of the paid-user population: `unmeasured`
// users at `share` sort before the measured sums `sortedSums` (each at least
// `share`), so the population is never built.
double paidPopulationPercentile(double q, std::uint64_t paidUsers, std::uint64_t unmeasured, double share,
                                std::span<const double> sortedSums) {
  std::size_t k = nearestRankIndex(q, paidUsers);
  if (k < unmeasured) return share;
  return sortedSums[k - unmeasured];
}

}  // namespace

platform::error validateRelayEconomicsInputs(const relayEconomicsInputs& in) {
  for (double money : {in.egressRMBPerGB, in.fixedMonthlyInfrastructureRMB, in.netRevenueRMBPerPaidUser})
    if (!validMoney(money)) return errRelayEconomicsInput;
  if (in.paidUsers > maximumEconomicsPaidUsers) return errRelayEconomicsInput;
  if (!in.relayRegion.empty() && !platform::validEconomicsRegion(in.relayRegion)) return errRelayEconomicsRegion;
  if (in.regionalEgressRMBPerGB.size() > maximumEconomicsRegions) return errRelayEconomicsTooManyRegions;
  for (const auto& [region, price] : in.regionalEgressRMBPerGB)
    if (!platform::validEconomicsRegion(region) || !validMoney(price)) return errRegionalRelayEconomicsInput;
  return {};
}

platform::result<std::map<std::string, double>> parseRegionalEgressRates(std::string_view text) {
  std::map<std::string, double> rates;
  std::string_view rest = platform::trimSpace(text);
  if (rest.empty()) return rates;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return errRegionalEgressFormat;
    std::string_view region = platform::trimSpace(piece.substr(0, eq));
    std::string_view priceText = platform::trimSpace(piece.substr(eq + 1));
    if (!platform::validEconomicsRegion(region) || priceText.empty()) return errRegionalEgressFormat;
    std::string key(region);
    if (rates.contains(key)) return errRegionalEgressDuplicate;
    double price = 0;
    if (!parseFloat64(priceText, price) || !validMoney(price)) return errRegionalEgressRate;
    rates.emplace(std::move(key), price);
    if (rates.size() > maximumEconomicsRegions) return errRegionalEgressTooMany;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return rates;
}

usageDistribution distribution(std::span<const double> values) {
  std::vector<double> sorted(values.begin(), values.end());
  detail::sortAscending(sorted);
  return distributionOfSorted(sorted);
}

std::vector<relayBitrateHourlyCost> relayBitrateHourlyCosts(const relayEconomicsInputs& in) {
  std::map<std::string, double> prices = in.regionalEgressRMBPerGB;  // ordered bytewise
  if (!in.relayRegion.empty()) {
    prices.try_emplace(in.relayRegion, in.egressRMBPerGB);
  } else if (prices.empty()) {
    prices.emplace("configured-node", in.egressRMBPerGB);
  }
  std::vector<relayBitrateHourlyCost> out;
  out.reserve(prices.size() * 3);
  for (const auto& [region, price] : prices) {
    for (std::uint8_t mbps : {5, 8, 16}) {
      relayBitrateHourlyCost c;
      c.region = region;
      c.bitrateMbps = mbps;
      c.decimalGBPerHour = static_cast<double>(mbps) * 1e6 * 3600 * 0.125 / 1e9;
      c.egressRMBPerGB = price;
      c.relayCostRMBPerHour = c.decimalGBPerHour * price;
      out.push_back(std::move(c));
    }
  }
  return out;
}

relayEconomicsReport economicsReport(const relayEconomicsInputs& in, std::span<const double> accountRelayGB) {
  relayEconomicsReport r;
  r.inputs = in;
  auto regional = in.regionalEgressRMBPerGB.find(in.relayRegion);
  r.effectiveEgressRMBPerGB =
      regional != in.regionalEgressRMBPerGB.end() ? regional->second : in.egressRMBPerGB;
  r.relayBitrateHourlyCosts = relayBitrateHourlyCosts(in);

  std::vector<double> costs;
  costs.reserve(accountRelayGB.size());
  for (double gb : accountRelayGB) costs.push_back(gb * r.effectiveEgressRMBPerGB);
  detail::sortAscending(costs);
  r.perMeasuredAccountCostRMB = distributionOfSorted(costs);
  r.variableRelayCostRMB = r.perMeasuredAccountCostRMB.total;

  r.totalInfrastructureCostRMB = in.fixedMonthlyInfrastructureRMB + r.variableRelayCostRMB;
  r.estimatedNetRevenueRMB = static_cast<double>(in.paidUsers) * in.netRevenueRMBPerPaidUser;
  r.estimatedContributionRMB = r.estimatedNetRevenueRMB - r.totalInfrastructureCostRMB;
  if (r.estimatedNetRevenueRMB > 0)
    r.estimatedContributionPercent = r.estimatedContributionRMB / r.estimatedNetRevenueRMB * 100;

  const std::uint64_t n = costs.size();
  const std::uint64_t paid = in.paidUsers;
  if (in.allMeasuredAccountsArePaidUsers && in.netRevenueRMBPerPaidUser > 0 && paid > 0 && n > 0 && n <= paid) {
    const double share = in.fixedMonthlyInfrastructureRMB / static_cast<double>(paid);
    std::vector<double> sums = std::move(costs);  // sorted; adding the same share keeps the order
    for (double& v : sums) v += share;
    const double p50 = paidPopulationPercentile(0.5, paid, paid - n, share, sums);
    const double p95 = paidPopulationPercentile(0.95, paid, paid - n, share, sums);
    r.p50RelayCostToRevenuePercent = p50 / in.netRevenueRMBPerPaidUser * 100;
    r.p95RelayCostToRevenuePercent = p95 / in.netRevenueRMBPerPaidUser * 100;
    r.p50Within15PercentGate = r.p50RelayCostToRevenuePercent <= 15;
    r.p95Within35PercentGate = r.p95RelayCostToRevenuePercent <= 35;
    r.decisionReady = true;
    r.decisionNote = decisionNoteEvaluated;
  } else {
    r.decisionNote = decisionNoteMissing;
  }
  return r;
}

}  // namespace usage
