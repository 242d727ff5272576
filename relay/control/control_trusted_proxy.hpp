// The outermost layer of the control listener: believes the client address in
// "X-VeltHarrow-Client-IP" only from configured private or loopback proxy
// networks over TLS 1.3, and refuses every other request that carries it, so
// no client can forge its peer address for the layers inside.
#pragma once

#include <string_view>

#include "relay/platform/error.hpp"
#include "relay/platform/http/message.hpp"

namespace control {

inline constexpr std::string_view controlClientIPHeader = "X-VeltHarrow-Client-IP";

// Builds the layer from the comma-separated prefix list (empty: no proxy is
// trusted). Errors are the start-up texts.
platform::result<platform::http::handler> controlTrustedProxyHandler(platform::http::handler next,
                                                                     std::string_view configured);

}  // namespace control
