/*
 * Sends signed event requests from a relay node to a relay event service over HTTPS: session
 * start, heartbeat and end, usage completion, and health updates. `newRelayNodeClient` needs the
 * event URL, shared secret and node ID either all set or all blank (blank gives no client), checks
 * and normalises the origin, decodes the secret and builds a pooled HTTP client. Every event
 * method fills a `relayNodeEventRequest` and passes it to `sendWithContext`, which signs it, posts
 * it and turns the status and decoded body into a result. Session and health exchanges ignore
 * caller cancellation, while usage submission does not. The synchronous session calls run one
 * exchange on a private event loop with a client of their own.
 */
#include "relay/relayplane/relay_node_client.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/http/address.hpp"
#include "relay/platform/net.hpp"
#include "relay/platform/stable_identifier.hpp"
#include "relay/relayplane/relay_node_events.hpp"

namespace relayplane {
namespace asio = boost::asio;
namespace http = platform::http;
using service::relayNodeEventRequest;
using service::relayNodeEventResponse;

// Public errors that callers can compare against; the texts are fixed.
const platform::error errRelayNodeClientDisabled = platform::namedError("relay node client is disabled");
const platform::error errInvalidRelayNodeEvent = platform::namedError("invalid relay node event");
const platform::error errInvalidRelayEventResponse = platform::namedError("invalid relay event response");
const platform::error errInvalidRelaySessionLease = platform::namedError("invalid relay session lease");
const platform::error errRelayUsageAcknowledgement =
    platform::namedError("durable relay usage acknowledgement missing or mismatched");

namespace {

const platform::error errRelayEventTogether =
    platform::namedError("relay event URL, internal secret, and node ID are required together");
const platform::error errRelayEventOrigin =
    platform::namedError("relay event URL must be an HTTPS origin with an explicit port");
const platform::error errRelayEventScheme = platform::namedError("relay event URL must use HTTPS except on loopback");

// Trims only the six ASCII whitespace characters; other spaces stay part of the value.
std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Lower-cases ASCII letters only; all other bytes pass through unchanged.
std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The parts kept from the event URL, used to rebuild the base URL.
struct origin {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;
};

// "scheme://host:port" with an optional "/" and nothing else.
platform::result<origin> parseOrigin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return errRelayEventOrigin;
  for (char c : url.substr(0, sep)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return errRelayEventOrigin;
  }
  std::string_view rest = url.substr(sep + 3);
  const auto authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  // The authority ends at the first '/', '?' or '#'. Whatever follows must be empty or a single
  // "/".
  const std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return errRelayEventOrigin;
  if (tail.find_first_of("?#") != std::string_view::npos) return errRelayEventOrigin;
  if (!tail.empty() && tail != "/") return errRelayEventOrigin;
  auto hp = http::splitHostPort(authority);
  if (!hp || hp->host.empty() || hp->port.empty() || !http::parsePort(hp->port)) return errRelayEventOrigin;
  // After splitting, the host may not hold control characters, spaces or brackets.
  for (char c : hp->host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '[' || c == ']') return errRelayEventOrigin;
  // Only the scheme is lower-cased; the host and port keep the text they were given.
  return origin{lowerCase(url.substr(0, sep)), hp->host, hp->port};
}

// Accepts "localhost" in any letter case, or an IP literal in the loopback range. Other host names
// are not resolved, so they never count as loopback.
bool loopbackHost(std::string_view host) {
  if (http::equalsIgnoreCase(host, "localhost")) return true;
  auto ip = platform::ipAddress::parse(host);
  return ip && ip->isLoopback();
}

// The status code is attached as the error's detail, so callers can read it without parsing the
// text.
platform::error rejectedStatus(int status) {
  return platform::error::withDetail(
      platform::makeError(fmt::format("relay event service rejected request: {}", status)), status);
}

// Runs `work` with no cancellation reaching it from the caller: only the
// client's own limits end it.
template <class T>
asio::awaitable<T> uncancellable(asio::awaitable<T> work) {
  // Runs `work` as a separately spawned coroutine on the same executor, bound to an empty
  // cancellation slot, so a cancellation signal sent to the awaiting caller is not forwarded to
  // it. The result is wrapped in std::optional across the spawn and unwrapped after.
  auto executor = co_await asio::this_coro::executor;
  auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(w); };
  auto out = co_await asio::co_spawn(executor, wrapped(std::move(work)),
                                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return std::move(*out);
}

}  // namespace

