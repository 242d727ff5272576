/*
 * Tests the control HTTP handler built from a controlHTTPServices bundle: the health body, how
 * readiness and its flags follow which components are present, the route and method table with its
 * security headers, routing of the relay-event endpoint, the control route's refusal without a
 * request store, the metrics layer and the rate limiters' settings. A component counts as present
 * when its pointer is set to a small fake; `present` implements four service interfaces with their
 * defaults, so one object can fill all four slots. Each test fills the bundle before building the
 * handler, and every fake must outlive the handler that points at it.
 */
#include "relay/service/control_http.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "relay/service/build_revision.hpp"
#include "relay/service/service_test_support.hpp"

namespace service {
namespace {

namespace http = platform::http;

// The role is returned as a view into `role`, so the store must live as long as any handler
// reading it; the readiness cases set both fields per case.
struct fakeStore : controlStoreStatus {
  std::string role = "combined";
  bool fenced = false;
  std::string_view serviceRole() const override { return role; }
  bool primaryFenced() const override { return fenced; }
};

// `capacity` is atomic so a test can flip it between requests; `asked` is mutable because the
// override is const, and counts every availability query.
struct fakeIssuer : relayIssuerService {
  std::atomic<bool> capacity{true};
  mutable std::atomic<int> asked{0};
  bool allocationAvailable(std::chrono::system_clock::time_point) const override {
    ++asked;
    return capacity;
  }
};

// With every default kept, the session registry holds nothing, the authenticator refuses every
// request, the ledger cannot serve a call and the health registry holds no records.
struct present : relaySessionService, relayNodeAuthenticatorService, usageLedgerService, relayNodeHealthService {};

// Every answer, including the router's own 404 and 405, must carry these four headers; `what`
// names the failing request in the test output.
void expectSecurityHeaders(const http::response& r, const std::string& what) {
  EXPECT_EQ(r.headers.value("Cache-Control"), "no-store") << what;
  EXPECT_EQ(r.headers.value("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'") << what;
  EXPECT_EQ(r.headers.value("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff") << what;
}

// The body's keys come out in alphabetical order and end with a newline; the role is read from the
// store on each request.
TEST(ControlHTTPHealth, CombinedProcessBody) {
  fakeStore store;
  auto h = newControlHTTPHandlerWithCommercialState({.store = &store});
  auto r = testing::call(h, "GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"gitSha":")" + std::string(buildRevision()) + R"(","ok":true,"role":"combined","version":2})"
                        "\n");
  EXPECT_EQ(buildRevision().size(), 40u);
  expectSecurityHeaders(r, "healthz");
}

TEST(ControlHTTPReady, Cases) {
  // An empty `role` leaves the store pointer null; each boolean decides whether its component slot
  // points at a fake.
  struct testCase {
    std::string name;
    std::string role;  // empty: no store
    bool issuer;
    bool capacity;
    bool sessions, nodes, ledger, fenced;
    int status;
    std::string body;
  };
  // Traced through the rows: the registration role is ready without an issuer; combined and relay
  // need the issuer to report capacity; no store is never ready. Each flag follows one input:
  // leases follow sessions, relay events need sessions, nodes and ledger together, session usage
  // needs issuer and ledger, fence follows `fenced`.
  const testCase cases[] = {
      {"registration without issuer", "registration", false, false, true, false, false, false, 200,
       R"({"commercialSessionLeasesEnabled":true,"healthyRelayCapacityAvailable":false,"ok":true,)"
       R"("relayAllocationAvailable":false,"relayEventCollectionEnabled":false,)"
       R"("sessionUsageCollectionEnabled":false,"singlePrimaryFenceEnabled":false,"usagePersistenceEnabled":false})"},
      {"registration with ledger and fence", "registration", false, false, true, true, true, true, 200,
       R"({"commercialSessionLeasesEnabled":true,"healthyRelayCapacityAvailable":false,"ok":true,)"
       R"("relayAllocationAvailable":false,"relayEventCollectionEnabled":true,)"
       R"("sessionUsageCollectionEnabled":false,"singlePrimaryFenceEnabled":true,"usagePersistenceEnabled":true})"},
      {"combined without issuer", "combined", false, false, true, false, false, false, 503,
       R"({"commercialSessionLeasesEnabled":true,"healthyRelayCapacityAvailable":false,"ok":false,)"
       R"("relayAllocationAvailable":false,"relayEventCollectionEnabled":false,)"
       R"("sessionUsageCollectionEnabled":false,"singlePrimaryFenceEnabled":false,"usagePersistenceEnabled":false})"},
      {"relay with issuer but no healthy node", "relay", true, false, true, true, true, false, 503,
       R"({"commercialSessionLeasesEnabled":true,"healthyRelayCapacityAvailable":false,"ok":false,)"
       R"("relayAllocationAvailable":true,"relayEventCollectionEnabled":true,)"
       R"("sessionUsageCollectionEnabled":true,"singlePrimaryFenceEnabled":false,"usagePersistenceEnabled":true})"},
      {"combined with capacity", "combined", true, true, false, false, true, true, 200,
       R"({"commercialSessionLeasesEnabled":false,"healthyRelayCapacityAvailable":true,"ok":true,)"
       R"("relayAllocationAvailable":true,"relayEventCollectionEnabled":false,)"
       R"("sessionUsageCollectionEnabled":true,"singlePrimaryFenceEnabled":true,"usagePersistenceEnabled":true})"},
      {"no store", "", true, true, true, false, false, false, 503,
       R"({"commercialSessionLeasesEnabled":true,"healthyRelayCapacityAvailable":true,"ok":false,)"
       R"("relayAllocationAvailable":true,"relayEventCollectionEnabled":false,)"
       R"("sessionUsageCollectionEnabled":false,"singlePrimaryFenceEnabled":false,"usagePersistenceEnabled":false})"},
  };
  // Fresh fakes per case, so no capacity or count carries over from one row to the next.
  for (const auto& tc : cases) {
    fakeStore store;
    store.role = tc.role;
    store.fenced = tc.fenced;
    fakeIssuer issuer;
    issuer.capacity = tc.capacity;
    present p;
    controlHTTPServices s;
    s.store = tc.role.empty() ? nullptr : &store;
    s.issuer = tc.issuer ? &issuer : nullptr;
    s.commercialSessions = tc.sessions ? &p : nullptr;
    s.relayNodes = tc.nodes ? &p : nullptr;
    s.usageLedger = tc.ledger ? &p : nullptr;
    // Always present, and its default snapshot is empty, so readiness never gets node records from
    // it.
    s.relayHealth = &p;
    // The handler is built per case because it reads the component pointers it was given at
    // construction.
    auto r = testing::call(newControlHTTPHandlerWithCommercialState(s), "GET", "/readyz");
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body + "\n") << tc.name;
    EXPECT_EQ(r.headers.value("Content-Type"), "application/json") << tc.name;
  }
}

// The same handler turns from 503 to 200 once the issuer reports capacity, so readiness is
// recomputed per request; `asked` equal to 2 shows exactly one availability query per readiness
// request.
TEST(ControlHTTPReady, FirstHealthyReportTurnsItReady) {
  fakeStore store;
  store.role = "relay";
  fakeIssuer issuer;
  issuer.capacity = false;
  auto h = newControlHTTPHandlerWithCommercialState({.store = &store, .issuer = &issuer});
  EXPECT_EQ(testing::call(h, "GET", "/readyz").status, 503);
  issuer.capacity = true;
  EXPECT_EQ(testing::call(h, "GET", "/readyz").status, 200);
  EXPECT_EQ(issuer.asked, 2);
}

// Paths match exactly (a trailing slash or other letter case gives 404), a query string is
// ignored, and HEAD keeps the JSON content type with an empty body.
TEST(ControlHTTPRoutes, MethodsPathsAndSecurityHeaders) {
  fakeStore store;
  present p;
  struct testCase {
    std::string method, target;
    int status;
    std::string allow;  // expected "Allow" on 405
  };
  // HEAD "/readyz" is 503 because the combined role has no issuer here; POST "/v2/control" is 503
  // because no request store is set.
  const testCase cases[] = {
      {"GET", "/healthz", 200, ""},
      {"GET", "/healthz?verbose=1", 200, ""},
      {"HEAD", "/healthz", 200, ""},
      {"HEAD", "/readyz", 503, ""},
      {"POST", "/healthz", 405, "GET, HEAD"},
      {"DELETE", "/readyz", 405, "GET, HEAD"},
      {"GET", "/v2/control", 405, "POST"},
      {"PUT", "/v2/control", 405, "POST"},
      {"POST", "/v2/control", 503, ""},
      {"POST", "/internal/v1/relay-events", 404, ""},  // not routed without all three components
      {"GET", "/healthz/", 404, ""},
      {"GET", "/Healthz", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "/v2/service-info", 404, ""},
  };
  // The ledger slot stays null, so the relay-event route is not registered despite sessions and
  // nodes.
  auto h = newControlHTTPHandlerWithCommercialState({.store = &store, .commercialSessions = &p, .relayNodes = &p});
  for (const auto& tc : cases) {
    const std::string what = tc.method + " " + tc.target;
    auto r = testing::call(h, tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status) << what;
    expectSecurityHeaders(r, what);
    // A 405 must list the allowed methods in "Allow" and carry the fixed plain body.
    if (tc.status == 405) {
      EXPECT_EQ(r.headers.value("Allow"), tc.allow) << what;
      EXPECT_EQ(r.body, "405 method not allowed\n") << what;
    }
    if (tc.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << what;
    }
    if (tc.method == "HEAD") {
      EXPECT_TRUE(r.body.empty()) << what;
      EXPECT_EQ(r.headers.value("Content-Type"), "application/json") << what;
    }
  }
}

// Bit 1 sets the session registry, bit 2 the node authenticator, bit 4 the ledger; only mask 7
// sets all three.
TEST(ControlHTTPRoutes, RelayEventsRoutedOnlyWithAllThreeComponents) {
  fakeStore store;
  present p;
  for (int mask = 0; mask < 8; ++mask) {
    controlHTTPServices s{.store = &store};
    if (mask & 1) s.commercialSessions = &p;
    if (mask & 2) s.relayNodes = &p;
    if (mask & 4) s.usageLedger = &p;
    auto h = newControlHTTPHandlerWithCommercialState(s);
    const bool routed = mask == 7;
    // Routed, a request without a JSON media type is refused by the route itself.
    EXPECT_EQ(testing::call(h, "POST", "/internal/v1/relay-events").status, routed ? 415 : 404) << mask;
    // Routed, GET is a 405 naming POST; unrouted, the path answers like any unknown path.
    auto get = testing::call(h, "GET", "/internal/v1/relay-events");
    EXPECT_EQ(get.status, routed ? 405 : 404) << mask;
    if (routed) {
      EXPECT_EQ(get.headers.value("Allow"), "POST");
    }
  }
}

// Without a request store the control route still answers in the control protocol's shape; the
// server time varies, so only the prefix and the suffix are compared.
TEST(ControlHTTPRoutes, ControlRouteRefusesAsAControlAnswerUntilThePipelineIsIn) {
  fakeStore store;
  auto h = newControlHTTPHandlerWithCommercialState({.store = &store});
  auto r = testing::call(h, "POST", "/v2/control");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.value("Content-Type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(R"({"version":2,"accepted":false,"serverTimeMilliseconds":)")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(,"message":"temporarily unavailable"})"
                               "\n"))
      << r.body;
}

TEST(ControlHTTPRoutes, MetricsLayerSeesEveryAnswerIncludingTheRoutersOwn) {
  fakeStore store;
  std::vector<std::pair<std::string, int>> seen;
  // The layer wraps the whole router, so the 404 and 405 the router makes itself are recorded too,
  // in call order; `seen` is captured by reference and must outlive `h`.
  http::layer metrics = [&seen](http::handler next) -> http::handler {
    return [&seen, next](http::request& req) -> boost::asio::awaitable<http::response> {
      http::response r = co_await next(req);
      seen.emplace_back(req.path(), r.status);
      co_return r;
    };
  };
  auto h = newControlHTTPHandlerWithOperationalMetrics({.store = &store}, metrics);
  testing::call(h, "GET", "/healthz");
  testing::call(h, "GET", "/nowhere");
  testing::call(h, "POST", "/readyz");
  const std::vector<std::pair<std::string, int>> want{{"/healthz", 200}, {"/nowhere", 404}, {"/readyz", 405}};
  EXPECT_EQ(seen, want);
  // Without metrics the handler is the plain one.
  auto plain = newControlHTTPHandlerWithOperationalMetrics({.store = &store}, nullptr);
  EXPECT_EQ(testing::call(plain, "GET", "/healthz").status, 200);
}

TEST(ControlHTTPHandler, LimitersHaveTheirCapacitiesAndRates) {
  // An empty bundle is enough: the limiters are set up regardless of which components are present.
  controlHTTPHandler h({});
  EXPECT_EQ(h.remoteLimiter.capacity(), 60);
  EXPECT_EQ(h.remoteLimiter.refillRate(), 20);
  EXPECT_EQ(h.deviceLimiter.capacity(), 20);
  EXPECT_EQ(h.deviceLimiter.refillRate(), 4);
  EXPECT_EQ(h.invitationLimiter.capacity(), 6);
  // The invitation refill rate is fractional, hence the floating-point comparison.
  EXPECT_DOUBLE_EQ(h.invitationLimiter.refillRate(), 1.0 / 12);
  EXPECT_EQ(h.invitationRemoteLimiter.capacity(), 20);
  EXPECT_EQ(h.invitationRemoteLimiter.refillRate(), 1);
}

}  // namespace
}  // namespace service
