// The control store adapter's worker: work handed to runBlocking runs off the
// caller's thread and resumes the caller on its own executor, more than its
// bound is refused and counted, and so a deletion waiting on the journal's
// fsync leaves the connection thread it came from free for other requests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>
#include <vector>

#include "relay/control/control_store_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_pipeline_store.hpp"

namespace service {
namespace {

namespace http = platform::http;
namespace ts = control::testSupport;
using namespace std::chrono_literals;

// One thread running one io_context: a connection's context.
class connectionThread {
 public:
  connectionThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~connectionThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future);
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST(controlStoreRequestsWorker, runsTheWorkElsewhereAndResumesTheCallerOnItsOwnThread) {
  control::controlStore store;
  controlStoreRequests adapter(store);
  connectionThread connection;
  std::thread::id worked, resumed;
  // Named, so its captures outlive the coroutine.
  auto caller = [&]() -> boost::asio::awaitable<platform::error> {
    auto e = co_await adapter.runBlocking([&] { worked = std::this_thread::get_id(); });
    resumed = std::this_thread::get_id();
    co_return e;
  };
  auto done = connection.spawn(caller());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_NE(worked, std::thread::id{});
  EXPECT_NE(worked, connection.id());
  EXPECT_EQ(resumed, connection.id());
}

TEST(controlStoreRequestsWorker, workPastTheBoundIsRefusedAndCounted) {
  control::controlStore store;
  controlStoreRequests adapter(store);
  platform::asyncTest::ioPool pool(2);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> ran{0};
  std::vector<std::future<platform::error>> waiting;
  for (std::size_t i = 0; i < controlMaximumBlockingWork; ++i) {
    waiting.push_back(pool.spawn(adapter.runBlocking([&] {
      gate.wait();
      ++ran;
    })));
  }
  // Two run and the rest wait for the worker; one more is refused at once.
  for (int i = 0; i < 100 && ran == 0 && adapter.refusedBlockingWork() == 0; ++i) std::this_thread::sleep_for(1ms);
  auto refused = pool.spawn(adapter.runBlocking([&] { ++ran; }));
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  const auto e = refused.get();
  EXPECT_TRUE(e.is(errControlWorkerBusy));
  EXPECT_EQ(e.text(), "control store worker busy");
  EXPECT_EQ(adapter.refusedBlockingWork(), 1u);
  open.set_value();
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  EXPECT_EQ(ran, static_cast<int>(controlMaximumBlockingWork));
  // Room again once the work has run.
  EXPECT_FALSE(pool.spawn(adapter.runBlocking([] {})).get());
}

// A "deleteAccount" whose journal fsync is held, and a "leaseUpsert" of
// another account sent afterwards on the same connection thread: the lease
// is answered while the deletion waits, and the deletion answers once the
// fsync returns.
TEST(controlStoreRequestsWorker, aDeletionWaitingOnTheJournalLeavesItsConnectionThreadFree) {
  ts::temporaryDirectory dir;
  ts::countingFileSystem files;
  auto built = control::newPersistentControlStoreWithDeletionJournal(
      dir / "revocations.json", dir / "deletions.jsonl", control::controlStoreSettings{ts::testServiceID}, files);
  ASSERT_TRUE(built) << built.error().text();
  controlStoreRequests adapter(**built);
  controlHTTPServices services;
  services.requests = &adapter;
  controlHTTPHandler handler(services, [] { return ts::baseTime; });

  auto post = [](const control::controlRequest& r, std::string remote) {
    auto req = std::make_unique<http::request>("POST", "/v2/control");
    req->headers().set("Content-Type", "application/json");
    req->setRemote({std::move(remote), 40000});
    req->setBody(control::encodeControlRequest(r));
    return req;
  };
  const ts::testAccount doomed = ts::newTestAccount();
  const ts::testDevice authority = ts::newTestDevice(doomed, {"enrollmentAuthority"}, "Owner Mac");
  const ts::testAccount other = ts::newTestAccount();
  const ts::testDevice host = ts::newHost(other);
  auto deletion = post(ts::signed_(ts::newRequest(authority, "deleteAccount", authority.deviceID(), ts::baseTime, 60s),
                                   authority),
                       "198.51.100.7");
  auto lease = post(ts::leaseRequest(host, "leaseUpsert", ts::baseTime), "198.51.100.8");

  connectionThread connection;
  files.holdOn(ts::countingFileSystem::op::fsync);  // the deletion's journal line
  auto deleted = connection.spawn(handler.control(*deletion));
  ASSERT_TRUE(files.waitUntilHeld());
  auto leased = connection.spawn(handler.control(*lease));
  const bool leaseAnswered = leased.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(leaseAnswered) << "the lease waited for the deletion's fsync";
  EXPECT_EQ(deleted.wait_for(0s), std::future_status::timeout);
  files.release();
  ASSERT_EQ(deleted.wait_for(20s), std::future_status::ready);
  const http::response answer = deleted.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("\"message\":\"account deleted\""), std::string::npos) << answer.body;
  if (leaseAnswered) {
    const http::response w = leased.get();
    EXPECT_EQ(w.status, 200) << w.body;
  }
  EXPECT_TRUE((*built)->accountDeleted(doomed.profile.accountID));
}

}  // namespace
}  // namespace service
