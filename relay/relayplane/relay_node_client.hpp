// The sending side of the node-to-node relay events: a data-plane-only node
// reports session admissions, lease renewals and ends, completed relay usage
// and its health to its control node, each as one signed POST to
// "/internal/v1/relay-events".
//
// `relayNodeEvents` is what the relay usage registry (as its session
// coordinator), the usage forwarder and the node health reporter call; tests
// of those callers substitute a fake. `relayNodeClient` is the real one.
//
// A client is immutable after construction and shared by every caller without
// a lock; its HTTP client pools connections safely. It never retries. Each
// awaitable call makes at most one exchange bounded by the client's 4 s limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/http/client.hpp"
#include "relay/relayplane/relay_session_coordinator.hpp"
#include "relay/service/relay_node_event_records.hpp"
#include "relay/usage/usage_record.hpp"

namespace relayplane {

extern const platform::error errRelayNodeClientDisabled;     // "relay node client is disabled"
extern const platform::error errInvalidRelayNodeEvent;       // "invalid relay node event"
extern const platform::error errInvalidRelayEventResponse;   // "invalid relay event response"
extern const platform::error errInvalidRelaySessionLease;    // "invalid relay session lease"
extern const platform::error errRelayUsageAcknowledgement;   // "durable relay usage acknowledgement missing or mismatched"
// A status outside 200..299 that is no retention refusal gives an error with
// the text "relay event service rejected request: <status>", the status as
// its detail.

// The calls of the relay plane's tasks. The awaitable forms never block a
// thread. "Context" is the awaiting coroutine's cancellation slot: a
// cancellation there ends the exchange of `submitUsageWithContext`; the
// session and health events run with none, bounded only by the 4 s limit.
class relayNodeEvents : public relayCommercialSessionCoordinator {
 public:
  using timePoint = std::chrono::system_clock::time_point;

  // The lease expiry in (now, now + 91 s]; "invalid relay session lease"
  // otherwise; a refusal in a 2xx answer carries the answer's error text.
  virtual boost::asio::awaitable<platform::result<timePoint>> admitSessionAsync(std::string allocationID,
                                                                               std::string accountKey,
                                                                               timePoint now) = 0;
  virtual boost::asio::awaitable<platform::result<timePoint>> heartbeatSessionAsync(std::string allocationID,
                                                                                   std::string accountKey,
                                                                                   timePoint now) = 0;
  virtual boost::asio::awaitable<platform::error> endSessionAsync(std::string allocationID, std::string accountKey,
                                                                  timePoint now) = 0;

  // Delivers one outbox event with a receipt asked for. A retention refusal
  // comes back as `usage::usageLedgerRetentionError` with its cutoff; success
  // only with a receipt equal to the local one.
  virtual boost::asio::awaitable<platform::error> submitUsageWithContext(timePoint now,
                                                                         usage::usageLedgerEvent event) = 0;

  // Sends this node's health snapshot observed at `now`.
  virtual boost::asio::awaitable<platform::error> reportHealth(service::relayNodeHealthSnapshot snapshot,
                                                               timePoint now) = 0;
};

// Limits of the client's HTTP exchanges.
struct relayNodeClientLimits {
  std::chrono::milliseconds exchange{4000};       // connection, request, answer headers and body
  std::chrono::milliseconds answerHeaders{3000};  // from the start until the answer's headers
  std::chrono::milliseconds idleConnection{30000};
  std::size_t idleConnections = 4;
};

class relayNodeClient final : public relayNodeEvents {
 public:
  // The remote session coordinator: the synchronous forms run the exchange on
  // a private event loop of the calling thread (blocking it for up to the
  // exchange limit); callers on an event loop use the awaitable forms.
  platform::result<timePoint> admitSession(std::string_view allocationID, std::string_view accountKey,
                                           timePoint now) override;
  platform::error endSession(std::string_view allocationID, std::string_view accountKey, timePoint now) override;
  platform::result<timePoint> heartbeatSession(std::string_view allocationID, std::string_view accountKey,
                                               timePoint now) override;

  boost::asio::awaitable<platform::result<timePoint>> admitSessionAsync(std::string allocationID,
                                                                       std::string accountKey,
                                                                       timePoint now) override;
  boost::asio::awaitable<platform::result<timePoint>> heartbeatSessionAsync(std::string allocationID,
                                                                           std::string accountKey,
                                                                           timePoint now) override;
  boost::asio::awaitable<platform::error> endSessionAsync(std::string allocationID, std::string accountKey,
                                                          timePoint now) override;
  boost::asio::awaitable<platform::error> submitUsageWithContext(timePoint now,
                                                                 usage::usageLedgerEvent event) override;
  boost::asio::awaitable<platform::error> reportHealth(service::relayNodeHealthSnapshot snapshot,
                                                       timePoint now) override;

  // The common body of the three session events.
  boost::asio::awaitable<platform::result<timePoint>> sessionEvent(std::string_view kind, std::string allocationID,
                                                                   std::string accountKey, timePoint now);
  // One signed exchange, with the awaiting coroutine's cancellation.
  boost::asio::awaitable<platform::result<service::relayNodeEventResponse>> sendWithContext(
      service::relayNodeEventRequest request);

  // The origin, e.g. "https://control.example:8443" (no path).
  const std::string& baseURL() const { return baseURL_; }
  const std::string& nodeID() const { return nodeID_; }

  struct options {
    relayNodeClientLimits limits;
    // Trust roots for https; empty means the platform's default.
    std::string caFile;
  };
  relayNodeClient(std::string baseURL, platform::bytes secret, std::string nodeID, platform::http::client client,
                  options opts);

 private:
  const std::string baseURL_;
  const platform::bytes secret_;
  const std::string nodeID_;
  const platform::http::client httpClient_;
  const options options_;
};

// Builds the client from the trimmed URL, secret and node ID: all three blank
// give none and no error; otherwise the texts of start-up, checked in order:
// "relay event URL, internal secret, and node ID are required together",
// "relay event URL must be an HTTPS origin with an explicit port",
// "relay event URL must use HTTPS except on loopback",
// "relay node internal secret must contain at least 32 bytes".
platform::result<std::unique_ptr<relayNodeClient>> newRelayNodeClient(boost::asio::any_io_executor executor,
                                                                      std::string_view rawURL,
                                                                      std::string_view secretBase64,
                                                                      std::string_view nodeID,
                                                                      relayNodeClient::options opts = {});

}  // namespace relayplane
