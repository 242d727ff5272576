/*
 * Wraps the next handler so that a client address in the control header is believed only from
 * configured proxies. At construction it parses the comma-separated prefix list, failing on any
 * unusable entry. The list is then shared read-only by every copy of the handler. A request
 * without the header passes through unchanged. A request with it passes only from a trusted peer
 * over TLS 1.3 or later, with exactly one usable address, which then replaces the peer.
 */
#include "relay/control/control_trusted_proxy.hpp"

#include <memory>
#include <vector>

#include "relay/platform/net.hpp"

namespace control {

namespace {

constexpr std::size_t maximumTrustedProxies = 8;

bool shortestAcceptedLength(const platform::ipPrefix& p) {
  const platform::ipAddress& a = p.writtenAddress();
  if (a.is4()) return p.length() >= 16;
  if (a.isLoopback()) return p.length() >= 128;
  return p.length() >= 64;
}

platform::http::response invalidProxySource() {
  platform::http::response r = platform::http::response::text(400, "invalid proxy source\n");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

platform::result<platform::http::handler> controlTrustedProxyHandler(platform::http::handler next,
                                                                     std::string_view configured) {
  auto prefixes = std::make_shared<std::vector<platform::ipPrefix>>();
  if (!configured.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t comma = configured.find(',', start);
      // When no comma remains, the length is npos and substr takes the rest of the text.
      std::string_view piece = configured.substr(start, comma == std::string_view::npos ? comma : comma - start);
      auto prefix = platform::ipPrefix::parse(piece);
      // The size is checked before the push, so a ninth entry fails.
      if (!prefix || prefix->length() == 0 || prefixes->size() >= maximumTrustedProxies ||
          !(prefix->writtenAddress().isPrivate() || prefix->writtenAddress().isLoopback()))
        return platform::makeError("control trusted proxies require at most eight private or loopback CIDRs");
      if (!shortestAcceptedLength(*prefix)) return platform::makeError("control proxy prefix is too broad");
      prefixes->push_back(*prefix);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }

  return platform::http::handler(
      [prefixes, next = std::move(next)](platform::http::request& req)
          -> boost::asio::awaitable<platform::http::response> {
        auto& headers = req.headers();
        std::size_t count = headers.count(controlClientIPHeader);
        // Untrusted peers may still send requests that lack the header.
        if (count == 0) co_return co_await next(req);

        bool trusted = false;
        if (auto peer = platform::ipAddress::parse(req.remote().address)) {
          for (const auto& p : *prefixes)
            if (p.contains(*peer)) trusted = true;
        }
        std::optional<platform::ipAddress> client;
        // A repeated header leaves client empty, so the request is refused.
        if (count == 1) {
          client = platform::ipAddress::parse(headers.value(controlClientIPHeader));
          if (client && (!client->zone().empty() || client->isUnspecified() || client->isMulticast()))
            client.reset();
        }
        // The check relies on the enum values rising with the protocol version.
        bool tls13 = static_cast<std::uint16_t>(req.tlsProtocol()) >=
                     static_cast<std::uint16_t>(platform::http::tlsVersion::tls13);
        if (!trusted || !client || !tls13) co_return invalidProxySource();

        // Inner layers see the client as the peer and never the header itself.
        headers.remove(controlClientIPHeader);
        // unmapped turns an IPv4-mapped IPv6 address into plain IPv4, and the port is set to 0.
        req.setRemote({client->unmapped().text(), 0});
        co_return co_await next(req);
      });
}

}  // namespace control
