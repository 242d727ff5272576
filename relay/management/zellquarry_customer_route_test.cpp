// The customer route through the console front: the refusal order, the
// identity window, replays, the operations and their store errors.
#include "relay/management/zellquarry_console_test_support.hpp"

namespace management::testing {
namespace {

using namespace std::chrono_literals;
using peer = control::controlStoreTestPeer;

// Drives the console front's POST /v1/customer route end to end: each helper builds a
// customerEnvelope stamped with the fixture's clock, signs it for a test device, encodes it and
// sends it through the fixture, and each test checks only the status and error string it gets
// back. The fixture `f` holds the clock, the customer store, the control store and the front's
// nonce memory, and every test in the suite shares that setup. Most operations need a registered
// account first, so tests open with a register. The refusals are checked in the order method,
// decode, identity, standing, replay, payload. The register members carry a padded name, which the
// profile test expects back trimmed; they are member text with no braces, and the register test
// edits them by replacing the first match of a substring.
constexpr std::string_view registerMembers =
    R"("name":"  Ada  ","email":"ada@example.com","consentRevision":"2026-10-20","platform":"macOS",)"
    R"("osVersion":"15.1","appVersion":"2.0")";

class customerRoute : public ::testing::Test {
 protected:
  // Each test gets a host device on a fresh account, so tests share no account.
  customerRoute() : device(cts::newHost(cts::newTestAccount())) {}

  // A new envelope for each call, so repeated posts of the same payload are not refused as
  // replays; only issuedAt and payload are set here.
  answer post(const std::string& payload, const cts::testDevice& d) {
    customerEnvelope e;
    e.issuedAt = f.nowMs();
    e.payload = payload;
    return f.send("POST", "/v1/customer", encodeRequest(signedRequest(d, e)));
  }
  answer post(const std::string& payload) { return post(payload, device); }
  answer registerDevice(const cts::testDevice& d) {
    return post(payloadText("register", std::string(registerMembers)), d);
  }
  // Built by plain concatenation with no escaping, so ids and body must not contain quotes or
  // backslashes. Only createTicket gets the subject and category members.
  std::string ticketPayload(const std::string& op, const std::string& ticketID, const std::string& requestID,
                            const std::string& body) {
    std::string out = "{\"operation\":\"" + op + "\",\"requestID\":\"" + requestID + "\",\"ticketID\":\"" +
                      ticketID + "\",\"body\":\"" + body + "\"";
    if (op == "createTicket") out += R"(,"subject":"Cannot connect","category":"connection")";
    return out + "}";
  }

  consoleFixture f;
  cts::testDevice device;
};

// Every answer the front itself writes, refusals included, must carry these four headers.
void expectSecurityHeaders(const answer& a) {
  EXPECT_EQ(a.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.headers.value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.headers.value("Content-Security-Policy"), managementContentSecurityPolicy);
}

// A GET on the owned path is refused as JSON with the headers. Near misses such as a trailing
// slash, a plural or another version prefix must come back with status 299 and no policy header,
// so the front adds nothing to paths it does not own. An admin path is still refused with the
// headers.
TEST_F(customerRoute, theFrontOwnsExactlyItsPathsAndHeadersStayOnRefusals) {
  auto get = f.send("GET", "/v1/customer");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.error(), "method-not-allowed");
  EXPECT_EQ(get.headers.value("Content-Type"), "application/json; charset=utf-8");
  expectSecurityHeaders(get);
  for (const char* other : {"/admin", "/v1/customer/", "/v1/customers", "/v2/control"}) {
    auto a = f.send("POST", other);
    EXPECT_EQ(a.status, 299) << other;
    EXPECT_FALSE(a.headers.contains("Content-Security-Policy")) << other;
  }
  auto admin = f.send("GET", "/admin/api/users");
  EXPECT_EQ(admin.status, 401);
  expectSecurityHeaders(admin);
}

TEST_F(customerRoute, aBodyOverTheBoundIsAnInvalidRequest) {
  // A body of 65537 spaces is one byte over 65536; it is refused at decode as invalid-request,
  // before any JSON or identity check.
  auto a = f.send("POST", "/v1/customer", std::string(65537, ' '));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "invalid-request");
  expectSecurityHeaders(a);
}

