// Owner-only durable state files: prepare their directory, read one whole and
// bounded, replace one atomically and durably. "Owner-only" means no group or
// other permission bit (mode & 077 == 0); the owner's own bits do not matter.
//
// The helpers hold no state and take no lock: each caller serialises the
// writes of its own file. They never repair anything (no chmod of an existing
// directory or file, no removal of temporary files a crash left behind).
// Operating-system failures come back unchanged as `error::fromErrno` values,
// so callers can tell a missing file (osCode() == ENOENT) from the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"

namespace platform {

// Generic texts; a product that has its own vocabulary for these refusals
// translates them by identity.
extern const error errPrivateStateDirectory;  // "state directory must be readable only by its owner"
extern const error errPrivateStateFile;       // "state must be a regular owner-only file"
extern const error errPrivateStateTooLarge;   // "state exceeds maximum size"
extern const error errTemporaryPattern;       // "pattern contains path separator"

// Lexical clean-up: repeated separators, "." and ".." elements removed ("" -> ".").
std::string cleanPath(std::string_view path);

// The lexical parent of `path`, cleaned: "a/b//c" -> "a/b", "/x" -> "/",
// "name" -> ".". No file-system access.
std::string lexicalParentDirectory(std::string_view path);

// Creates the directory holding the state file `path` (and its missing
// parents) with mode 0700 less the umask, leaves existing directories as they
// are, and succeeds only when the directory (links followed) is owner-only.
error ensurePrivateStateDirectory(const std::string& path, fileSystem& fs = realFileSystem());

// Reads the whole regular, owner-only file `path` (links followed) of at most
// `maximumBytes` bytes. A file that grows past the bound while it is read is
// refused like one that was too large from the start. A read error returns
// the error alone, without the bytes read before it.
result<bytes> readPrivateStateFile(const std::string& path, std::int64_t maximumBytes,
                                   fileSystem& fs = realFileSystem());

// Replaces `path` with `data`: writes a fresh temporary file in the same
// directory, named from `pattern` with its last "*" replaced by a random
// string (appended when there is none), mode 0600, fsyncs it, renames it over
// `path` and fsyncs the directory. A reader finds the whole old file or the
// whole new one; success means both contents and entry are on disk. On any
// failure before the rename the old file is untouched; the temporary file is
// removed on every way out.
error writePrivateStateFile(const std::string& path, byteView data, const std::string& pattern,
                            fileSystem& fs = realFileSystem());

}  // namespace platform
