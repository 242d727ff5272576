// Stateless NONCE values: a nonce carries its own expiry and a MAC over the
// expiry and the client's address, so checking one needs no table and a
// nonce cannot be moved to another client. The secret is per server, so a
// restart makes every old nonce stale. Thread-safe after construction.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::turn {

class nonceIssuer {
 public:
  nonceIssuer();  // random secret
  explicit nonceIssuer(const std::array<std::uint8_t, 32>& secret) : secret_(secret) {}

  // Valid until `expiresAtUnix` (seconds); 48 lower-case hex characters.
  std::string issue(std::string_view client, std::int64_t expiresAtUnix) const;
  // True when `nonce` was issued for `client` and `nowUnix` is before its expiry.
  bool valid(std::string_view nonce, std::string_view client, std::int64_t nowUnix) const;

 private:
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace platform::turn
