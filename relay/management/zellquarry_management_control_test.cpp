// Recording of verified control requests, with the signed requests and grants
// of the control protocol's test vectors.
#include <mutex>

#include <gtest/gtest.h>

#include "relay/control/control_invitation_codec.hpp"
#include "relay/management/zellquarry_management_test_support.hpp"
#include "relay/platform/json.hpp"
#include "relay/platform/log.hpp"

namespace management {
namespace {

using namespace management::testing;

// One entry of the request vectors; only `name` and `body` are read here, and the other fields
// belong to the protocol tests.
struct requestVector {
  std::string name;
  std::uint64_t nowMilliseconds = 0;
  std::string body;
  std::string signingPayload;
  std::string expect;
};
// Maps JSON keys to members for platform::json decoding; the key strings must match those in the
// vector file.
constexpr auto jsonFields(const requestVector*) {
  using namespace platform::json;
  using r = requestVector;
  return std::tuple{field("name", &r::name), field("nowMilliseconds", &r::nowMilliseconds), field("body", &r::body),
                    field("signingPayload", &r::signingPayload), field("expect", &r::expect)};
}

// One grant vector; only `authorization` is used by these tests.
struct grantVector {
  std::string name, serviceID;
  std::uint64_t nowMilliseconds = 0;
  control::delegatedControlAuthorization authorization;
  std::string signingPayload, bindingDigest;
};
constexpr auto jsonFields(const grantVector*) {
  using namespace platform::json;
  using g = grantVector;
  return std::tuple{field("name", &g::name),
                    field("serviceID", &g::serviceID),
                    field("nowMilliseconds", &g::nowMilliseconds),
                    field("authorization", &g::authorization),
                    field("signingPayload", &g::signingPayload),
                    field("bindingDigest", &g::bindingDigest)};
}

// Reads a file from the control protocol's testdata directory under the source tree.
std::string controlTestdata(const std::string& name) {
  return readFile(sourceDir() + "/relay/control/testdata/" + name);
}

// Returns the first request vector of that name. EXPECT and ADD_FAILURE are used because gtest's
// ASSERT macros only work in functions returning void; a missing or undecodable vector yields a
// default request, so the test then fails at its own checks.
control::controlRequest signedRequest(const std::string& name) {
  auto all = platform::json::decode<std::vector<requestVector>>(controlTestdata("control_requests.json"), 1 << 22);
  EXPECT_TRUE(all) << all.error().text();
  for (const auto& v : *all) {
    if (v.name != name) continue;
    auto request = platform::json::decode<control::controlRequest>(v.body, 1 << 20);
    EXPECT_TRUE(request) << request.error().text();
    return *request;
  }
  ADD_FAILURE() << "no request vector " << name;
  return {};
}

// Returns every authorization in file order; the tests pick them by index.
std::vector<control::delegatedControlAuthorization> grants() {
  // Only the authorizations are read here; the digests and verdicts are the protocol tests'.
  auto all = platform::json::decode<std::vector<grantVector>>(controlTestdata("control_grants.json"), 1 << 22,
                                                              {.allowUnknownFields = true});
  EXPECT_TRUE(all) << all.error().text();
  std::vector<control::delegatedControlAuthorization> out;
  for (auto& v : *all) out.push_back(v.authorization);
  return out;
}

// The string's bytes unchanged, for request payloads.
platform::bytes bytesOf(const std::string& s) { return platform::bytes(s.begin(), s.end()); }

// Captures the process log while alive.
class capturedLog : public platform::logSink {
 public:
  // Appends under the mutex so write and text never overlap.
  void write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += line;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// Each test gets a fresh store in its own temporary directory.
class ManagementControl : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openFresh(dir);
    ASSERT_TRUE(store);
  }
  // Runs SQL through the sqlite3 command on the store's file, outside the store; as the
  // expectations show, results come back one row per line with columns joined by '|'.
  std::string query(const std::string& sql) { return sqlite3(dir / "customers.db", sql); }
  // Inserts a user row directly so that lease requests from that account count as coming from a
  // registered user.
  void seedUser(const std::string& account) {
    query("INSERT INTO users (account_id, name, email, consent_revision, created_at, updated_at) VALUES ('" + account +
          "', 'Seeded', 'seed@example.com', 'c', 1, 1)");
  }
  // A control-clock time `ms` milliseconds after that clock's epoch; the store turns it back into
  // the same Unix milliseconds, so rows hold the numbers given here.
  control::controlClock::time_point at(std::int64_t ms) {
    return control::controlClock::time_point(std::chrono::milliseconds(ms));
  }

