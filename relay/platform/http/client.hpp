// HTTP/1.1 client for node-to-node calls and probes. One connection per
// request (no keep-alive), redirects never followed (a 3xx is returned as the
// answer), one overall time-out from resolve to the last body byte, and a
// bound on the answer body.
//
// A client is immutable once made: send() may run from many coroutines at
// once; each request gets its own strand and socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/http/message.hpp"

namespace platform::http {

// The overall time-out passed.
extern const error errClientTimeout;
// The TLS handshake failed: certificate not trusted, name mismatch, alert,
// protocol version refused, malformed record.
extern const error errClientTls;
// Resolving or connecting failed.
extern const error errClientConnect;
// The answer body is larger than maxBodyBytes.
extern const error errResponseTooLarge;

struct clientOptions {
  std::chrono::milliseconds timeout{15000};
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxHeaderBytes = 16384;
  // PEM file of trust roots for https; empty means the system's.
  std::string caFile;
  tlsVersion minimumTls = tlsVersion::tls12;
  // When set ("host:port"), every connection goes there whatever the URL
  // names; the URL's host is still the Host header, the TLS server name and
  // the name the certificate must carry.
  std::string dialAddress;
};

struct clientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  headerMap headers;
  std::string body;
};

struct clientResponse {
  int status = 0;
  headerMap headers;
  std::string body;
};

class client {
 public:
  // Loads the trust roots; errors when the CA file cannot be read.
  static result<client> create(boost::asio::any_io_executor executor, clientOptions options);

  boost::asio::awaitable<result<clientResponse>> send(clientRequest req) const;

  struct state;

 private:
  explicit client(std::shared_ptr<const state> s) : s_(std::move(s)) {}
  std::shared_ptr<const state> s_;
};

}  // namespace platform::http
