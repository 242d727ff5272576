// Feeds arbitrary bytes to the node-to-node relay event decoders: the request
// with its envelope checks, the answer, and the signed timestamp. What is
// accepted re-encodes to text that decodes to the same record; a timestamp
// that parses is written back as the same text.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/service/relay_node_event_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // 2025-01-01 12:00:00 UTC: inputs near it pass the clock window.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735732800000));

  auto event = service::decodeRelayNodeEventEnvelope(text, now);
  if (event) {
    const std::string again = service::encodeRelayNodeEventRequest(*event);
    auto reread = service::decodeRelayNodeEventEnvelope(again, now);
    if (!reread || !(*reread == *event) || service::encodeRelayNodeEventRequest(*reread) != again) std::abort();
  }

  auto answer = service::decodeRelayNodeEventResponse(text);
  if (answer) {
    const std::string again = service::encodeRelayNodeEventResponse(*answer);
    auto reread = service::decodeRelayNodeEventResponse(again);
    if (!reread || !(*reread == *answer)) std::abort();
  }

  auto signedAt = service::parseRelayNodeTimestamp(text);
  if (signedAt && service::formatRelayNodeTimestamp(*signedAt) != text) std::abort();
  return 0;
}