  tempDir dir;
  std::shared_ptr<managementStore> store;
};

// Before the account exists the request succeeds but stores no device; once seeded, the upsert and
// a heartbeat 10 ms later leave one row, with first_seen from the first and last_seen from the
// second.
TEST_F(ManagementControl, LeaseRequestsRecordTheSigningDeviceOfARegisteredUser) {
  auto lease = signedRequest("lease without payload, probe figures ignored");
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow), lease));
  EXPECT_EQ(query("SELECT count(*) FROM devices"), "0\n");
  seedUser(lease.account.accountID);
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow), lease));
  lease.operation = "leaseHeartbeat";
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow + 10), lease));
  EXPECT_EQ(query("SELECT device_id, platform, first_seen, last_seen FROM devices"),
            "3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f42|unknown|" + std::to_string(testNow) + "|" +
                std::to_string(testNow + 10) + "\n");
}

// The vector carries upper-case identifiers, which appear lower-cased in the stored rows; the host
// account is the grant's owner rather than the signer, and answered_at stays 0 until an answer
// arrives.
TEST_F(ManagementControl, DelegatedOfferRecordsItsGrantAndAConnectionThatOnlyTheHostAccountAnswers) {
  auto offer = signedRequest("delegated controller offer with payload and upper-case identifiers");
  ASSERT_TRUE(offer.delegatedAuthorization);
  const std::string owner = offer.delegatedAuthorization->ownerAccount.accountID;
  ASSERT_NE(owner, offer.account.accountID);
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow), offer));
  EXPECT_EQ(query("SELECT grant_id, status FROM pairings"),
            offer.delegatedAuthorization->grant.claims.grantID + "|authorized\n");
  EXPECT_EQ(query("SELECT exchange_id, controller_account_id, controller_device_id, host_account_id, host_device_id, "
                  "answered_at FROM connections"),
            "0e1d2c3b-4a59-4867-9564-738291a0b1c2|" + offer.account.accountID +
                "|9e4b7c21-0d3a-4f5e-8b6c-7a1d2e3f4a5b|" + owner + "|3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f42|0\n");

  // A device of another account that names the same host device ID and
  // exchange is not the host.
  control::controlRequest stranger = offer;
  // The stranger has no grant and signs from account 77 with the host's device ID, so it matches
  // the host device but not the offered host account.
  stranger.delegatedAuthorization.reset();
  stranger.account.accountID = accountID(77);
  stranger.deviceCertificate.claims.deviceID = offer.hostDeviceID;
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow + 5), stranger));
  EXPECT_EQ(query("SELECT answered_at FROM connections"), "0\n");

  // The same device under the owner account is the real host, so this one answers.
  control::controlRequest answer = stranger;
  answer.account.accountID = owner;
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow + 6), answer));
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow + 9), answer));  // only the first answer counts
  EXPECT_EQ(query("SELECT answered_at FROM connections"), std::to_string(testNow + 6) + "\n");

  // A second offer of the same exchange keeps the first row.
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow + 20), offer));
  EXPECT_EQ(query("SELECT count(*), min(created_at) FROM connections"), "1|" + std::to_string(testNow) + "\n");

  // An answer for an unknown exchange records nothing.
  answer.exchangeID = "11111111-2222-4333-8444-555555555555";
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow + 30), answer));
  EXPECT_EQ(query("SELECT count(*) FROM connections"), "1\n");
}

// Dropping the connections table makes the connection step fail. The request still succeeds, the
// log holds the line but not the exchange ID, and the pairing recorded earlier in the same request
// stays.
TEST_F(ManagementControl, ConnectionRecordFailureIsOnlyLogged) {
  auto offer = signedRequest("delegated controller offer with payload and upper-case identifiers");
  query("DROP TABLE connections");
  // The sink is swapped in only around the call, and the standard log is restored before the
  // checks read the captured text.
  auto log = std::make_shared<capturedLog>();
  platform::setLogSink(log);
  auto err = store->observeVerifiedControl(at(testNow), offer);
  platform::restoreStandardErrorLog();
  EXPECT_FALSE(err) << err.text();
  EXPECT_NE(log->text().find("connection record not stored\n"), std::string::npos) << log->text();
  EXPECT_EQ(log->text().find("0e1d2c3b"), std::string::npos);
  EXPECT_EQ(query("SELECT count(*) FROM pairings"), "1\n");
}

