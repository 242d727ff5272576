// The admin route through the console front: sign-in, sessions and CSRF,
// the origin rule, page paths, query bounds and the API's answer shapes.
#include "relay/management/zellquarry_console_test_support.hpp"

namespace management::testing {
namespace {

using namespace std::chrono_literals;
using entries = std::vector<platform::http::headerMap::entry>;

// Headers of a POST that passes the origin rule: an https Origin naming exactly the Host, and a
// JSON content type. Tests copy it and add the cookie and CSRF token. Index 2 is the Content-Type
// entry that the charset case rewrites.
const entries sameOrigin = {{"Host", "console.example:8443"},
                            {"Origin", "https://console.example:8443"},
                            {"Content-Type", "application/json"}};

// Each test gets its own consoleFixture, so the store, sessions, rate counts and clock all start
// fresh. get and postAPI send whatever signIn last stored, so tests that use them call signIn
// first.
class adminRoute : public ::testing::Test {
 protected:
  // The password goes in through the JSON writer as a string value rather than being pasted into
  // the text. peer sets the remote address, which is what the sign-in rate limit counts by.
  answer login(const std::string& password, const std::string& peer = "127.0.0.1") {
    platform::json::writer w;
    w.raw("{\"password\":");
    w.string(password);
    w.raw("}");
    return f.send("POST", "/admin/api/login", w.take(), sameOrigin, peer);
  }
  // Signs in and keeps the cookie and the CSRF token.
  void signIn() {
    // adminCredential has no trailing newline but the fixture's file does, so this succeeds only
    // because the file side is trimmed.
    auto a = login(adminCredential);
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string cookie(a.headers.value("Set-Cookie"));
    // Only the name=value part before the first ';' is kept, dropping Path, Max-Age and the other
    // attributes, so it can be sent back as a Cookie header.
    cookieValue = cookie.substr(0, cookie.find(';'));
    auto v = platform::json::parse(a.body, 4096);
    ASSERT_TRUE(v);
    csrf = v->find("csrf")->text;
  }
  // Reads carry only the cookie: the GETs in these tests need neither an Origin nor a CSRF token.
  answer get(const std::string& target) { return f.send("GET", target, "", {{"Cookie", cookieValue}}); }
  // API POSTs go through three checks in order: the origin rule, the session cookie and the
  // matching CSRF token.
  answer postAPI(const std::string& path, const std::string& body) {
    entries h = sameOrigin;
    h.push_back({"Cookie", cookieValue});
    h.push_back({"X-CSRF-Token", csrf});
    return f.send("POST", path, body, h);
  }

  consoleFixture f;
  std::string cookieValue, csrf;
};

// The fixture writes the credential followed by a newline and the file side trims it. A request
// carrying that same newline is refused with 401 and gets no cookie.
TEST_F(adminRoute, theCredentialIsTrimmedInTheFileButNotInTheRequest) {
  auto wrong = login(adminCredential + "\n");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), "invalid-credentials");
  EXPECT_FALSE(wrong.headers.contains("Set-Cookie"));
  auto right = login(adminCredential);
  ASSERT_EQ(right.status, 200);
  const std::string cookie(right.headers.value("Set-Cookie"));
  EXPECT_TRUE(cookie.starts_with("__Host-zellquarry-admin=")) << cookie;
  EXPECT_NE(cookie.find("; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict"), std::string::npos) << cookie;
  // 24 is the length of the cookie name with its '='. The token is 43 characters of the URL-safe
  // base64 alphabet, which is the unpadded length for 32 bytes.
  const std::string token = cookie.substr(24, cookie.find(';') - 24);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto v = platform::json::parse(right.body, 4096);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("csrf")->text.size(), 43u);
  // The CSRF token is issued separately from the session token and differs from it.
  EXPECT_NE(v->find("csrf")->text, token);
}

// Attempts 0, 2 and 4 use a wrong password and attempts 1 and 3 the right one. None of the five is
// limited, so failures and successes alike count toward the five allowed per peer.
TEST_F(adminRoute, theSixthSignInWithinTwentySecondsIsRateLimited) {
  for (int i = 0; i < 5; ++i) EXPECT_NE(login(i % 2 ? adminCredential : "wrong").status, 429) << i;
  auto sixth = login(adminCredential);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.error(), "rate-limited");
  // Another peer address keeps its own count.
  EXPECT_EQ(login(adminCredential, "127.0.0.2").status, 200);
  // Twenty seconds on the fixture clock empties the window for 127.0.0.1.
  f.advance(20s);
  EXPECT_EQ(login(adminCredential).status, 200);
}

