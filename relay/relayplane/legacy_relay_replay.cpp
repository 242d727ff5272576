/*
 * Admits a device's nonce at most once while it can still be accepted. The lower-cased device ID
 * and the nonce, joined by a zero byte, are hashed into a short key. Keys that have expired are
 * pruned under the lock before the check. The call then answers replay for a known key, full at
 * capacity, or fresh after storing the key in both maps with its keep-until time.
 */
#include "relay/relayplane/legacy_relay_replay.hpp"

#include <algorithm>
#include <cstdint>

#include <cstring>

#include "relay/platform/crypto.hpp"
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
  std::string material = platform::lowerCase(deviceID);
  material.push_back('\0');
  material.append(platform::asText(nonce));
  const auto digest = platform::sha256(platform::asBytes(material));
  key k;
  std::memcpy(k.data(), digest.data(), k.size());
  const std::uint64_t base = std::max(now, issuedAt);
  // Saturates rather than wraps: an issue time near UINT64_MAX keeps the key for good instead of
  // overflowing to a small time that the next prune would drop.
  const std::uint64_t keepUntil = base > UINT64_MAX - legacyMaxClockSkewMilliseconds
                                      ? UINT64_MAX
                                      : base + legacyMaxClockSkewMilliseconds;
  std::lock_guard lock(mu_);
  pruneLocked(now);
  if (until_.contains(k)) return outcome::replay;
  if (until_.size() >= capacity_) return outcome::full;
  until_.emplace(k, keepUntil);
  byExpiry_.emplace(keepUntil, k);
  return outcome::fresh;
}

std::size_t legacyReplayTable::size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

}  // namespace relayplane