// Offsets of 119 and 120 seconds on either side of now are accepted and 121 seconds are refused,
// so a request is accepted when its distance from now is at most 120000 ms. Each row is a new
// envelope, so no row replays another.
TEST_F(customerRoute, theIdentityWindowIsInclusiveAt120Seconds) {
  ASSERT_EQ(registerDevice(device).status, 200);
  struct row {
    std::int64_t offsetMs;
    int status;
  } rows[] = {{-119000, 200}, {-120000, 200}, {-121000, 401}, {119000, 200}, {120000, 200}, {121000, 401}};
  for (const auto& r : rows) {
    customerEnvelope e;
    e.issuedAt = f.nowMs() + r.offsetMs;
    e.payload = payloadText("profile");
    auto a = f.send("POST", "/v1/customer", encodeRequest(signedRequest(device, e)));
    EXPECT_EQ(a.status, r.status) << r.offsetMs << " " << a.body;
  }
}

// The second send of the same bytes is a replay (409). After 121 seconds the same bytes fall
// outside the window and get 401 instead, because identity is checked before the replay memory.
TEST_F(customerRoute, aReplayIsRefusedThenTheWindowRefusesIt) {
  ASSERT_EQ(registerDevice(device).status, 200);
  customerEnvelope e;
  e.issuedAt = f.nowMs();
  e.payload = payloadText("profile");
  const std::string body = encodeRequest(signedRequest(device, e));
  EXPECT_EQ(f.send("POST", "/v1/customer", body).status, 200);
  auto again = f.send("POST", "/v1/customer", body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "replayed-request");
  f.advance(121s);
  auto late = f.send("POST", "/v1/customer", body);
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.error(), "invalid-identity");
}

// Each step's failure while every later step is also wrong: the earliest wins.
TEST_F(customerRoute, refusalsComeInTheirOrder) {
  ASSERT_EQ(registerDevice(device).status, 200);
  // Lacks the members a profile payload needs, so the payload step always fails; each block below
  // checks that an earlier step fails first.
  const std::string badPayload = "{\"operation\":\"profile\",\"requestID\":\"x\"}";
  auto envelope = [&](std::int64_t issuedAt, const std::string& payload) {
    customerEnvelope e;
    e.issuedAt = issuedAt;
    e.payload = payload;
    return signedRequest(device, e);
  };
  // Decode beats identity: an unknown envelope key with an old issue time.
  {
    // An issue time of 0 lies far outside the window, and the extra envelope key is an unknown
    // member. A GET is refused by method before decoding; a POST is refused by decode before
    // identity is checked.
    std::string body = encodeRequest(envelope(0, badPayload));
    body.insert(1, "\"extra\":1,");
    auto a = f.send("GET", "/v1/customer", body);
    EXPECT_EQ(a.error(), "method-not-allowed");
    a = f.send("POST", "/v1/customer", body);
    EXPECT_EQ(a.error(), "invalid-request");
  }
  // Identity beats the lock, the standing, the replay and the payload.
  const std::size_t spent = f.front->liveNonces();
  peer::revokeDevice(*f.controlStore, device.accountID(), device.deviceID());
  // 200 seconds old, from a revoked device, with a bad payload: only invalid-identity is reported.
  auto stale = envelope(f.nowMs() - 200000, badPayload);
  EXPECT_EQ(f.send("POST", "/v1/customer", encodeRequest(stale)).error(), "invalid-identity");
  // Standing beats the replay and the payload.
  auto revoked = envelope(f.nowMs(), badPayload);
  // In the window but revoked: the standing refusal comes before the replay and payload steps.
  EXPECT_EQ(f.send("POST", "/v1/customer", encodeRequest(revoked)).error(), "identity-unavailable");
  EXPECT_EQ(f.front->liveNonces(), spent);
  // Replay beats the payload; the nonce is spent by the refused request.
  cts::testDevice other = cts::newHost(cts::newTestAccount());
  auto first = envelope(f.nowMs(), badPayload);
  // Re-signed for the other device, reusing the nonce from the helper's envelope.
  first = signedRequest(other, customerEnvelope{1, cts::testServiceID, f.nowMs(), first.nonce, badPayload});
  // The first send passes replay and fails on the payload; the second fails on replay, so the
  // refused first request still spent its nonce.
  EXPECT_EQ(f.send("POST", "/v1/customer", encodeRequest(first)).error(), "invalid-payload");
  EXPECT_EQ(f.send("POST", "/v1/customer", encodeRequest(first)).error(), "replayed-request");
}

