/*
 * Keeps one async mutex per hashed account key in a table shared through a shared_ptr; an entry is
 * made when its first user arrives and erased once its last holder or waiter leaves. acquire and
 * tryAcquire hold the table's mutex only to find or make the entry and join or lock it, and the
 * wait happens outside it. Each granted lock becomes a heldLock inside an accountDataRelease,
 * which shares ownership of the table so it can give locks back after the locks object is gone.
 * lockAccountData and tryLockAccountData gather one lock per sorted account ID into a single
 * release, and the file ends with the revocation and deletion checks.
 */
#include "relay/control/control_account_locks.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/adaptive_mutex.hpp"

namespace control {

namespace asio = boost::asio;

const platform::error errAccountOperationCapacity =
    platform::namedError("account operation capacity reached");
const platform::error errAccountOperationQueueFull =
    platform::namedError("account operation queue full");
const platform::error errAccountOperationCancelled =
    platform::namedError("account operation cancelled");

// The table. An entry's users are its mutex's holder and waiters (joined
// tickets included), so an entry somebody has joined never looks idle.
struct accountDataRelease::tableState {
  struct entry {
    // The mutex is capped at maximumAccountDataWaiters users; join() gives nothing past that cap,
    // which acquire reports as errAccountOperationQueueFull.
    platform::asyncMutex mutex{maximumAccountDataWaiters};
  };

  mutable platform::adaptiveMutex mu;
  std::unordered_map<std::string, std::shared_ptr<entry>> entries;  // guarded by mu

  // Called once a user has left the entry (released or gave up).
  void forgetIfIdle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = entries.find(key);
    // Idleness is checked again under mu because another user may have joined after the caller
    // left; an entry with such a user is kept.
    if (it != entries.end() && it->second->mutex.idle()) entries.erase(it);
  }
};

// ---------------------------------------------------------------- release

accountDataRelease& accountDataRelease::operator=(accountDataRelease&& other) noexcept {
  // Releases this object's own locks before taking over other's, so none is dropped without an
  // unlock; a self-move does nothing.
  if (this != &other) {
    (*this)();
    held_ = std::move(other.held_);
    // clear() leaves the moved-from object certainly empty, so its destructor gives nothing back.
    other.held_.clear();
  }
  return *this;
}

accountDataRelease::~accountDataRelease() { (*this)(); }

void accountDataRelease::operator()() {
  // The list is moved out and cleared before any unlock, so a second call or the destructor finds
  // nothing and never unlocks a lock a later holder now owns.
  auto held = std::move(held_);
  held_.clear();
  // Newest first: locks taken for accounts a then b are given back b then a.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    it->guard.unlock();  // hands the lock to the longest waiter, if any
    // Checked after the unlock, so the entry goes only when nobody took the lock over.
    it->table->forgetIfIdle(it->key);
  }
}

// ---------------------------------------------------------------- table

accountDataLocks::accountDataLocks() : state_(std::make_shared<accountDataRelease::tableState>()) {}
accountDataLocks::~accountDataLocks() = default;

asio::awaitable<platform::result<accountDataRelease>> accountDataLocks::acquire(std::string key) {
  // A request already cancelled returns before touching the table, so no entry is made for it.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none)
    co_return errAccountOperationCancelled;

  // The local copy keeps the table alive for the rest of the coroutine, even if this locks object
  // is destroyed during the wait.
  auto state = state_;
  std::optional<platform::asyncMutex::ticket> ticket;
  {
    std::lock_guard lock(state->mu);
    auto it = state->entries.find(key);
    if (it == state->entries.end()) {
      // Capacity is checked only for an account not yet in the table; a known account can still be
      // joined with maximumAccountDataEntries entries present.
      if (state->entries.size() >= maximumAccountDataEntries) co_return errAccountOperationCapacity;
      it = state->entries.emplace(key, std::make_shared<accountDataRelease::tableState::entry>())
               .first;
    }
    // Joined while the table's mutex is held, so the entry cannot be dropped
    // between here and the wait.
    auto joined = it->second->mutex.join();
    if (!joined) {
      // Erased only when idle, so a refused newcomer never leaves an unused entry behind.
      if (it->second->mutex.idle()) state->entries.erase(it);
      co_return errAccountOperationQueueFull;
    }
    ticket.emplace(std::move(*joined));
  }

  std::optional<platform::asyncMutex::guard> guard;
  try {
    // The wait runs outside mu, so acquires and releases for other accounts go on meanwhile.
    guard.emplace(co_await std::move(*ticket).acquire());
  } catch (const boost::system::system_error& e) {
    // Cancellation arrives as operation_aborted and leaves guard empty; any other exception cleans
    // up the entry and is rethrown.
    if (e.code() != asio::error::operation_aborted) {
      state->forgetIfIdle(key);  // the place was given back with the wait
      throw;
    }
  }
  // Dropping the ticket before forgetIfIdle means a cancelled waiter no longer counts as a user
  // when idleness is checked.
  ticket.reset();
  if (!guard) {
    state->forgetIfIdle(key);
    co_return errAccountOperationCancelled;
  }

  accountDataRelease release;
  // state moves into the heldLock, which from then on keeps the table alive.
  release.held_.push_back({std::move(state), std::move(key), std::move(*guard)});
  co_return release;
}