// The five cases are: no Origin, a foreign origin, the right host over http, a text/plain body and
// no content type.
TEST_F(adminRoute, postsNeedTheSameOriginAndJSONBeforeAnySessionCheck) {
  const entries cases[] = {
      {{"Host", "console.example:8443"}, {"Content-Type", "application/json"}},
      {{"Host", "console.example:8443"}, {"Origin", "https://evil.example"}, {"Content-Type", "application/json"}},
      {{"Host", "console.example:8443"}, {"Origin", "http://console.example:8443"}, {"Content-Type", "application/json"}},
      {{"Host", "console.example:8443"}, {"Origin", "https://console.example:8443"}, {"Content-Type", "text/plain"}},
      {{"Host", "console.example:8443"}, {"Origin", "https://console.example:8443"}},
  };
  // No cookie is sent and one path doesn't exist, yet every answer is 403 invalid-origin. The
  // origin rule therefore runs before the session, routing and CSRF checks.
  for (const char* path : {"/admin/api/login", "/admin/api/logout", "/admin/api/reply", "/admin/api/nowhere"}) {
    for (const auto& headers : cases) {
      auto a = f.send("POST", path, "{}", headers);
      EXPECT_EQ(a.status, 403) << path;
      EXPECT_EQ(a.error(), "invalid-origin") << path;
    }
  }
  // A charset parameter on the JSON type still passes the origin rule, so the request reaches the
  // session check and gets sign-in-required instead.
  entries charset = sameOrigin;
  charset[2].second = "application/json; charset=utf-8";
  EXPECT_EQ(f.send("POST", "/admin/api/reply", "{}", charset).error(), "sign-in-required");
}

TEST_F(adminRoute, sessionsEndAtLogoutAndExpiryAndForgedCookiesFail) {
  // No cookie at all and a cookie of the right shape that was never issued both get
  // sign-in-required.
  EXPECT_EQ(f.send("GET", "/admin/api/session").error(), "sign-in-required");
  EXPECT_EQ(f.send("GET", "/admin/api/session", "", {{"Cookie", "__Host-zellquarry-admin=" + std::string(43, 'A')}})
                .error(),
            "sign-in-required");
  signIn();
  auto session = get("/admin/api/session");
  ASSERT_EQ(session.status, 200);
  // The session answer carries the same CSRF token that signIn stored, with a trailing newline.
  EXPECT_EQ(session.body, "{\"csrf\":\"" + csrf + "\"}\n");
  // 28800 seconds is the cookie's Max-Age. At exactly that age the session is already gone.
  f.advance(28800s);
  EXPECT_EQ(get("/admin/api/session").status, 401);

  // A second signIn replaces cookieValue and csrf with those of a new session.
  signIn();
  // Logout takes an empty body but still needs the origin, cookie and CSRF checks. It answers with
  // a Max-Age=0 cookie and also ends the session on the server, as the 401 after it shows.
  auto out = postAPI("/admin/api/logout", "");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.headers.value("Set-Cookie"),
            "__Host-zellquarry-admin=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(get("/admin/api/session").status, 401);
}

TEST_F(adminRoute, theCSRFTokenMustMatchExactly) {
  signIn();
  const std::string reply = "{\"id\":\"" + platform::randomUUID() + "\",\"requestID\":\"" + platform::randomUUID() +
                            "\",\"body\":\"\",\"status\":\"open\"}";
  // The empty token means the header is left out. The others are one character short, one
  // character long, and the right length with the wrong content.
  for (const std::string& token : {std::string(), csrf.substr(0, 42), csrf + "A", std::string(43, 'A')}) {
    entries h = sameOrigin;
    h.push_back({"Cookie", cookieValue});
    if (!token.empty()) h.push_back({"X-CSRF-Token", token});
    auto a = f.send("POST", "/admin/api/reply", reply, h);
    EXPECT_EQ(a.status, 403) << token;
    EXPECT_EQ(a.error(), "invalid-csrf") << token;
  }
  // With the right token the request reaches the reply handler, which answers not-found for the
  // random ticket id. This shows the CSRF check sits before the handler.
  EXPECT_EQ(postAPI("/admin/api/reply", reply).error(), "not-found");
}

