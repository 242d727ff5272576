// The file operations the setup tool performs, behind one small interface so
// that tests can make any single call fail. `systemFileOps` is the real one;
// every error carries the operating system's text, "<call> <path>: <reason>".
// Implementations need not be thread-safe: the tool runs on one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "relay/cmd/setup/setup_error.hpp"

namespace setup {

class fileOps {
 public:
  virtual ~fileOps() = default;

  // mkdir(2) of one directory.
  virtual error makeDirectory(const std::string& path, mode_t mode) = 0;
  // chmod(2), following links.
  virtual error changeMode(const std::string& path, mode_t mode) = 0;
  // stat(2), following links; lstat(2), not following a final link.
  virtual result<struct stat> status(const std::string& path) = 0;
  virtual result<struct stat> linkStatus(const std::string& path) = 0;

  // Opens an existing file for reading without following a final link.
  virtual result<int> openForReading(const std::string& path) = 0;
  virtual result<struct stat> fileStatus(int fd, const std::string& path) = 0;
  // Reads at most `size` bytes; 0 at the end of the file.
  virtual result<std::size_t> read(int fd, const std::string& path, char* data, std::size_t size) = 0;

  // Creates a new file for writing only, exclusively and without following a
  // link: an existing file or link at `path` is an error.
  virtual result<int> createExclusive(const std::string& path, mode_t mode) = 0;
  virtual error setFileMode(int fd, const std::string& path, mode_t mode) = 0;
  // Writes some of the bytes; the count written.
  virtual result<std::size_t> write(int fd, const std::string& path, const char* data, std::size_t size) = 0;
  // fsync(2).
  virtual error flush(int fd, const std::string& path) = 0;
  // close(2): the descriptor is gone afterwards whatever the result.
  virtual error close(int fd, const std::string& path) = 0;
  virtual error remove(const std::string& path) = 0;
  // Opens the directory and fsyncs it, so that entries made in it survive a
  // power loss.
  virtual error flushDirectory(const std::string& path) = 0;
};

class systemFileOps final : public fileOps {
 public:
  error makeDirectory(const std::string& path, mode_t mode) override;
  error changeMode(const std::string& path, mode_t mode) override;
  result<struct stat> status(const std::string& path) override;
  result<struct stat> linkStatus(const std::string& path) override;
  result<int> openForReading(const std::string& path) override;
  result<struct stat> fileStatus(int fd, const std::string& path) override;
  result<std::size_t> read(int fd, const std::string& path, char* data, std::size_t size) override;
  result<int> createExclusive(const std::string& path, mode_t mode) override;
  error setFileMode(int fd, const std::string& path, mode_t mode) override;
  result<std::size_t> write(int fd, const std::string& path, const char* data, std::size_t size) override;
  error flush(int fd, const std::string& path) override;
  error close(int fd, const std::string& path) override;
  error remove(const std::string& path) override;
  error flushDirectory(const std::string& path) override;
};

}  // namespace setup
