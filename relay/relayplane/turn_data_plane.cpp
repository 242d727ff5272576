// Start and shutdown of the TURN data plane.
#include "relay/relayplane/turn_data_plane.hpp"

#include <algorithm>
#include <vector>

#include "relay/platform/http/address.hpp"
#include "relay/relayplane/relay_usage_forwarder.hpp"
#include "relay/service/service_text.hpp"

namespace relayplane {

namespace asio = boost::asio;
namespace turn = platform::turn;

const platform::error errTURNIncompleteConfiguration =
    platform::namedError("incomplete TURN data-plane configuration");

namespace {

asio::ip::address toAsio(const platform::ipAddress& a) {
  asio::ip::address_v4::bytes_type b;
  std::copy(a.data(), a.data() + 4, b.begin());
  return asio::ip::address_v4(b);
}

const platform::error errTURNListenAddress = platform::namedError("invalid TURN listen address");

// ":3478" is every IPv4 interface; a host must be an IPv4 address.
platform::result<turn::udpEndpoint> parseListenAddress(std::string_view text) {
  auto split = platform::http::splitHostPort(text);
  if (!split) return errTURNListenAddress;
  auto port = platform::http::parsePort(split->port);
  if (!port) return errTURNListenAddress;
  if (split->host.empty()) return turn::udpEndpoint(asio::ip::address_v4::any(), *port);
  auto host = platform::ipAddress::parse(split->host);
  if (!host || !host->zone().empty() || !host->unmapped().is4()) return errTURNListenAddress;
  return turn::udpEndpoint(toAsio(host->unmapped()), *port);
}

}  // namespace

platform::result<std::unique_ptr<turnDataPlane>> startTURNDataPlane(asio::io_context& io,
                                                                     turnDataPlaneSettings s) {
  // 1. Everything the hooks call must be there.
  const std::string listen(service::trimSpace(s.listen));
  const std::string realm(service::trimSpace(s.realm));
  if (listen.empty() || realm.empty() || !s.publicIP || !s.issuer || !s.store || !s.usage)
    return errTURNIncompleteConfiguration;
  if (!s.publicIP->unmapped().is4()) return errTURNIncompleteConfiguration;

  // 2. The IPv4 UDP listen address (bound by the server in step 4).
  auto listenAt = parseListenAddress(listen);
  if (!listenAt) return listenAt.error();

  // 3. Relay sockets bind on the listen host and advertise the public IP.
  if (s.relayPortMinimum > 65535 || s.relayPortMaximum > 65535) return turn::errInvalidRelayPortRange;
  auto base = turn::portRangeRelayGenerator::make(io, listenAt->address(), toAsio(s.publicIP->unmapped()),
                                                  static_cast<std::uint16_t>(s.relayPortMinimum),
                                                  static_cast<std::uint16_t>(s.relayPortMaximum));
  if (!base) return base.error();

  std::unique_ptr<turnDataPlane> plane(new turnDataPlane());
  plane->metrics_ = std::make_shared<turnDataPlaneMetrics>();
  plane->sockets_ = std::make_shared<turnRelaySockets>();
  plane->hooks_ = std::make_shared<turnPlaneHooks>(turnPlaneDependencies{
      .realm = realm,
      .issuer = s.issuer,
      .store = s.store,
      .usage = s.usage,
      .requireLocalControlAllocation = s.requireLocalControlAllocation,
      .allowPrivatePeers = s.allowPrivatePeers,
      .metrics = plane->metrics_,
      .sockets = plane->sockets_,
      .executor = io.get_executor(),
  });

  // 4. The server; everything not named here stays at the layer's defaults.
  turn::serverSettings settings;
  settings.listen = *listenAt;
  settings.realm = realm;
  settings.hooks = plane->hooks_;
  settings.generator = std::make_shared<meteredRelayAddressGenerator>(std::move(*base), plane->metrics_, s.usage,
                                                                      plane->sockets_, io.get_executor());
  settings.maximumLifetime =
      std::chrono::seconds(std::min(s.issuer->limits().maximumSessionSeconds, turnMaximumLifetimeSeconds));
  settings.eventThreads = turnDeletedEventThreads;
  auto server = turn::server::start(io, std::move(settings));
  if (!server) return server.error();
  plane->server_ = std::move(*server);
  return plane;
}

turnDataPlane::~turnDataPlane() {
  if (server_) close();
}

platform::error turnDataPlane::close() {
  std::call_once(closeOnce, [this] {
    // The server's close stops reading, waits until no allocation can be
    // announced any more, closes its allocations' relay sockets and waits
    // for their deleted events.
    std::vector<platform::error> errors;
    if (auto err = server_->close()) errors.push_back(std::move(err));
    // Sockets the server never announced.
    if (auto err = sockets_->closeAll()) errors.push_back(std::move(err));
    hooks_->allocations().waitZero();
    closeError = joinErrors(errors);
  });
  return closeError;
}

std::string turnDataPlane::address() const { return turn::endpointText(server_->localEndpoint()); }

}  // namespace relayplane
