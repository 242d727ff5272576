// HTTP/1.1 client for node-to-node calls and probes. Redirects are never
// followed (a 3xx is returned as the answer), no proxy is used and no
// "Accept-Encoding" is sent; one overall time-out from resolve to the last
// body byte, an optional shorter one for the answer's headers, and a bound on
// the answer body (or a prefix of it: see `keepBodyBytes`).
//
// Without keep-alive (the default) every request has its own connection.
// With `idleConnections` > 0 a connection whose answer allowed it is kept for
// the next request to the same origin, at most that many idle ones, each
// closed after `idleTimeout` unused. A kept connection stays on its own
// strand, which every later exchange on it and its idle time-out run on.
//
// send() may run from many coroutines at once; the pool is guarded by its own
// mutex.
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
  // From the request's last byte to the answer's headers; 0 for none beyond
  // `timeout`.
  std::chrono::milliseconds headerTimeout{0};
  // Keep-alive pool: idle connections kept (0: none) and how long each may
  // stay unused.
  std::size_t idleConnections = 0;
  std::chrono::milliseconds idleTimeout{30000};
  std::size_t maxBodyBytes = 1 << 20;
  // When above 0, only the first `keepBodyBytes` of the body are read and
  // kept, and a longer body is no error: reading stops there and the
  // connection is closed. `maxBodyBytes` then plays no part.
  std::size_t keepBodyBytes = 0;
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

  // Connections opened since creation (for tests of reuse).
  std::size_t connectionsOpened() const;

  struct state;

 private:
  explicit client(std::shared_ptr<const state> s) : s_(std::move(s)) {}
  std::shared_ptr<const state> s_;
};

}  // namespace platform::http
