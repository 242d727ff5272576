/*
 * Periodic cleanup of the front, plus the account-deletion readiness check. A coroutine wakes each
 * maintenance interval and prunes expired per-peer ingress windows, then the store, taking the
 * front's mu_ before the store's. The readiness check runs the same pruning first, so expired
 * state cannot hold deletion back. Both refuse a time of zero or less, or one earlier than the
 * last accepted, and give up once the front is closed.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/registration/pairing_rendezvous.hpp"

namespace registration {

namespace asio = boost::asio;

asio::awaitable<void> pairingRendezvousHTTP::runMaintenance(asio::any_io_executor executor) {
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // The task runs on `executor` (a strand), so a posted cancel lands only
  // while the timer waits.
  const auto cancelID = scope_.add([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  while (!scope_.cancelled()) {
    timer->expires_after(pairingRendezvousMaintenanceInterval);
    // as_tuple makes a cancelled wait return an error instead of throwing, so it falls through to
    // the cancelled check.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (scope_.cancelled()) break;
    pruneIdleState(nowMilliseconds());
  }
  scope_.remove(cancelID);
  std::lock_guard lock(mu_);
  taskEndedLocked();
}

bool pairingRendezvousHTTP::pruneIngressLocked(std::int64_t now) {
  // Accepted times only move forward: with lastNow_ at 5000, a call at 4999 returns false and
  // erases nothing.
  if (now <= 0 || now < lastNow_) return false;
  lastNow_ = now;
  for (auto it = attempts_.begin(); it != attempts_.end();)
    it = it->second.expires <= now ? attempts_.erase(it) : std::next(it);
  return true;
}

void pairingRendezvousHTTP::pruneIdleState(std::int64_t now) {
  std::lock_guard lock(mu_);
  if (closed_ || !pruneIngressLocked(now)) return;
  std::lock_guard storeLock(store_->mu);
  store_->pruneLocked(now);
}

bool pairingRendezvousHTTP::accountDeletionReady(const control::accountDeletionRecord& record,
                                                 std::chrono::system_clock::time_point at) {
  // A stored value beyond the int64 range turns negative here and is refused below.
  const std::int64_t tombstone = static_cast<std::int64_t>(record.tombstoneAtMilliseconds);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  if (record.tombstoneAtMilliseconds == 0 || tombstone < 0 || now <= 0 || now < tombstone) return false;
  std::lock_guard lock(mu_);
  if (closed_ || !pruneIngressLocked(now)) return false;
  std::lock_guard storeLock(store_->mu);
  if (!store_->pruneLocked(now)) return false;
  // State opened in the tombstone's millisecond or earlier, or with no time, may belong to the
  // deleted account.
  auto openedBy = [tombstone](std::int64_t opened) { return opened <= 0 || opened <= tombstone; };
  for (const auto& slot : slots_)
    if (openedBy(slot->openedAt)) return false;
  for (const auto& [peer, window] : attempts_)
    if (openedBy(window.expires - pairingRendezvousWindowMilliseconds)) return false;
  return !store_->holdsStateOpenedByLocked(tombstone);
}

bool pairingRendezvousAccountDeletionReady(pairingRendezvousHTTP* front, const control::accountDeletionRecord& record,
                                           std::chrono::system_clock::time_point now) {
  return front == nullptr || front->accountDeletionReady(record, now);
}

}  // namespace registration
