// IP addresses, prefixes and address classes, without any socket.
//
// An address is 4 or 16 bytes plus an optional IPv6 zone. An IPv4 address
// written in IPv4-mapped IPv6 form (::ffff:a.b.c.d) stays 16 bytes until a
// caller asks for `unmapped()`, so a caller decides where the two meet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/platform/error.hpp"

namespace platform {

class ipAddress {
 public:
  ipAddress() = default;
  static ipAddress v4(std::array<std::uint8_t, 4> b);
  static ipAddress v6(std::array<std::uint8_t, 16> b, std::string zone = {});

  // Dotted IPv4 (no leading zeros) or IPv6 text, optionally with "%zone".
  static std::optional<ipAddress> parse(std::string_view text);

  bool valid() const { return size_ != 0; }
  bool is4() const { return size_ == 4; }
  bool is6() const { return size_ == 16; }
  bool is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address, else the address itself.
  ipAddress unmapped() const;
  const std::string& zone() const { return zone_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return size_; }

  // Classes of the unmapped address.
  bool isLoopback() const;     // 127.0.0.0/8, ::1
  bool isPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isMulticast() const;    // 224.0.0.0/4, ff00::/8
  bool isUnspecified() const;  // 0.0.0.0, ::
  bool isLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10

  // Standard text: dotted IPv4, RFC 5952 IPv6 (with "%zone" when set).
  std::string text() const;

  friend bool operator==(const ipAddress& a, const ipAddress& b) {
    return a.size_ == b.size_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
  }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t size_ = 0;
  std::string zone_;
};

class ipPrefix {
 public:
  // "address/length"; the address may not carry a zone. The stored address is
  // masked to the length (host bits cleared). An IPv4-mapped address is taken
  // as IPv4 with the length reduced by 96.
  static std::optional<ipPrefix> parse(std::string_view text);

  const ipAddress& address() const { return address_; }
  // The address as written, before masking (unmapped like `address`).
  const ipAddress& writtenAddress() const { return written_; }
  int length() const { return length_; }
  // True for an address of the same family (after unmapping) inside the prefix.
  bool contains(const ipAddress& a) const;
  std::string text() const;

 private:
  ipAddress address_;
  ipAddress written_;
  int length_ = 0;
};

}  // namespace platform
