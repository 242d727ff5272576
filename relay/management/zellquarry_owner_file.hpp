// The bounded read of a small configuration file the console was given (its
// credential, the edge probe list) once its status passed the caller's own
// checks.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "relay/platform/error.hpp"

namespace management {

// Opens `path` without following a link and reads it whole. A file that grew
// past `maximum` since its status was read gives `tooLarge`; the system's
// errors are returned as they are.
platform::result<std::string> readBoundedFile(const std::string& path, std::size_t maximum,
                                              const platform::error& tooLarge);

// The status check both files pass before that read: a regular file, for
// its owner only, of at most `maximum` bytes.
inline bool privateRegularFile(const struct ::stat& st, std::size_t maximum) {
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_size <= static_cast<off_t>(maximum);
}

}  // namespace management