// Of four authorized pairings, two are revoked: the signer as owner with the target as host device
// (stored upper-case), and the signer as controller account with the target as controller device.
// A target under another owner and another device of the signer are left alone.
TEST_F(ManagementControl, RevokeMembershipMarksHostAndControllerPairingsOfTheSigner) {
  auto revoke = signedRequest("membership revocation with upper-case target");
  const std::string signer = revoke.account.accountID;
  const std::string target = "7a1e5c33-2b9d-4f60-a8c4-19e2d7b05c6f";
  query("INSERT INTO pairings VALUES "
        "('as-host', '" + signer + "', 'c', '7A1E5C33-2B9D-4F60-A8C4-19E2D7B05C6F', 'x', 1, 0, 'authorized'), "
        "('as-controller', 'o', '" + signer + "', 'y', '" + target + "', 1, 0, 'authorized'), "
        "('other-owner', 'o', 'c', '" + target + "', 'z', 1, 0, 'authorized'), "
        "('other-device', '" + signer + "', 'c', 'w', 'v', 1, 0, 'authorized')");
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow), revoke));
  EXPECT_EQ(query("SELECT grant_id, status FROM pairings ORDER BY grant_id"),
            "as-controller|revoked\nas-host|revoked\nother-device|authorized\nother-owner|authorized\n");
}

// Three authorizations are redeemed, one of them already stored as revoked with created_at 5. The
// count stays three, that row is untouched, and a new row holds the first grant's claims with
// expiry 0 when absent and status authorized.
TEST_F(ManagementControl, RedemptionRecordsEachAuthorizationAndNeverOverwrites) {
  auto all = grants();
  ASSERT_GE(all.size(), 3u);
  control::controlRequest redeem = signedRequest("lease without payload, probe figures ignored");
  redeem.operation = "redeemInvitation";
  control::controlInvitationRedemptionRequest payload{"ABCDEFGHJKLM", {all[0], all[4], all[5]}};
  redeem.payload = bytesOf(platform::json::encode(payload));
  // One of them is known already, and revoked: it stays so.
  const auto& known = all[4].grant.claims;
  query("INSERT INTO pairings VALUES ('" + known.grantID + "', 'o', 'c', 'h', 'd', 5, 0, 'revoked')");
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow), redeem));
  EXPECT_EQ(query("SELECT count(*) FROM pairings"), "3\n");
  EXPECT_EQ(query("SELECT status, created_at FROM pairings WHERE grant_id = '" + known.grantID + "'"), "revoked|5\n");
  const auto& first = all[0].grant.claims;
  EXPECT_EQ(query("SELECT owner_account_id, controller_account_id, host_device_id, controller_device_id, created_at, "
                  "expires_at, status FROM pairings WHERE grant_id = '" + first.grantID + "'"),
            first.ownerAccountID + "|" + first.controllerAccountID + "|" + first.targetHostDeviceID + "|" +
                first.controllerDeviceID + "|" + std::to_string(first.issuedAtMilliseconds) + "|" +
                std::to_string(first.expiresAtMilliseconds.value_or(0)) + "|authorized\n");
}

// Empty text, an unknown field and trailing text each fail decoding with
// errControlInvitationUnavailable for both operations, and no pairing is stored.
TEST_F(ManagementControl, UndecodablePayloadsFailTheRequest) {
  control::controlRequest request = signedRequest("lease without payload, probe figures ignored");
  for (const char* op : {"redeemInvitation", "revokeControlGrant"}) {
    for (const std::string payload : {"", "{\"unknown\":1}", "{\"grantID\":\"g\"} trailing"}) {
      request.operation = op;
      request.payload = bytesOf(payload);
      auto err = store->observeVerifiedControl(at(testNow), request);
      EXPECT_TRUE(err.is(control::errControlInvitationUnavailable)) << op << " " << payload << ": " << err.text();
    }
  }
  EXPECT_EQ(query("SELECT count(*) FROM pairings"), "0\n");
}