// Each row breaks one part of the signed request. Rows with resign set are signed again with the
// device key, so the signature is valid and only the broken field can cause the refusal; the
// signature row flips one bit and is not signed again. Examples: a 31-byte nonce and a payload of
// 32769 bytes. Every row must give the same 401 invalid-identity.
TEST_F(customerRoute, identityFailuresAreAllTheSameRefusal) {
  struct row {
    const char* name;
    std::function<void(managementRequest&)> spoil;
    bool resign;
  } rows[] = {
      {"version", [](managementRequest& r) { r.version = 2; }, true},
      {"audience", [](managementRequest& r) { r.audience = std::string(64, 'd'); }, true},
      {"short nonce", [](managementRequest& r) { r.nonce.resize(31); }, true},
      {"long payload", [](managementRequest& r) { r.payload.resize(32769, ' '); }, true},
      {"device ID", [](managementRequest& r) { r.deviceCertificate.claims.deviceID = "not-a-uuid"; }, true},
      {"signature", [](managementRequest& r) { r.signature[0] ^= 1; }, false},
      {"account key", [](managementRequest& r) { r.account.accountID = std::string(64, 'a'); }, true},
  };
  for (const auto& r : rows) {
    customerEnvelope e;
    e.issuedAt = f.nowMs();
    e.payload = payloadText("profile");
    managementRequest req = signedRequest(device, e);
    r.spoil(req);
    if (r.resign)
      req.signature = platform::ed25519Sign(device.key.seed, platform::asBytes(managementSigningBytes(req))).value();
    auto a = f.send("POST", "/v1/customer", encodeRequest(req));
    EXPECT_EQ(a.status, 401) << r.name;
    EXPECT_EQ(a.error(), "invalid-identity") << r.name;
  }
}

TEST_F(customerRoute, unknownKeysAreRefusedAtEveryLevel) {
  customerEnvelope e;
  e.issuedAt = f.nowMs();
  // An unknown member inside the payload is a payload refusal.
  e.payload = payloadText("profile", "\"colour\":\"blue\"");
  EXPECT_EQ(f.send("POST", "/v1/customer", encodeRequest(signedRequest(device, e))).error(), "invalid-payload");
  // A new nonce before reusing `e`, so the next send is not refused as a replay.
  e.nonce = platform::randomBytes(32);
  e.payload = payloadText("profile");
  std::string body = encodeRequest(signedRequest(device, e));
  std::string inAccount = body;
  // 11 is the length of "\"account\":{", so the unknown member goes right after the account
  // object's opening brace. Inside the envelope it is a decode refusal (invalid-request), not a
  // payload one.
  inAccount.insert(inAccount.find("\"account\":{") + 11, "\"colour\":\"blue\",");
  EXPECT_EQ(f.send("POST", "/v1/customer", inAccount).error(), "invalid-request");
  // Trailing JSON after the request object is also refused at decode.
  std::string trailing = body + " {}";
  EXPECT_EQ(f.send("POST", "/v1/customer", trailing).error(), "invalid-request");
  e.nonce = platform::randomBytes(32);
  // Offsets of -1 and 100001 are both refused as payload errors.
  e.payload = payloadText("profile", "\"offset\":-1");
  EXPECT_EQ(f.send("POST", "/v1/customer", encodeRequest(signedRequest(device, e))).error(), "invalid-payload");
  e.nonce = platform::randomBytes(32);
  e.payload = payloadText("profile", "\"offset\":100001");
  EXPECT_EQ(f.send("POST", "/v1/customer", encodeRequest(signedRequest(device, e))).error(), "invalid-payload");
}

