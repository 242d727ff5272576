#include "relay/service/control_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "relay/platform/encoding.hpp"
#include "relay/service/service_text.hpp"

namespace service {

using platform::error;
using platform::makeError;
using platform::result;

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool endsLiteral(char c) {
  return isJSONSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
}

struct fileCloser {
  platform::fileSystem& fs;
  int fd;
  ~fileCloser() { fs.close(fd); }
};

}  // namespace

std::size_t firstJSONValueLength(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  if (i == text.size()) return text.size();

  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    // A number or literal ends at the first byte that cannot continue it.
    while (i < text.size() && !endsLiteral(text[i])) ++i;
    return i;
  }
  std::size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // a stray closer: let the decoder refuse it
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

bool onlyJSONWhiteSpace(std::string_view text) {
  for (char c : text)
    if (!isJSONSpace(c)) return false;
  return true;
}

result<std::optional<relayControlConfig>> readRelayControlConfig(std::string_view rawPath,
                                                                 platform::fileSystem& fs) {
  const std::string path(trimSpace(rawPath));
  if (path.empty()) return std::optional<relayControlConfig>{};

  // Operators may point the flag at a link into a secrets directory, so the
  // link is followed; the checks below judge the opened file. O_NONBLOCK
  // keeps a FIFO at the path from stalling start-up (it fails the
  // regular-file test instead).
  auto fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return platform::wrap(fd.error(), "open " + path);
  fileCloser closeOnExit{fs, *fd};

  auto attributes = fs.fstat(*fd);
  if (!attributes) return platform::wrap(attributes.error(), "stat " + path);
  // Group bits are allowed so a deployment group can share the file.
  if (!S_ISREG(attributes->st_mode) || (attributes->st_mode & 007) != 0)
    return makeError("relay control config must be a regular file unreadable by other users");

  std::string text(relayControlConfigMaximumBytes, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    auto n = fs.read(*fd, {reinterpret_cast<std::uint8_t*>(text.data()) + filled, text.size() - filled});
    if (!n) return platform::wrap(n.error(), "decode relay control config");
    if (*n == 0) break;
    filled += *n;
  }
  text.resize(filled);

  const std::size_t valueEnd = firstJSONValueLength(text);
  auto file = platform::json::decode<relayControlConfigFile>(std::string_view(text).substr(0, valueEnd),
                                                             relayControlConfigMaximumBytes);
  if (!file) return platform::wrap(file.error(), "decode relay control config");
  if (!onlyJSONWhiteSpace(std::string_view(text).substr(valueEnd)))
    return makeError("relay control config contains trailing data");

  auto secret = platform::decodeBase64(file->turnSharedSecretBase64);
  if (!secret) return makeError("TURN shared secret is not valid base64");

  relayControlConfig config;
  config.turnSharedSecret = std::move(*secret);
  config.endpoints = std::move(file->endpoints);
  config.limits = file->limits;
  config.clientRollout = std::move(file->clientRollout);
  return std::optional<relayControlConfig>(std::move(config));
}

}  // namespace service
