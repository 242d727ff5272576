// Grant revocation through the pipeline: it runs on the store's worker (it
// waits on the revocation store), its capacity refusal is 429, and it makes
// every waiting long poll read its mailbox again.
#include <future>

#include "relay/control/control_invitations_test_support.hpp"
#include "relay/service/control_http_pipeline_test_support.hpp"

namespace service::pipelineTesting {
namespace {

namespace ts = control::testSupport;
using namespace std::chrono_literals;

class ControlPipelineGrants : public ControlPipeline {
 protected:
  void SetUp() override { store.real.setServiceID(ts::testServiceID); }

  controlRequest revokeGrant(const std::string& grantID) {
    return ts::selfRequest(authority, "revokeControlGrant", ts::revocationPayload(grantID), ts::baseTime);
  }

  ts::testDevice authority = ts::newTestDevice(owner, {"controller", "enrollmentAuthority"}, "Owner Mac");
};

TEST_F(ControlPipelineGrants, ARevocationRunsOnTheWorker) {
  auto h = handler();
  const int before = store.blockingRuns.load();
  auto w = send(*h, revokeGrant(platform::randomUUID()));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(text(body(w).find("message")), "control grant revoked");
  EXPECT_EQ(store.blockingRuns.load(), before + 1);
  EXPECT_EQ(takeAudit(), "ok+");

  store.blockingRefusal = platform::makeError("control store worker busy");
  expectRefusal(send(*h, revokeGrant(platform::randomUUID())), 503, "temporarily unavailable", "busy worker");
  store.blockingRefusal = {};
  takeAudit();

  // The revocation store's byte budget is a capacity refusal.
  store.processError = control::errControlRevocationCapacity;
  expectRefusal(send(*h, revokeGrant(platform::randomUUID())), 429, "capacity reached", "revocation capacity");
  EXPECT_EQ(takeAudit(), "capacity");
  store.processError = {};
}

TEST_F(ControlPipelineGrants, ARevocationWakesEveryWaitingLongPoll) {
  platform::asyncTest::ioPool pool;
  auto h = handler();
  ASSERT_EQ(send(*h, ts::leaseRequest(host, "leaseUpsert", ts::baseTime)).status, 200);
  takeAudit();
  auto req = post(ts::fetchRequest(host, host.deviceID(), ts::baseTime));
  req->headers().set("X-VeltHarrow-Control-Wait-Milliseconds", "20000");
  auto f = pool.spawn(h->control(*req));
  std::this_thread::sleep_for(100ms);
  // The next read of the mailbox is refused: it shows that the poll read again.
  store.mailboxError = control::errControlRevoked;
  ASSERT_EQ(send(*h, revokeGrant(platform::randomUUID())).status, 200);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the revocation did not wake the poll";
  expectRefusal(f.get(), 401, "authentication rejected", "read again after the revocation");
  store.mailboxError = {};
}

}  // namespace
}  // namespace service::pipelineTesting
