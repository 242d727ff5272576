/*
 * Thin wrappers over POSIX calls: each returns its result, or error::system with a call name, the
 * path and errno, and none keeps state between calls.
 */
#include "relay/cmd/setup/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace setup {

error systemFileOps::makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return error::system("mkdir", path, errno);
  return {};
}

error systemFileOps::changeMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return error::system("chmod", path, errno);
  return {};
}

result<struct stat> systemFileOps::status(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return error::system("stat", path, errno);
  return st;
}

result<struct stat> systemFileOps::linkStatus(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return error::system("lstat", path, errno);
  return st;
}

// O_NOFOLLOW makes a symlink as the last component fail instead of being opened, and O_NOCTTY
// keeps a terminal device from becoming the controlling terminal.
result<int> systemFileOps::openForReading(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return error::system("open", path, errno);
  return fd;
}

result<struct stat> systemFileOps::fileStatus(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error::system("fstat", path, errno);
  return st;
}

// Only EINTR is retried; a short count, or 0 at the end of the file, goes back to the caller
// unchanged.
result<std::size_t> systemFileOps::read(int fd, const std::string& path, char* data, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return error::system("read", path, errno);
  }
}

// O_CREAT with O_EXCL fails with EEXIST if anything is at the path, a dangling link included; the
// mode given is reduced by the process umask.
result<int> systemFileOps::createExclusive(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return error::system("open", path, errno);
  return fd;
}

error systemFileOps::setFileMode(int fd, const std::string& path, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return error::system("chmod", path, errno);
  return {};
}

// A partial write returns its count without retrying the remainder; only EINTR is retried.
result<std::size_t> systemFileOps::write(int fd, const std::string& path, const char* data, std::size_t size) {
  while (true) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return error::system("write", path, errno);
  }
}

error systemFileOps::flush(int fd, const std::string& path) {
  // Reported as "sync", as in flushDirectory; fchmod above reports as "chmod" and unlink below as
  // "remove".
  if (::fsync(fd) != 0) return error::system("sync", path, errno);
  return {};
}

error systemFileOps::close(int fd, const std::string& path) {
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  if (::close(fd) != 0) return error::system("close", path, errno);
  return {};
}

error systemFileOps::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return error::system("remove", path, errno);
  return {};
}

error systemFileOps::flushDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return error::system("open", path, errno);
  // The directory descriptor is closed on both paths; only the fsync error is returned, and a
  // close error is dropped.
  error err;
  if (::fsync(fd) != 0) err = error::system("sync", path, errno);
  ::close(fd);
  return err;
}

}  // namespace setup
