// HTTP/1.1 server over plain TCP or TLS. One coroutine per connection;
// handlers may take over the connection after an Upgrade request
// (request::takeOver).
//
// Connection model: each accepted connection is placed on one of the
// connectionExecutors, in turn: N io_contexts that one thread each runs. Its
// reads, its handler and its writes all run on that thread, so a handler step
// that blocks stalls every connection on the same thread, health checks
// included. No handler step may block its thread: file writes with fsync,
// long store work and anything that may wait go to the shared pool or a
// worker, and the handler awaits their end. (Without connectionExecutors each
// connection gets a strand of the server's executor instead.)
//
// Bounds: a connection reads into a buffer of at most maxHeaderBytes plus
// 16 KiB; only what must be whole to parse (the head, a chunk-size line, the
// trailer section) waits there, and a body moves on into its request under
// the handler's readBody bound. While a handler waits on done(), bytes the
// client sends ahead are read into that buffer (so that a client that goes
// away is still seen) until it is full.
// Heads whose body a proxy could frame otherwise (a Transfer-Encoding that
// does not end in "chunked", one with Content-Length, folded field lines)
// get 400 and a close. A listener holds at most maxConnections connections
// (handed-over ones no longer count), of which at most maxPendingHandshakes
// are still in their TLS handshake; beyond either it closes a new connection
// at once and logs "http connections refused ...", at most once a second,
// with the count of refusals since the last such line.
//
// Life cycle: newServer -> listen (optional; serve binds when not yet bound)
// -> serve -> shutdown. The server object must outlive serve() and
// shutdown(); it may be destroyed once both have returned. listen(), port()
// and shutdown() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/http/message.hpp"

namespace platform::http {

struct tlsServerOptions {
  std::string certificateChainFile;  // PEM, leaf first
  std::string privateKeyFile;        // PEM
  tlsVersion minimumVersion = tlsVersion::tls13;
};

struct serverOptions {
  // "host:port"; ":port" listens on every interface, "[::1]:port" on an IPv6
  // address; a name ("localhost") is resolved, blocking, when listening
  // starts and its first address used. Port 0 picks a free port.
  std::string listenAddress;
  // Time for a request head: for the first request of a connection from its
  // accept (the TLS handshake included), for a kept-alive one from its first
  // byte.
  std::chrono::milliseconds readHeaderTimeout{5000};
  // Time from the start of the request head to the end of its body.
  std::chrono::milliseconds readTimeout{10000};
  // Time from the end of the request head to the end of the answer: the
  // handler runs within it. When it passes the request's done() fires and the
  // connection is closed.
  std::chrono::milliseconds writeTimeout{30000};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{70000};
  // Request line plus header fields; a larger head gets 431 and a close.
  std::size_t maxHeaderBytes = 16384;
  std::optional<tlsServerOptions> tls;
  // Open connections at most (idle kept-alive ones and long polls included).
  // Room for a long-poll load of 10000 waiting polls and a few hundred
  // publishers with three times to spare.
  std::size_t maxConnections = 32768;
  // Connections still in their TLS handshake at most: each costs about 40 KB,
  // so a flood of them holds at most about 40 MB, while handshakes that take
  // milliseconds still pass at many thousand a second.
  std::size_t maxPendingHandshakes = 1024;
  // Where accepted connections run: each goes to the one that has the fewest
  // of this server's live connections at its accept. Each must be an executor
  // of an io_context that one thread runs: its connections then need no
  // strand, and a connection's reads, handler and writes never leave that
  // thread (no cross-thread wake-up per step). Empty: each connection gets a
  // strand of the server's executor.
  std::vector<boost::asio::any_io_executor> connectionExecutors;
};

class server {
 public:
  virtual ~server() = default;

  // Binds the listening socket. Safe to call once before serve().
  virtual error listen() = 0;
  // The bound port, 0 before listen().
  virtual std::uint16_t port() const = 0;
  // Accepts connections until shutdown. Binds first when listen() was not
  // called. Empty when ended by shutdown; otherwise the bind or accept error.
  virtual boost::asio::awaitable<error> serve() = 0;
  // Stops accepting and closes idle connections at once; requests in flight
  // get up to `grace` to finish (their answers close the connection). Then
  // every request's done() fires and every connection is closed; returns once
  // all connection coroutines (handlers included) have ended.
  virtual boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace) = 0;
  // The same, blocking; never call it from a thread that runs the executor.
  virtual void shutdownBlocking(std::chrono::milliseconds grace) = 0;
};

// Checks the options (address form, TLS files) and loads the certificate;
// nothing listens yet. `executor` is the pool's: the accept loop runs on a
// strand of it, and connections get strands of it when no connectionExecutors
// are given.
result<std::unique_ptr<server>> newServer(boost::asio::any_io_executor executor, serverOptions options,
                                          handler h);

}  // namespace platform::http