std::optional<accountDataRelease> accountDataLocks::tryAcquire(const std::string& key) {
  std::optional<platform::asyncMutex::guard> guard;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(key);
    if (it == state_->entries.end()) {
      if (state_->entries.size() >= maximumAccountDataEntries) return std::nullopt;
      it = state_->entries.emplace(key, std::make_shared<accountDataRelease::tableState::entry>()).first;
    }
    // Fails when the mutex is held or waited for; the entry then has a user and stays.
    guard = it->second->mutex.tryLock();
    if (!guard) return std::nullopt;  // somebody holds it, so the entry stays
  }
  accountDataRelease release;
  release.held_.push_back({state_, key, std::move(*guard)});
  return release;
}

std::size_t accountDataLocks::entries() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

std::size_t accountDataLocks::users(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(std::string(key));
  // The holder plus each joined waiter, or 0 for an account with no entry.
  return it == state_->entries.end() ? 0 : it->second->mutex.holdersAndWaiters();
}

// ---------------------------------------------------------------- requests

std::vector<std::string> accountDataLockIDs(const controlRequest& request) {
  static constexpr std::string_view lockingOperations[] = {
      "leaseUpsert",   "leaseHeartbeat",   "allocateRelay",
      "reportSession", "revokeMembership", "deleteAccount"};
  // Operation names are compared exactly, so "LeaseUpsert" locks nothing.
  if (std::ranges::find(lockingOperations, request.operation) == std::end(lockingOperations))
    return {};
  // Signer first; a delegated request adds owner and controller. For example, signer c with owner
  // b and controller a gives {c, b, a}, sorted to {a, b, c}.
  std::vector<std::string> ids{request.account.accountID};
  if (request.delegatedAuthorization) {
    ids.push_back(request.delegatedAuthorization->ownerAccount.accountID);
    ids.push_back(request.delegatedAuthorization->controllerAccount.accountID);
  }
  std::ranges::sort(ids);  // byte order of the texts, not of their hashes
  // unique after the sort drops repeats, so an account named in several roles is locked once.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

asio::awaitable<platform::result<accountDataRelease>> lockAccountData(accountDataLocks& locks,
                                                                       const controlRequest& request) {
  accountDataRelease all;
  for (const std::string& id : accountDataLockIDs(request)) {
    // Each ID is hashed into its key, but the order is that of the plain IDs, fixed by
    // accountDataLockIDs.
    auto one = co_await locks.acquire(control::fullDiagnosticHash(id));
    if (!one) co_return one.error();  // `all` gives back what it holds, newest first
    // Moves each heldLock into all and clears one, so one's destructor gives back nothing that all
    // now owns.
    for (auto& held : one->held_) all.held_.push_back(std::move(held));
    one->held_.clear();
  }
  co_return all;
}

std::optional<accountDataRelease> tryLockAccountData(accountDataLocks& locks, const controlRequest& request) {
  accountDataRelease all;
  for (const std::string& id : accountDataLockIDs(request)) {
    auto one = locks.tryAcquire(control::fullDiagnosticHash(id));
    // No partial set is ever returned: `all` is destroyed here and frees every lock taken before
    // the busy one.
    if (!one) return std::nullopt;  // `all` gives back what it holds, newest first
    for (auto& held : one->held_) all.held_.push_back(std::move(held));
    one->held_.clear();
  }
  return all;
}

// ---------------------------------------------------------------- deletion marks

bool revokedIn(const revocationTable& revokedDevices, const revocationTable& revokedSerials,
               const std::string& accountID, std::string_view deviceID, std::string_view serial) {
  // A device match decides at once; the serial table is consulted only otherwise.
  if (auto it = revokedDevices.find(accountID);
      it != revokedDevices.end() && it->second.contains(lowerIdentifier(deviceID)))
    return true;
  auto it = revokedSerials.find(accountID);
  return it != revokedSerials.end() && it->second.contains(lowerIdentifier(serial));
}

bool accountDeletionAuthorized(std::string_view accountID, const membershipCertificate& certificate,
                               const revocationTable& revokedDevices,
                               const revocationTable& revokedSerials) {
  const membershipClaims& claims = certificate.claims;
  // A plain byte comparison, so an upper-case variant of the ID fails here.
  if (claims.accountID != accountID) return false;
  if (!hasCapability(claims, "enrollmentAuthority")) return false;
  return !revokedIn(revokedDevices, revokedSerials, std::string(accountID), claims.deviceID,
                    claims.serialNumber);
}

}  // namespace control
