// The pipeline's "deleteAccount": the account-data deletion workflow, its
// step order and readiness.
#include "relay/service/control_http_pipeline_test_support.hpp"

namespace service::pipelineTesting {
namespace {

namespace ts = control::testSupport;
using namespace std::chrono_literals;

// Drives deleteAccount end to end through the pipeline, then turns on each store error slot in
// turn to check how that failure surfaces as a status, a message and an audit word.
TEST_F(ControlPipeline, DeleteAccountRunsTheWorkflow) {
  rollout = clientRolloutConfiguration{1, "spring", "legacyOnly", 0, "0.0.0", 0, "0.0.0", 0, 3600};
  // A host that is also the enrollment authority: its platform is inferred.
  const auto authority = ts::newTestDevice(owner, {"controllable", "enrollmentAuthority"});
  // Each call builds and signs a fresh request from the authority about its own device, so every
  // send in the loop below is a new request.
  auto del = [&] {
    return ts::signed_(ts::newRequest(authority, "deleteAccount", authority.deviceID(), ts::baseTime, 60s),
                       authority);
  };
  auto h = handler(true);
  auto w = send(*h, del());
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(takeAudit(), "account-deleted+");
  const std::string key = control::fullDiagnosticHash(owner.profile.accountID);
  // The expected calls follow deleteAccountData's order: both readiness checks, the tombstone, the
  // two store deletions, then the sessions and ledger steps keyed by the account's full diagnostic
  // hash rather than the raw account ID, and last the completion.
  EXPECT_EQ((std::vector<std::string>{"relay-ready", "registration-ready", "begin", "registration-delete",
                                      "management-delete", "sessions-revoke " + key, "ledger-delete " + key,
                                      "complete"}),
            store.calls);
  auto b = body(w);
  EXPECT_EQ(text(b.find("message")), "account deleted");
  EXPECT_NE(b.find("clientPolicy"), nullptr);
  const auto* receipt = b.find("accountDeletion");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->find("version")->text, "1");
  EXPECT_EQ(text(receipt->find("receiptID")), std::string(64, 'b'));
  // The completion lies 5 s after the handler's clock: the answer's time is not below it.
  EXPECT_EQ(b.find("serverTimeMilliseconds")->text, receipt->find("completedAtMilliseconds")->text);

  // Each case points at one error slot of the store double through a member pointer, so one loop
  // can set that slot, send, and reset it.
  struct testCase {
    std::string name;
    platform::error pipelineStore::*slot;
    int status;
    std::string message;
    std::string audit;
  };
  // Only the authorization refusal maps to 401; an error from any deletion step is a 503 audited
  // as account-delete-store.
  const std::vector<testCase> cases = {
      {"not an authority", &pipelineStore::deletionAuthorization, 401, "authentication rejected", "revoked"},
      {"relay unattributed", &pipelineStore::relayReady, 503, "temporarily unavailable", "account-delete-store"},
      {"inventory unattributed", &pipelineStore::registrationReady, 503, "temporarily unavailable",
       "account-delete-store"},
      {"tombstone", &pipelineStore::beginError, 503, "temporarily unavailable", "account-delete-store"},
      {"management", &pipelineStore::managementDelete, 503, "temporarily unavailable", "account-delete-store"},
      {"completion", &pipelineStore::completeError, 503, "temporarily unavailable", "account-delete-store"},
  };
  for (const auto& c : cases) {
    pipelineStore& s = store;
    // The authorization slot gets the revoked error so the pipeline sees a real authentication
    // refusal; the other slots get an error named after the case, which also labels the refusal
    // check.
    s.*(c.slot) = c.name == "not an authority" ? control::errControlRevoked : platform::makeError(c.name);
    expectRefusal(send(*h, del()), c.status, c.message, c.name);
    EXPECT_EQ(takeAudit(), c.audit) << c.name;
    // Clearing the slot keeps one case's failure out of the next, since every case shares the same
    // handler and store.
    s.*(c.slot) = {};
  }
}

// Calls deleteAccountData directly to see which steps run on a refusal, on a pending readiness
// answer and on repeated runs.
TEST_F(ControlPipeline, DeletionWorkflowOrderAndReadiness) {
  auto h = handler(true);
  const std::string account = owner.profile.accountID;
  // Refused before the tombstone: nothing after the failing step runs.
  store.registrationReady = platform::makeError("inventory holds unverified devices");
  auto refused = h->deleteAccountData(account, ts::baseTime);
  ASSERT_FALSE(refused);
  // is() checks identity: the error must be the very one the store returned, passed back without
  // wrapping.
  EXPECT_TRUE(refused.error().is(store.registrationReady)) << "returned unwrapped";
  // The run stopped at the second readiness check, so no tombstone was written.
  EXPECT_EQ((std::vector<std::string>{"relay-ready", "registration-ready"}), store.calls);

  // Readiness says no: tombstoned and the stores cleared, not completed.
  store.registrationReady = {};
  store.calls.clear();
  std::optional<std::uint64_t> askedWith;
  // The hook records the tombstone time it was given and answers no, leaving the run pending after
  // every store step.
  h->deletionReadiness = [&](const control::accountDeletionRecord& r, std::chrono::system_clock::time_point) {
    askedWith = r.tombstoneAtMilliseconds;
    return false;
  };
  auto pending = h->deleteAccountData(account, ts::baseTime);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().is(errServiceAccountDeletionPending));
  EXPECT_EQ(pending.error().text(), "temporary service data is still draining");
  // The tombstone time is the `now` given to the first run, in milliseconds.
  EXPECT_EQ(askedWith, ts::ms(ts::baseTime));
  // The ledger deletion was the last step to run; completion did not.
  EXPECT_EQ(store.calls.back(), "ledger-delete " + control::fullDiagnosticHash(account));

  // A later run completes with the first receipt and tombstone.
  h->deletionReadiness = [](const auto&, auto) { return true; };
  // Run an hour later, the tombstone time still equals the first run's, so the retry kept the
  // existing tombstone.
  auto done = h->deleteAccountData(account, ts::baseTime + 1h);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->tombstoneAtMilliseconds, ts::ms(ts::baseTime));
  EXPECT_GE(done->completedAtMilliseconds, done->tombstoneAtMilliseconds);
  auto again = h->deleteAccountData(account, ts::baseTime + 2h);
  ASSERT_TRUE(again);
  // A third run after completion returns the same receipt as the second.
  EXPECT_EQ(*again, *done);

  // Without ledger and sessions only the store's steps run.
  controlHTTPServices bare;
  bare.requests = &store;
  // A handler with only the request store: the session and ledger steps are skipped because those
  // services are null.
  controlHTTPHandler plain(bare, [] { return ts::baseTime; });
  store.calls.clear();
  ASSERT_TRUE(plain.deleteAccountData(account, ts::baseTime));
  EXPECT_EQ((std::vector<std::string>{"relay-ready", "registration-ready", "begin", "registration-delete",
                                      "management-delete", "complete"}),
            store.calls);
}

}  // namespace
}  // namespace service::pipelineTesting
