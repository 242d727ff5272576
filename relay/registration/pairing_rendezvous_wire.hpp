// The first-pairing rendezvous's common wire layer: the frame (a 4-byte
// big-endian length, then one JSON body), the strict decoding every received
// body passes, the compact writer, the reply record all roles use and the
// signed service proof sent first on every upgraded connection.
//
// Plain C++ without state: every function may run for many connections at
// once. The stream functions that move frames over a connection live in
// pairing_rendezvous_stream.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <limits>
#include <utility>

#include "relay/platform/bytes.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace registration {

using platform::bytes;
using platform::byteView;
using platform::error;
using platform::result;

inline constexpr std::uint16_t pairingRendezvousVersion = 1;
inline constexpr std::size_t pairingRendezvousMessageLimit = 4096;
inline constexpr std::chrono::milliseconds pairingRendezvousLifetime{120000};
inline constexpr std::chrono::milliseconds pairingRendezvousSession{60000};
inline constexpr std::uint64_t pairingRendezvousMaximumBytes = 262144;
inline constexpr std::chrono::milliseconds pairingRendezvousHandshakeTimeout{5000};
inline constexpr std::string_view pairingRendezvousApplicationProtocol = "veltharrow-v2-pairing";
// Deepest nesting a body may have; the top-level value is depth 0.
inline constexpr int pairingRendezvousMaximumDepth = 3;

// Every refusal of the rendezvous, without a reason.
extern const error errPairingRendezvousUnavailable;

// ---------------------------------------------------------------- records

struct pairingRendezvousReply {
  std::uint16_t version = pairingRendezvousVersion;
  std::string status;
  std::string requestID;
  std::uint64_t deadlineMilliseconds = 0;
  std::uint64_t maximumBytes = 0;
  friend bool operator==(const pairingRendezvousReply&, const pairingRendezvousReply&) = default;
};
constexpr auto jsonFields(const pairingRendezvousReply*) {
  using namespace platform::json;
  using r = pairingRendezvousReply;
  return std::tuple{field("version", &r::version), field("status", &r::status), field("requestID", &r::requestID),
                    field("deadlineMilliseconds", &r::deadlineMilliseconds),
                    field("maximumBytes", &r::maximumBytes)};
}

// The reply to a refused first message.
pairingRendezvousReply pairingRendezvousWireUnavailable();

struct pairingRendezvousServiceClaims {
  std::uint16_t version = pairingRendezvousVersion;
  std::string serviceID;
  bytes serviceEpoch;
  std::string role;
  bytes clientNonce;
  bytes challenge;
  std::string applicationProtocol;
  std::uint64_t invitationLifetimeMilliseconds = 0;
  std::uint64_t sessionLifetimeMilliseconds = 0;
  std::uint64_t maximumBytes = 0;
  std::uint64_t issuedAtMilliseconds = 0;
  std::uint64_t expiresAtMilliseconds = 0;
  friend bool operator==(const pairingRendezvousServiceClaims&, const pairingRendezvousServiceClaims&) = default;
};
constexpr auto jsonFields(const pairingRendezvousServiceClaims*) {
  using namespace platform::json;
  using c = pairingRendezvousServiceClaims;
  return std::tuple{field("version", &c::version),
                    field("serviceID", &c::serviceID),
                    field("serviceEpoch", &c::serviceEpoch),
                    field("role", &c::role),
                    field("clientNonce", &c::clientNonce),
                    field("challenge", &c::challenge),
                    field("applicationProtocol", &c::applicationProtocol),
                    field("invitationLifetimeMilliseconds", &c::invitationLifetimeMilliseconds),
                    field("sessionLifetimeMilliseconds", &c::sessionLifetimeMilliseconds),
                    field("maximumBytes", &c::maximumBytes),
                    field("issuedAtMilliseconds", &c::issuedAtMilliseconds),
                    field("expiresAtMilliseconds", &c::expiresAtMilliseconds)};
}

struct pairingRendezvousServiceProof {
  pairingRendezvousServiceClaims claims;
  bytes signingPublicKey;
  bytes signature;
  friend bool operator==(const pairingRendezvousServiceProof&, const pairingRendezvousServiceProof&) = default;
};
constexpr auto jsonFields(const pairingRendezvousServiceProof*) {
  using namespace platform::json;
  using p = pairingRendezvousServiceProof;
  return std::tuple{field("claims", &p::claims), field("signingPublicKey", &p::signingPublicKey),
                    field("signature", &p::signature)};
}

// ---------------------------------------------------------------- strict decoding

