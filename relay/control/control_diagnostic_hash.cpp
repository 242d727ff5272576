/*
 * Hashes lower-cased text with SHA-256 and renders the digest as hex: all 32 bytes for the full
 * form, the first 6 bytes for the short form, so the short hash is a prefix of the full one.
 */
#include "relay/control/control_diagnostic_hash.hpp"

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/unicode.hpp"

namespace control {

std::array<std::uint8_t, 32> controlDiagnosticHash(std::string_view text) {
  return platform::sha256(platform::asBytes(platform::lowerCase(text)));
}

std::string fullDiagnosticHash(std::string_view text) {
  auto digest = controlDiagnosticHash(text);
  return platform::encodeHex(digest);
}

std::string shortDiagnosticHash(std::string_view text) {
  auto digest = controlDiagnosticHash(text);
  // 6 bytes give 12 hex characters.
  return platform::encodeHex(platform::byteView(digest.data(), 6));
}

}  // namespace control
