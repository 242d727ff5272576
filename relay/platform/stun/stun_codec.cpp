/*
 * Encodes and decodes STUN messages, their attribute values and ChannelData frames. decode checks
 * the header and walks the attributes into a message whose values and raw bytes are views into the
 * caller's datagram. The check functions rebuild the prefix each check covers with coveredPrefix,
 * then verify MESSAGE-INTEGRITY or FINGERPRINT. builder appends attributes to its own buffer
 * through grow and rewrites the header length after each one, so an integrity or fingerprint
 * attribute added last is computed over exactly the bytes before it. An overflow in grow is
 * sticky: later adds do nothing, view is empty and finish fails.
 */
#include "relay/platform/stun/stun_codec.hpp"

#include <cstdio>
#include <cstring>

#include "relay/platform/crypto.hpp"

namespace platform::stun {

const error errNotStun = namedError("not a STUN message");
const error errMalformed = namedError("malformed STUN message");

namespace {

// get16 and get32 read big-endian (network order) values, and put16 and put32 write them; every
// caller has already checked that the bytes exist.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// Rounds up to the 4-byte attribute alignment: 0 gives 0, 3 gives 4, 4 gives 4 and 5 gives 8.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The message from its start to `end`, with the header length rewritten as
// if the message ended `tail` bytes after `end`: what MI and FINGERPRINT cover.
bytes coveredPrefix(const message& m, std::size_t end, std::size_t tail) {
  bytes b(m.raw.begin(), m.raw.begin() + static_cast<std::ptrdiff_t>(end));
  // Only the copy is patched, never m.raw. Example: a FINGERPRINT at offset 100 with tail 8 gives
  // 100 + 8 - 20 = 88, the length the sender wrote when FINGERPRINT was last, whatever follows it.
  put16(b.data() + 2, static_cast<std::uint16_t>(end + tail - headerSize));
  return b;
}

result<address> decodeAddressValue(byteView v, const transactionId* xorId) {
  // The first byte must be zero, and 4 bytes are needed for the family and port before any address
  // bytes.
  if (v.size() < 4 || v[0] != 0) return errMalformed;
  const std::uint8_t family = v[1];
  address a;
  a.family = family;
  // Only the two known families are accepted, each at its exact size: 8 bytes for IPv4 and 20 for
  // IPv6.
  if (family == familyIpv4) {
    if (v.size() != 8) return errMalformed;
  } else if (family == familyIpv6) {
    if (v.size() != 20) return errMalformed;
  } else {
    return errMalformed;
  }
  a.port = get16(v.data() + 2);
  // Only ipSize bytes are copied. The rest of ip stays zero from its initializer, so the defaulted
  // operator== compares equal IPv4 addresses as equal.
  std::memcpy(a.ip.data(), v.data() + 4, a.ipSize());
  // The port is XORed with the cookie's high 16 bits, for example 32853 (0x8055) ^ 0x2112 =
  // 0xA147. The address is XORed with the cookie followed by the transaction id, so IPv4 uses only
  // the cookie bytes.
  if (xorId) {
    a.port ^= static_cast<std::uint16_t>(magicCookie >> 16);
    std::uint8_t mask[16];
    put32(mask, magicCookie);
    std::memcpy(mask + 4, xorId->data(), 12);
    for (std::size_t i = 0; i < a.ipSize(); ++i) a.ip[i] ^= mask[i];
  }
  return a;
}

}  // namespace

// Bytes 4 to 15 of ip stay zero, matching what decoding produces.
address address::ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  address a;
  a.family = familyIpv4;
  std::memcpy(a.ip.data(), octets.data(), 4);
  a.port = port;
  return a;
}

address address::ipv6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port) {
  address a;
  a.family = familyIpv6;
  a.ip = octets;
  a.port = port;
  return a;
}

std::string address::ipText() const {
  char buf[64];
  if (isIpv4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return buf;
  }
  // RFC 5952: lower-case hex, leading zeros dropped, the longest run (first
  // on ties) of two or more zero groups shown as "::".
  std::uint16_t g[8];
  // Each group is the big-endian 16-bit value of two address bytes.
  for (int i = 0; i < 8; ++i) g[i] = get16(ip.data() + 2 * i);
  int bestStart = -1, bestLen = 0;
  // Finds zero runs. The strict > keeps the first of two equal runs, and a single zero group is
  // never chosen. Example: groups 2001 db8 0 0 1 0 0 1 have two runs of length 2, so the one at
  // group 2 wins.
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) { bestStart = i; bestLen = j - i; }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // At the chosen run, "::" is emitted and i jumps to the run's last group, so the loop's ++i
    // resumes after the run.
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // A separator is added only when the output does not already end in ':', which stops "::" from
    // becoming ":::". The empty check stops a leading colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