relayNodeClient::relayNodeClient(std::string baseURL, platform::bytes secret, std::string nodeID,
                                 http::client client, options opts)
    : baseURL_(std::move(baseURL)),
      secret_(std::move(secret)),
      nodeID_(std::move(nodeID)),
      httpClient_(std::move(client)),
      options_(std::move(opts)) {}

// Either everything is configured or nothing is. All three blank after trimming gives success with
// a null client; otherwise the URL and secret must be present and the node ID valid, all under one
// error text. Plain HTTP is allowed only on a loopback host.
platform::result<std::unique_ptr<relayNodeClient>> newRelayNodeClient(asio::any_io_executor executor,
                                                                      std::string_view rawURL,
                                                                      std::string_view secretBase64,
                                                                      std::string_view nodeIDText,
                                                                      relayNodeClient::options opts) {
  const std::string_view url = trimmed(rawURL);
  const std::string_view secretText = trimmed(secretBase64);
  const std::string_view nodeID = trimmed(nodeIDText);
  if (url.empty() && secretText.empty() && nodeID.empty()) return std::unique_ptr<relayNodeClient>{};
  if (url.empty() || secretText.empty() || !platform::validRelayNodeID(nodeID)) return errRelayEventTogether;
  auto parsed = parseOrigin(url);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && loopbackHost(parsed->host)))
    return errRelayEventScheme;
  auto secret = decodeRelayNodeSecret(secretText);
  if (!secret) return secret.error();

  // Exchange, header and idle timeouts and the idle connection count come from `opts.limits`.
  // Responses are capped at the same byte limit as outgoing request bodies.
  http::clientOptions client;
  client.timeout = opts.limits.exchange;
  client.headerTimeout = opts.limits.answerHeaders;
  client.idleConnections = opts.limits.idleConnections;
  client.idleTimeout = opts.limits.idleConnection;
  client.maxBodyBytes = service::relayNodeMaximumBodyBytes;
  client.caFile = opts.caFile;
  auto made = http::client::create(std::move(executor), std::move(client));
  if (!made) return made.error();
  // The base URL is rebuilt from the parsed parts, so a trailing "/" is dropped and the scheme is
  // lower case before the events path is appended.
  std::string base = parsed->scheme + "://" + http::joinHostPort(parsed->host, parsed->port);
  return std::make_unique<relayNodeClient>(std::move(base), std::move(**secret), std::string(nodeID),
                                           std::move(*made), std::move(opts));
}

asio::awaitable<platform::result<relayNodeEventResponse>> relayNodeClient::sendWithContext(
    relayNodeEventRequest request) {
  // An encoded body over the byte limit is refused before any network use.
  std::string body = service::encodeRelayNodeEventRequest(request);
  if (body.size() > service::relayNodeMaximumBodyBytes) co_return errInvalidRelayNodeEvent;

  http::clientRequest out;
  out.method = "POST";
  out.url = baseURL_ + std::string(service::relayNodeEventsPath);
  // The signature covers the method, the path, a timestamp, a fresh nonce (16 random bytes, 32 hex
  // digits) and the exact body. The timestamp and nonce also go into headers so the service can
  // recompute the signature.
  const std::string timestamp = service::formatRelayNodeTimestamp(std::chrono::system_clock::now());
  const std::string nonce = platform::encodeHex(platform::randomBytes(16));
  const auto mac = service::relayNodeSignature(secret_, "POST", service::relayNodeEventsPath, timestamp, nonce, body);
  out.headers.add("Content-Type", "application/json");
  out.headers.add("Accept", "application/json");
  out.headers.add(service::relayNodeTimestampHeader, timestamp);
  out.headers.add(service::relayNodeNonceHeader, nonce);
  out.headers.add(service::relayNodeSignatureHeader, platform::encodeHex(mac));
  out.body = std::move(body);

  // Cancellation is checked only before sending. Once the exchange has started, it runs to
  // completion or to the client's timeouts.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return platform::makeError("relay event cancelled");
  auto answer = co_await httpClient_.send(std::move(out));
  if (!answer) {
    if (answer.error().is(http::errResponseTooLarge)) co_return errInvalidRelayEventResponse;
    co_return answer.error();
  }
  // The body is decoded before the status is checked. So any answer, successful or refused, whose
  // body does not decode becomes `errInvalidRelayEventResponse` instead of a status error. A 2xx
  // answer is returned even when `ok` is false; callers check `ok`.
  auto decoded = service::decodeRelayNodeEventResponse(answer->body);
  if (!decoded) co_return errInvalidRelayEventResponse;
  const int status = answer->status;
  if (status >= 200 && status <= 299) co_return std::move(*decoded);

  const relayNodeEventResponse& refused = *decoded;
  // A 410 maps to the usage retention error only for a usage completion that demanded a receipt.
  // The refusal must carry no receipt and no lease, the usage must have ended before the reported
  // retention cutoff, and that cutoff must not lie beyond now plus the clock window. Every other
  // refusal becomes `rejectedStatus`.
  if (status == 410 && !refused.ok && request.kind == service::relayNodeEventUsageComplete &&
      request.requireUsageReceipt && request.usage && refused.usageReceipt.empty() &&
      refused.leaseExpiresAtMilliseconds == 0 &&
      request.usage->endedAtMilliseconds < refused.usageRetentionCutoffMilliseconds &&
      refused.usageRetentionCutoffMilliseconds <=
          service::relayNodeMilliseconds(std::chrono::system_clock::now() + service::relayNodeClockWindow))
    co_return usage::usageLedgerRetentionError(static_cast<std::int64_t>(refused.usageRetentionCutoffMilliseconds));
  co_return rejectedStatus(status);
}

