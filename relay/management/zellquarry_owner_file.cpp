/*
 * Reads a whole file through one descriptor opened with O_NOFOLLOW, so a final symbolic link makes
 * the open fail. It appends 4096-byte chunks until end of file. Once the data passes `maximum`, it
 * stops with the caller's own error value, and each exit closes the descriptor first.
 */
#include "relay/management/zellquarry_owner_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace management {

platform::result<std::string> readBoundedFile(const std::string& path, std::size_t maximum,
                                              const platform::error& tooLarge) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return platform::error::fromErrno(errno);
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, since close may overwrite it.
      const int failure = errno;
      ::close(fd);
      return platform::error::fromErrno(failure);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > maximum) {
      ::close(fd);
      return tooLarge;
    }
  }
  ::close(fd);
  return data;
}

}  // namespace management
