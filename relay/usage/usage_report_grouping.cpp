// The month's figures grouped by account: each group of a `monthlyUsageCopy`
// holds the records of about 1/256 of the accounts, so its table and
// accumulators stay small and warm whatever the size of the month.
#include <algorithm>
#include <bit>
#include <cstring>

#include "relay/usage/usage_report_internal.hpp"

namespace usage {

namespace detail {

std::uint64_t accountKeyHash(const std::array<char, 64>& key) {
  std::uint64_t h = 0x9e3779b97f4a7c15;
  for (std::size_t i = 0; i < key.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, key.data() + i, 8);
    h = (h ^ word) * 0xff51afd7ed558ccd;
    h ^= h >> 32;
  }
  return h;
}

namespace {

constexpr double millisecondsPerMinute = 60000;
constexpr double bytesPerGB = 1e9;

void addFigures(monthlyAccountUsage& a, const monthlyUsageFigures& f, monthlyAccounts& out) {
  switch (f.source) {
    case monthlyUsageFigures::kind::relay:
      a.authoritativeRelayMinutes += static_cast<double>(f.authoritativeRelayMilliseconds) / millisecondsPerMinute;
      a.authoritativeUDPRelayGB += static_cast<double>(f.authoritativeUDPRelayBytes) / bytesPerGB;
      a.authoritativeTCPRelayGB += static_cast<double>(f.authoritativeTCPRelayBytes) / bytesPerGB;
      a.authoritativeOtherRelayGB += static_cast<double>(f.authoritativeOtherRelayBytes) / bytesPerGB;
      ++out.relayDataPlaneEvents;
      break;
    case monthlyUsageFigures::kind::client:
      a.directMinutes += static_cast<double>(f.directMilliseconds) / millisecondsPerMinute;
      a.clientRelayMinutes += static_cast<double>(f.clientRelayMilliseconds) / millisecondsPerMinute;
      a.clientReportedRelayGB += static_cast<double>(f.clientReportedRelayBytes) / bytesPerGB;
      ++out.clientSessionEvents;
      break;
    case monthlyUsageFigures::kind::other:
      break;
  }
}

}  // namespace

monthlyAccounts groupMonthlyAccounts(const monthlyUsageCopy& copy) {
  monthlyAccounts out;
  std::vector<std::uint32_t> table;  // open addressing: 0 empty, else the group's account + 1
  std::vector<const char*> keys;     // the group's accounts' keys, inside the copy
  for (std::size_t g = 0; g < monthlyUsageCopy::groupCount; ++g) {
    const auto& records = copy.group(g);
    if (records.empty()) continue;
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, records.size() * 2));
    table.assign(slots, 0);
    keys.clear();
    const std::size_t base = out.accounts.size();
    for (const monthlyUsageFigures& f : records) {
      std::size_t slot = accountKeyHash(f.accountKey) & (slots - 1);
      monthlyAccountUsage* account = nullptr;
      while (!account) {
        const std::uint32_t entry = table[slot];
        if (entry == 0) {
          keys.push_back(f.accountKey.data());
          table[slot] = static_cast<std::uint32_t>(keys.size());
          account = &out.accounts.emplace_back();
        } else if (std::memcmp(keys[entry - 1], f.accountKey.data(), f.accountKey.size()) == 0) {
          account = &out.accounts[base + entry - 1];
        } else {
          slot = (slot + 1) & (slots - 1);
        }
      }
      addFigures(*account, f, out);
    }
  }
  return out;
}

}  // namespace detail

void monthlyUsageCopy::add(const monthlyUsageFigures& figures) {
  groups_[detail::accountKeyHash(figures.accountKey) >> 56].push_back(figures);
  ++size_;
}

}  // namespace usage