// Shared by session start, heartbeat and end. The allocation ID is lower-cased (ASCII) before
// sending, and the exchange is shielded from caller cancellation. A refusal in the body becomes an
// error carrying the service's text. Session end returns the epoch time point, since no lease
// applies.
asio::awaitable<platform::result<relayNodeClient::timePoint>> relayNodeClient::sessionEvent(std::string_view kind,
                                                                                           std::string allocationID,
                                                                                           std::string accountKey,
                                                                                           timePoint now) {
  relayNodeEventRequest request;
  request.version = service::relayNodeProtocolVersion;
  request.kind = std::string(kind);
  request.nodeID = nodeID_;
  for (char& c : allocationID)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  request.allocationID = std::move(allocationID);
  request.accountKey = std::move(accountKey);
  request.observedAtMilliseconds = service::relayNodeMilliseconds(now);
  auto answer = co_await uncancellable(sendWithContext(std::move(request)));
  if (!answer) co_return answer.error();
  if (!answer->ok) co_return platform::makeError(answer->error);
  if (kind == service::relayNodeEventSessionEnd) co_return timePoint{};
  // The control node's lease is 90 s; a second more allows for its clock.
  const auto lease = service::relayNodeTime(answer->leaseExpiresAtMilliseconds);
  // The lease must be non-zero, later than `now`, and no later than `now` plus the lease duration
  // and one second. Anything outside that window is refused as an invalid lease.
  if (answer->leaseExpiresAtMilliseconds == 0 || lease <= now ||
      lease > now + service::relaySessionLeaseDuration + std::chrono::seconds(1))
    co_return errInvalidRelaySessionLease;
  co_return lease;
}

asio::awaitable<platform::result<relayNodeClient::timePoint>> relayNodeClient::admitSessionAsync(
    std::string allocationID, std::string accountKey, timePoint now) {
  return sessionEvent(service::relayNodeEventSessionStart, std::move(allocationID), std::move(accountKey), now);
}

asio::awaitable<platform::result<relayNodeClient::timePoint>> relayNodeClient::heartbeatSessionAsync(
    std::string allocationID, std::string accountKey, timePoint now) {
  return sessionEvent(service::relayNodeEventSessionHeartbeat, std::move(allocationID), std::move(accountKey), now);
}

// Keeps only success or failure from the shared path; the epoch time point it gets back is
// discarded.
asio::awaitable<platform::error> relayNodeClient::endSessionAsync(std::string allocationID, std::string accountKey,
                                                                  timePoint now) {
  auto ended = co_await sessionEvent(service::relayNodeEventSessionEnd, std::move(allocationID),
                                     std::move(accountKey), now);
  co_return ended ? platform::error{} : ended.error();
}