// Distinct peers keep the per-peer sign-in rate limit out of the way while twenty sessions are
// opened.
TEST_F(adminRoute, twentySessionsAtMostUntilOneExpires) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(login(adminCredential, "10.0.0." + std::to_string(i)).status, 200) << i;
    // Only the first session is older, by one second: it opens at testNow and the other nineteen
    // at testNow plus 1s.
    if (i == 0) f.advance(1s);
  }
  // The twenty-first session is refused with session-limit while all twenty are still live.
  auto full = login(adminCredential, "10.0.1.1");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.error(), "session-limit");
  f.advance(28800s - 1s);
  EXPECT_EQ(login(adminCredential, "10.0.1.2").status, 200);
  EXPECT_EQ(login(adminCredential, "10.0.1.3").status, 429);
}

// No cookie is sent. Each page file answers 200 with its own type, a marker from its content, and
// a Content-Security-Policy that starts by denying everything and allows scripts only from its own
// origin.
TEST_F(adminRoute, everyPageFileIsServedWithoutASessionWithItsType) {
  struct pageCase {
    const char* path;
    const char* contentType;
    const char* contains;
  };
  const pageCase cases[] = {
      {"/admin/", "text/html; charset=utf-8", "<script defer src=\"/admin/i18n.js\"></script>"},
      {"/admin/app.js", "text/javascript; charset=utf-8", "'use strict';"},
      {"/admin/i18n.js", "text/javascript; charset=utf-8", "ZellQuarryAdminI18n"},
      {"/admin/style.css", "text/css; charset=utf-8", "prefers-color-scheme: dark"},
      {"/admin/logo-light.png", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/admin/logo-dark.png", "image/png", "\x89PNG\r\n\x1a\n"},
  };
  for (const auto& c : cases) {
    auto a = f.send("GET", c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.headers.value("Content-Type"), c.contentType) << c.path;
    EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.path;
    EXPECT_TRUE(a.headers.value("Content-Security-Policy").starts_with("default-src 'none'; script-src 'self';"))
        << c.path;
  }
}

TEST_F(adminRoute, pagePathsComeOnlyFromTheTableAndOnlyByGET) {
  // Page paths answer only GET; HEAD and POST get 405.
  EXPECT_EQ(f.send("HEAD", "/admin/app.js").status, 405);
  EXPECT_EQ(f.send("POST", "/admin/app.js", "", sameOrigin).status, 405);
  // Paths outside the page table, including index.html and dot-segment forms, are not mapped to
  // files. Without a session they get the API's JSON 401.
  for (const char* path : {"/admin/index.html", "/admin/app.js/..", "/admin/%2e%2e/x", "/admin/api/../app.js"}) {
    auto a = f.send("GET", path);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.headers.value("Content-Type"), "application/json; charset=utf-8") << path;
  }
  // Without the trailing slash the path is outside the admin route and falls to the fixture's next
  // handler, whose status is 299.
  EXPECT_EQ(f.send("GET", "/admin").status, 299);
  signIn();
  // Once signed in, both a path missing from the page table and an unknown API path give 404.
  EXPECT_EQ(get("/admin/index.html").status, 404);
  EXPECT_EQ(get("/admin/api/nothing").status, 404);
  // A POST to an unknown API path passes the origin and CSRF checks and then gets 405 rather than
  // 404.
  EXPECT_EQ(postAPI("/admin/api/nothing", "{}").status, 405);
  // This PUT carries no Origin and still gets 405 rather than invalid-origin.
  EXPECT_EQ(f.send("PUT", "/admin/api/users", "", {{"Cookie", cookieValue}}).status, 405);
}

