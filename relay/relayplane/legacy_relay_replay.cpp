#include "relay/relayplane/legacy_relay_replay.hpp"

#include <algorithm>
#include <cstdint>

#include "relay/platform/unicode.hpp"
#include "relay/relayplane/legacy_relay_protocol.hpp"

namespace relayplane {

void legacyReplayTable::pruneLocked(std::uint64_t now) {
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
    until_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

legacyReplayTable::outcome legacyReplayTable::admit(std::uint64_t now, std::string_view deviceID,
                                                    platform::byteView nonce, std::uint64_t issuedAt) {
  key k{platform::lowerCase(deviceID), std::string(platform::asText(nonce))};
  const std::uint64_t base = std::max(now, issuedAt);
  const std::uint64_t keepUntil = base > UINT64_MAX - legacyMaxClockSkewMilliseconds
                                      ? UINT64_MAX
                                      : base + legacyMaxClockSkewMilliseconds;
  std::lock_guard lock(mu_);
  pruneLocked(now);
  if (until_.contains(k)) return outcome::replay;
  if (until_.size() >= capacity_) return outcome::full;
  until_.emplace(k, keepUntil);
  byExpiry_.emplace(keepUntil, std::move(k));
  return outcome::fresh;
}

std::size_t legacyReplayTable::size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

}  // namespace relayplane
