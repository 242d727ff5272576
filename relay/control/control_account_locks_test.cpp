/*
 * Exercises accountDataLocks and lockAccountData on an ioPool, checking arrival order, the
 * per-account and table caps, cancellation, stale releases and that the table empties after each
 * scenario; lock-ID selection and deletion authorization are then checked as plain functions. take
 * and refusal unwrap acquire's result for spawning: take throws on failure, and refusal returns
 * the error text or an empty string on success. Waiters are put into position by polling users()
 * with waitUntil, so each step starts only once the expected holder and waiter count is reached.
 */
#include "relay/control/control_account_locks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/async/timers.hpp"
#include "relay/control/control_diagnostic_hash.hpp"

namespace control {
namespace {

using namespace platform::asyncTest;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// 64 hex digits, zero-padded: key(1) is 63 zeros followed by '1' and key(255) ends in "ff", so for
// n >= 0 the keys sort in the same order as their numbers.
std::string key(int n) { return fmt::format("{:064x}", n); }

// co_spawn cannot carry a result<>, so tests unwrap it here.
asio::awaitable<accountDataRelease> take(accountDataLocks& locks, std::string k) {
  auto r = co_await locks.acquire(std::move(k));
  if (!r) throw std::runtime_error(r.error().text());
  co_return std::move(*r);
}

asio::awaitable<std::string> refusal(accountDataLocks& locks, std::string k) {
  auto r = co_await locks.acquire(std::move(k));
  co_return r ? std::string() : r.error().text();
}

TEST(accountDataLocks, waitersGetTheLockInTheOrderTheyAsked) {
  ioPool pool;
  accountDataLocks locks;
  // run returns the release, so first already holds the lock before any waiter is spawned.
  auto first = pool.run(take(locks, key(1)));
  std::mutex mu;
  std::vector<int> order;  // guarded by mu
  auto waiter = [&](int index) -> asio::awaitable<void> {
    auto held = co_await take(locks, key(1));
    {
      std::lock_guard lock(mu);
      order.push_back(index);
    }
    // The short sleep keeps each holder in place, so the next waiter is served only after this
    // one's release at the end of the lambda.
    co_await platform::sleepFor(std::chrono::milliseconds(1));
  };
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(pool.spawn(waiter(i)));
    // Waiting for users == i + 2 (the holder plus i + 1 waiters) before spawning the next waiter
    // fixes the queue order, so the recorded order must be 0 to 4.
    ASSERT_TRUE(waitUntil([&] { return locks.users(key(1)) == static_cast<std::size_t>(i + 2); }));
  }
  EXPECT_EQ(locks.entries(), 1u);
  // Releasing the first holder starts the chain: each waiter's release, destroyed as its lambda
  // ends, hands the lock on to the next.
  first();
  for (auto& w : waiting) {
    ASSERT_TRUE(ready(w));
    w.get();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(locks.entries(), 0u) << "the entry goes with its last user";
}

TEST(accountDataLocks, theSixtyFifthUserOfAnAccountIsRefused) {
  ioPool pool;
  accountDataLocks locks;
  auto holder = pool.run(take(locks, key(1)));
  std::atomic<int> served{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    auto held = co_await take(locks, key(1));
    ++served;
  };
  std::vector<std::future<void>> waiting;
  // 63 waiters plus the holder reach the cap of 64 users.
  for (std::size_t i = 1; i < maximumAccountDataWaiters; ++i) waiting.push_back(pool.spawn(waiter()));
  ASSERT_TRUE(waitUntil([&] { return locks.users(key(1)) == maximumAccountDataWaiters; }));

  // The 65th user is refused at once; for key(2), refusal's empty string means its acquire
  // succeeded and released straight away.
  EXPECT_EQ(pool.run(refusal(locks, key(1))), "account operation queue full");
  EXPECT_EQ(locks.users(key(1)), maximumAccountDataWaiters) << "the others are undisturbed";
  EXPECT_EQ(pool.run(refusal(locks, key(2))), "") << "another account is not affected";

  holder();
  for (auto& w : waiting) {
    ASSERT_TRUE(ready(w));
    w.get();
  }
  // 63 served means every queued waiter got the lock in the end.
  EXPECT_EQ(served.load(), static_cast<int>(maximumAccountDataWaiters) - 1);
  EXPECT_EQ(locks.entries(), 0u);
}

TEST(accountDataLocks, aNewAccountBeyondTenThousandIsRefusedWhileKnownOnesQueue) {
  ioPool pool;
  accountDataLocks locks;
  auto fill = [&]() -> asio::awaitable<std::vector<accountDataRelease>> {
    std::vector<accountDataRelease> held;
    // Each release is kept in the vector, so all 10000 entries stay in the table.
    for (std::size_t i = 0; i < maximumAccountDataEntries; ++i)
      held.push_back(co_await take(locks, key(static_cast<int>(i))));
    co_return held;
  };
  auto held = pool.run(fill());
  EXPECT_EQ(locks.entries(), maximumAccountDataEntries);
  // key(-1) names a new account, so it is refused at capacity and no entry is added for it.
  EXPECT_EQ(pool.run(refusal(locks, key(-1))), "account operation capacity reached");
  EXPECT_EQ(locks.entries(), maximumAccountDataEntries);

  // key(7) is already in the table, so it may queue despite capacity; users becomes 2.
  auto queued = pool.spawn(take(locks, key(7)));
  ASSERT_TRUE(waitUntil([&] { return locks.users(key(7)) == 2; }));
  // held[7] holds key(7), because fill took key(0) to key(9999) in order.
  held[7]();
  ASSERT_TRUE(ready(queued));
  auto second = queued.get();
  EXPECT_TRUE(second.holds());
  second();
  // Destroying the remaining releases empties the table; held[7] has already given its lock back,
  // so its destructor does nothing.
  held.clear();
  EXPECT_EQ(locks.entries(), 0u);
}

TEST(accountDataLocks, aWaiterWhoseRequestEndsLeavesAndDoesNotBlockTheNext) {
  ioPool pool;
  accountDataLocks locks;
  auto holder = pool.run(take(locks, key(1)));
  auto& cancel = pool.newSignal();
  // leaving waits under a cancellation signal of its own; staying queues behind it without one.
  auto leaving = pool.spawnCancellable(cancel, refusal(locks, key(1)));
  ASSERT_TRUE(waitUntil([&] { return locks.users(key(1)) == 2; }));
  auto staying = pool.spawn(take(locks, key(1)));
  ASSERT_TRUE(waitUntil([&] { return locks.users(key(1)) == 3; }));

  // Cancelling the middle waiter removes only it: users drops from 3 to 2, and staying still gets
  // the lock after the holder.
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(ready(leaving));
  EXPECT_EQ(leaving.get(), "account operation cancelled");
  EXPECT_EQ(locks.users(key(1)), 2u);

  holder();
  ASSERT_TRUE(ready(staying));
  auto next = staying.get();
  EXPECT_TRUE(next.holds());
  next();
  EXPECT_EQ(locks.entries(), 0u);
}

TEST(accountDataLocks, theLastWaiterGivingUpRemovesTheEntry) {
  ioPool pool;
  accountDataLocks locks;
  auto holder = pool.run(take(locks, key(1)));
  auto race = [&]() -> asio::awaitable<std::size_t> {
    // The || operator cancels the acquire when the 5 ms sleep finishes first; index 1 means the
    // sleep won.
    auto r = co_await (locks.acquire(key(1)) || platform::sleepFor(std::chrono::milliseconds(5)));
    co_return r.index();
  };
  EXPECT_EQ(pool.run(race()), 1u);
  // Only the holder is left, so the abandoned waiter was removed; releasing the holder then erases
  // the entry.
  EXPECT_EQ(locks.users(key(1)), 1u);
  holder();
  EXPECT_EQ(locks.entries(), 0u);
}

TEST(accountDataLocks, aRequestAlreadyEndedTakesNothing) {
  ioPool pool;
  accountDataLocks locks;
  auto& cancel = pool.newSignal();
  std::atomic<bool> pastSleep{false};
  auto body = [&]() -> asio::awaitable<std::string> {
    // throw_if_cancelled(false) lets the body keep running after cancellation, so the later
    // acquire itself sees the cancelled state.
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
      co_await platform::sleepFor(hangLimit);
    } catch (const boost::system::system_error&) {
    }
    pastSleep = true;
    co_return co_await refusal(locks, key(1));
  };
  auto f = pool.spawnCancellable(cancel, body());
  // Emits on every poll until the body is past its sleep, so the acquire starts with the
  // cancellation already recorded.
  ASSERT_TRUE(waitUntil([&] {
    cancel.emit(asio::cancellation_type::terminal);
    return pastSleep.load();
  }));
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), "account operation cancelled");
  // No entry exists for key(1), because the cancellation check comes before the table is touched.
  EXPECT_EQ(locks.entries(), 0u);
}

