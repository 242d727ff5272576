// STUN message codec (RFC 8489) with the TURN attributes of RFC 8656.
//
// Decoding is bounds-checked throughout: a `message` is a view into the
// caller's datagram (attribute values point into it), so the datagram must
// outlive the message. Encoding goes through `builder`, which owns its
// buffer. Every function is pure and thread-safe; no function allocates more
// than the message it builds or the attribute list it returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"

namespace platform::stun {

inline constexpr std::uint32_t magicCookie = 0x2112A442;
inline constexpr std::size_t headerSize = 20;
inline constexpr std::uint32_t fingerprintXor = 0x5354554E;
inline constexpr std::size_t messageIntegritySize = 20;

enum class messageClass : std::uint8_t {
  request = 0,
  indication = 1,
  successResponse = 2,
  errorResponse = 3,
};

namespace method {
inline constexpr std::uint16_t binding = 0x001;
inline constexpr std::uint16_t allocate = 0x003;
inline constexpr std::uint16_t refresh = 0x004;
inline constexpr std::uint16_t send = 0x006;
inline constexpr std::uint16_t data = 0x007;
inline constexpr std::uint16_t createPermission = 0x008;
inline constexpr std::uint16_t channelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t mappedAddress = 0x0001;
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t messageIntegrity = 0x0008;
inline constexpr std::uint16_t errorCode = 0x0009;
inline constexpr std::uint16_t unknownAttributes = 0x000A;
inline constexpr std::uint16_t channelNumber = 0x000C;
inline constexpr std::uint16_t lifetime = 0x000D;
inline constexpr std::uint16_t xorPeerAddress = 0x0012;
inline constexpr std::uint16_t data = 0x0013;
inline constexpr std::uint16_t realm = 0x0014;
inline constexpr std::uint16_t nonce = 0x0015;
inline constexpr std::uint16_t xorRelayedAddress = 0x0016;
inline constexpr std::uint16_t requestedAddressFamily = 0x0017;
inline constexpr std::uint16_t evenPort = 0x0018;
inline constexpr std::uint16_t requestedTransport = 0x0019;
inline constexpr std::uint16_t dontFragment = 0x001A;
inline constexpr std::uint16_t messageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t passwordAlgorithm = 0x001D;
inline constexpr std::uint16_t userhash = 0x001E;
inline constexpr std::uint16_t xorMappedAddress = 0x0020;
inline constexpr std::uint16_t reservationToken = 0x0022;
inline constexpr std::uint16_t priority = 0x0024;
inline constexpr std::uint16_t useCandidate = 0x0025;
inline constexpr std::uint16_t additionalAddressFamily = 0x8000;
inline constexpr std::uint16_t addressErrorCode = 0x8001;
inline constexpr std::uint16_t passwordAlgorithms = 0x8002;
inline constexpr std::uint16_t alternateDomain = 0x8003;
inline constexpr std::uint16_t software = 0x8022;
inline constexpr std::uint16_t alternateServer = 0x8023;
inline constexpr std::uint16_t fingerprint = 0x8028;
inline constexpr std::uint16_t iceControlled = 0x8029;
inline constexpr std::uint16_t iceControlling = 0x802A;

// Types below 0x8000 must be understood by the receiver.
constexpr bool comprehensionRequired(std::uint16_t type) { return type < 0x8000; }
}  // namespace attr

// IANA protocol numbers carried by REQUESTED-TRANSPORT.
inline constexpr std::uint8_t transportUdp = 17;
inline constexpr std::uint8_t transportTcp = 6;
// Address families of XOR addresses and REQUESTED-ADDRESS-FAMILY.
inline constexpr std::uint8_t familyIpv4 = 0x01;
inline constexpr std::uint8_t familyIpv6 = 0x02;

using transactionId = std::array<std::uint8_t, 12>;

// The message type interleaves the 12 method bits with the two class bits.
constexpr std::uint16_t messageType(std::uint16_t m, messageClass c) {
  const auto cls = static_cast<std::uint16_t>(c);
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                    ((cls & 1) << 4) | ((cls & 2) << 7));
}
constexpr std::uint16_t methodOf(std::uint16_t type) {
  return static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
}
constexpr messageClass classOf(std::uint16_t type) {
  return static_cast<messageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
}

// An IP transport address as STUN carries it. IPv4 uses the first 4 bytes of `ip`.
struct address {
  std::uint8_t family = familyIpv4;
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  static address ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static address ipv6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port);
  bool isIpv4() const { return family == familyIpv4; }
  std::size_t ipSize() const { return isIpv4() ? 4 : 16; }
  // "a.b.c.d:port" or "[v6]:port" (RFC 5952 form): the one printer used for
  // keys and logs, so the same address always gives the same text.
  std::string text() const;
  std::string ipText() const;

  friend bool operator==(const address&, const address&) = default;
};

struct attribute {
  std::uint16_t type = 0;
  byteView value;           // unpadded value, inside the decoded datagram
  std::size_t offset = 0;   // of the attribute header, from the message start
};

struct message {
  std::uint16_t type = 0;
  std::uint16_t method = 0;
  messageClass cls = messageClass::request;
  std::uint16_t length = 0;  // declared length: bytes after the header
  transactionId id{};
  // In wire order. Attributes after MESSAGE-INTEGRITY other than
  // MESSAGE-INTEGRITY-SHA256 and FINGERPRINT are left out, as the RFC says
  // they must be ignored.
  std::vector<attribute> attributes;
  byteView raw;  // the header and the declared length, nothing after