TEST_F(adminRoute, queryBoundsAndTheListForms) {
  signIn();
  // A non-numeric offset is not refused; the list simply comes back empty.
  EXPECT_EQ(get("/admin/api/users?offset=abc").body, "[]\n");
  // A negative offset, an offset above 100000 and an unknown platform are all refused with
  // invalid-query.
  for (const char* target : {"/admin/api/users?offset=-1", "/admin/api/devices?offset=100001",
                             "/admin/api/releases?platform=linux"}) {
    auto a = get(target);
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.error(), "invalid-query") << target;
  }
  // search is bounded at 254 characters: 255 is refused and 254 is accepted.
  EXPECT_EQ(get("/admin/api/users?search=" + std::string(255, 'a')).error(), "invalid-query");
  EXPECT_EQ(get("/admin/api/users?search=" + std::string(254, 'a')).body, "[]\n");
  // On a fresh store every list answers an empty JSON array followed by a newline.
  for (const char* list : {"/admin/api/devices", "/admin/api/pairings", "/admin/api/connections",
                           "/admin/api/tickets?status=open"})
    EXPECT_EQ(get(list).body, "[]\n") << list;
  // With no edges configured the answer is still an object, with a 60-second interval and an empty
  // list.
  EXPECT_EQ(get("/admin/api/edges").body, "{\"configured\":false,\"intervalSeconds\":60,\"edges\":[]}\n");
  EXPECT_EQ(get("/admin/api/ticket?id=" + platform::randomUUID()).error(), "not-found");
}

TEST_F(adminRoute, theSummaryCountsSeededRecords) {
  // Each store call returns an error that is empty on success, hence ASSERT_FALSE. Accounts 1 to 3
  // get devices 1 to 3, and account 1 gets a second device 9: 3 users and 4 devices.
  for (int a = 1; a <= 3; ++a) ASSERT_FALSE(registerSample(*f.store, a, a));
  ASSERT_FALSE(registerSample(*f.store, 1, 9));
  ticketWrite t{accountID(1), deviceID(1), "r1", std::string(64, 'a'), "t1", "S", "bug", "B", true, testNow};
  // Two tickets are written from one template by changing requestID and id. Then t2 is resolved by
  // a staff reply, leaving only t1 pending.
  ASSERT_FALSE(f.store->writeTicket(shortContext(), t));
  t.requestID = "r2";
  t.id = "t2";
  ASSERT_FALSE(f.store->writeTicket(shortContext(), t));
  ASSERT_FALSE(f.store->staffReply(shortContext(), "t2", "s1", "", "resolved", testNow + 1));
  signIn();
  // Worked: devices 4 (three plus device 9), pendingTickets 1 (t1 open, t2 resolved), users 3.
  EXPECT_EQ(get("/admin/api/summary").body, "{\"devices\":4,\"pendingTickets\":1,\"users\":3}\n");
  // search=user2 matches account 2 and not account 1.
  auto users = get("/admin/api/users?search=user2");
  EXPECT_NE(users.body.find(accountID(2)), std::string::npos);
  EXPECT_EQ(users.body.find(accountID(1)), std::string::npos);
  auto ticket = get("/admin/api/ticket?id=t1");
  // A ticket read includes its messages, and a freshly written ticket already has at least one.
  EXPECT_NE(ticket.body.find("\"messages\":[{"), std::string::npos) << ticket.body;
}

TEST_F(adminRoute, repliesAndTheirRules) {
  ASSERT_FALSE(registerSample(*f.store, 1, 1));
  const std::string id = platform::randomUUID();
  // The ticket id here is a UUID. A short id such as t1 is refused below as invalid-reply rather
  // than not-found.
  ticketWrite t{accountID(1), deviceID(1), "r1", std::string(64, 'a'), id, "S", "bug", "B", true, testNow};
  ASSERT_FALSE(f.store->writeTicket(shortContext(), t));
  signIn();
  // Each reply gets a fresh requestID. The body is pasted into the JSON unescaped, so only plain
  // text is passed.
  auto reply = [&](const std::string& ticket, const std::string& body, const std::string& status) {
    return "{\"id\":\"" + ticket + "\",\"requestID\":\"" + platform::randomUUID() + "\",\"body\":\"" + body +
           "\",\"status\":\"" + status + "\"}";
  };
  // An empty body with status open is accepted.
  EXPECT_EQ(postAPI("/admin/api/reply", reply(id, "", "open")).status, 200);
  // Refused, all with invalid-reply: a short non-UUID id, status closed, an 8001-character body,
  // an id that is a number, and 65537 bytes of spaces.
  for (const std::string& bad : {reply("t1", "x", "open"), reply(id, "x", "closed"),
                                 reply(id, std::string(8001, 'x'), "open"), std::string("{\"id\":1}"),
                                 std::string(65537, ' ')}) {
    auto a = postAPI("/admin/api/reply", bad);
    EXPECT_EQ(a.status, 400) << bad.substr(0, 80);
    EXPECT_EQ(a.error(), "invalid-reply");
  }
  ASSERT_EQ(postAPI("/admin/api/reply", reply(id, "Fixed", "resolved")).status, 200);
  auto read = f.store->ticket(shortContext(), id, "");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "resolved");
  // The two messages are the one written with the ticket and "Fixed"; the empty-body reply added
  // none.
  EXPECT_EQ(read->messages.size(), 2u);
}