// IPv6 text is bracketed so that the port's colon cannot be mistaken for part of the address.
std::string address::text() const {
  if (isIpv4()) return ipText() + ":" + std::to_string(port);
  return "[" + ipText() + "]:" + std::to_string(port);
}

// Linear scan that returns the first match, so later duplicates of a type are never seen by find
// or has.
const attribute* message::find(std::uint16_t attributeType) const {
  for (const auto& a : attributes)
    if (a.type == attributeType) return &a;
  return nullptr;
}

result<message> decode(byteView d) {
  // These checks run before any field is read and give errNotStun: shorter than the header, either
  // of the top two bits set, or the wrong cookie.
  if (d.size() < headerSize || (d[0] & 0xC0) != 0 || get32(d.data() + 4) != magicCookie)
    return errNotStun;
  message m;
  m.type = get16(d.data());
  m.method = methodOf(m.type);
  m.cls = classOf(m.type);
  m.length = get16(d.data() + 2);
  // The declared length must be a multiple of 4 and fit in the datagram. raw then stops at that
  // length, leaving any trailing bytes out.
  if (m.length % 4 != 0 || headerSize + m.length > d.size()) return errMalformed;
  std::memcpy(m.id.data(), d.data() + 8, 12);
  m.raw = d.first(headerSize + m.length);

  bool afterIntegrity = false;
  std::size_t pos = headerSize;
  std::size_t count = 0;
  const std::size_t end = m.raw.size();
  while (pos < end) {
    // Each attribute needs its 4-byte header. count also includes attributes skipped after
    // MESSAGE-INTEGRITY, so the cap bounds the loop itself.
    if (end - pos < 4 || ++count > maxAttributes) return errMalformed;
    const std::uint16_t type = get16(d.data() + pos);
    const std::size_t len = get16(d.data() + pos + 2);
    // The padded value must fit inside the declared message, not just the datagram. Example: a
    // length of 3 needs 4 bytes after the header.
    if (padded(len) > end - pos - 4) return errMalformed;
    // MESSAGE-INTEGRITY itself is kept because the flag is set after this push. The offset is
    // recorded for coveredPrefix, and the value is the unpadded view into d.
    if (!afterIntegrity || type == attr::messageIntegritySha256 || type == attr::fingerprint)
      m.attributes.push_back({type, d.subspan(pos + 4, len), pos});
    if (type == attr::messageIntegrity) afterIntegrity = true;
    pos += 4 + padded(len);
  }
  return m;
}

// The tail is 8, FINGERPRINT's header plus its 4-byte value. The CRC32 of the rewritten prefix is
// XORed with fingerprintXor before comparing.
bool checkFingerprint(const message& m) {
  const attribute* fp = m.find(attr::fingerprint);
  if (!fp || fp->value.size() != 4) return false;
  const bytes covered = coveredPrefix(m, fp->offset, 8);
  return (crc32(covered) ^ fingerprintXor) == get32(fp->value.data());
}

// The tail is 24, the header plus the 20-byte HMAC. The key is used exactly as given.
bool checkMessageIntegrity(const message& m, byteView key) {
  const attribute* mi = m.find(attr::messageIntegrity);
  if (!mi || mi->value.size() != messageIntegritySize) return false;
  const bytes covered = coveredPrefix(m, mi->offset, 4 + messageIntegritySize);
  const auto mac = hmacSha1(key, covered);
  return constantTimeEqual(mac, mi->value);
}

std::array<std::uint8_t, 16> longTermKey(std::string_view username, std::string_view realm,
                                         std::string_view password) {
  std::string text;
  // The extra 2 covers the two ':' separators.
  text.reserve(username.size() + realm.size() + password.size() + 2);
  text.append(username).append(":").append(realm).append(":").append(password);
  return md5(asBytes(text));
}

result<address> decodeAddress(byteView value) { return decodeAddressValue(value, nullptr); }
result<address> decodeXorAddress(byteView value, const transactionId& id) {
  return decodeAddressValue(value, &id);
}

result<std::uint32_t> decodeUint32(byteView value) {
  if (value.size() != 4) return errMalformed;
  return get32(value.data());
}

// The class is the low 3 bits of byte 2 and the number is byte 3, so 420 is class 4, number 20.
// Codes outside 300..699 are refused. The reason is the rest of the value, unpadded, and may be
// empty.
result<errorCodeValue> decodeErrorCode(byteView value) {
  if (value.size() < 4) return errMalformed;
  const int cls = value[2] & 0x07;
  const int number = value[3];
  if (cls < 3 || cls > 6 || number > 99) return errMalformed;
  errorCodeValue e;
  e.code = cls * 100 + number;
  e.reason = asText(value.subspan(4));
  return e;
}