  const attribute* find(std::uint16_t attributeType) const;  // first of the type, or null
  bool has(std::uint16_t attributeType) const { return find(attributeType) != nullptr; }
};

// Decoding errors (compare with `is`).
extern const error errNotStun;        // too short, top bits set or wrong cookie
extern const error errMalformed;      // lengths or padding do not fit, or too many attributes

// True when the first byte of a datagram can start a STUN message (0x00-0x03).
inline bool looksLikeStun(byteView datagram) {
  return datagram.size() >= headerSize && datagram[0] < 0x04;
}

// No real message carries more than a few dozen attributes; a 64 KB
// datagram can carry over 16000. Decoding refuses a message with more than
// this many (those after MESSAGE-INTEGRITY included) as malformed, so no
// caller's work per attribute can grow with a hostile datagram.
inline constexpr std::size_t maxAttributes = 128;

// Decodes the header and every attribute. Bytes after the declared length
// are not part of the message; callers that refuse them compare
// `raw.size()` with the datagram's.
result<message> decode(byteView datagram);

// FINGERPRINT check of the first FINGERPRINT attribute: false when there is
// none, its length is not 4 or the CRC does not match.
bool checkFingerprint(const message& m);
// MESSAGE-INTEGRITY (HMAC-SHA1) check of the first such attribute with `key`,
// constant time in the digest comparison; false when absent or malformed.
bool checkMessageIntegrity(const message& m, byteView key);

// Long-term credential key: MD5("username:realm:password"). The password is
// used as given (no SASLprep): callers pass already-normalised text.
std::array<std::uint8_t, 16> longTermKey(std::string_view username, std::string_view realm,
                                         std::string_view password);

// Attribute value decoders. Each checks the exact length the value needs.
result<address> decodeAddress(byteView value);                                // MAPPED-ADDRESS
result<address> decodeXorAddress(byteView value, const transactionId& id);    // XOR-*-ADDRESS
result<std::uint32_t> decodeUint32(byteView value);                           // LIFETIME, PRIORITY...
struct errorCodeValue {
  int code = 0;             // 300..699
  std::string_view reason;  // inside the datagram
};
result<errorCodeValue> decodeErrorCode(byteView value);
result<std::vector<std::uint16_t>> decodeUnknownAttributes(byteView value);
// CHANNEL-NUMBER: the number, RFFU bits ignored.
result<std::uint16_t> decodeChannelNumber(byteView value);
// REQUESTED-TRANSPORT: the protocol number.
result<std::uint8_t> decodeRequestedTransport(byteView value);
// REQUESTED-ADDRESS-FAMILY / ADDITIONAL-ADDRESS-FAMILY: the family byte.
result<std::uint8_t> decodeAddressFamily(byteView value);
// EVEN-PORT: the R (reserve) bit.
result<bool> decodeEvenPort(byteView value);

// Writes an XOR address value (8 or 20 bytes) into `out`, which must have room.
std::size_t writeXorAddress(std::span<std::uint8_t> out, const address& a, const transactionId& id);
// Writes a 20-byte header.
void writeHeader(std::span<std::uint8_t> out, std::uint16_t type, std::uint16_t length,
                 const transactionId& id);

// Builds one message. Attributes are appended in call order and padded with
// zero bytes; MESSAGE-INTEGRITY and FINGERPRINT are computed over what is
// there when they are added, so add them last (FINGERPRINT after MI).
// A value that would make the message too long makes `finish` fail.
class builder {
 public:
  builder(std::uint16_t type, const transactionId& id);

  builder& add(std::uint16_t type, byteView value);
  builder& addText(std::uint16_t type, std::string_view value) { return add(type, asBytes(value)); }
  builder& addUint32(std::uint16_t type, std::uint32_t value);
  builder& addXorAddress(std::uint16_t type, const address& a);
  builder& addAddress(std::uint16_t type, const address& a);  // plain MAPPED-ADDRESS form
  builder& addErrorCode(int code, std::string_view reason);
  builder& addUnknownAttributes(std::span<const std::uint16_t> types);
  builder& addChannelNumber(std::uint16_t channel);
  builder& addRequestedTransport(std::uint8_t protocol);
  builder& addAddressFamily(std::uint16_t type, std::uint8_t family);
  builder& addEvenPort(bool reserve);
  builder& addMessageIntegrity(byteView key);
  builder& addFingerprint();

  // The message so far, header length up to date; empty after an overflow.
  byteView view() const;
  result<bytes> finish() &&;

 private:
  void setLength();
  std::uint8_t* grow(std::size_t n);

  bytes buf_;
  transactionId id_;
  bool overflow_ = false;
};

// ChannelData (RFC 8656 section 12.4): a 4-byte header, channel number and
// length, then the payload. Over UDP the datagram may carry padding after
// the payload; a length beyond the datagram is malformed.
struct channelData {
  std::uint16_t channel = 0;
  byteView payload;
};
inline constexpr std::uint16_t channelMin = 0x4000;
inline constexpr std::uint16_t channelMax = 0x7FFF;
inline bool looksLikeChannelData(byteView datagram) {
  return datagram.size() >= 4 && datagram[0] >= 0x40 && datagram[0] <= 0x7F;
}
result<channelData> decodeChannelData(byteView datagram);
// Writes the 4-byte header in front of a payload.
void writeChannelDataHeader(std::span<std::uint8_t> out, std::uint16_t channel, std::uint16_t length);

// Reason phrases RFC 8489 and RFC 8656 suggest for the codes a server sends.
std::string_view defaultReason(int code);

}  // namespace platform::stun
