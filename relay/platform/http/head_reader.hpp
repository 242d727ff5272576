// Internal to the HTTP server (server.cpp only): reads one request head into
// a parser through the connection's bounded buffer. Beast's own head read
// would consume the raw bytes out of sight; here they are looked at for
// obs-fold before they are consumed, since the parser joins folded lines.
#pragma once

#include <algorithm>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/platform/http/request_framing.hpp"

namespace platform::http::detail {

struct headRead {
  // Beast's errors as its own head read gives them (header_limit, parse
  // errors, end_of_stream, partial_message), buffer_overflow when the buffer
  // bound is reached first, or the stream's error.
  boost::system::error_code ec;
  bool obsFold = false;
};

using requestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

template <class Stream>
boost::asio::awaitable<headRead> readRequestHead(Stream& stream, boost::beast::flat_buffer& buffer,
                                                 requestParser& parser) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  constexpr std::size_t readChunk = 16384;
  obsFoldScanner folds;
  parser.eager(false);
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const auto data = buffer.data();
      const std::size_t used = parser.put(asio::const_buffer(data.data(), data.size()), ec);
      folds.feed(std::string_view(static_cast<const char*>(data.data()), used));
      buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return headRead{ec, folds.found()};
      if (parser.is_header_done()) co_return headRead{{}, folds.found()};
      if (!ec && used > 0) continue;  // a part of the head was used; parse on
    }
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return headRead{bhttp::error::buffer_overflow, folds.found()};
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(std::min(room, readChunk)),
                                                   asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      if (!parser.got_some()) co_return headRead{bhttp::error::end_of_stream, false};
      co_return headRead{bhttp::error::partial_message, folds.found()};
    }
    if (ec) co_return headRead{ec, folds.found()};
  }
}

}  // namespace platform::http::detail
