// Pieces of the monthly report shared by its source files; not an interface.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "relay/usage/usage_report.hpp"

namespace usage::detail {

// A hash of a usage key. Its top 8 bits pick the key's group in a
// `monthlyUsageCopy`; its low bits place the key in a group's table.
std::uint64_t accountKeyHash(const std::array<char, 64>& key);

// Sorts ascending. Long lists are radix-sorted by their bit patterns, so the
// cost per value does not grow with the list.
void sortAscending(std::vector<double>& values);

// The measured accounts of a copy, in no particular order, each with its
// records added in the order they were copied.
struct monthlyAccounts {
  std::vector<monthlyAccountUsage> accounts;
  std::int64_t clientSessionEvents = 0;
  std::int64_t relayDataPlaneEvents = 0;
};
monthlyAccounts groupMonthlyAccounts(const monthlyUsageCopy& copy);

}  // namespace usage::detail