TEST_F(adminRoute, releasesAddOnceConflictAndDeleteOnlyConsoleRecords) {
  signIn();
  // The requestID is upper case. The console lists its lower-case form as the release id.
  const std::string requestID = "A1B2C3D4-0000-4000-8000-000000000001";
  auto release = [&](const std::string& version) {
    return "{\"requestID\":\"" + requestID + "\",\"platform\":\"mac\",\"version\":\"" + version +
           "\",\"channel\":\"production\",\"revision\":\"abcdef1\",\"releasedAt\":" + std::to_string(testNow) +
           ",\"notes\":[\"Faster\"]}";
  };
  ASSERT_EQ(postAPI("/admin/api/release", release("9.9.9 (999)")).status, 200);
  // Repeating the identical request answers 200 again. The same requestID with another version is
  // a conflict.
  EXPECT_EQ(postAPI("/admin/api/release", release("9.9.9 (999)")).status, 200);
  EXPECT_EQ(postAPI("/admin/api/release", release("9.9.8 (998)")).error(), "conflict");
  auto list = get("/admin/api/releases?platform=mac");
  EXPECT_NE(list.body.find("{\"id\":\"a1b2c3d4-0000-4000-8000-000000000001\",\"platform\":\"mac\""),
            std::string::npos)
      << list.body.substr(0, 300);
  std::string upper = release("9.9.7 (997)");
  // Only the revision's case changes, and that alone makes the release invalid.
  upper.replace(upper.find("abcdef1"), 7, "ABCDEF1");
  EXPECT_EQ(postAPI("/admin/api/release", upper).error(), "invalid-release");
  // A body over 65536 bytes is refused as invalid-release, as it is for replies.
  EXPECT_EQ(postAPI("/admin/api/release", std::string(65537, ' ')).error(), "invalid-release");

  // A fresh store already holds server releases. The console refuses to delete these with
  // history-release.
  auto history = f.store->releases(shortContext(), "server", 0);
  ASSERT_TRUE(history);
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(postAPI("/admin/api/release-delete", "{\"id\":\"" + history->front().id + "\"}").error(),
            "history-release");
  // An unknown id gets not-found, while a 65-character id is refused as invalid-release.
  EXPECT_EQ(postAPI("/admin/api/release-delete", "{\"id\":\"nothing-here\"}").error(), "not-found");
  EXPECT_EQ(postAPI("/admin/api/release-delete", "{\"id\":\"" + std::string(65, 'a') + "\"}").error(),
            "invalid-release");
  // Deletion takes the lower-case id, and afterwards the mac list no longer holds it.
  EXPECT_EQ(postAPI("/admin/api/release-delete", "{\"id\":\"a1b2c3d4-0000-4000-8000-000000000001\"}").status, 200);
  EXPECT_EQ(get("/admin/api/releases?platform=mac").body.find("a1b2c3d4"), std::string::npos);
}

