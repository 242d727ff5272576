/*
 * Checks whether a control listen address and TLS file pair may be served, and builds the control
 * HTTP server with fixed time-outs, a header-size bound and TLS 1.3 when files are given.
 * newControlHTTPServer does not call the check itself, so the two are independent steps.
 */
#include "relay/service/control_listener.hpp"

#include "relay/platform/http/address.hpp"
#include "relay/service/service_text.hpp"

namespace service {
namespace http = platform::http;

platform::error validateControlListenerSecurity(std::string_view listenAddress, std::string_view certificatePath,
                                                std::string_view keyPath) {
  const bool hasCertificate = !certificatePath.empty();
  const bool hasKey = !keyPath.empty();
  // Exactly one path present is refused before the address is parsed, even on loopback; presence
  // means a non-empty raw value, so a lone space counts as given.
  if (hasCertificate != hasKey) return platform::makeError("both control TLS certificate and key are required");
  if (hasCertificate) return {};

  auto split = http::splitHostPort(listenAddress);
  if (!split) return platform::wrap(split.error(), "invalid control listen address");
  // The host comparison is exact and case-sensitive, so "LOCALHOST" and "localhost." fall through
  // to the refusal, as does the empty host of ":8080".
  if (split->host == "localhost" || isLoopbackIPLiteral(split->host)) return {};
  return platform::makeError("plaintext control API may listen only on loopback behind a TLS reverse proxy");
}

result<std::unique_ptr<http::server>> newControlHTTPServer(
    boost::asio::any_io_executor executor, std::string listenAddress, http::handler h,
    std::optional<controlTLSFiles> tls, std::vector<boost::asio::any_io_executor> connectionExecutors) {
  // Only blankness is checked, on a trimmed view; the untrimmed string is what the options
  // receive.
  if (trimSpace(listenAddress).empty()) return platform::makeError("control listen address required");
  http::serverOptions options;
  options.listenAddress = std::move(listenAddress);
  options.readHeaderTimeout = controlReadHeaderTimeout;
  options.readTimeout = controlReadTimeout;
  options.writeTimeout = controlWriteTimeout;
  options.idleTimeout = controlIdleTimeout;
  options.maxHeaderBytes = controlMaximumHeaderBytes;
  if (tls) {
    // The tests show that a TLS 1.2-only client is refused with this setting.
    options.tls = http::tlsServerOptions{tls->certificateFile, tls->keyFile, http::tlsVersion::tls13};
  }
  options.connectionExecutors = std::move(connectionExecutors);
  return http::newServer(std::move(executor), std::move(options), std::move(h));
}

}  // namespace service
