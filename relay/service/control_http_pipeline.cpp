// POST "/v2/control": the control request pipeline (rate limits, media type
// and body bound, strict decoding, envelope validation, role permission,
// account locks, store processing, audit line) belongs here. Until it is in
// place the route exists and refuses every request as a store failure would.
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_helpers.hpp"

namespace service {
namespace http = platform::http;

boost::asio::awaitable<http::response> controlHTTPHandler::control(http::request&) {
  http::response w;
  writeControlError(w, 503, now(), "temporarily unavailable");
  co_return w;
}

}  // namespace service
