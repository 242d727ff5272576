// `setup`: creates a service's owner-only state directory with a fresh
// service identity and, for an independent relay, its relay files. It never
// overwrites a file, and prints no secret.
#include <cstdio>
#include <string>
#include <vector>

#include "relay/cmd/setup/checks.hpp"
#include "relay/cmd/setup/flags.hpp"
#include "relay/cmd/setup/initialize.hpp"

// Parses the flags into setupSettings, checks them, then hands them to initialize with the real
// file operations and systemRandom. Exit status is 0 for success or help, 2 for usage errors and 1
// for a failed initialize.
int main(int argc, char** argv) {
  setup::setupSettings s;
  std::string stun;
  setup::flagSet flags("setup");
  flags.text("directory", &s.directory, "", "Persistent owner-only service directory");
  flags.text("role", &s.role, "", "registration or relay");
  flags.text("control-url", &s.controlURL, "", "Public HTTPS /v2/control URL");
  // Only the name and the relay TCP port have non-empty defaults.
  flags.text("name", &s.providerName, "ZellQuarry", "Provider display name");
  flags.text("relay-host", &s.relayHost, "", "Public relay host");
  flags.integer("relay-tcp-port", &s.relayTCPPort, 443, "Public relay TCP port");
  flags.text("stun-servers", &stun, "", "Registration discovery endpoints, comma-separated DNS host:port pairs");

  // Skips argv[0]; the argc check keeps the range empty when argc is 0.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const setup::flagOutcome parsed = flags.parse(args);
  if (parsed.status == setup::flagOutcome::kind::help) {
    std::fputs(flags.usage().c_str(), stderr);
    return 0;
  }
  if (parsed.status == setup::flagOutcome::kind::syntaxError) {
    // The parser's message comes first, then the usage text.
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), flags.usage().c_str());
    return 2;
  }

  // Only the directory is checked here.
  if (s.directory.empty()) {
    std::fputs("persistent directory required\n", stderr);
    return 2;
  }
  // Runs even when the flag is absent, on an empty string.
  s.stunEntries = setup::splitSTUNList(stun);

  setup::systemFileOps files;
  if (setup::error err = setup::initialize(s, {files, setup::systemRandom})) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  // A fixed message that carries no secret value.
  std::puts(
      "Service identity preserved. Relay client settings, when applicable, are in the private "
      "client-connection.json file.");
  return 0;
}
