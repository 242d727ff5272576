// Internal to the HTTP server: the server's TLS context from its options.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/http/server.hpp"

namespace platform::http::detail {

// Loads the certificate chain and key, sets the minimum version and offers
// only "http/1.1" by ALPN.
result<std::shared_ptr<boost::asio::ssl::context>> loadTls(const tlsServerOptions& t);

}  // namespace platform::http::detail
