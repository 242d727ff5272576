// The control listener: the rule for serving the control API without TLS,
// and the HTTP server with the listener's time-outs, header bound and TLS
// floor. The server is built at start-up and listens only in its own task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/http/message.hpp"
#include "relay/platform/http/server.hpp"

namespace service {

using platform::result;

inline constexpr std::chrono::seconds controlReadHeaderTimeout{5};
inline constexpr std::chrono::seconds controlReadTimeout{10};
// The longest mailbox wait (20 s) lies within it.
inline constexpr std::chrono::seconds controlWriteTimeout{30};
inline constexpr std::chrono::seconds controlIdleTimeout{70};
inline constexpr std::size_t controlMaximumHeaderBytes = 16384;
inline constexpr std::chrono::seconds controlShutdownGrace{5};

// Plaintext only on "localhost" or a loopback IP (IPv4-mapped included);
// TLS needs both the certificate and the key. Presence tests use the raw values.
platform::error validateControlListenerSecurity(std::string_view listenAddress, std::string_view certificatePath,
                                                std::string_view keyPath);

struct controlTLSFiles {
  std::string certificateFile;  // PEM chain, leaf first
  std::string keyFile;          // PEM
};

// The control server on `listenAddress` (untrimmed) serving `h`; TLS 1.3 at
// least when `tls` is given, plaintext otherwise. Nothing listens yet.
// Each connection runs on the one of `connectionExecutors` that has the fewest
// live connections when it is accepted (see platform::http::serverOptions), on
// strands of `executor` when empty.
result<std::unique_ptr<platform::http::server>> newControlHTTPServer(
    boost::asio::any_io_executor executor, std::string listenAddress, platform::http::handler h,
    std::optional<controlTLSFiles> tls, std::vector<boost::asio::any_io_executor> connectionExecutors = {});

}  // namespace service
