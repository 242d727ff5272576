// A keyed token-bucket limiter: each key (a peer address, a device, an
// account) has a bucket of at most `capacity` tokens that refills at
// `refillRate` tokens per second; a request takes one token.
//
// Memory is bounded: buckets unseen for 600 s are pruned (at most once a
// minute, when the clock went back, or whenever 10000 buckets are held), and a
// new key is refused while 10000 buckets remain. Pruning takes the expired
// buckets from an index ordered by last sighting, so a call touches only the
// buckets it removes.
//
// The caller supplies the wall-clock reading, which may go backwards. Every
// method is thread-safe; `mu_` is held for the whole of one call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/platform/adaptive_mutex.hpp"

namespace service {

inline constexpr std::chrono::seconds controlRateBucketPruneInterval{60};
inline constexpr std::chrono::seconds controlRateBucketRetention{600};
inline constexpr std::size_t controlMaximumRateBuckets = 10000;

class controlRateLimiter {
 public:
  using timePoint = std::chrono::system_clock::time_point;

  controlRateLimiter(double capacity, double refillRate);
  controlRateLimiter(const controlRateLimiter&) = delete;
  controlRateLimiter& operator=(const controlRateLimiter&) = delete;

  // True when a request for `key` may proceed at `now`. A refusal still
  // counts as a sighting of the key.
  bool allow(std::string_view key, timePoint now);

  // A maintenance pass: removes every bucket last seen 600 s or more before
  // `now` and records `now` as the last prune time. No pass (false) for a
  // reading below 1 Unix millisecond or before the last prune time.
  bool pruneIdle(timePoint now);

  // Inspection for tests and metrics: buckets held, and a key's tokens.
  std::size_t size() const;
  std::optional<double> tokens(std::string_view key) const;

  double capacity() const { return capacity_; }
  double refillRate() const { return refillRate_; }

 private:
  struct keyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using seenIndex = std::multimap<timePoint, const std::string*>;
  struct controlRateBucket {
    double tokens = 0;
    timePoint updatedAt;
    timePoint lastSeenAt;
    seenIndex::iterator seen;  // this bucket's entry in seen_
  };

  void pruneLocked(timePoint now);

  const double capacity_;
  const double refillRate_;
  mutable platform::adaptiveMutex mu_;
  // guarded by mu_; node-based, so the key pointers in seen_ stay valid.
  std::unordered_map<std::string, controlRateBucket, keyHash, std::equal_to<>> buckets_;
  seenIndex seen_;                       // guarded by mu_: buckets by lastSeenAt
  std::optional<timePoint> lastPrunedAt_;  // guarded by mu_; none until the first pass
};

}  // namespace service
