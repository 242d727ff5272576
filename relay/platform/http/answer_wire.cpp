/*
 * Turns a handler's response into the HTTP/1.x head and body that go on the wire. The handler's
 * headers are copied in order, except framing headers and those that could break a line; the
 * server then adds its own Connection and Content-Length. wantsClose lets the server treat a
 * handler's "Connection: close" like closeConnection.
 */
#include "relay/platform/http/answer_wire.hpp"

#include <optional>

#include <boost/beast/http/status.hpp>

namespace platform::http::detail {
namespace {

namespace bhttp = boost::beast::http;

// 1xx, 204 and 304 answers get neither a Content-Length nor a body.
bool statusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A header whose name or value contains CR, LF or NUL is left out of the head entirely.
bool cleanHeaderText(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

// Tokens are taken from every Connection value, split on commas, trimmed of spaces and tabs, and
// compared without case: "keep-alive, Close" gives true.
bool wantsClose(const headerMap& h) {
  for (std::string_view v : h.values("Connection")) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view token = v.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (equalsIgnoreCase(token, "close")) return true;
      v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    }
  }
  return false;
}

wireAnswer toWire(response& res, bool headRequest, unsigned version, bool keepAlive) {
  // A status outside 100..999 replaces the caller's whole response with a plain-text 500.
  if (res.status < 100 || res.status > 999) res = response::text(500, "500 internal server error\n");
  wireAnswer out;
  // The size estimate is 64 bytes for the status line and framing, plus each header's name and
  // value and 4 bytes for ": " and CRLF.
  std::size_t size = 64;
  for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;
  out.head.reserve(size);
  out.head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.head += std::to_string(res.status);
  out.head += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out.head.append(reason.data(), reason.size());
  out.head += "\r\n";
  std::optional<std::string> headLength;
  for (const auto& [name, value] : res.headers) {
    if (equalsIgnoreCase(name, "Content-Length")) {
      // For HEAD the body is empty, so the handler's first Content-Length is kept to state the
      // length a GET would get. Otherwise the actual body size is written.
      if (headRequest && !headLength) headLength = value;
      continue;
    }
    if (equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection")) continue;
    if (name.empty() || !cleanHeaderText(name) || !cleanHeaderText(value)) continue;
    out.head += name;
    out.head += ": ";
    out.head += value;
    out.head += "\r\n";
  }
  // HTTP/1.0 closes by default, but an answer that asked to close says so
  // on every version.
  if (!keepAlive && (version >= 11 || res.closeConnection)) out.head += "Connection: close\r\n";
  // Only HTTP/1.0 needs keep-alive spelled out, since it closes by default.
  if (version == 10 && keepAlive) out.head += "Connection: keep-alive\r\n";
  if (!statusHasNoBody(res.status)) {
    out.head += "Content-Length: ";
    out.head += headRequest ? (headLength ? *headLength : std::to_string(res.body.size()))
                            : std::to_string(res.body.size());
    out.head += "\r\n";
    // A HEAD answer never carries a body. Otherwise the body is moved out of res.
    if (!headRequest) out.body = std::move(res.body);
  }
  out.head += "\r\n";
  return out;
}
}  // namespace platform::http::detail
