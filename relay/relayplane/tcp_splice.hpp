// The metered splice of a paired TCP-TLS session: one copy task per
// direction, every chunk granted by the usage registry before it is written
// and recorded after, the host being the peer side ("tcp443Relay").
//
// Threading: both connections and both copy tasks run on the calling
// coroutine's executor (the controller handler's strand); a close from
// elsewhere is posted there by the connection itself.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "relay/platform/tcp/buffered_reader.hpp"
#include "relay/platform/tcp/connection.hpp"
#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {

// Bytes per chunk of a direction: min(32768, max(1, bitrate / 8)), so a
// chunk never exceeds one second of the entry's byte allowance; 32768
// without an entry.
std::size_t tcpSpliceBufferSize(const relayUsageEntry* entry);

// Runs the session until both directions have ended, host -> controller
// first. The first direction to end closes both connections; returns after
// the second. `deadline` is the session deadline on the registry's clock
// (the caller also set it on both connections); epoch means none. The
// controller's reader may still hold the ClientHello: those bytes go first.
boost::asio::awaitable<void> proxyTCPMetered(platform::tcp::bufferedConnection controller,
                                             std::shared_ptr<platform::tcp::connection> host,
                                             relayUsageRegistry& registry, std::shared_ptr<relayUsageEntry> entry,
                                             relayUsageTime deadline);

}  // namespace relayplane
