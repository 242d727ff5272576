// The manifest route. It sits outside the security-header layer of the
// control routes, so it sets the same headers itself.
#include "relay/service/control_http_helpers.hpp"
#include "relay/service/service_info.hpp"

namespace service {
namespace http = platform::http;

http::handler withServiceInfo(http::handler next, std::shared_ptr<const serviceInfoSigner> signer,
                              std::function<std::chrono::system_clock::time_point()> now) {
  return [next = std::move(next), signer = std::move(signer),
          now = std::move(now)](http::request& req) -> boost::asio::awaitable<http::response> {
    if (req.method() != "GET" || req.path() != serviceInfoPath) co_return co_await next(req);
    http::response w;
    w.headers.set("Cache-Control", "no-store");
    w.headers.set("Content-Type", "application/json");
    w.headers.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    w.headers.set("Referrer-Policy", "no-referrer");
    w.headers.set("X-Content-Type-Options", "nosniff");
    w.status = 200;
    w.body = platform::json::encodeLine(signer->manifest(now()));
    co_return w;
  };
}

}  // namespace service