// The overlay: a revoked grant or device shows "revoked" over any row status,
// and the rows stay as they were.
TEST_F(adminRoute, pairingsShowTheControlStoresRevocations) {
  const std::string owner = accountID(1), controller = accountID(2);
  // G-1's expiry is just before testNow, so that row is expired on its own.
  const std::string expires = std::to_string(testNow - 1);
  int status = 0;
  // The rows go straight into the database with createdAt 3, 2 and 1 and status authorized. The
  // first grant id is upper-case G-1.
  sqlite3(f.dir / "customers.db",
          "INSERT INTO pairings VALUES ('G-1', '" + owner + "', '" + controller + "', 'h1', 'c1', 3, " + expires +
              ", 'authorized'), ('g-2', '" + owner + "', '" + controller + "', 'h2', 'c2', 2, 0, 'authorized'), "
              "('g-3', '" + owner + "', '" + controller + "', 'h3', 'c3', 1, 0, 'authorized')",
          &status);
  ASSERT_EQ(status, 0);
  // The revocations use a different case from the rows, "g-1" for G-1 and "C2" for c2, and still
  // apply.
  control::controlStoreTestPeer::revokeGrant(*f.controlStore, owner, "g-1");
  control::controlStoreTestPeer::revokeDevice(*f.controlStore, controller, "C2");
  signIn();
  auto a = get("/admin/api/pairings?accountID=" + owner);
  ASSERT_EQ(a.status, 200);
  auto v = platform::json::parse(a.body, 1 << 16);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->items.size(), 3u);
  std::vector<std::string> keys;
  // The member order of each row is part of the API shape.
  for (const auto& m : v->items[0].members) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"grantID", "ownerAccountID", "controllerAccountID", "hostDeviceID",
                                            "controllerDeviceID", "createdAt", "expiresAt", "status"}));
  EXPECT_EQ(v->items[0].find("status")->text, "revoked");  // expired by its row, revoked by its grant
  EXPECT_EQ(v->items[1].find("status")->text, "revoked");  // the controller device
  EXPECT_EQ(v->items[2].find("status")->text, "authorized");
  // The overlay changes only the answer: all three database rows are still authorized.
  EXPECT_EQ(sqlite3(f.dir / "customers.db", "SELECT group_concat(status) FROM pairings"),
            "authorized,authorized,authorized\n");
}

// A 65537-byte login body passes the origin rule but is refused before the password check, with
// invalid-request.
TEST_F(adminRoute, aLoginBodyOverTheBoundIsAnInvalidRequest) {
  auto a = f.send("POST", "/admin/api/login", std::string(65537, ' '), sameOrigin);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "invalid-request");
}

// Builds the front directly, without consoleFixture, to check how newManagementHTTP validates its
// credential file and its inputs.
TEST(newManagementHTTP, theCredentialFileAndIdentityRules) {
  tempDir dir;
  auto store = openFresh(dir);
  control::controlStoreSettings settings;
  settings.serviceID = cts::testServiceID;
  control::controlStore control(settings);
  auto write = [&](const std::string& name, const std::string& content, mode_t mode) {
    std::ofstream(dir / name, std::ios::binary) << content;
    ::chmod((dir / name).c_str(), mode);
    return dir / name;
  };
  // Each row holds a file's content, its mode and the expected error, empty when construction
  // succeeds. Whitespace around the credential is trimmed before the 32-to-128 length check, so
  // 128 characters between spaces and a newline pass. An embedded carriage return fails with the
  // length message. Mode 0640 and a file of 257 spaces fail with the private-file message.
  struct row {
    std::string content;
    mode_t mode;
    std::string error;
  } rows[] = {
      {std::string(32, 'x'), 0600, ""},
      {"  " + std::string(128, 'x') + "\n", 0600, ""},
      {std::string(31, 'x'), 0600, "management credential must contain 32-128 characters"},
      {std::string(129, 'x'), 0600, "management credential must contain 32-128 characters"},
      {std::string(20, 'x') + "\r" + std::string(20, 'x'), 0600, "management credential must contain 32-128 characters"},
      {std::string(32, 'x'), 0640, "private management admin credential file required"},
      {std::string(257, ' ') , 0600, "private management admin credential file required"},
  };
  // n gives each row its own file name.
  int n = 0;
  for (const auto& r : rows) {
    // write sets the mode with chmod after writing, so the mode is exact whatever the process
    // umask.
    auto made = newManagementHTTP(store, &control, write("s" + std::to_string(n++), r.content, r.mode));
    EXPECT_EQ(made ? "" : made.error().text(), r.error) << r.content.size();
  }
  const std::string good = write("good", std::string(40, 'x'), 0600);
  ::symlink(good.c_str(), (dir / "link").c_str());
  EXPECT_EQ(newManagementHTTP(store, &control, dir / "link").error().text(),
            "private management admin credential file required");
  // A default-built control store has no service identity. Both it and a null store get the
  // identity error.
  control::controlStore noIdentity;
  EXPECT_EQ(newManagementHTTP(store, &noIdentity, good).error().text(),
            "management requires signed registration identity");
  EXPECT_EQ(newManagementHTTP(nullptr, &control, good).error().text(),
            "management requires signed registration identity");
}

}  // namespace
}  // namespace management::testing
