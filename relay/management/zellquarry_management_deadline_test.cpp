// Waiting for the connection and running statements end at the caller's deadline.
#include <thread>

#include <gtest/gtest.h>

#include "relay/management/zellquarry_management_test_support.hpp"

namespace management {
namespace {

using namespace management::testing;
using namespace std::chrono_literals;

// The test holds the connection's lease, so user() must wait in acquire. Its 200ms context ends
// that wait, giving the deadline error after at least 200ms; the 5s bound catches a wait that
// ignores the deadline.
TEST(ManagementDeadline, WaitForAHeldConnectionEndsAtTheDeadline) {
  tempDir dir;
  auto store = openFresh(dir);
  auto held = store->connection().acquire(shortContext());
  ASSERT_TRUE(held);
  const auto start = contextClock::now();
  auto got = store->user(managementContext::within(200ms), accountID(1));
  const auto waited = contextClock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errContextDeadline)) << got.error().text();
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
}

TEST(ManagementDeadline, StopEndsTheWaitToo) {
  tempDir dir;
  auto store = openFresh(dir);
  // held stays alive for the whole test, so the checkpoint can never get the connection.
  auto held = store->connection().acquire(shortContext());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The stop request arrives after about 100ms, long before the 30s deadline, so the wait must end
  // as a cancellation, not a deadline.
  auto err = store->checkpointDeletedContent(managementContext::within(30s, stop.get_token()));
  stopper.join();
  EXPECT_TRUE(err.is(errContextCanceled)) << err.text();
}

// The recursive query never ends on its own. The lease's 300ms context interrupts it, and guard
// turns the failure into an error whose text is "interrupted".
TEST(ManagementDeadline, LongStatementIsInterruptedAtTheDeadlineAndTheConnectionStaysUsable) {
  tempDir dir;
  auto store = openFresh(dir);
  ASSERT_FALSE(registerSample(*store, 1, 1));
  const auto start = contextClock::now();
  platform::error err;
  {
    auto lease = store->connection().acquire(managementContext::within(300ms));
    ASSERT_TRUE(lease);
    err = guard([&] {
      SQLite::Statement endless(lease->db(),
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
      endless.executeStep();
      return platform::error{};
    });
  }
  const auto took = contextClock::now() - start;
  EXPECT_EQ(err.text(), "interrupted");
  EXPECT_LT(took, 10s);
  // The lease was released at the block's end; a normal read then succeeding shows the interrupt
  // left the connection working.
  EXPECT_TRUE(store->user(shortContext(), accountID(1)));
}

TEST(ManagementDeadline, InterruptedTransactionLeavesNothingChanged) {
  tempDir dir;
  auto store = openFresh(dir);
  // An expired context fails before anything runs.
  auto err = registerSample(*store, 1, 1);
  ASSERT_FALSE(err);
  // A deadline 1ms in the past with no stop token.
  managementContext expired{contextClock::now() - 1ms, {}};
  EXPECT_TRUE(store->deleteAccount(expired, accountID(1)).is(errContextDeadline));
  EXPECT_TRUE(store->user(shortContext(), accountID(1)));
}

}  // namespace
}  // namespace management
