// The monthly half of the report: month texts, the figures copied per record
// and their grouping by account.
#include "relay/usage/usage_report.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "relay/usage/usage_report_internal.hpp"

namespace usage {

const platform::error errUsageMonthFormat = platform::namedError("month must use YYYY-MM");
const platform::error errRelayEconomicsInput = platform::namedError("invalid relay economics input");
const platform::error errRelayEconomicsRegion = platform::namedError("invalid relay economics region");
const platform::error errRelayEconomicsTooManyRegions = platform::namedError("too many relay economics regions");
const platform::error errRegionalRelayEconomicsInput =
    platform::namedError("invalid regional relay economics input");
const platform::error errRegionalEgressFormat =
    platform::namedError("regional egress rates must use region=RMB-per-GB");
const platform::error errRegionalEgressDuplicate = platform::namedError("duplicate regional egress rate");
const platform::error errRegionalEgressRate = platform::namedError("invalid regional egress rate");
const platform::error errRegionalEgressTooMany = platform::namedError("too many regional egress rates");

// Only the month and economics-input refusals return true; the regional egress flag refusals are
// not in this list.
bool usageReportRequestError(const platform::error& err) {
  for (const platform::error* e : {&errUsageMonthFormat, &errRelayEconomicsInput, &errRelayEconomicsRegion,
                                   &errRelayEconomicsTooManyRegions, &errRegionalRelayEconomicsInput})
    if (err.is(*e)) return true;
  return false;
}

// duration_cast truncates, so a time 1.5 ms before the epoch gives -1.
std::int64_t unixMilliseconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

namespace {

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Goes through sys_days, so month lengths and leap years come from the chrono calendar.
std::int64_t monthStartMilliseconds(int year, unsigned month) {
  using namespace std::chrono;
  sys_days day{std::chrono::year{year} / std::chrono::month{month} / 1};
  return duration_cast<milliseconds>(day.time_since_epoch()).count();
}

}  // namespace

platform::result<usageMonth> parseUsageMonth(std::string_view text) {
  // The shape is checked first so that stoi only ever sees digits: seven characters with the dash
  // at index 4.
  if (text.size() != 7 || text[4] != '-' || !digits(text.substr(0, 4)) || !digits(text.substr(5, 2)))
    return errUsageMonthFormat;
  int year = std::stoi(std::string(text.substr(0, 4)));
  unsigned month = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  // Months 00 and 13 to 99 pass the digit check and are refused here.
  if (month < 1 || month > 12) return errUsageMonthFormat;
  // Only the canonical spelling names a month.
  if (fmt::format("{:04}-{:02}", year, month) != text) return errUsageMonthFormat;
  usageMonth m;
  m.startMilliseconds = monthStartMilliseconds(year, month);
  // The end is the next month's start; month 12 of year Y rolls over to month 1 of year Y+1,
  // keeping the interval half-open.
  m.endMilliseconds = month == 12 ? monthStartMilliseconds(year + 1, 1) : monthStartMilliseconds(year, month + 1);
  return m;
}

std::string usageMonthOf(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike truncation, keeps a time before the epoch in its own UTC day.
  year_month_day day{floor<days>(t)};
  return fmt::format("{:04}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()));
}

monthlyUsageFigures monthlyUsageFiguresOf(const usageLedgerEvent& e) {
  monthlyUsageFigures f;
  // Copies at most 64 characters; a shorter key leaves the rest of the zero-initialized array as
  // zeros, and a longer one is cut.
  std::memcpy(f.accountKey.data(), e.accountKey.data(), std::min(e.accountKey.size(), f.accountKey.size()));
  // A record of neither known source keeps kind other and all-zero figures.
  if (e.source == usageSourceRelayDataPlane) {
    f.source = monthlyUsageFigures::kind::relay;
    f.authoritativeRelayMilliseconds = e.authoritativeRelayMilliseconds;
    f.authoritativeUDPRelayBytes = e.authoritativeUDPRelayBytes;
    f.authoritativeTCPRelayBytes = e.authoritativeTCPRelayBytes;
    f.authoritativeOtherRelayBytes = e.authoritativeOtherRelayBytes;
  } else if (e.source == usageSourceClientSessionReport) {
    f.source = monthlyUsageFigures::kind::client;
    // Integers first, one division later: the minutes keep every millisecond.
    f.directMilliseconds = e.localDirectMilliseconds + e.internetDirectMilliseconds + e.legacyDirectMilliseconds;
    f.clientRelayMilliseconds = e.udpRelayMilliseconds + e.tcpRelayMilliseconds;
    f.clientReportedRelayBytes = e.clientReportedRelayBytes;
  }
  return f;
}

monthlyUsageReport buildMonthlyUsageReport(std::string monthUTC, const monthlyLedgerState& ledger,
                                           const relayEconomicsInputs& inputs, const monthlyUsageCopy& figures) {
  monthlyUsageReport r;
  r.monthUTC = std::move(monthUTC);
  // A generation time before the epoch is reported as 0 instead of wrapping to a huge unsigned
  // value.
  r.generatedAtMilliseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unixMilliseconds(ledger.generatedAt)));
  // Retention goes to whole hours, then whole days, both truncated, and is clamped into 0..65535;
  // for example 30 days and 23 hours gives 30.
  auto days = std::chrono::duration_cast<std::chrono::hours>(ledger.retention).count() / 24;
  r.retentionDays = static_cast<std::uint16_t>(std::clamp<std::int64_t>(days, 0, UINT16_MAX));
  r.retainedEvents = ledger.retainedEvents;
  r.duplicateEventsIgnored = ledger.duplicateEvents;
  r.persistenceWriteErrors = ledger.writeErrors;

