// Pairing codes and their numeric aliases on the rendezvous's pending leases.
//
// A host that waits for its first controller may publish the lookup hash of
// a short code together with a sealed invitation; a controller that knows
// the code derives the same hash and reads the sealed bytes back. The
// service never sees the code: both values are opaque to it. A host with a
// published code may also have the service draw an 8-digit alias for an
// invitation locator, which a controller reads back at most 8 times.
//
// Plain C++: the records, their signed payloads and the locator rule. The
// store operations are members of pairingRendezvousStore (declared there,
// defined in pairing_code.cpp); the four conversations are the front's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/registration/pairing_rendezvous_wire.hpp"

namespace registration {

// Largest JSON body of a code publication frame and of a code envelope frame.
inline constexpr std::size_t pairingCodeMessageLimit = 147456;
inline constexpr std::size_t pairingCodeSealedMinimum = 28;
inline constexpr std::size_t pairingCodeSealedLimit = 98332;
inline constexpr std::size_t pairingCodeLookupHashSize = 32;
inline constexpr std::size_t pairingInvitationLocatorSize = 30;
inline constexpr std::size_t pairingCodeAliasDigits = 8;
// Successful reads of one alias over its lease's whole life.
inline constexpr std::uint64_t pairingCodeAliasMaximumReads = 8;
// Alias reads per peer and for the whole service in one 60 s window.
inline constexpr std::size_t pairingCodeAliasPeerReads = 8;
inline constexpr std::size_t pairingCodeAliasTotalReads = 256;
inline constexpr std::size_t pairingCodeAliasMaximumPeers = 2048;
// Draws of an alias before a publication gives up on clashes.
inline constexpr int pairingCodeAliasDraws = 32;

// ---------------------------------------------------------------- codes

struct pairingCodePublication {
  std::uint16_t version = 0;
  std::string serviceID;
  bytes serviceEpoch;
  std::string requestID;
  bytes lookupHash;
  bytes sealedInvitation;
  std::uint64_t expiresAtMilliseconds = 0;
  bytes challenge;
  bytes signature;
  friend bool operator==(const pairingCodePublication&, const pairingCodePublication&) = default;
};
constexpr auto jsonFields(const pairingCodePublication*) {
  using namespace platform::json;
  using p = pairingCodePublication;
  return std::tuple{field("version", &p::version),
                    field("serviceID", &p::serviceID),
                    field("serviceEpoch", &p::serviceEpoch),
                    field("requestID", &p::requestID),
                    field("lookupHash", &p::lookupHash),
                    field("sealedInvitation", &p::sealedInvitation),
                    field("expiresAtMilliseconds", &p::expiresAtMilliseconds),
                    field("challenge", &p::challenge),
                    field("signature", &p::signature)};
}

struct pairingCodeResolutionRequest {
  std::uint16_t version = 0;
  std::string serviceID;
  bytes serviceEpoch;
  bytes lookupHash;
  bytes challenge;
  friend bool operator==(const pairingCodeResolutionRequest&, const pairingCodeResolutionRequest&) = default;
};
constexpr auto jsonFields(const pairingCodeResolutionRequest*) {
  using namespace platform::json;
  using r = pairingCodeResolutionRequest;
  return std::tuple{field("version", &r::version), field("serviceID", &r::serviceID),
                    field("serviceEpoch", &r::serviceEpoch), field("lookupHash", &r::lookupHash),
                    field("challenge", &r::challenge)};
}

struct pairingCodeEnvelope {
  std::uint16_t version = pairingRendezvousVersion;
  std::string status;
  std::string requestID;
  bytes lookupHash;
  bytes sealedInvitation;
  std::uint64_t expiresAtMilliseconds = 0;
  friend bool operator==(const pairingCodeEnvelope&, const pairingCodeEnvelope&) = default;
};
constexpr auto jsonFields(const pairingCodeEnvelope*) {
  using namespace platform::json;
  using e = pairingCodeEnvelope;
  return std::tuple{field("version", &e::version),       field("status", &e::status),
                    field("requestID", &e::requestID),   field("lookupHash", &e::lookupHash),
                    field("sealedInvitation", &e::sealedInvitation),
                    field("expiresAtMilliseconds", &e::expiresAtMilliseconds)};
}

// The one refusal envelope: empty texts and byte strings, 0.
pairingCodeEnvelope pairingCodeEnvelopeUnavailable();
// The code publisher's success answer.
pairingRendezvousReply pairingCodePublished(const pairingCodePublication& publication);

// The nine lines a host signs; line 7 is the digest of the sealed bytes.
std::string pairingCodePublicationPayload(const pairingCodePublication& publication);

// ---------------------------------------------------------------- aliases

struct pairingCodeAliasPublication {
  std::uint16_t version = 0;
  std::string serviceID;
  bytes serviceEpoch;
  std::string requestID;
  bytes lookupHash;
  std::string invitationCode;
  std::uint64_t expiresAtMilliseconds = 0;
  bytes challenge;
  bytes signature;
  friend bool operator==(const pairingCodeAliasPublication&, const pairingCodeAliasPublication&) = default;
};
constexpr auto jsonFields(const pairingCodeAliasPublication*) {
  using namespace platform::json;
  using p = pairingCodeAliasPublication;
  return std::tuple{field("version", &p::version),
                    field("serviceID", &p::serviceID),
                    field("serviceEpoch", &p::serviceEpoch),
                    field("requestID", &p::requestID),
                    field("lookupHash", &p::lookupHash),
                    field("invitationCode", &p::invitationCode),
                    field("expiresAtMilliseconds", &p::expiresAtMilliseconds),
                    field("challenge", &p::challenge),
                    field("signature", &p::signature)};
}

struct pairingCodeAliasReply {
  std::uint16_t version = pairingRendezvousVersion;
  std::string status;
  std::string requestID;
  std::string code;
  std::uint64_t expiresAtMilliseconds = 0;
  friend bool operator==(const pairingCodeAliasReply&, const pairingCodeAliasReply&) = default;
};
constexpr auto jsonFields(const pairingCodeAliasReply*) {
  using namespace platform::json;
  using r = pairingCodeAliasReply;
  return std::tuple{field("version", &r::version), field("status", &r::status), field("requestID", &r::requestID),
                    field("code", &r::code), field("expiresAtMilliseconds", &r::expiresAtMilliseconds)};
}

struct pairingCodeAliasRequest {
  std::uint16_t version = 0;
  std::string serviceID;
  bytes serviceEpoch;
  std::string code;
  bytes challenge;
  friend bool operator==(const pairingCodeAliasRequest&, const pairingCodeAliasRequest&) = default;
};
constexpr auto jsonFields(const pairingCodeAliasRequest*) {
  using namespace platform::json;
  using r = pairingCodeAliasRequest;
  return std::tuple{field("version", &r::version), field("serviceID", &r::serviceID),
                    field("serviceEpoch", &r::serviceEpoch), field("code", &r::code),
                    field("challenge", &r::challenge)};
}

struct pairingCodeAliasEnvelope {
  std::uint16_t version = pairingRendezvousVersion;
  std::string status;
  std::string requestID;
  std::string invitationCode;
  std::uint64_t expiresAtMilliseconds = 0;
  friend bool operator==(const pairingCodeAliasEnvelope&, const pairingCodeAliasEnvelope&) = default;
};
constexpr auto jsonFields(const pairingCodeAliasEnvelope*) {
  using namespace platform::json;
  using e = pairingCodeAliasEnvelope;
  return std::tuple{field("version", &e::version), field("status", &e::status), field("requestID", &e::requestID),
                    field("invitationCode", &e::invitationCode),
                    field("expiresAtMilliseconds", &e::expiresAtMilliseconds)};
}

pairingCodeAliasReply pairingCodeAliasReplyUnavailable();
pairingCodeAliasEnvelope pairingCodeAliasEnvelopeUnavailable();

// Thirty bytes: four groups of five and one of six upper-case Crockford
// base32 symbols, "-" between the groups, the last symbol's value a
// multiple of 4.
bool validPairingInvitationLocator(std::string_view text);
// Exactly 8 ASCII digits.
bool validPairingCodeAlias(std::string_view text);
// The alias a 32-bit random value gives, or none when the value lies in the
// top part of the range that would bias the draw (rejection sampling).
std::optional<std::string> pairingCodeAliasFromRandom(std::uint32_t value);

std::string pairingCodeAliasPayload(const pairingCodeAliasPublication& publication);

}  // namespace registration