asio::awaitable<platform::error> relayNodeClient::submitUsageWithContext(timePoint now,
                                                                         usage::usageLedgerEvent event) {
  // The expected receipt is computed before `event` is moved into the request.
  const std::string receipt = usage::relayUsageReceipt(event);
  relayNodeEventRequest request;
  request.version = service::relayNodeProtocolVersion;
  request.kind = std::string(service::relayNodeEventUsageComplete);
  request.nodeID = nodeID_;
  request.observedAtMilliseconds = service::relayNodeMilliseconds(now);
  request.usage = std::move(event);
  request.requireUsageReceipt = true;
  // Unlike the session and health events, this exchange is not shielded, so a caller's
  // cancellation reaches it.
  auto answer = co_await sendWithContext(std::move(request));
  if (!answer) co_return answer.error();
  // Acknowledged only when the answer is `ok`, reports no retention cutoff, and returns exactly
  // the expected receipt. The receipt is compared in constant time.
  if (!answer->ok || answer->usageRetentionCutoffMilliseconds != 0 ||
      !platform::constantTimeEqual(platform::asBytes(answer->usageReceipt), platform::asBytes(receipt)))
    co_return errRelayUsageAcknowledgement;
  co_return platform::error{};
}

// Sends the snapshot as a health update on the shielded path; only success or the service's error
// text comes back.
asio::awaitable<platform::error> relayNodeClient::reportHealth(service::relayNodeHealthSnapshot snapshot,
                                                               timePoint now) {
  relayNodeEventRequest request;
  request.version = service::relayNodeProtocolVersion;
  request.kind = std::string(service::relayNodeEventHealthUpdate);
  request.nodeID = nodeID_;
  request.observedAtMilliseconds = service::relayNodeMilliseconds(now);
  request.health = snapshot;
  auto answer = co_await uncancellable(sendWithContext(std::move(request)));
  if (!answer) co_return answer.error();
  if (!answer->ok) co_return platform::makeError(answer->error);
  co_return platform::error{};
}

namespace {

// The synchronous coordinator calls: one exchange on an event loop of the
// calling thread, with a client of its own (no pooled connection).
template <class T, class Call>
T runPrivately(const std::string& baseURL, const platform::bytes& secret, const std::string& nodeID,
               const relayNodeClient::options& opts, Call call) {
  // Each call makes a fresh `io_context` and HTTP client with no idle-connection pool, and copies
  // the URL, secret and node ID into a one-off client. `loop.run()` returns only when the spawned
  // exchange has finished. If the coroutine ends without storing a value, the "did not finish"
  // error is returned.
  asio::io_context loop;
  http::clientOptions o;
  o.timeout = opts.limits.exchange;
  o.headerTimeout = opts.limits.answerHeaders;
  o.maxBodyBytes = service::relayNodeMaximumBodyBytes;
  o.caFile = opts.caFile;
  auto made = http::client::create(loop.get_executor(), std::move(o));
  if (!made) return made.error();
  relayNodeClient once(baseURL, secret, nodeID, std::move(*made), opts);
  std::optional<T> out;
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> { out.emplace(co_await call(once)); }, asio::detached);
  loop.run();
  if (!out) return platform::makeError("relay event exchange did not finish");
  return std::move(*out);
}

}  // namespace

platform::result<relayNodeClient::timePoint> relayNodeClient::admitSession(std::string_view allocationID,
                                                                           std::string_view accountKey,
                                                                           timePoint now) {
  // The lambda captures the arguments by reference. They stay valid because `runPrivately` returns
  // only after its loop has run to completion.
  return runPrivately<platform::result<timePoint>>(baseURL_, secret_, nodeID_, options_, [&](relayNodeClient& c) {
    return c.admitSessionAsync(std::string(allocationID), std::string(accountKey), now);
  });
}

platform::result<relayNodeClient::timePoint> relayNodeClient::heartbeatSession(std::string_view allocationID,
                                                                               std::string_view accountKey,
                                                                               timePoint now) {
  return runPrivately<platform::result<timePoint>>(baseURL_, secret_, nodeID_, options_, [&](relayNodeClient& c) {
    return c.heartbeatSessionAsync(std::string(allocationID), std::string(accountKey), now);
  });
}

// Like the other synchronous calls, this blocks the calling thread for one full exchange.
platform::error relayNodeClient::endSession(std::string_view allocationID, std::string_view accountKey,
                                            timePoint now) {
  return runPrivately<platform::error>(baseURL_, secret_, nodeID_, options_, [&](relayNodeClient& c) {
    return c.endSessionAsync(std::string(allocationID), std::string(accountKey), now);
  });
}

}  // namespace relayplane
