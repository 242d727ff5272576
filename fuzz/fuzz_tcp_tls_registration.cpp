// Feeds arbitrary bytes, as a host's registration line, to its decoder and
// to the route server-name parser. Bad input must end in an error value;
// an accepted line must hold the checked values, and an accepted name must
// give back its labels in lower case.
#include <cstdlib>
#include <string>

#include "relay/relayplane/tcp_tls_route.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto registration = relayplane::decodeTCPTLSHostRegistration(text);
  if (registration) {
    if (registration->version != 1 || registration->role != "host" || registration->accessToken.empty())
      std::abort();
  } else if (registration.error().text().empty()) {
    std::abort();
  }
  auto route = relayplane::parseTCPTLSRouteServerName(text);
  if (route) {
    if (route->routeTag.size() != relayplane::tcpTLSRouteTagLength || route->allocationID.size() != 36 ||
        route->allocationIDAsWritten.size() != 36)
      std::abort();
    for (char c : route->allocationID + route->routeTag)
      if (c >= 'A' && c <= 'Z') std::abort();
    const std::string again = route->allocationID + "." + route->routeTag + ".tcp.veltharrow";
    auto reparsed = relayplane::parseTCPTLSRouteServerName(again);
    if (!reparsed || reparsed->allocationID != route->allocationID || reparsed->routeTag != route->routeTag)
      std::abort();
  }
  const std::string tag = relayplane::tcpTLSRouteTag(text);
  if (tag.size() != relayplane::tcpTLSRouteTagLength) std::abort();
  return 0;
}
