/*
 * Puts the fileSystem interface on top of POSIX calls. Each call turns a failure into
 * error::fromErrno(errno) straight away, before anything else can overwrite errno. osFileSystem
 * holds no state and is the single instance handed out by realFileSystem. The non-pure base
 * methods call the operating system directly, so test doubles that don't override them get the
 * real behaviour. writeAll goes through the virtual write, so it sees any short or failing writes
 * that a double produces.
 */
#include "relay/platform/filesystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace platform {

error fileSystem::ftruncate(int fd, off_t length) {
  if (::ftruncate(fd, length) != 0) return error::fromErrno(errno);
  return {};
}
result<fileAttributes> fileSystem::lstat(const std::string& path) {
  fileAttributes st{};
  if (::lstat(path.c_str(), &st) != 0) return error::fromErrno(errno);
  return st;
}

result<std::vector<std::string>> fileSystem::listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return error::fromErrno(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end of the directory and on failure, so errno is cleared
    // first to tell the two apart after the loop.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // errno is saved before closedir, which could change it.
  const int failure = errno;
  ::closedir(dir);
  // On a read failure the partial list is dropped and only the error is returned.
  if (failure != 0) return error::fromErrno(failure);
  // readdir gives entries in no set order, and sorting makes repeated listings identical.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

class osFileSystem final : public fileSystem {
 public:
  result<int> open(const std::string& path, int flags, mode_t mode) override {
    int fd;
    do {
      // O_CLOEXEC is added to every open so descriptors don't pass to programs started with exec.
      // EINTR is retried so a signal doesn't turn into a failure.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return error::fromErrno(errno);
    return fd;
  }

  result<int> openDirectory(const std::string& path) override {
    // O_DIRECTORY makes the open fail, with ENOTDIR, when the path is not a directory.
    return open(path, O_RDONLY | O_DIRECTORY, 0);
  }

  result<fileAttributes> fstat(int fd) override {
    fileAttributes st{};
    if (::fstat(fd, &st) != 0) return error::fromErrno(errno);
    return st;
  }

  result<fileAttributes> stat(const std::string& path) override {
    fileAttributes st{};
    if (::stat(path.c_str(), &st) != 0) return error::fromErrno(errno);
    return st;
  }

  result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    ssize_t n;
    do {
      n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return error::fromErrno(errno);
    return static_cast<std::size_t>(n);
  }

  result<std::size_t> write(int fd, byteView data) override {
    ssize_t n;
    do {
      n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return error::fromErrno(errno);
    return static_cast<std::size_t>(n);
  }

  error fsync(int fd) override {
    if (::fsync(fd) != 0) return error::fromErrno(errno);
    return {};
  }

  error fchmod(int fd, mode_t mode) override {
    if (::fchmod(fd, mode) != 0) return error::fromErrno(errno);
    return {};
  }

  error close(int fd) override {
    // No retry on EINTR: on Linux the descriptor is gone either way.
    if (::close(fd) != 0) return error::fromErrno(errno);
    return {};
  }

  error rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return error::fromErrno(errno);
    return {};
  }

  error unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return error::fromErrno(errno);
    return {};
  }

  error mkdir(const std::string& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return error::fromErrno(errno);
    return {};
  }
};

}  // namespace

fileSystem& realFileSystem() {
  // A function-local static is built once on first use, its initialisation is thread-safe, and it
  // lives until the process exits.
  static osFileSystem fs;
  return fs;
}

error writeAll(fileSystem& fs, int fd, byteView data) {
  while (!data.empty()) {
    // Each pass writes whatever is still left. For example, with 10 bytes and a write that returns
    // 4, the next pass writes the last 6.
    auto n = fs.write(fd, data);
    if (!n) return n.error();
    // A write that makes no progress would loop for ever.
    if (*n == 0) return error::fromErrno(EIO);
    // std::min keeps subspan in range if a double reports more bytes than it was asked to write.
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

}  // namespace platform
