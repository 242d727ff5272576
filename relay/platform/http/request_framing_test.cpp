/*
 * Table-driven tests fix checkFraming's verdict on Transfer-Encoding and Content-Length fields,
 * and obsFoldScanner's finding of folded header lines when a head arrives in pieces. Each row is
 * fed field by field or piece by piece, and its input is printed with any failing expectation.
 */
#include "relay/platform/http/request_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http::detail {
namespace {

TEST(RequestFraming, TransferCodingMustEndInChunkedOnce) {
  struct row {
    std::vector<headerMap::entry> fields;
    framingFault want;
  };
  // The rows read as one rule. The codings of every Transfer-Encoding field, joined in order, must
  // end in chunked and name it once, ignoring case, outer spaces and empty list members. A
  // parameter on chunked, or a list with no coding, fails. Beside Content-Length, any
  // Transfer-Encoding gives codingWithLength, even a bad coding such as gzip.
  for (const row& r : {
           row{{}, framingFault::none},
           row{{{"Content-Length", "5"}}, framingFault::none},
           row{{{"Transfer-Encoding", "chunked"}}, framingFault::none},
           row{{{"transfer-encoding", " CHUNKED "}}, framingFault::none},
           row{{{"Transfer-Encoding", "gzip, chunked"}}, framingFault::none},
           row{{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, framingFault::none},
           row{{{"Transfer-Encoding", ",chunked,"}}, framingFault::none},
           row{{{"Transfer-Encoding", "gzip"}}, framingFault::transferCoding},
           row{{{"Transfer-Encoding", "chunked, gzip"}}, framingFault::transferCoding},
           row{{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, framingFault::transferCoding},
           row{{{"Transfer-Encoding", "chunked, chunked"}}, framingFault::transferCoding},
           row{{{"Transfer-Encoding", "chunked;x=1"}}, framingFault::transferCoding},
           row{{{"Transfer-Encoding", ""}}, framingFault::transferCoding},
           row{{{"Transfer-Encoding", " , "}}, framingFault::transferCoding},
           row{{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, framingFault::codingWithLength},
           row{{{"Content-Length", "5"}, {"Transfer-Encoding", "gzip"}}, framingFault::codingWithLength},
       }) {
    headerMap h;
    std::string shown;
    for (const auto& f : r.fields) {
      h.add(f.first, f.second);
      shown += f.first + ": " + f.second + "; ";
    }
    EXPECT_EQ(checkFraming(h), r.want) << shown;
  }
}

TEST(RequestFraming, ObsFoldIsFoundInAnyPieceAndAcrossPieces) {
  struct row {
    std::vector<std::string> pieces;
    bool fold;
  };
  const std::string plain = "GET / HTTP/1.1\r\nHost: a\r\nX-A: b c\r\n\r\n";
  // A fold is a line that starts with a space or tab after a CRLF, and that includes the line
  // after the request line. A space inside a value is not a fold. The scanner must carry a CRLF
  // that ends one piece across later pieces, even an empty one.
  for (const row& r : {
           row{{plain}, false},
           row{{"GET / HTTP/1.1\r\nHost: a\r\n", "X-A: b\r\n\r\n"}, false},
           row{{"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n"}, true},
           row{{"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\tc\r\n\r\n"}, true},
           row{{"GET / HTTP/1.1\r\n Host: a\r\n\r\n"}, true},
           row{{"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n", " c\r\n\r\n"}, true},
           row{{"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n", "", "\tc\r\n\r\n"}, true},
       }) {
    obsFoldScanner s;
    std::string shown;
    for (const auto& p : r.pieces) {
      s.feed(p);
      shown += "[" + p + "]";
    }
    EXPECT_EQ(s.found(), r.fold) << shown;
  }
}

}  // namespace
}  // namespace platform::http::detail
