/*
 * Implements the keyed token-bucket limiter under one mutex per call. allow may run a prune pass,
 * then finds or creates the key's bucket, refills it by elapsed time, moves its sighting in seen_,
 * and spends one token. buckets_ owns the key strings and seen_ points into them, so each removal
 * must erase both entries together, as pruneLocked does.
 */
#include "relay/service/control_rate_limiter.hpp"

#include <algorithm>

namespace service {

controlRateLimiter::controlRateLimiter(double capacity, double refillRate)
    : capacity_(capacity), refillRate_(refillRate) {}

void controlRateLimiter::pruneLocked(timePoint now) {
  // Ordered by lastSeenAt, so the expired buckets are a prefix of the index.
  while (!seen_.empty() && now - seen_.begin()->first >= controlRateBucketRetention) {
    // The key pointer is read before the index entry goes, and the map node owning the string is
    // erased last.
    const std::string* key = seen_.begin()->second;
    seen_.erase(seen_.begin());
    buckets_.erase(*key);
  }
  // Set even when nothing was removed, so the next 60 s interval counts from this pass.
  lastPrunedAt_ = now;
}

bool controlRateLimiter::allow(std::string_view key, timePoint now) {
  std::lock_guard lock(mu_);
  // A pass runs on the first call, when the clock is earlier than the last pass, after 60 s, or
  // when the map is full; for example, 10000 buckets all 601 s idle are all pruned before the
  // new-key check.
  if (!lastPrunedAt_ || now < *lastPrunedAt_ || now - *lastPrunedAt_ >= controlRateBucketPruneInterval ||
      buckets_.size() >= controlMaximumRateBuckets)
    pruneLocked(now);

  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // Still full after pruning: the new key is refused and nothing is stored, while known keys
    // skip this branch.
    if (buckets_.size() >= controlMaximumRateBuckets) return false;
    it = buckets_.emplace(std::string(key), controlRateBucket{}).first;
    // A new bucket starts full, and with updatedAt set to now its elapsed time below is 0.
    it->second.tokens = capacity_;
    it->second.updatedAt = now;
    // The index is a multimap, so many buckets may share one sighting instant.
    it->second.seen = seen_.emplace(now, &it->first);
  }
  controlRateBucket& b = it->second;

  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.updatedAt).count();
  // Whole seconds and the nanosecond remainder are converted separately; for example,
  // 1,500,000,000 ns gives 1 + 0.5 = 1.5 s.
  const double elapsed =
      static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
  // A clock that went back gives a negative elapsed time: there is no refill, but updatedAt still
  // moves back below. For example, at capacity 6 and 1/12 per second, 11 s adds 11/12 of a token,
  // which is kept, so one more second reaches 1.
  if (elapsed > 0) b.tokens = std::min(capacity_, b.tokens + elapsed * refillRate_);

  b.updatedAt = now;
  if (b.seen->first != now) {
    // The index node moves to its new place; no allocation per request.
    auto node = seen_.extract(b.seen);
    node.key() = now;
    b.seen = seen_.insert(std::move(node));
  }
  // Set whether or not the request is allowed, so a refusal still keeps the key from pruning.
  b.lastSeenAt = now;

  // Tokens may be fractional; only a whole token is spent, so 0.9 refuses and keeps the 0.9.
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  return false;
}

bool controlRateLimiter::pruneIdle(timePoint now) {
  std::lock_guard lock(mu_);
  // Any reading that floors below 1 ms since the epoch, including a negative one, makes no pass.
  if (std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count() < 1) return false;
  // Unlike allow, which prunes when the clock goes back, this refuses a reading earlier than the
  // last pass.
  if (lastPrunedAt_ && now < *lastPrunedAt_) return false;
  pruneLocked(now);
  return true;
}

std::size_t controlRateLimiter::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

std::optional<double> controlRateLimiter::tokens(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) return std::nullopt;
  // The stored count as of the last allow, with no refill up to any later time.
  return it->second.tokens;
}

}  // namespace service
