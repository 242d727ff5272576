/*
 * Checks a request head for framing that the wire parser accepts but a proxy may read differently.
 * checkFraming reads the Transfer-Encoding list against Content-Length, and obsFoldScanner looks
 * for a line feed followed by a blank across pieces of the head, keeping whether the last piece
 * ended in a line feed.
 */
#include "relay/platform/http/request_framing.hpp"

#include <cstring>

namespace platform::http::detail {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

framingFault checkFraming(const headerMap& headers) {
  const auto lines = headers.values("Transfer-Encoding");
  if (lines.empty()) return framingFault::none;
  // Any Content-Length next to Transfer-Encoding is refused before the list is read.
  if (headers.contains("Content-Length")) return framingFault::codingWithLength;
  // The codings of every line form one list, in order; empty elements are
  // allowed in a list and skipped.
  std::size_t codings = 0;
  bool chunkedSeen = false;
  bool lastIsChunked = false;
  for (std::string_view line : lines) {
    while (true) {
      const std::size_t comma = line.find(',');
      const std::string_view coding = trimBlanks(line.substr(0, comma));
      if (!coding.empty()) {
        ++codings;
        lastIsChunked = equalsIgnoreCase(coding, "chunked");
        if (lastIsChunked) {
          if (chunkedSeen) return framingFault::transferCoding;
          chunkedSeen = true;
        } else if (chunkedSeen) {
          return framingFault::transferCoding;  // a coding after "chunked"
        }
      }
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  // For "gzip, chunked", codings is 2 and the last one is chunked, so framing passes; "chunked,
  // gzip" has already failed in the loop.
  if (codings == 0 || !lastIsChunked) return framingFault::transferCoding;
  return framingFault::none;
}

void obsFoldScanner::feed(std::string_view piece) {
  if (piece.empty() || found_) return;
  // A blank that starts this piece continues a line that ended the previous piece.
  if (afterLineFeed_ && (piece.front() == ' ' || piece.front() == '\t')) {
    found_ = true;
    return;
  }
  const char* p = piece.data();
  const char* end = p + piece.size();
  while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    p = static_cast<const char*>(hit) + 1;
    // A line feed at the very end leaves its next byte to the following piece.
    if (p == end) break;
    if (*p == ' ' || *p == '\t') {
      found_ = true;
      return;
    }
  }
  afterLineFeed_ = piece.back() == '\n';
}

}  // namespace platform::http::detail