  // The number of accounts that grouping returns becomes measuredAccounts.
  const detail::monthlyAccounts grouped = detail::groupMonthlyAccounts(figures);
  r.measuredAccounts = static_cast<std::int64_t>(grouped.accounts.size());
  r.clientSessionEvents = grouped.clientSessionEvents;
  r.relayDataPlaneEvents = grouped.relayDataPlaneEvents;

  const std::size_t n = grouped.accounts.size();
  std::vector<double> direct, clientRelay, relayMinutes, relayGB, udpGB, tcpGB, clientGB;
  // Every list gets one value per account in the same order, so index i refers to the same account
  // in each.
  for (auto* list : {&direct, &clientRelay, &relayMinutes, &relayGB, &udpGB, &tcpGB, &clientGB}) list->reserve(n);
  for (const monthlyAccountUsage& a : grouped.accounts) {
    direct.push_back(a.directMinutes);
    clientRelay.push_back(a.clientRelayMinutes);
    relayMinutes.push_back(a.authoritativeRelayMinutes);
    // An account's total relay gigabytes is the sum of UDP, TCP and other. The same list feeds
    // both its distribution and the economics, which receive one value per measured account.
    relayGB.push_back(a.authoritativeUDPRelayGB + a.authoritativeTCPRelayGB + a.authoritativeOtherRelayGB);
    udpGB.push_back(a.authoritativeUDPRelayGB);
    tcpGB.push_back(a.authoritativeTCPRelayGB);
    clientGB.push_back(a.clientReportedRelayGB);
  }
  r.directMinutes = distribution(direct);
  r.clientReportedRelayMinutes = distribution(clientRelay);
  r.authoritativeRelayMinutes = distribution(relayMinutes);
  r.authoritativeRelayGB = distribution(relayGB);
  r.authoritativeUDPRelayGB = distribution(udpGB);
  r.authoritativeTCPRelayGB = distribution(tcpGB);
  r.clientReportedRelayGBDiagnostic = distribution(clientGB);
  r.economics = economicsReport(inputs, relayGB);
  return r;
}

}  // namespace usage
