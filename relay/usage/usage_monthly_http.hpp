// The answer of GET "/usage/monthly" on the loopback metrics listener, as a
// plain function of the request, the ledger, the economics inputs and the
// clock reading; the listener mounts it as a route.
//
// Statuses: 404 without a ledger; 400 for the caller's own faults (a month
// that is not "YYYY-MM", economics inputs that fail their checks); 503 when
// the server cannot build the report (its report-time rewrite of the ledger
// failed), since that is transient and the same request may succeed later;
// 200 with the report otherwise. Refusals carry {"message":...,"ok":false}.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/platform/http/message.hpp"
#include "relay/platform/json.hpp"
#include "relay/usage/usage_report.hpp"

namespace usage {

// The refusal body of the metrics listener's usage route.
struct usageRouteRefusal {
  std::string message;
  bool ok = false;
};
constexpr auto jsonFields(const usageRouteRefusal*) {
  using namespace platform::json;
  return std::tuple{field("message", &usageRouteRefusal::message), field("ok", &usageRouteRefusal::ok)};
}

// Builds the report of one month; the ledger's `monthlyReport` bound to its
// economics inputs, or none when there is no ledger.
using monthlyReportFunction = std::function<platform::result<monthlyUsageReport>(std::string_view month)>;

// The month is the first "month" query value, or the UTC month of `now` when
// that is missing or empty.
platform::http::response usageMonthlyResponse(const platform::http::request& req,
                                              const monthlyReportFunction& report,
                                              std::chrono::system_clock::time_point now);

class usageLedger;

// The same over the ledger (or none) and the economics inputs, both of which
// must outlive the call.
platform::http::response usageMonthlyResponse(const platform::http::request& req, usageLedger* ledger,
                                              const relayEconomicsInputs& economics,
                                              std::chrono::system_clock::time_point now);

}  // namespace usage
