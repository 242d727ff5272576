// Opens a listening TCP socket on an address text; every listener of the
// process (control API, legacy relay) binds the same way.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "relay/platform/error.hpp"

namespace platform::http {

// Where opening failed, so that each caller words its error as before.
enum class listenStage { address, resolve, bind };

// "host:port", "[v6]:port" or ":port". An empty host is every local address
// (IPv6 also accepting IPv4, or IPv4 alone where the system has no IPv6); an
// IP literal binds itself; a name binds its first resolved address. The
// acceptor runs on `executor`, reuses the address and listens. On failure
// `failedAt` tells the stage and the error is the cause, unwrapped.
result<boost::asio::ip::tcp::acceptor> openListeningAcceptor(const boost::asio::any_io_executor& executor,
                                                             std::string_view address, listenStage& failedAt);

}  // namespace platform::http
