// The state directory and its files as the setup tool makes them, through a
// fileOps seam: the directory with its missing parents, a new file written
// whole or not at all, and the read of an existing identity.
#pragma once

#include <optional>
#include <string>

#include "relay/cmd/setup/file_ops.hpp"
#include "relay/cmd/setup/setup_error.hpp"

namespace setup {

inline constexpr std::size_t identityReadLimit = 32768;  // what the service reads at most

// mkdir -p with mode 0700: every missing directory on the path is created
// (an existing one, reached through links or not, is kept with its mode).
error makeDirectories(fileOps& files, const std::string& path);

// Creates `path` exclusively (O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600,
// then fchmod to 0600 whatever the umask), writes all of `contents`, flushes
// it to disk and closes it. When any step after the create fails, the file
// just made (the exclusive create proves it is this run's) is removed and the
// first error is returned, so no partial file is ever left behind.
error writeNew(fileOps& files, const std::string& path, const std::string& contents);

// The existing identity's text, examined without following a link:
// nullopt when nothing is at `path`, "existing service identity must be an
// owner-only regular file" for anything but a regular file without group or
// other bits, the system's text for any other failure. A file longer than
// the limit comes back cut one byte past it, which no decoder accepts.
result<std::optional<std::string>> readExistingIdentity(fileOps& files, const std::string& path);

}  // namespace setup
