// The diagnostic hashes: one-way keys for account, device and address
// identifiers. `fullDiagnosticHash` is the hashed account and device key of the
// whole system; `shortDiagnosticHash` appears only in log lines. Each hashes
// the text lower-cased per code point, so letter case never splits a key.
// Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace control {

// SHA-256 over the UTF-8 bytes of the lower-cased text.
std::array<std::uint8_t, 32> controlDiagnosticHash(std::string_view text);
// The 32 bytes as 64 lower-case hex characters.
std::string fullDiagnosticHash(std::string_view text);
// The first 6 bytes as 12 lower-case hex characters.
std::string shortDiagnosticHash(std::string_view text);

}  // namespace control
