/*
 * Wraps the platform's helpers for owner-only state directories, reads and writes, and passes each
 * helper's error through commercialStateError. The three platform refusals come back as this
 * module's own named errors. Every other error, and every successful read, comes back as the
 * platform produced it.
 */
#include "relay/control/control_state_files.hpp"

#include "relay/platform/state_files.hpp"

namespace control {

const platform::error errPrivateStateDirectory =
    platform::namedError("commercial state directory must be readable only by its owner");
const platform::error errPrivateStateFile =
    platform::namedError("commercial state must be a regular owner-only file");
const platform::error errPrivateStateTooLarge = platform::namedError("commercial state exceeds maximum size");

platform::error commercialStateError(const platform::error& err) {
  // The platform returns its refusals bare, so identity is enough.
  if (err == platform::errPrivateStateDirectory) return errPrivateStateDirectory;
  // The checks are independent equality tests against the platform's named error objects; anything
  // matching none of them falls through to the last line.
  if (err == platform::errPrivateStateFile) return errPrivateStateFile;
  if (err == platform::errPrivateStateTooLarge) return errPrivateStateTooLarge;
  return err;
}

platform::error ensurePrivateStateDirectory(const std::string& path, platform::fileSystem& fs) {
  return commercialStateError(platform::ensurePrivateStateDirectory(path, fs));
}

platform::result<platform::bytes> readPrivateStateFile(const std::string& path, std::int64_t maximumBytes,
                                                       platform::fileSystem& fs) {
  auto got = platform::readPrivateStateFile(path, maximumBytes, fs);
  // Only the failure branch is translated; on success the platform's bytes are returned in the
  // same result object.
  if (!got) return commercialStateError(got.error());
  return got;
}

platform::error writePrivateStateFile(const std::string& path, platform::byteView data,
                                      const std::string& pattern, platform::fileSystem& fs) {
  return commercialStateError(platform::writePrivateStateFile(path, data, pattern, fs));
}

}  // namespace control
