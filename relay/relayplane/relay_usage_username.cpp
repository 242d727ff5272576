/*
 * Parses TURN credential usernames shaped as colon-separated fields: an expiry, an allocation
 * UUID, then optionally a usage key, then optionally bitrate, session seconds and packet rate, so
 * only 2, 3 or 6 fields are accepted. `split` cuts the text once into at most six views, the
 * decimal helpers reject non-digits and overflow, and each public function checks the field count
 * before reading fields. `parseTURNCredentialUsername` adds a time check on top of the full
 * structural parse.
 */
#include "relay/relayplane/relay_usage_username.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "relay/control/control_protocol.hpp"
#include "relay/usage/usage_record.hpp"

namespace relayplane {

namespace {

constexpr std::size_t maximumFields = 6;
constexpr std::uint32_t maximumSessionSeconds = 28800;

// The username split at every ":"; `count` above 6 means "too many" (the
// fields past the sixth are not kept).
struct fields {
  std::array<std::string_view, maximumFields> part;
  std::size_t count = 0;
};

fields split(std::string_view username) {
  fields out;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = username.find(':', start);
    const std::string_view piece =
        username.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Counting goes on past six but stops at seven, so "a:b:c:d:e:f:g" yields count 7 with only
    // the first six pieces kept, and callers reject it by count alone.
    if (out.count < maximumFields) out.part[out.count] = piece;
    ++out.count;
    if (colon == std::string_view::npos || out.count > maximumFields) return out;
    start = colon + 1;
  }
}

// Unsigned decimal digits only, within `maximum`.
std::optional<std::uint64_t> unsignedDecimal(std::string_view text, std::uint64_t maximum) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > maximum without computing it: with maximum 4294967295, value
    // 429496729 and digit 6 give a bound of 429496728, so the digit is refused before the product
    // could exceed the limit.
    if (value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Signed 64-bit decimal with an optional sign, as written by any issuer.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A negative magnitude may reach 2^63 because int64 reaches -2^63; that one value cannot be
  // negated as int64, so it maps straight to the minimum.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  const auto magnitude = unsignedDecimal(text, limit);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  return *magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*magnitude);
}

}  // namespace

std::optional<std::string> turnUsernameAllocationID(std::string_view username) {
  const fields f = split(username);
  // Four- and five-field names, and names with more than six fields, fall out here.
  if (f.count != 2 && f.count != 3 && f.count != 6) return std::nullopt;
  if (!control::isUUID(f.part[1])) return std::nullopt;
  return control::lowerIdentifier(f.part[1]);
}

std::optional<std::string> turnUsernameAccountKey(std::string_view username) {
  const fields f = split(username);
  if (f.count != 3 && f.count != 6) return std::nullopt;
  if (!usage::validUsageKey(f.part[2])) return std::nullopt;
  return std::string(f.part[2]);
}

std::optional<control::relayAllocationLimits> turnUsernameLimits(std::string_view username) {
  const fields f = split(username);
  if (f.count != 6) return std::nullopt;
  const auto bitrate = unsignedDecimal(f.part[3], std::numeric_limits<std::uint64_t>::max());
  const auto seconds = unsignedDecimal(f.part[4], std::numeric_limits<std::uint32_t>::max());
  const auto packets = unsignedDecimal(f.part[5], std::numeric_limits<std::uint32_t>::max());
  if (!bitrate || !seconds || !packets) return std::nullopt;
  // Zero in any limit is refused, and session seconds above 28800 are refused even though they fit
  // in 32 bits.
  if (*bitrate == 0 || *seconds == 0 || *packets == 0 || *seconds > maximumSessionSeconds) return std::nullopt;
  return control::relayAllocationLimits{.maximumBitrateBitsPerSecond = *bitrate,
                                        .maximumSessionSeconds = static_cast<std::uint32_t>(*seconds),
                                        .maximumPacketsPerSecond = static_cast<std::uint32_t>(*packets)};
}

std::optional<turnCredentialUsernameParts> parseTURNCredentialUsernameParts(std::string_view username) {
  const fields f = split(username);
  if (f.count != 2 && f.count != 3 && f.count != 6) return std::nullopt;
  if (!control::isUUID(f.part[1])) return std::nullopt;
  if (f.count >= 3 && !usage::validUsageKey(f.part[2])) return std::nullopt;
  // Six-field names must also carry valid limits, or the whole username is rejected even though
  // only the ID and expiry are returned.
  if (f.count == 6 && !turnUsernameLimits(username)) return std::nullopt;
  const auto expiry = signedDecimal(f.part[0]);
  // An expiry of zero or a negative expiry never parses.
  if (!expiry || *expiry <= 0) return std::nullopt;
  return turnCredentialUsernameParts{.allocationID = control::lowerIdentifier(f.part[1]), .expiresAt = *expiry};
}

std::optional<std::string> parseTURNCredentialUsername(std::string_view username,
                                                       std::chrono::system_clock::time_point now) {
  auto parts = parseTURNCredentialUsernameParts(username);
  if (!parts) return std::nullopt;
  // Flooring makes now 99.7 s count as 99, so an expiry of 100 is still in the future.
  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The lead is compared as a difference, so an expiry near the 64-bit
  // limit cannot wrap now + 900.
  if (seconds >= parts->expiresAt || parts->expiresAt - seconds > turnCredentialMaximumLeadSeconds)
    return std::nullopt;
  return std::move(parts->allocationID);
}

}  // namespace relayplane
