/*
 * Runs the setup: checks each setting, makes and checks the state directory, then either accepts
 * an existing matching identity or draws the secrets and writes the state files. checkSTUN turns
 * the STUN entries into endpoints. checkDirectory makes sure the path is a real directory.
 * writeState writes the files through writeNew with the identity last, then flushes the directory.
 */
#include "relay/cmd/setup/initialize.hpp"

#include <algorithm>

#include "relay/cmd/setup/checks.hpp"
#include "relay/cmd/setup/documents.hpp"
#include "relay/cmd/setup/identity_reader.hpp"
#include "relay/cmd/setup/json_writer.hpp"
#include "relay/cmd/setup/state_files.hpp"

namespace setup {
namespace {

constexpr std::size_t maximumSTUNEntries = 8;

std::string joinPath(const std::string& directory, const char* name) {
  // Avoids a doubled slash when the directory already ends in one.
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

result<std::vector<stunEndpoint>> checkSTUN(const setupSettings& s) {
  const error invalid("registration STUN requires distinct DNS host:port endpoints");
  std::vector<stunEndpoint> endpoints;
  for (std::size_t i = 0; i < s.stunEntries.size(); ++i) {
    const std::string& entry = s.stunEntries[i];
    stunEndpoint e;
    // With any role other than registration even one entry is refused. The first bad entry returns
    // before the count is checked.
    if (s.role != roleRegistration || !parseSTUNEntry(entry, e)) return invalid;
    // Duplicates are compared as given text against earlier entries, so "a:1" twice fails.
    if (std::find(s.stunEntries.begin(), s.stunEntries.begin() + static_cast<std::ptrdiff_t>(i), entry) !=
        s.stunEntries.begin() + static_cast<std::ptrdiff_t>(i))
      return invalid;
    endpoints.push_back(std::move(e));
  }
  // Zero entries pass and leave discovery off; one entry or more than eight fails. Nine valid
  // entries get the count text.
  if (endpoints.size() == 1 || endpoints.size() > maximumSTUNEntries)
    return error("configure at least two STUN endpoints, or explicitly leave discovery disabled");
  return endpoints;
}

error checkDirectory(fileOps& files, const std::string& directory) {
  if (error err = makeDirectories(files, directory)) return err;
  // A trailing "/" would make lstat follow a final link.
  std::string examined = directory;
  while (examined.size() > 1 && examined.back() == '/') examined.pop_back();
  auto st = files.linkStatus(examined);
  if (!st) return st.error();
  // A link to a directory is refused as well as any non-directory.
  if (!S_ISDIR(st->st_mode)) return error("state directory must be a real directory");
  return {};
}

// Draws the secrets and writes the files, the identity last so that its
// presence marks a completed run.
error writeState(const setupSettings& s, const setupEnvironment& env, const std::vector<stunEndpoint>& stun) {
  // Every secret is drawn before any file is written, so a random-source failure leaves no files.
  auto seed = newIdentitySeed(env.random);
  if (!seed) return seed.error();
  if (s.role == roleRelay) {
    auto turnSecret = newTURNSecret(env.random);
    if (!turnSecret) return turnSecret.error();
    auto bearerKey = newBearerKey(env.random);
    if (!bearerKey) return bearerKey.error();
    // The relay files come first. The one bearer key goes into both the access keys and the client
    // connection document.
    if (error err = writeNew(env.files, joinPath(s.directory, relayControlFile),
                             encodeDocument(relayControlDocument(s.relayHost, s.relayTCPPort, *turnSecret))))
      return err;
    if (error err = writeNew(env.files, joinPath(s.directory, relayAccessKeysFile),
                             encodeDocument(relayAccessKeysDocument(*bearerKey))))
      return err;
    if (error err = writeNew(env.files, joinPath(s.directory, clientConnectionFile),
                             encodeDocument(clientConnectionDocument(*bearerKey, s.controlURL))))
      return err;
  }
  if (error err = writeNew(env.files, joinPath(s.directory, serviceInfoFile),
                           encodeDocument(serviceInfoDocument(s.controlURL, s.providerName, s.role, *seed, stun))))
    return err;
  // The new entries reach the disk before success is reported.
  return env.files.flushDirectory(s.directory);
}

}  // namespace

error initialize(const setupSettings& s, const setupEnvironment& env) {
  // Every setting is checked before the directory is touched, so a bad value creates nothing.
  if (!validControlURL(s.controlURL)) return error("an HTTPS /v2/control URL is required");
  if (s.role != roleRegistration && s.role != roleRelay) return error("role must be registration or relay");
  if (s.role == roleRelay && (!validRelayHost(s.relayHost) || s.relayTCPPort < 1 || s.relayTCPPort > 65535))
    return error("valid relay host and TCP port required");
  auto stun = checkSTUN(s);
  if (!stun) return stun.error();
  if (error err = checkDirectory(env.files, s.directory)) return err;

  // A read error ends the run, and an empty optional means there is no identity file yet.
  auto existing = readExistingIdentity(env.files, joinPath(s.directory, serviceInfoFile));
  if (!existing) return existing.error();
  if (*existing) {
    auto identity = decodeExistingIdentity(**existing);
    // Only URL, role and STUN list are compared, so a changed provider name or relay host still
    // succeeds without writing. An identity that does not decode counts as different.
    if (identity && sameIdentity(*identity, s.controlURL, s.role, *stun)) return {};
    return error("existing service URL or role differs; explicit configuration edit required");
  }
  return writeState(s, env, *stun);
}

}  // namespace setup
