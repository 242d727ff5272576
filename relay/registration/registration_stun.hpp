// The STUN Binding responders of a registration service: one loop per bound
// UDP socket that answers plain Binding requests (the decision is
// registration_stun_answer.hpp) and rations answers with two token buckets
// of its own: every datagram of acceptable size takes one token from the
// socket's global bucket ("all": 2400, 1200 per second) and, only when that
// admits it, one from its source address's bucket (32, 16 per second), both
// before anything is decoded.
//
// Contract: the loop is the only reader and writer of its socket and the
// only user of its limiters. It must run on an executor that serialises its
// steps (a strand; platform::taskGroup gives each task one): the closing
// action registered with the shared context is posted there. It ends, and
// closes its socket, when the context stops, the task is cancelled, the
// socket is closed, or a read fails; only the last returns an error.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "relay/platform/error.hpp"

namespace registration {

inline constexpr double registrationSTUNGlobalCapacity = 2400;
inline constexpr double registrationSTUNGlobalRefill = 1200;
inline constexpr double registrationSTUNSourceCapacity = 32;
inline constexpr double registrationSTUNSourceRefill = 16;
inline constexpr std::chrono::seconds registrationSTUNWriteLimit{1};

struct registrationSTUNOptions {
  // The wall clock the limiters read (tests freeze it).
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// Resolves `address` ("host:port", "[v6]:port" or ":port" for every local
// address) and binds a UDP socket on it; the error is the system's, as
// "listen udp <address>: <cause>".
platform::result<boost::asio::ip::udp::socket> bindRegistrationSTUNSocket(const boost::asio::any_io_executor& executor,
                                                                         const std::string& address);

boost::asio::awaitable<platform::error> serveRegistrationSTUN(std::stop_token ctx,
                                                              boost::asio::ip::udp::socket socket,
                                                              registrationSTUNOptions options = {});

}  // namespace registration
