/*
 * Stores an IP address as 4 or 16 bytes in a fixed array with a size and, for IPv6, a zone, and
 * defines CIDR prefixes on top of it. Text is parsed with inet_pton and written with inet_ntop.
 * Each classification first unmaps ::ffff:a.b.c.d, so a mapped address is judged by its IPv4
 * ranges. ipPrefix::parse clears the host bits but keeps the address as written, and turns a
 * mapped prefix into an IPv4 one; contains compares the leading bits.
 */
#include "relay/platform/net.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace platform {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:0:0/96.
constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool inRange4(const std::uint8_t* b, std::uint8_t first, std::uint8_t mask, std::uint8_t value) {
  return b[0] == first && (b[1] & mask) == value;
}

}  // namespace

ipAddress ipAddress::v4(std::array<std::uint8_t, 4> b) {
  ipAddress a;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  a.size_ = 4;
  return a;
}

ipAddress ipAddress::v6(std::array<std::uint8_t, 16> b, std::string zone) {
  ipAddress a;
  a.bytes_ = b;
  a.size_ = 16;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<ipAddress> ipAddress::parse(std::string_view text) {
  // Over-long input is refused before any copy is made. A '%' splits off the zone, which must not
  // be empty, and text without ':' is read as IPv4, which may not carry a zone.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string host(text);
  std::string zone;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  if (host.find(':') == std::string::npos) {
    if (!zone.empty()) return std::nullopt;
    std::array<std::uint8_t, 4> b{};
    // inet_pton takes only four decimal octets without leading zeros.
    if (inet_pton(AF_INET, host.c_str(), b.data()) != 1) return std::nullopt;
    return v4(b);
  }
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, host.c_str(), b.data()) != 1) return std::nullopt;
  return v6(b, std::move(zone));
}

bool ipAddress::is4In6() const {
  return size_ == 16 && std::memcmp(bytes_.data(), mappedPrefix.data(), 12) == 0;
}

ipAddress ipAddress::unmapped() const {
  if (!is4In6()) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool ipAddress::isLoopback() const {
  ipAddress a = unmapped();
  if (a.is4()) return a.bytes_[0] == 127;
  if (!a.is6()) return false;
  // IPv6 loopback is ::1 only: fifteen zero bytes, then 1. IPv4 loopback is all of 127/8.
  for (int i = 0; i < 15; ++i)
    if (a.bytes_[i]) return false;
  return a.bytes_[15] == 1;
}

bool ipAddress::isPrivate() const {
  ipAddress a = unmapped();
  const std::uint8_t* b = a.bytes_.data();
  // IPv4 private means 10/8, 172.16/12 or 192.168/16. IPv6 private means the unique-local range
  // fc00::/7.
  if (a.is4()) return b[0] == 10 || inRange4(b, 172, 0xf0, 16) || inRange4(b, 192, 0xff, 168);
  return a.is6() && (b[0] & 0xfe) == 0xfc;
}

bool ipAddress::isMulticast() const {
  ipAddress a = unmapped();
  // IPv4 multicast is 224/4 and IPv6 multicast is ff00::/8.
  if (a.is4()) return (a.bytes_[0] & 0xf0) == 0xe0;
  return a.is6() && a.bytes_[0] == 0xff;
}

bool ipAddress::isUnspecified() const {
  ipAddress a = unmapped();
  if (!a.valid()) return false;
  for (std::size_t i = 0; i < a.size_; ++i)
    if (a.bytes_[i]) return false;
  return true;
}

bool ipAddress::isLinkLocalUnicast() const {
  ipAddress a = unmapped();
  if (a.is4()) return a.bytes_[0] == 169 && a.bytes_[1] == 254;
  // IPv4 link-local is 169.254/16 and IPv6 link-local is fe80::/10.
  return a.is6() && a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
}

std::string ipAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is4()) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return buf;
  }
  if (!is6()) return "invalid IP";
  if (is4In6()) {
    // Keep the mapped form recognisable as such.
    char v4buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, bytes_.data() + 12, v4buf, sizeof v4buf);
    // A mapped address is written as "::ffff:" followed by dotted IPv4, with the zone appended if
    // one is set.
    std::string s = std::string("::ffff:") + v4buf;
    if (!zone_.empty()) s += "%" + zone_;
    return s;
  }
  inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

std::optional<ipPrefix> ipPrefix::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = ipAddress::parse(text.substr(0, slash));
  // A prefix may not carry a zone.
  if (!address || !address->zone().empty()) return std::nullopt;
  std::string_view lengthText = text.substr(slash + 1);
  if (lengthText.empty() || lengthText.size() > 3) return std::nullopt;
  // The length is one to three digits with no leading zero, so "/0" is accepted and "/08" is
  // refused.
  if (lengthText.size() > 1 && lengthText[0] == '0') return std::nullopt;
  int length = -1;
  auto [ptr, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  if (ec != std::errc() || ptr != lengthText.data() + lengthText.size()) return std::nullopt;
  int bits = static_cast<int>(address->size() * 8);
  if (length < 0 || length > bits) return std::nullopt;
  if (address->is4In6()) {
    if (length < 96) return std::nullopt;
    address = address->unmapped();
    length -= 96;
    bits = 32;
  }
  std::array<std::uint8_t, 16> masked{};
  std::memcpy(masked.data(), address->data(), address->size());
  for (int i = 0; i < bits; ++i)
    if (i >= length) masked[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
  ipPrefix p;
  p.written_ = *address;
  if (address->is4()) p.address_ = ipAddress::v4({masked[0], masked[1], masked[2], masked[3]});
  else p.address_ = ipAddress::v6(masked);
  p.length_ = length;
  return p;
}

bool ipPrefix::contains(const ipAddress& candidate) const {
  ipAddress a = candidate.unmapped();
  // The candidate is unmapped first, so a mapped address can match an IPv4 prefix. A family
  // mismatch or a zoned candidate never matches, and a length of 0 matches every address of the
  // same family.
  if (a.size() != address_.size() || !a.zone().empty()) return false;
  for (int i = 0; i < length_; ++i) {
    std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (i % 8));
    if ((a.data()[i / 8] & bit) != (address_.data()[i / 8] & bit)) return false;
  }
  return true;
}

std::string ipPrefix::text() const { return address_.text() + "/" + std::to_string(length_); }

}  // namespace platform
