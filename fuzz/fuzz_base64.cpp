// Strict base64 decoding admits exactly one text per byte string, so any text
// that decodes must come back unchanged from the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/platform/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = platform::decodeBase64(text)) {
    if (platform::encodeBase64(*decoded) != text) std::abort();
  }
  if (auto decoded = platform::decodeBase64URL(text)) {
    if (platform::encodeBase64URL(*decoded) != text) std::abort();
  }
  return 0;
}