// Each listed type takes 2 bytes. An empty value gives an empty list.
result<std::vector<std::uint16_t>> decodeUnknownAttributes(byteView value) {
  if (value.size() % 2 != 0) return errMalformed;
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < value.size(); i += 2) out.push_back(get16(value.data() + i));
  return out;
}

// The number is in the first two bytes; the last two are ignored.
result<std::uint16_t> decodeChannelNumber(byteView value) {
  if (value.size() != 4) return errMalformed;
  return get16(value.data());
}

// The protocol is the first byte; the other three are ignored.
result<std::uint8_t> decodeRequestedTransport(byteView value) {
  if (value.size() != 4) return errMalformed;
  return value[0];
}

result<std::uint8_t> decodeAddressFamily(byteView value) {
  if (value.size() != 4) return errMalformed;
  return value[0];
}

// The value must be exactly 1 byte, and the high bit is the R flag.
result<bool> decodeEvenPort(byteView value) {
  if (value.size() != 1) return errMalformed;
  return (value[0] & 0x80) != 0;
}

// Returns the number of bytes written, 8 or 20. Any family other than IPv4 is written with 16
// address bytes.
std::size_t writeXorAddress(std::span<std::uint8_t> out, const address& a, const transactionId& id) {
  const std::size_t n = 4 + a.ipSize();
  out[0] = 0;
  out[1] = a.family;
  put16(out.data() + 2, static_cast<std::uint16_t>(a.port ^ (magicCookie >> 16)));
  std::uint8_t mask[16];
  put32(mask, magicCookie);
  std::memcpy(mask + 4, id.data(), 12);
  for (std::size_t i = 0; i < a.ipSize(); ++i) out[4 + i] = a.ip[i] ^ mask[i];
  return n;
}

// out must hold at least 20 bytes.
void writeHeader(std::span<std::uint8_t> out, std::uint16_t type, std::uint16_t length,
                 const transactionId& id) {
  put16(out.data(), type);
  put16(out.data() + 2, length);
  put32(out.data() + 4, magicCookie);
  std::memcpy(out.data() + 8, id.data(), 12);
}

// Starts as a bare header with length 0, which each add then updates.
builder::builder(std::uint16_t type, const transactionId& id) : id_(id) {
  buf_.reserve(128);
  buf_.resize(headerSize);
  writeHeader(buf_, type, 0, id);
}

// Returns the start of a zeroed region of 4 + padded(n) bytes at the end, or null once overflowed.
// The new body length must fit the 16-bit header field, and n must fit the attribute's length
// field. Example: after one 0xFFF0 value the body is 0xFFF4, so a second one overflows.
std::uint8_t* builder::grow(std::size_t n) {
  if (overflow_) return nullptr;
  if (buf_.size() + padded(n) + 4 - headerSize > 0xFFFF || n > 0xFFFF) {
    overflow_ = true;
    return nullptr;
  }
  const std::size_t at = buf_.size();
  // Zero-filling makes the padding zero and leaves MI and FINGERPRINT values zero until they are
  // written.
  buf_.resize(at + 4 + padded(n), 0);
  return buf_.data() + at;
}

// Called after every attribute, so view() always shows a consistent header.
void builder::setLength() { put16(buf_.data() + 2, static_cast<std::uint16_t>(buf_.size() - headerSize)); }

builder& builder::add(std::uint16_t type, byteView value) {
  std::uint8_t* p = grow(value.size());
  if (!p) return *this;
  put16(p, type);
  put16(p + 2, static_cast<std::uint16_t>(value.size()));
  // memcpy with a null pointer is undefined even for size 0, and an empty view's data() may be
  // null.
  if (!value.empty()) std::memcpy(p + 4, value.data(), value.size());
  setLength();
  return *this;
}

builder& builder::addUint32(std::uint16_t type, std::uint32_t value) {
  std::uint8_t v[4];
  put32(v, value);
  return add(type, v);
}

builder& builder::addXorAddress(std::uint16_t type, const address& a) {
  std::uint8_t v[20];
  const std::size_t n = writeXorAddress(v, a, id_);
  return add(type, byteView(v, n));
}

builder& builder::addAddress(std::uint16_t type, const address& a) {
  // Plain layout: a zero byte, the family, the port, then the address, with no XOR.
  std::uint8_t v[20] = {0, a.family};
  put16(v + 2, a.port);
  std::memcpy(v + 4, a.ip.data(), a.ipSize());
  return add(type, byteView(v, 4 + a.ipSize()));
}

