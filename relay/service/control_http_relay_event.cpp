// POST "/internal/v1/relay-events": the HMAC-signed node-to-node relay
// events of data-plane-only nodes belong here. Until the endpoint is in place
// a routed request is refused as temporarily unavailable.
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_helpers.hpp"

namespace service {
namespace http = platform::http;

boost::asio::awaitable<http::response> controlHTTPHandler::relayEvent(http::request&) {
  http::response w;
  writeControlError(w, 503, now(), "temporarily unavailable");
  co_return w;
}

}  // namespace service
