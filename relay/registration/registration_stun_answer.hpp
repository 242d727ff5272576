// The STUN Binding responder's decision for one datagram that passed the
// size check and both rate limiters: the Binding success response to send
// back, or nothing (the datagram is dropped silently).
//
// Only plain, unauthenticated Binding requests are answered: the datagram
// must be exactly one message, class request, method Binding, with no
// USERNAME and no MESSAGE-INTEGRITY, and its first FINGERPRINT (if any) must
// verify. Every other attribute is ignored. The answer carries the request's
// transaction ID, XOR-MAPPED-ADDRESS of the source and FINGERPRINT, in this
// order, and nothing else. No error responses. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "relay/platform/bytes.hpp"
#include "relay/platform/stun/stun_codec.hpp"

namespace registration {

// One byte more than the largest datagram that is looked at, so that a
// longer one is seen to fill the buffer.
inline constexpr std::size_t registrationSTUNBufferBytes = 577;
inline constexpr std::size_t registrationSTUNMinimumBytes = 20;
inline constexpr std::size_t registrationSTUNMaximumBytes = 576;

constexpr bool registrationSTUNSizeAccepted(std::size_t n) {
  return n >= registrationSTUNMinimumBytes && n <= registrationSTUNMaximumBytes;
}

// An IPv4 client on a dual-stack socket arrives as ::ffff:a.b.c.d; it is
// answered (and rationed) as the IPv4 address it is.
platform::stun::address registrationSTUNSource(const platform::stun::address& source);

// The answer's bytes, or nullopt to drop. `source` as registrationSTUNSource gives it.
std::optional<platform::bytes> registrationSTUNAnswer(platform::byteView datagram,
                                                      const platform::stun::address& source);

}  // namespace registration
