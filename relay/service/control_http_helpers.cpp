/*
 * Implements the shared HTTP pieces. The security-header layer awaits the inner handler, then
 * rebuilds the header map with the four fixed headers first. For each of those names, the first
 * inner header with that name (matched case-insensitively) replaces the fixed value; every other
 * inner header is appended in order. `remoteAddressKey` drops the port using the platform
 * splitter. The unanswered response is marked by a pointer to one process-wide object, and
 * `unanswered` recognises it by comparing pointers.
 */
#include "relay/service/control_http_helpers.hpp"

#include <array>
#include <memory>
#include <utility>

#include "relay/platform/http/address.hpp"
#include "relay/service/service_text.hpp"

namespace service {
namespace http = platform::http;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> securityHeaderValues{{
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
}};

}  // namespace

void writeControlError(http::response& w, int status, std::chrono::system_clock::time_point now,
                       std::string_view message) {
  controlRefusal body;
  body.serverTimeMilliseconds = unixMilliseconds(now);
  body.message = std::string(message);
  writeControlJSON(w, status, body);
}

void setSecurityHeaders(http::headerMap& headers) {
  for (const auto& [name, value] : securityHeaderValues) headers.set(name, value);
}

http::handler securityHeaders(http::handler next) {
  return [next = std::move(next)](http::request& req) -> boost::asio::awaitable<http::response> {
    http::response inner = co_await next(req);
    http::headerMap merged;
    merged.reserve(securityHeaderValues.size() + inner.headers.size());
    setSecurityHeaders(merged);
    // Tracks which fixed headers an inner header has already overridden. A second inner header of
    // the same name is added rather than set, so the first override is kept. Example: an inner
    // "cache-control: max-age=0" takes the first slot in place of "no-store".
    bool replaced[securityHeaderValues.size()] = {};
    for (const auto& line : inner.headers) {
      const auto& [name, value] = line;
      std::size_t i = 0;
      while (i < securityHeaderValues.size() && !http::equalsIgnoreCase(name, securityHeaderValues[i].first))
        ++i;
      if (i < securityHeaderValues.size() && !replaced[i]) {
        merged.set(name, value);
        replaced[i] = true;
      } else {
        merged.add(line);
      }
    }
    inner.headers = std::move(merged);
    co_return inner;
  };
}

std::string remoteAddressKey(std::string_view address) {
  auto split = http::splitHostPort(address);
  // A text that does not split, such as a bare host, becomes the key unchanged.
  if (!split) return std::string(address);
  return split->host;
}

namespace {
// The mark is this object's identity; it holds nothing.
const std::shared_ptr<void>& unansweredMark() {
  // The static local is initialised once, so every call returns the same pointer. The
  // `shared_ptr<char>` converts to `shared_ptr<void>`.
  static const std::shared_ptr<void> mark = std::make_shared<char>(0);
  return mark;
}
}  // namespace

http::response unansweredResponse() {
  http::response w(503);
  w.closeConnection = true;
  w.heldUntilWritten = unansweredMark();
  return w;
}

// Compares pointer identity only, so an ordinary 503 with its own held object is never mistaken
// for the mark.
bool unanswered(const http::response& w) { return w.heldUntilWritten == unansweredMark(); }

}  // namespace service
