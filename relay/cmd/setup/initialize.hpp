// `initialize`: the setup tool's whole run after the flags, in a fixed order
// whose first failure ends it with its text: the control URL, the role, the
// relay host and port (role "relay" only), each STUN entry and then their
// count, the directory, the existing identity, and only then the secrets and
// the files. Nothing is ever overwritten: a directory whose identity matches
// the settings succeeds without writing anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/cmd/setup/file_ops.hpp"
#include "relay/cmd/setup/secrets.hpp"
#include "relay/cmd/setup/setup_error.hpp"

namespace setup {

struct setupSettings {
  std::string directory;
  std::string role;
  std::string controlURL;
  std::string providerName;
  std::int64_t relayTCPPort = 0;
  std::string relayHost;
  std::vector<std::string> stunEntries;  // the "stun-servers" pieces as given
};

// The operating system and the random source the run works through.
struct setupEnvironment {
  fileOps& files;
  randomSource random;
};

error initialize(const setupSettings& settings, const setupEnvironment& environment);

}  // namespace setup
