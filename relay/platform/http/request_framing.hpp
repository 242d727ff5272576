// Internal to the HTTP server: checks of a request's framing that the wire
// parser lets through. It reads a transfer coding that does not end in
// "chunked" as "no body" and joins folded field lines; either way the bytes
// after the head could run as a second request that a proxy in front framed
// otherwise. Plain C++, so these rules are tested without sockets.
#pragma once

#include <cstddef>
#include <string_view>

#include "relay/platform/http/message.hpp"

namespace platform::http::detail {

// Room in a connection's read buffer beyond the header bound: one read's
// worth (a TLS record's plaintext). Only elements that must be whole before
// they are parsed (the head, a chunk-size line, the trailer section) wait in
// the buffer; body bytes move on into the body as they come.
inline constexpr std::size_t readBufferSlack = 16384;
// Chunk extensions carry nothing this server uses; a longer one is refused.
inline constexpr std::size_t maxChunkExtensionBytes = 256;

// The hard bound of a connection's read buffer.
constexpr std::size_t readBufferLimit(std::size_t maxHeaderBytes) { return maxHeaderBytes + readBufferSlack; }

enum class framingFault {
  none,
  // A Transfer-Encoding list that is empty, does not end in "chunked" or
  // names "chunked" twice: the body's length cannot be known.
  transferCoding,
  // Transfer-Encoding together with Content-Length.
  codingWithLength,
};

framingFault checkFraming(const headerMap& headers);

// Finds obs-fold (a line that starts with a blank, continuing the previous
// field line) in a raw request head fed in order, in one or more pieces.
class obsFoldScanner {
 public:
  void feed(std::string_view piece);
  bool found() const { return found_; }

 private:
  bool afterLineFeed_ = false;
  bool found_ = false;
};

}  // namespace platform::http::detail