TEST(accountDataLocks, aSecondReleaseDoesNotFreeALaterHoldersLock) {
  ioPool pool;
  accountDataLocks locks;
  auto first = pool.run(take(locks, key(1)));
  first();
  // later now holds the lock first's stale call must not release.
  auto later = pool.run(take(locks, key(1)));
  auto waiting = pool.spawn(take(locks, key(1)));
  ASSERT_TRUE(waitUntil([&] { return locks.users(key(1)) == 2; }));
  first();  // stale: does nothing
  EXPECT_FALSE(first.holds());
  // The waiter must still be blocked after 20 ms, showing the stale call freed nothing.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(locks.users(key(1)), 2u);
  {
    accountDataRelease moved = std::move(later);  // destruction releases too
  }
  ASSERT_TRUE(ready(waiting));
  waiting.get();
  EXPECT_EQ(locks.entries(), 0u);
}

// Many requests on a few accounts from several threads, some abandoned:
// never two holders of one account, and the table empties.
TEST(accountDataLocks, contentionWithAbandonedWaitersKeepsExclusion) {
  ioPool pool;
  accountDataLocks locks;
  // Holders currently inside each account's section; a count that was not 0 on entry is an
  // overlap.
  std::atomic<int> inside[3] = {0, 0, 0};
  std::atomic<int> overlaps{0}, served{0}, gaveUp{0}, refused{0};
  auto worker = [&](int account, std::chrono::microseconds patience) -> asio::awaitable<void> {
    // Each worker gives up after a random patience of 0 to 2999 microseconds; index 1 means the
    // sleep won.
    auto r = co_await (locks.acquire(key(account)) || platform::sleepFor(patience));
    if (r.index() == 1) {
      ++gaveUp;
      co_return;
    }
    auto& held = std::get<0>(r);
    // A request refused at the cap holds nothing and is counted apart from the ones that gave up.
    if (!held && held.error().is(errAccountOperationQueueFull)) {
      ++refused;  // more than 64 at once on one account
      co_return;
    }
    if (!held) throw std::runtime_error(held.error().text());
    if (inside[account].fetch_add(1) != 0) ++overlaps;
    co_await platform::sleepFor(std::chrono::microseconds(50));
    inside[account].fetch_sub(1);
    ++served;
  };
  // The fixed seed 5 makes the account and patience sequence the same on each run.
  std::minstd_rand random(5);
  std::vector<std::future<void>> all;
  constexpr int requests = 600;
  for (int i = 0; i < requests; ++i)
    all.push_back(pool.spawn(worker(static_cast<int>(random() % 3),
                                    std::chrono::microseconds(random() % 3000))));
  for (auto& f : all) {
    ASSERT_TRUE(ready(f));
    f.get();
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(served.load(), 0);
  // Every request ends as exactly one of served, gave up or refused.
  EXPECT_EQ(served.load() + gaveUp.load() + refused.load(), requests);
  EXPECT_EQ(locks.entries(), 0u);
}

// ---------------------------------------------------------------- lockAccountData

controlRequest requestOf(std::string operation, std::string signer,
                         std::optional<std::pair<std::string, std::string>> ownerAndController = {}) {
  controlRequest r;
  r.operation = std::move(operation);
  r.account.accountID = std::move(signer);
  if (ownerAndController) {
    delegatedControlAuthorization proof;
    proof.ownerAccount.accountID = ownerAndController->first;
    proof.controllerAccount.accountID = ownerAndController->second;
    r.delegatedAuthorization = proof;
  }
  return r;
}

TEST(lockAccountData, locksOnlyTheMutatingOperationsEachAccountOnceInIDOrder) {
  const std::string a = key(1), b = key(2), c = key(3);
  struct lockCase {
    const char* name;
    controlRequest request;
    std::vector<std::string> ids;
  };
  // The cases cover each locking operation, repeats across roles, sorting of three accounts,
  // operations that lock nothing even when delegated, and exact matching of the operation name.
  const lockCase cases[] = {
      {"leaseUpsert", requestOf("leaseUpsert", b), {b}},
      {"leaseHeartbeat", requestOf("leaseHeartbeat", b), {b}},
      {"reportSession", requestOf("reportSession", b), {b}},
      {"revokeMembership", requestOf("revokeMembership", b), {b}},
      {"deleteAccount", requestOf("deleteAccount", b), {b}},
      {"delegated, owner is controller", requestOf("allocateRelay", b, {{b, b}}), {b}},
      {"delegated, named high first", requestOf("allocateRelay", c, {{a, c}}), {a, c}},
      {"delegated, three accounts", requestOf("allocateRelay", c, {{b, a}}), {a, b, c}},
      {"queryPresence", requestOf("queryPresence", b), {}},
      {"publishDescription", requestOf("publishDescription", b, {{a, b}}), {}},
      {"createInvitation", requestOf("createInvitation", b), {}},
      {"redeemInvitation", requestOf("redeemInvitation", b), {}},
      {"case matters", requestOf("LeaseUpsert", b), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(accountDataLockIDs(c.request), c.ids) << c.name;
}

asio::awaitable<accountDataRelease> lockAll(accountDataLocks& locks, const controlRequest& r) {
  auto held = co_await lockAccountData(locks, r);
  if (!held) throw std::runtime_error(held.error().text());
  co_return std::move(*held);
}

TEST(lockAccountData, takesTheLowerAccountFirstAndReleasesAll) {
  ioPool pool;
  accountDataLocks locks;
  const std::string low = key(1), high = key(2);
  const std::string lowKey = control::fullDiagnosticHash(low);
  const std::string highKey = control::fullDiagnosticHash(high);

  // queryPresence locks nothing even when delegated, so the release is empty and no entry appears.
  auto none = pool.run(lockAll(locks, requestOf("queryPresence", high, {{low, high}})));
  EXPECT_FALSE(none.holds());
  EXPECT_EQ(locks.entries(), 0u);

  // With the higher account busy, the request holds the lower one and waits.
  auto busy = pool.run(take(locks, highKey));
  // Owner high, controller low, signer high: the IDs sort to {low, high}, so low is taken before
  // the wait on high.
  const controlRequest delegated = requestOf("allocateRelay", high, {{high, low}});
  auto pending = pool.spawn(lockAll(locks, delegated));
  // high has the busy holder plus this request, while low has this request as its only holder.
  ASSERT_TRUE(waitUntil([&] { return locks.users(highKey) == 2; }));
  EXPECT_EQ(locks.users(lowKey), 1u);
  busy();
  ASSERT_TRUE(ready(pending));
  auto both = pending.get();
  EXPECT_EQ(both.accounts(), 2u);
  both();
  EXPECT_EQ(locks.entries(), 0u);

  // Owner, controller and signer are all low, so one account gets one lock.
  auto one = pool.run(lockAll(locks, requestOf("allocateRelay", low, {{low, low}})));
  EXPECT_EQ(one.accounts(), 1u);
}

TEST(lockAccountData, aFailedAcquireGivesBackWhatWasTaken) {
  ioPool pool;
  accountDataLocks locks;
  auto fill = [&]() -> asio::awaitable<std::vector<accountDataRelease>> {
    std::vector<accountDataRelease> held;
    // Fills 9999 entries with keys from 100 up, leaving room for exactly one more account.
    for (std::size_t i = 0; i + 1 < maximumAccountDataEntries; ++i)
      held.push_back(co_await take(locks, key(static_cast<int>(i) + 100)));
    co_return held;
  };
  auto held = pool.run(fill());
  auto attempt = [&]() -> asio::awaitable<std::string> {
    // key(1) is locked first and takes the last slot; key(2) is then refused at capacity, and the
    // key(1) lock is given back.
    auto r = co_await lockAccountData(locks, requestOf("allocateRelay", key(2), {{key(1), key(2)}}));
    co_return r ? std::string() : r.error().text();
  };
  EXPECT_EQ(pool.run(attempt()), "account operation capacity reached");
  EXPECT_EQ(locks.entries(), maximumAccountDataEntries - 1);
  // 0 users means key(1)'s entry was erased when its lock was given back.
  EXPECT_EQ(locks.users(control::fullDiagnosticHash(key(1))), 0u);
}

// ---------------------------------------------------------------- deletion authorization

TEST(accountDeletionAuthorized, onlyALiveEnrollmentAuthorityOfTheAccount) {
  const std::string account = key(1);
  // The revoked device and serial put in the tables differ from these two, so only the cases that
  // name them are refused.
  const std::string device = "0000000a-0000-4000-8000-00000000000a";
  const std::string serial = "0000000b-0000-4000-8000-00000000000b";
  auto certificate = [&](std::string acct, std::vector<std::string> caps, std::string dev,
                         std::string ser) {
    membershipCertificate c;
    c.claims.accountID = std::move(acct);
    c.claims.capabilities = std::move(caps);
    c.claims.deviceID = std::move(dev);
    c.claims.serialNumber = std::move(ser);
    return c;
  };
  revocationTable devices, serials;
  devices[account]["0000000c-0000-4000-8000-00000000000c"] = {};
  serials[account]["0000000d-0000-4000-8000-00000000000d"] = {};
  struct authCase {
    const char* name;
    membershipCertificate cert;
    bool authorized;
  };
  // The revoked device ID is given in upper case and still matches, because device IDs are
  // lower-cased before lookup; the upper-case account ID gets no such treatment and is refused.
  const authCase cases[] = {
      {"enrollment authority", certificate(account, {"controllable", "enrollmentAuthority"}, device, serial), true},
      {"another account", certificate(key(2), {"enrollmentAuthority"}, device, serial), false},
      {"upper-case account ID", certificate("A" + account.substr(1), {"enrollmentAuthority"}, device, serial), false},
      {"no enrollment authority", certificate(account, {"controllable"}, device, serial), false},
      {"revoked device, any case", certificate(account, {"enrollmentAuthority"}, "0000000C-0000-4000-8000-00000000000C", serial), false},
      {"revoked serial", certificate(account, {"enrollmentAuthority"}, device, "0000000d-0000-4000-8000-00000000000d"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accountDeletionAuthorized(account, c.cert, devices, serials), c.authorized) << c.name;
}

}  // namespace
}  // namespace control