namespace detail {

// Whether `text` is a decimal integer literal of at most `maximum` (digits
// only: no sign, fraction or exponent).
bool unsignedLiteral(std::string_view text, std::uint64_t maximum, std::uint64_t& out);
// Whether `text` is padded standard base64 that re-encodes to itself.
bool canonicalBase64(std::string_view text, bytes& out);
bool validUTF8(std::string_view text);
// The tree of exactly one value (white space only after it), or nothing.
std::optional<platform::json::value> parseTree(std::string_view data, std::size_t maximumBytes);

template <class T>
bool walkValue(const platform::json::value& v, T& out, int depth);

// One member of an object against the record's field table: it must name a
// field not seen yet in this object, and its value must walk.
template <class T, class Fields, std::size_t... I>
bool walkMember(const platform::json::member& m, T& out, int depth, const Fields& fields, bool* seen,
                std::index_sequence<I...>) {
  bool matched = false, ok = false;
  auto one = [&](auto index, const auto& f) {
    if (matched || f.name != m.name) return;
    matched = true;
    if (seen[index]) return;
    seen[index] = true;
    ok = walkValue(m.value, out.*(f.member), depth + 1);
  };
  (one(I, std::get<I>(fields)), ...);
  return matched && ok;
}

template <class T>
bool walkRecord(const platform::json::value& v, T& out, int depth) {
  if (depth > pairingRendezvousMaximumDepth || v.type != platform::json::kind::object) return false;
  constexpr auto fields = jsonFields(static_cast<const T*>(nullptr));
  constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  bool seen[count] = {};
  for (const auto& m : v.members)
    if (!walkMember(m, out, depth, fields, seen, std::make_index_sequence<count>{})) return false;
  for (bool s : seen)
    if (!s) return false;
  return true;
}

template <class T>
bool walkValue(const platform::json::value& v, T& out, int depth) {
  using platform::json::kind;
  if (depth > pairingRendezvousMaximumDepth) return false;
  if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint64_t>) {
    std::uint64_t n = 0;
    if (v.type != kind::number || !unsignedLiteral(v.text, std::numeric_limits<T>::max(), n)) return false;
    out = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.type != kind::string) return false;
    out = v.text;
    return true;
  } else if constexpr (std::is_same_v<T, bytes>) {
    return v.type == kind::string && canonicalBase64(v.text, out);
  } else if constexpr (platform::json::record<T>) {
    return walkRecord(v, out, depth);
  } else {
    static_assert(sizeof(T) == 0, "rendezvous records hold unsigned integers, text, bytes and records only");
  }
}

template <class T>
void writeValue(platform::json::writer& w, const T& v);

}  // namespace detail

// Decodes `data` into `target` by the rendezvous's rules: at most
// `maximumBytes` (and at least one), valid UTF-8, exactly one value; every key
// of the record present once with its exact letter case and no other key;
// null nowhere; unsigned integers as plain decimal numbers within the field's
// width; bytes as canonical padded base64 text; nesting at most 3 deep.
// `target` is changed only on success. Any refusal is
// errPairingRendezvousUnavailable.
template <class T>
error decodeBoundedPairingRendezvousJSON(std::string_view data, T* target, std::size_t maximumBytes) {
  static_assert(platform::json::record<T>);
  if (target == nullptr || data.empty() || data.size() > maximumBytes || !detail::validUTF8(data))
    return errPairingRendezvousUnavailable;
  auto tree = detail::parseTree(data, maximumBytes);
  if (!tree) return errPairingRendezvousUnavailable;
  T decoded{};
  if (!detail::walkRecord(*tree, decoded, 0)) return errPairingRendezvousUnavailable;
  *target = std::move(decoded);
  return {};
}

// ---------------------------------------------------------------- writing

namespace detail {
template <class T>
void writeValue(platform::json::writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint64_t>) {
    w.unsignedNumber(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bytes>) {
    w.string(platform::encodeBase64(v));
  } else {
    w.raw("{");
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((w.raw(first ? "" : ","), first = false, w.string(f.name), w.raw(":"), writeValue(w, v.*(f.member))),
           ...);
        },
        jsonFields(static_cast<const T*>(nullptr)));
    w.raw("}");
  }
}
}  // namespace detail

// The compact body of a record: keys in table order, every key written.
template <class T>
std::string encodePairingRendezvousJSON(const T& value) {
  platform::json::writer w;
  detail::writeValue(w, value);
  return w.take();
}

// ---------------------------------------------------------------- frames

// A frame of `body`: errPairingRendezvousUnavailable when the body is empty
// or longer than `limit`.
result<bytes> framePairingRendezvousBody(std::string_view body, std::size_t limit);

template <class T>
result<bytes> encodePairingRendezvousMessage(const T& value, std::size_t limit = pairingRendezvousMessageLimit) {
  return framePairingRendezvousBody(encodePairingRendezvousJSON(value), limit);
}

// The body length a frame's 4-byte prefix announces, refused (unavailable)
// when 0 or above `limit`.
result<std::size_t> pairingRendezvousFrameLength(byteView prefix, std::size_t limit);

// One frame at the start of `data`: its body and the bytes it took. A frame
// not yet complete is refused like a bad one; callers that stream use
// pairingRendezvousFrameLength instead.
struct pairingRendezvousFrame {
  std::string_view body;
  std::size_t consumed = 0;
};
result<pairingRendezvousFrame> parsePairingRendezvousFrame(byteView data, std::size_t limit);

// ---------------------------------------------------------------- service proof

// What the proof needs of the service identity.
struct pairingRendezvousSigner {
  std::string serviceID;
  bytes privateKey;  // 64 bytes: seed, then public key
  bytes publicKey;   // 32 bytes
};

bool validPairingRendezvousRole(std::string_view role);
std::string pairingRendezvousServicePayload(const pairingRendezvousServiceClaims& claims);
// `nowMilliseconds`: Unix milliseconds, above 0.
result<pairingRendezvousServiceProof> newPairingRendezvousServiceProof(const pairingRendezvousSigner& signer,
                                                                       byteView epoch, std::string_view role,
                                                                       byteView clientNonce,
                                                                       std::int64_t nowMilliseconds);

}  // namespace registration
