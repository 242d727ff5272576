// The coordinator's record of accepted nonces, so a signed line seen on the
// wire cannot be sent again while its issue time is inside the clock window.
//
// An accepted (lower-cased device ID, nonce) is kept until max(now, issue
// time) + 120 s has passed; entries whose time is before `now` are dropped
// lazily, through an index ordered by that time, so each call touches only
// what it adds or what has expired. The table is bounded: while it is full
// of live entries a new request is refused rather than remembered.
// Thread-safe (one mutex).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "relay/platform/bytes.hpp"

namespace relayplane {

inline constexpr std::size_t legacyReplayTableCapacity = 100000;

class legacyReplayTable {
 public:
  enum class outcome { fresh, replay, full };

  explicit legacyReplayTable(std::size_t capacity = legacyReplayTableCapacity) : capacity_(capacity) {}

  // Remembers the pair when it is new. `deviceID` is lower-cased here.
  outcome admit(std::uint64_t nowMilliseconds, std::string_view deviceID, platform::byteView nonce,
                std::uint64_t issuedAtMilliseconds);

  std::size_t size() const;

 private:
  // The first 16 bytes of SHA-256 over the lower-cased device ID, a zero
  // byte and the nonce: a fixed, small key (the table may hold 100,000).
  using key = std::array<std::uint8_t, 16>;
  void pruneLocked(std::uint64_t nowMilliseconds);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::map<key, std::uint64_t> until_;                  // guarded by mu_
  std::set<std::pair<std::uint64_t, key>> byExpiry_;    // guarded by mu_
};

}  // namespace relayplane