TEST_F(customerRoute, registerThenProfileAndTheRegisterRules) {
  // Before registering, profile answers 404 not-found.
  auto before = post(payloadText("profile"));
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.error(), "not-found");
  auto reg = registerDevice(device);
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto profile = post(payloadText("profile"));
  ASSERT_EQ(profile.status, 200);
  // Parsed with a 65536-byte limit.
  auto v = platform::json::parse(profile.body, 1 << 16);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("name")->text, "Ada");
  EXPECT_EQ(v->find("email")->text, "ada@example.com");
  std::vector<std::string> keys;
  for (const auto& m : v->members) keys.push_back(m.name);
  // The exact member order of the profile answer is part of the contract.
  EXPECT_EQ(keys, (std::vector<std::string>{"accountID", "name", "email", "country", "countrySource",
                                            "paymentState", "createdAt", "updatedAt"}));

  const std::string good = std::string(registerMembers);
  // Replaces only the first occurrence of `from` in the good members.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string m = good;
    m.replace(m.find(from), from.size(), to);
    return m;
  };
  // Each edit must give 400 invalid-profile: a platform of iOS, an email with a display name, a
  // trailing space, a quoted local part, an IP literal or a double dot, a later consent revision,
  // a blank name, an app version of 41 characters, or an empty OS version.
  const std::string cases[] = {
      with("\"platform\":\"macOS\"", "\"platform\":\"iOS\""),
      with("ada@example.com", "Ada <ada@example.com>"),
      with("ada@example.com", "ada@example.com "),
      with("ada@example.com", "\\\"ada\\\"@example.com"),
      with("ada@example.com", "ada@[127.0.0.1]"),
      with("ada@example.com", "ada..b@example.com"),
      with("2026-10-20", "2026-10-21"),
      with("\"  Ada  \"", "\"   \""),
      with("\"appVersion\":\"2.0\"", "\"appVersion\":\"" + std::string(41, '1') + "\""),
      with("\"osVersion\":\"15.1\"", "\"osVersion\":\"\""),
  };
  for (const auto& members : cases) {
    auto a = post(payloadText("register", members));
    EXPECT_EQ(a.status, 400) << members;
    EXPECT_EQ(a.error(), "invalid-profile") << members;
  }
  // Consent revisions earlier than the registered one are accepted, and registering the same
  // device again answers 200.
  for (const char* revision : {"2026-10-19", "2026-10-09"}) {
    auto a = post(payloadText("register", with("2026-10-20", revision)));
    EXPECT_EQ(a.status, 200) << revision << a.body;
  }
}

// A refused write answers its refusal, never the read that would follow it.
TEST_F(customerRoute, aReRegistrationWithAnotherDeviceKeyIsAConflict) {
  ASSERT_EQ(registerDevice(device).status, 200);
  // Same account and device ID as the registered device, but a new key.
  cts::testDevice sameIDNewKey =
      cts::newTestDevice(device.account, {"controllable"}, "Studio Mac", device.deviceID());
  auto a = registerDevice(sameIDNewKey);
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.error(), "conflict");
}

TEST_F(customerRoute, aReusedTicketRequestWithAnotherBodyIsAConflictAndAddsNothing) {
  ASSERT_EQ(registerDevice(device).status, 200);
  // The requestID makes createTicket idempotent: the same payload again answers the first answer's
  // body unchanged.
  const std::string ticketID = platform::randomUUID(), requestID = platform::randomUUID();
  const std::string create = ticketPayload("createTicket", ticketID, requestID, "It drops");
  auto first = post(create);
  ASSERT_EQ(first.status, 200) << first.body;
  auto same = post(create);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, first.body);
  // The same ids with another body is a conflict, and a reply reusing the requestID is refused
  // too; the store still holds only the first message.
  auto other = post(ticketPayload("createTicket", ticketID, requestID, "It drops often"));
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_EQ(other.error(), "conflict");
  auto reply = post(ticketPayload("reply", ticketID, requestID, "again"));
  EXPECT_EQ(reply.status, 409);
  auto read = f.store->ticket(shortContext(), ticketID, device.accountID());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->messages.size(), 1u);
}

