// Internal to the HTTP server: the wire form of an answer. Plain C++ with
// no stream behind it, so the framing rules are checked on strings.
#pragma once

#include <array>
#include <string>

#include <boost/asio/buffer.hpp>

#include "relay/platform/http/message.hpp"

namespace platform::http::detail {

// The wire form of an answer, head and body, written in one go. The server
// owns the framing headers: the handler's headers in order, then
// "Connection" where the version needs it, then "Content-Length".
struct wireAnswer {
  std::string head;
  std::string body;
  std::array<boost::asio::const_buffer, 2> buffers() const {
    return {boost::asio::buffer(head), boost::asio::buffer(body)};
  }
};

// A handler's own "Connection: close" means the same as closeConnection.
bool wantsClose(const headerMap& h);

// `version` as the parser numbers it (11 is HTTP/1.1). A status out of range
// becomes a 500 answer.
wireAnswer toWire(response& res, bool headRequest, unsigned version, bool keepAlive);

}  // namespace platform::http::detail
