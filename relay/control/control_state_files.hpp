// The service's owner-only state files: the platform's helpers with the
// refusal texts operators know ("commercial state ..."), whatever the file
// is. Every state file of the service goes through these, so a start-up
// failure or a caller's error always speaks the same vocabulary. Operating-
// system errors come back unchanged (a missing file is still ENOENT).
#pragma once

#include <cstdint>
#include <string>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"

namespace control {

extern const platform::error errPrivateStateDirectory;  // "commercial state directory must be readable only by its owner"
extern const platform::error errPrivateStateFile;       // "commercial state must be a regular owner-only file"
extern const platform::error errPrivateStateTooLarge;   // "commercial state exceeds maximum size"

// The platform's error with its refusals renamed to the ones above; any
// other error (wrapped or not) is returned as it is.
platform::error commercialStateError(const platform::error& err);

platform::error ensurePrivateStateDirectory(const std::string& path,
                                            platform::fileSystem& fs = platform::realFileSystem());
platform::result<platform::bytes> readPrivateStateFile(const std::string& path, std::int64_t maximumBytes,
                                                       platform::fileSystem& fs = platform::realFileSystem());
platform::error writePrivateStateFile(const std::string& path, platform::byteView data,
                                      const std::string& pattern,
                                      platform::fileSystem& fs = platform::realFileSystem());

}  // namespace control