TEST_F(customerRoute, ticketsListsReadsOnceAndHidesOtherAccounts) {
  ASSERT_EQ(registerDevice(device).status, 200);
  auto empty = post(payloadText("tickets"));
  // An empty list is the JSON array followed by a newline.
  EXPECT_EQ(empty.body, "[]\n");
  // The registered device itself makes the device list non-empty, so only the array opening is
  // checked.
  EXPECT_EQ(post(payloadText("devices")).body.front(), '[');
  EXPECT_EQ(post(payloadText("pairings")).body, "[]\n");
  const std::string ticketID = platform::randomUUID();
  ASSERT_EQ(post(ticketPayload("createTicket", ticketID, platform::randomUUID(), "Hello")).status, 200);
  // The staff reply is stamped 1 ms after now; the 2 ms advance puts the customer's read after it.
  ASSERT_FALSE(f.store->staffReply(shortContext(), ticketID, platform::randomUUID(), "Answer", "inProgress",
                                   f.nowMs() + 1));
  f.advance(2ms);
  const std::string read = payloadText("ticket", "\"ticketID\":\"" + ticketID + "\"");
  auto first = post(read);
  ASSERT_EQ(first.status, 200) << first.body;
  // The first read reports the staff reply as unread, and the second read sees it as read, so
  // reading a ticket marks it read.
  EXPECT_NE(first.body.find("\"unread\":true"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("\"messages\":["), std::string::npos);
  f.advance(2ms);
  auto second = post(payloadText("ticket", "\"ticketID\":\"" + ticketID + "\""));
  EXPECT_NE(second.body.find("\"unread\":false"), std::string::npos) << second.body;
  auto list = post(payloadText("tickets"));
  // The list answer leaves out the messages.
  EXPECT_EQ(list.body.find("\"messages\""), std::string::npos) << list.body;

  cts::testDevice stranger = cts::newHost(cts::newTestAccount());
  ASSERT_EQ(registerDevice(stranger).status, 200);
  // Another account's ticket answers 404 for both read and reply, as if it did not exist.
  auto foreign = post(payloadText("ticket", "\"ticketID\":\"" + ticketID + "\""), stranger);
  EXPECT_EQ(foreign.status, 404);
  auto foreignReply = post(ticketPayload("reply", ticketID, platform::randomUUID(), "mine now"), stranger);
  EXPECT_EQ(foreignReply.status, 404) << foreignReply.body;
  // A ticket ID that is not a UUID is refused as invalid-ticket, not looked up.
  EXPECT_EQ(post(payloadText("ticket", "\"ticketID\":\"nope\"")).error(), "invalid-ticket");
}

TEST_F(customerRoute, revokedDevicesAndDeletedAccountsAreUnavailable) {
  ASSERT_EQ(registerDevice(device).status, 200);
  cts::testDevice second = cts::newController(device.account);
  // Revoking the second device's certificate serial refuses it with 403; deleting the account then
  // refuses the registered device too.
  peer::revokeSerial(*f.controlStore, second.accountID(), second.serial());
  EXPECT_EQ(post(payloadText("profile"), second).status, 403);
  peer::markDeleted(*f.controlStore, device.accountID());
  auto a = post(payloadText("profile"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.error(), "identity-unavailable");
}

TEST_F(customerRoute, anUnknownOperationStillRecordsTheSighting) {
  ASSERT_EQ(registerDevice(device).status, 200);
  cts::testDevice second = cts::newController(device.account);
  // The second device has never made a request before this one.
  auto a = post(payloadText("dance"), second);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "unknown-operation");
  auto devices = f.store->devices(shortContext(), device.accountID(), 0);
  ASSERT_TRUE(devices);
  // Even though the operation is refused, the second device is now listed, so the sighting is
  // recorded before the operation is dispatched.
  EXPECT_EQ(devices->size(), 2u);
}

TEST_F(customerRoute, theDeviceLimiterRefusesTheTwentyFirst) {
  int refused = 0;
  // The device never registers, so the posts that get through answer not-found. They still count
  // toward the limit, and exactly the twenty-first answers 429.
  for (int i = 0; i < 21; ++i) {
    auto a = post(payloadText("profile"));
    if (a.status == 429) {
      ++refused;
      EXPECT_EQ(a.error(), "rate-limited");
    }
  }
  EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace management::testing