// The three grant IDs differ in case or by a suffix. Only the signer's own case-insensitive match
// is revoked; another owner's ID with the same letters and the longer ID stay authorized.
TEST_F(ManagementControl, GrantRevocationMarksOnlyTheSignersGrantWithoutRegardToCase) {
  control::controlRequest revoke = signedRequest("lease without payload, probe figures ignored");
  const std::string signer = revoke.account.accountID;
  query("INSERT INTO pairings VALUES ('abc-DEF', '" + signer + "', 'c', 'h', 'd', 1, 0, 'authorized'), "
        "('abc-def-2', '" + signer + "', 'c', 'h', 'd', 1, 0, 'authorized'), "
        "('ABC-def', 'other-owner', 'c', 'h', 'd', 1, 0, 'authorized')");
  revoke.operation = "revokeControlGrant";
  revoke.payload = bytesOf(R"({"grantID":"ABC-def"})");
  ASSERT_FALSE(store->observeVerifiedControl(at(testNow), revoke));
  EXPECT_EQ(query("SELECT grant_id, status FROM pairings ORDER BY grant_id"),
            "ABC-def|authorized\nabc-DEF|revoked\nabc-def-2|authorized\n");
}

// With now = 100: g1, expiring at 100, lists as expired, so an expiry equal to now counts as
// passed. g2, with expiry 0, stays authorized; g3 stays revoked although its expiry passed; g4,
// expiring at 101, is authorized. Account "a" sees g1 and g2 as owner and g3 as controller, newest
// created first; the full list has all four, g4 first.
TEST_F(ManagementControl, PairingListShowsPassedExpiryAsExpiredWithoutChangingTheRow) {
  query("INSERT INTO pairings VALUES ('g1', 'a', 'b', 'h', 'd', 3, 100, 'authorized'), "
        "('g2', 'a', 'b', 'h', 'd', 2, 0, 'authorized'), ('g3', 'c', 'a', 'h', 'd', 1, 100, 'revoked'), "
        "('g4', 'c', 'd', 'h', 'd', 4, 101, 'authorized')");
  auto list = store->pairings(shortContext(), "a", 0, 100);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].grantID, "g1");
  EXPECT_EQ((*list)[0].status, "expired");
  EXPECT_EQ((*list)[1].status, "authorized");
  EXPECT_EQ((*list)[2].status, "revoked");
  auto all = store->pairings(shortContext(), "", 0, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].status, "authorized");  // g4: its expiry lies after now
  EXPECT_EQ(query("SELECT status FROM pairings WHERE grant_id = 'g1'"), "authorized\n");
}

// Account 1 is registered as Alice. e1, offered by its device 1, lists that device's and user's
// names and empty names on the unknown host side. e2 lists because account 1 is its host account,
// and e3 belongs to neither. e2 lies 120 days back and e3 one millisecond later, and expiry
// removes only e2.
TEST_F(ManagementControl, ConnectionListJoinsDeviceAndUserNamesAndExpires) {
  ASSERT_FALSE(registerSample(*store, 1, 1, testNow, "Alice"));
  const std::int64_t old = unixMilliseconds(testTime() - std::chrono::hours(120 * 24));
  query("INSERT INTO connections VALUES ('e1', " + std::to_string(testNow) + ", 0, '" + accountID(1) + "', '" +
        deviceID(1) + "', 'stranger', 'h1'), ('e2', " + std::to_string(old) + ", 0, 'x', 'y', '" + accountID(1) +
        "', 'z'), ('e3', " + std::to_string(old + 1) + ", 0, 'p', 'q', 'r', 's')");
  auto mine = store->connections(shortContext(), accountID(1), 0);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0], (managementConnectionRecord{testNow, 0, accountID(1), deviceID(1), "Device 1", "Alice",
                                                     "stranger", "h1", "", ""}));
  ASSERT_FALSE(store->expireConnections(shortContext(), testTime()));
  EXPECT_EQ(query("SELECT exchange_id FROM connections ORDER BY exchange_id"), "e1\ne3\n");
}

}  // namespace
}  // namespace management
