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

struct fileCloser {
  platform::fileSystem& fs;
  int fd;
  ~fileCloser() { fs.close(fd); }
};

}  // namespace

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

  bool trailing = false;
  auto file = platform::json::decodeFirst<relayControlConfigFile>(text, relayControlConfigMaximumBytes, trailing);
  if (!file) return platform::wrap(file.error(), "decode relay control config");
  if (trailing) return makeError("relay control config contains trailing data");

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
