// Radix sort of doubles: the bit pattern of a double, with the sign bit
// flipped for positive values and every bit flipped for negative ones, orders
// as an unsigned integer exactly as the values order.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "relay/usage/usage_report_internal.hpp"

namespace usage::detail {

namespace {

constexpr std::size_t radixThreshold = 256;
constexpr int digitBits = 8;
constexpr int digitCount = 64 / digitBits;
constexpr std::size_t digitValues = std::size_t{1} << digitBits;

std::uint64_t orderedBits(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

double fromOrderedBits(std::uint64_t bits) {
  return std::bit_cast<double>((bits >> 63) ? bits & ~(std::uint64_t{1} << 63) : ~bits);
}

}  // namespace

void sortAscending(std::vector<double>& values) {
  const std::size_t n = values.size();
  if (n < radixThreshold) {
    std::sort(values.begin(), values.end());
    return;
  }
  std::vector<std::uint64_t> keys(n), spare(n);
  std::array<std::array<std::size_t, digitValues>, digitCount> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = orderedBits(values[i]);
    for (int d = 0; d < digitCount; ++d) ++counts[d][(keys[i] >> (d * digitBits)) & (digitValues - 1)];
  }
  for (int d = 0; d < digitCount; ++d) {
    auto& count = counts[d];
    // A digit that every value shares moves nothing.
    if (count[(keys[0] >> (d * digitBits)) & (digitValues - 1)] == n) continue;
    std::size_t offset = 0;
    for (auto& c : count) offset += std::exchange(c, offset);
    for (std::uint64_t k : keys) spare[count[(k >> (d * digitBits)) & (digitValues - 1)]++] = k;
    keys.swap(spare);
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = fromOrderedBits(keys[i]);
}

}  // namespace usage::detail
