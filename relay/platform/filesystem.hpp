// The few POSIX file operations our durable files need, behind one interface
// so that fault tests can fail a chosen call without root tricks. Code that
// writes state takes a `fileSystem&` defaulting to `realFileSystem()`.
//
// Descriptors are plain ints owned by the caller, who closes them through the
// same fileSystem. Failures are `error::fromErrno` values, so `osCode()` tells
// ENOENT and friends apart. The real implementation is stateless and
// thread-safe; a test double need only be as safe as its test.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"

namespace platform {

using fileAttributes = struct ::stat;

class fileSystem {
 public:
  virtual ~fileSystem() = default;

  // open(2): `flags` (O_RDONLY, O_CREAT | O_EXCL, O_APPEND | O_NOFOLLOW, ...) and
  // `mode` are passed through; the real one always adds O_CLOEXEC.
  virtual result<int> open(const std::string& path, int flags, mode_t mode) = 0;
  // Opens a directory for reading, to fsync its entries.
  virtual result<int> openDirectory(const std::string& path) = 0;
  virtual result<fileAttributes> fstat(int fd) = 0;
  // stat(2): follows symbolic links.
  virtual result<fileAttributes> stat(const std::string& path) = 0;
  // One read(2); 0 means end of file. Interrupted calls are retried.
  virtual result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) = 0;
  // One write(2); may be short. Interrupted calls are retried.
  virtual result<std::size_t> write(int fd, byteView data) = 0;
  virtual error fsync(int fd) = 0;
  virtual error fchmod(int fd, mode_t mode) = 0;
  virtual error close(int fd) = 0;
  virtual error rename(const std::string& from, const std::string& to) = 0;
  virtual error unlink(const std::string& path) = 0;
  virtual error mkdir(const std::string& path, mode_t mode) = 0;
  // ftruncate(2). Not pure, so fault doubles that do not care need not override it.
  virtual error ftruncate(int fd, off_t length);
  // lstat(2): a symbolic link is reported as itself. Not pure, as ftruncate.
  virtual result<fileAttributes> lstat(const std::string& path);
  // The names in a directory ("." and ".." left out), sorted bytewise. Not pure, as ftruncate.
  virtual result<std::vector<std::string>> listDirectory(const std::string& path);
};

// The operating system's file system; lives for the whole process.
fileSystem& realFileSystem();

// Writes all of `data`, repeating short writes.
error writeAll(fileSystem& fs, int fd, byteView data);

}  // namespace platform
