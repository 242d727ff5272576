// A TCP listener bound on an address text: "host:port", "[v6]:port" or
// ":port" (every local address, IPv4 and IPv6 on one dual-stack socket, IPv4
// alone where the system has no IPv6). A name is resolved, blocking, and its
// first address used. Port 0 picks a free port.
//
// accept() runs on the listener's strand; close() may be called from any
// thread, and an accept in flight or a later one then fails with errClosed.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "relay/platform/error.hpp"

namespace platform::tcp {

class listener {
 public:
  // Binds and listens now. The error carries the system's text, after
  // "listen tcp <address>: ".
  static result<std::unique_ptr<listener>> bind(boost::asio::any_io_executor executor, const std::string& address);
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  // The bound local address as "address:port".
  std::string address() const;
  unsigned short port() const;

  // One connection, its socket on `target`. errClosed after close().
  boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> accept(boost::asio::any_io_executor target);

  void close();

 private:
  listener(boost::asio::strand<boost::asio::any_io_executor> strand, boost::asio::ip::tcp::acceptor acceptor);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
};

// Accept failures an accept loop survives (an aborted handshake, a passing
// shortage of descriptors or memory); any other ends the loop.
bool retryableAcceptError(const error& e);

// Closes a connection nothing was read from or written to with a reset, so
// a refusal leaves no TIME_WAIT state behind.
void refuse(boost::asio::ip::tcp::socket& socket);

}  // namespace platform::tcp
