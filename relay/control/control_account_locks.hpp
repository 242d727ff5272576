// Account data locks and the deletion-mark rules the control store applies.
//
// `accountDataLocks` serialises the operations that change or delete one
// account's data: one holder per account, waiters served strictly in arrival
// order, at most 64 holders and waiters per account and at most 10000
// accounts with a holder or waiter. An account's entry exists exactly while
// somebody holds or waits for its lock. Keys are hashed account keys
// (`fullDiagnosticHash` of the account ID).
//
// Contract:
//   - Every member is safe to call from any thread; the table's own mutex is
//     held only for bookkeeping, never while waiting and never together with
//     another lock.
//   - Lock order: account data locks (ascending account ID when several) come
//     before the control store mutex; never acquire one with that mutex held.
//   - A waiter gives up when its coroutine is cancelled (the request ended):
//     `acquire` then returns errAccountOperationCancelled and the waiter's
//     place is gone. A lock handed over at that very instant is not lost.
//   - An `accountDataRelease` gives the locks back on its first call or when
//     destroyed, whichever comes first; later calls do nothing, so a stale
//     release never frees a later holder's lock. Releases keep the table's
//     state alive and may outlive the `accountDataLocks` object.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/control/control_membership.hpp"
#include "relay/control/control_persistence.hpp"
#include "relay/control/control_protocol.hpp"
#include "relay/platform/async/async_mutex.hpp"
#include "relay/platform/error.hpp"

namespace control {

extern const platform::error errAccountOperationCapacity;   // "account operation capacity reached"
extern const platform::error errAccountOperationQueueFull;  // "account operation queue full"
// The request ended before the lock was granted.
extern const platform::error errAccountOperationCancelled;  // "account operation cancelled"

// Holder and waiters of one account, the holder included.
inline constexpr std::size_t maximumAccountDataWaiters = 64;
// Accounts with a holder or waiter.
inline constexpr std::size_t maximumAccountDataEntries = 10000;

class accountDataLocks;

// The right to change one or more accounts' data. Movable, not copyable; one
// caller uses an object at a time. An empty release (default, moved from, or
// of an operation that locks no account) holds nothing.
class accountDataRelease {
 public:
  accountDataRelease() = default;
  accountDataRelease(accountDataRelease&&) noexcept = default;
  accountDataRelease& operator=(accountDataRelease&& other) noexcept;
  accountDataRelease(const accountDataRelease&) = delete;
  accountDataRelease& operator=(const accountDataRelease&) = delete;
  ~accountDataRelease();

  // Gives every held lock back, the last obtained first. Only the first call
  // does anything.
  void operator()();
  bool holds() const { return !held_.empty(); }
  std::size_t accounts() const { return held_.size(); }

 private:
  friend class accountDataLocks;
  friend boost::asio::awaitable<platform::result<accountDataRelease>> lockAccountData(
      accountDataLocks& locks, const controlRequest& request);
  friend std::optional<accountDataRelease> tryLockAccountData(accountDataLocks& locks,
                                                              const controlRequest& request);
  struct tableState;
  struct heldLock {
    std::shared_ptr<tableState> table;
    std::string key;
    platform::asyncMutex::guard guard;
  };
  std::vector<heldLock> held_;  // in the order obtained
};

class accountDataLocks {
 public:
  accountDataLocks();
  ~accountDataLocks();
  accountDataLocks(const accountDataLocks&) = delete;
  accountDataLocks& operator=(const accountDataLocks&) = delete;

  // Waits for the lock of `key`. Fails at once, holding nothing, with the
  // request already ended (errAccountOperationCancelled), with 10000 other
  // accounts in the table (errAccountOperationCapacity) or with 64 users of
  // this account (errAccountOperationQueueFull).
  boost::asio::awaitable<platform::result<accountDataRelease>> acquire(std::string key);

  // The lock of `key` when it is free now and nobody waits for it; nothing
  // otherwise (capacity reached included: a waiting acquire reports that).
  std::optional<accountDataRelease> tryAcquire(const std::string& key);

  // Accounts with a holder or waiter, and the holder plus waiters of one.
  std::size_t entries() const;
  std::size_t users(std::string_view key) const;

 private:
  std::shared_ptr<accountDataRelease::tableState> state_;
};

// The account locks a verified request needs: none for operations other than
// "leaseUpsert", "leaseHeartbeat", "allocateRelay", "reportSession",
// "revokeMembership" and "deleteAccount" (an empty release); otherwise the
// signer's account and, for a delegated request, the owner's and the
// controller's, each once, in ascending byte order of the account ID texts.
// When one acquire fails, the locks already taken are given back, the newest
// first, and its error is returned.
boost::asio::awaitable<platform::result<accountDataRelease>> lockAccountData(
    accountDataLocks& locks, const controlRequest& request);

// The same locks when every one of them is free now, without waiting (an
// empty release for operations that take none); nothing, holding nothing,
// when one is taken or waited for.
std::optional<accountDataRelease> tryLockAccountData(accountDataLocks& locks, const controlRequest& request);

// The account IDs `lockAccountData` locks, in locking order (empty for the
// operations that take no lock).
std::vector<std::string> accountDataLockIDs(const controlRequest& request);

// Whether the account's device ID, or failing that its serial, is revoked:
// the store's revocation test over its tables. The account ID is looked up
// unchanged; device ID and serial are lower-cased.
bool revokedIn(const revocationTable& revokedDevices, const revocationTable& revokedSerials,
               const std::string& accountID, std::string_view deviceID, std::string_view serial);

// The precondition of both deletion doors: the certificate names the account
// byte for byte, carries "enrollmentAuthority", and neither its device ID nor
// its serial is revoked. The signature is the callers' to have verified. The
// store answers false with errControlRevoked.
bool accountDeletionAuthorized(std::string_view accountID, const membershipCertificate& certificate,
                               const revocationTable& revokedDevices,
                               const revocationTable& revokedSerials);

}  // namespace control
