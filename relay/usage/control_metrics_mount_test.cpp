// The control HTTP metrics where start-up mounts them on the account-deletion
// endpoint: only requests for its exact path are counted, once each.
#include <gtest/gtest.h>

#include <vector>

#include "relay/service/service_account_deletion_http_test_support.hpp"
#include "relay/usage/operational_metrics.hpp"

namespace usage {
namespace {

namespace http = platform::http;

TEST(ControlHTTPMetricsMount, DeletionEndpointCountsItsOwnPathOnly) {
  service::deletionTesting::deletionService service;
  controlHTTPMetrics m;
  service.endpoint->metrics = controlHTTPMetricsLayer(&m);
  auto h = service.endpoint->handler([](http::request&) -> boost::asio::awaitable<http::response> {
    co_return http::response::text(404, "next layer\n");
  });

  EXPECT_EQ(service::testing::call(h, "GET", "/v1/account-deletion").status, 405);
  http::request bad("POST", "/v1/account-deletion");
  bad.setBody("{}");
  bad.headers().set("Content-Type", "application/json");
  const int refused = service::testing::runHandler(h, bad).status;
  EXPECT_GE(refused, 400);
  EXPECT_LT(refused, 500);
  // Not the endpoint's: left to the inner layers, and not counted here.
  EXPECT_EQ(service::testing::call(h, "GET", "/v1/account-deletion/").status, 404);
  EXPECT_EQ(service::testing::call(h, "GET", "/healthz").status, 404);

  const auto cells = m.snapshot();
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells.begin()->first, (controlHTTPMetricKey{"account_deletion", "4xx"}));
  EXPECT_EQ(cells.begin()->second.count, 2u);
}

}  // namespace
}  // namespace usage
