/*
 * Answers the monthly usage route. The ledger overload wraps a ledger into a report function, or
 * leaves it empty when there is none. The core overload picks the month, calls the function and
 * maps its error to a status. Every answer, success or refusal, is one encoded JSON line with
 * Content-Type application/json.
 */
#include "relay/usage/usage_monthly_http.hpp"

#include "relay/usage/usage_ledger.hpp"

namespace usage {

namespace {

platform::http::response jsonAnswer(int status, std::string body) {
  platform::http::response w(status);
  w.headers.set("Content-Type", "application/json");
  w.body = std::move(body);
  return w;
}

platform::http::response refusal(int status, std::string message) {
  return jsonAnswer(status, platform::json::encodeLine(usageRouteRefusal{std::move(message), false}));
}

}  // namespace

platform::http::response usageMonthlyResponse(const platform::http::request& req,
                                              const monthlyReportFunction& report,
                                              std::chrono::system_clock::time_point now) {
  if (!report) return refusal(404, errUsageLedgerDisabled.text());
  std::string month = req.queryValue("month").value_or("");
  if (month.empty()) month = usageMonthOf(now);
  auto built = report(month);
  if (!built) {
    const platform::error& err = built.error();
    // The checks run in order: request faults give 400, then a disabled ledger gives 404, and any
    // other failure gives 503.
    return refusal(usageReportRequestError(err) ? 400 : err.is(errUsageLedgerDisabled) ? 404 : 503, err.text());
  }
  return jsonAnswer(200, platform::json::encodeLine(*built));
}

platform::http::response usageMonthlyResponse(const platform::http::request& req, usageLedger* ledger,
                                              const relayEconomicsInputs& economics,
                                              std::chrono::system_clock::time_point now) {
  monthlyReportFunction report;
  // economics is captured by reference; the lambda lives only for this call. A null ledger leaves
  // `report` empty, and that becomes the 404 above.
  if (ledger) report = [ledger, &economics](std::string_view month) { return ledger->monthlyReport(month, economics); };
  return usageMonthlyResponse(req, report, now);
}

}  // namespace usage