// Bytes 0 and 1 stay zero. code / 100 is the class and code % 100 the number, so 420 becomes 4 and
// 20. add pads the reason.
builder& builder::addErrorCode(int code, std::string_view reason) {
  bytes v(4 + reason.size());
  v[2] = static_cast<std::uint8_t>(code / 100);
  v[3] = static_cast<std::uint8_t>(code % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  return add(attr::errorCode, v);
}

builder& builder::addUnknownAttributes(std::span<const std::uint16_t> types) {
  bytes v(types.size() * 2);
  for (std::size_t i = 0; i < types.size(); ++i) put16(v.data() + 2 * i, types[i]);
  return add(attr::unknownAttributes, v);
}

// The channel fills the first two bytes, and the last two stay zero.
builder& builder::addChannelNumber(std::uint16_t channel) {
  std::uint8_t v[4] = {};
  put16(v, channel);
  return add(attr::channelNumber, v);
}

builder& builder::addRequestedTransport(std::uint8_t protocol) {
  std::uint8_t v[4] = {protocol, 0, 0, 0};
  return add(attr::requestedTransport, v);
}

builder& builder::addAddressFamily(std::uint16_t type, std::uint8_t family) {
  std::uint8_t v[4] = {family, 0, 0, 0};
  return add(type, v);
}

// A 1-byte value; add pads it to 4.
builder& builder::addEvenPort(bool reserve) {
  std::uint8_t v[1] = {static_cast<std::uint8_t>(reserve ? 0x80 : 0)};
  return add(attr::evenPort, v);
}

// The header length is set to include this attribute before the HMAC is taken over the bytes
// before it. That matches the prefix checkMessageIntegrity rebuilds with tail 24. Anything added
// later is not covered.
builder& builder::addMessageIntegrity(byteView key) {
  std::uint8_t* p = grow(messageIntegritySize);
  if (!p) return *this;
  // at is an index rather than a pointer, and buf_ is not resized between grow and the HMAC.
  const std::size_t at = static_cast<std::size_t>(p - buf_.data());
  put16(p, attr::messageIntegrity);
  put16(p + 2, messageIntegritySize);
  setLength();
  const auto mac = hmacSha1(key, byteView(buf_.data(), at));
  std::memcpy(buf_.data() + at + 4, mac.data(), mac.size());
  return *this;
}

// Same order as MESSAGE-INTEGRITY: the length includes this 8-byte attribute, then the CRC32
// covers everything before it.
builder& builder::addFingerprint() {
  std::uint8_t* p = grow(4);
  if (!p) return *this;
  const std::size_t at = static_cast<std::size_t>(p - buf_.data());
  put16(p, attr::fingerprint);
  put16(p + 2, 4);
  setLength();
  put32(buf_.data() + at + 4, crc32(byteView(buf_.data(), at)) ^ fingerprintXor);
  return *this;
}

byteView builder::view() const {
  // An empty view is the only sign of overflow here.
  if (overflow_) return {};
  return buf_;
}

// Rvalue-qualified: the buffer is moved out, so the builder is spent afterwards.
result<bytes> builder::finish() && {
  if (overflow_) return makeError("STUN message too long");
  return std::move(buf_);
}

result<channelData> decodeChannelData(byteView d) {
  // looksLikeChannelData requires at least 4 bytes, so d.size() - 4 cannot wrap. Bytes after the
  // payload, such as UDP padding, are ignored.
  if (!looksLikeChannelData(d)) return errMalformed;
  channelData c;
  c.channel = get16(d.data());
  const std::size_t len = get16(d.data() + 2);
  if (len > d.size() - 4) return errMalformed;
  c.payload = d.subspan(4, len);
  return c;
}

// out must hold 4 bytes. length is the payload size without padding.
void writeChannelDataHeader(std::span<std::uint8_t> out, std::uint16_t channel, std::uint16_t length) {
  put16(out.data(), channel);
  put16(out.data() + 2, length);
}

// Codes not listed get the generic "Error".
std::string_view defaultReason(int code) {
  switch (code) {
    case 300: return "Try Alternate";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 420: return "Unknown Attribute";
    case 437: return "Allocation Mismatch";
    case 438: return "Stale Nonce";
    case 440: return "Address Family not Supported";
    case 441: return "Wrong Credentials";
    case 442: return "Unsupported Transport Protocol";
    case 443: return "Peer Address Family Mismatch";
    case 486: return "Allocation Quota Reached";
    case 500: return "Server Error";
    case 508: return "Insufficient Capacity";
    default: return "Error";
  }
}

}  // namespace platform::stun
