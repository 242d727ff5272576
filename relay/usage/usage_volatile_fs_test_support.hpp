// An in-memory file system that forgets what was not flushed, for crash
// tests without root tricks. Each file keeps the bytes written and the bytes
// last flushed; each directory its entries and the entries as of its last
// flush. After `crashAfter(n)` the n-th next call still happens and then the
// machine "stops": every later call fails. `reboot()` then keeps only what
// was flushed (optionally plus a prefix of unflushed appended bytes, as a
// disk may persist part of a write) and lifts the stop.
//
// Paths are plain absolute strings without links; not thread-safe (one
// ledger, one thread).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "relay/platform/filesystem.hpp"
#include "relay/platform/state_files.hpp"

namespace usage::testing {

class volatileFileSystem final : public platform::fileSystem {
 public:
  volatileFileSystem() { dirs_.insert("/"); }

  void crashAfter(long calls) { remaining_ = calls; }
  bool stopped() const { return stopped_; }
  long calls() const { return calls_; }
  // `reboot(allButLastByte)` keeps all of an unflushed tail but its last byte
  // (a line without its newline).
  static constexpr std::size_t allButLastByte = static_cast<std::size_t>(-1);

  // Keeps flushed state only; `keepTornBytes` of each file's unflushed
  // appended tail survive too.
  void reboot(std::size_t keepTornBytes = 0) {
    for (auto& [dir, d] : dirEntries_) d.current = d.synced;
    for (auto& [ino, f] : files_) {
      std::string kept = f->synced;
      if (f->data.size() > kept.size() && f->data.compare(0, kept.size(), kept) == 0) {
        const std::size_t tail = f->data.size() - kept.size();
        kept += f->data.substr(kept.size(), keepTornBytes == allButLastByte ? tail - 1 : std::min(keepTornBytes, tail));
      }
      f->data = kept;
    }
    fds_.clear();
    stopped_ = false;
    remaining_ = -1;
  }
  // The bytes a reader finds at `path` now, or nothing.
  std::optional<std::string> contents(const std::string& path) {
    auto f = lookup(path);
    if (!f) return std::nullopt;
    return f->data;
  }

  platform::result<int> open(const std::string& path, int flags, mode_t mode) override {
    if (step()) return fail();
    auto [dir, name] = split(path);
    if (!dirs_.contains(dir)) return platform::error::fromErrno(ENOENT);
    auto& entries = dirEntries_[dir].current;
    auto it = entries.find(name);
    std::shared_ptr<file> f;
    if (it == entries.end()) {
      if (!(flags & O_CREAT)) return platform::error::fromErrno(ENOENT);
      f = std::make_shared<file>();
      f->mode = mode & 0777;
      files_[nextInode_] = f;
      entries[name] = nextInode_++;
    } else {
      if ((flags & O_CREAT) && (flags & O_EXCL)) return platform::error::fromErrno(EEXIST);
      f = files_.at(it->second);
    }
    if (flags & O_TRUNC) f->data.clear();
    const int fd = nextFD_++;
    fds_[fd] = descriptor{f, "", (flags & O_APPEND) != 0, 0};
    return fd;
  }
  platform::result<int> openDirectory(const std::string& path) override {
    if (step()) return fail();
    const std::string dir = platform::cleanPath(path);
    if (!dirs_.contains(dir)) return platform::error::fromErrno(ENOENT);
    const int fd = nextFD_++;
    fds_[fd] = descriptor{nullptr, dir, false, 0};
    return fd;
  }
  platform::result<platform::fileAttributes> fstat(int fd) override {
    if (step()) return fail();
    auto it = fds_.find(fd);
    if (it == fds_.end()) return platform::error::fromErrno(EBADF);
    platform::fileAttributes st{};
    if (it->second.f) {
      st.st_mode = S_IFREG | it->second.f->mode;
      st.st_size = static_cast<off_t>(it->second.f->data.size());
    } else {
      st.st_mode = S_IFDIR | 0700;
    }
    return st;
  }
  platform::result<platform::fileAttributes> stat(const std::string& path) override {
    if (step()) return fail();
    const std::string clean = platform::cleanPath(path);
    platform::fileAttributes st{};
    if (dirs_.contains(clean)) {
      st.st_mode = S_IFDIR | 0700;
      return st;
    }
    auto f = lookup(clean);
    if (!f) return platform::error::fromErrno(ENOENT);
    st.st_mode = S_IFREG | f->mode;
    st.st_size = static_cast<off_t>(f->data.size());
    return st;
  }
  platform::result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    if (step()) return fail();
    auto it = fds_.find(fd);
    if (it == fds_.end() || !it->second.f) return platform::error::fromErrno(EBADF);
    descriptor& d = it->second;
    const std::size_t n = std::min(buffer.size(), d.f->data.size() - std::min(d.position, d.f->data.size()));
    std::copy_n(d.f->data.data() + d.position, n, buffer.data());
    d.position += n;
    return n;
  }
  platform::result<std::size_t> write(int fd, platform::byteView data) override {
    if (step()) return fail();
    auto it = fds_.find(fd);
    if (it == fds_.end() || !it->second.f) return platform::error::fromErrno(EBADF);
    descriptor& d = it->second;
    if (d.append) d.position = d.f->data.size();
    if (d.f->data.size() < d.position + data.size()) d.f->data.resize(d.position + data.size());
    std::copy(data.begin(), data.end(), d.f->data.begin() + static_cast<std::ptrdiff_t>(d.position));
    d.position += data.size();
    return data.size();
  }
  platform::error fsync(int fd) override {
    if (step()) return fail();
    auto it = fds_.find(fd);
    if (it == fds_.end()) return platform::error::fromErrno(EBADF);
    if (it->second.f)
      it->second.f->synced = it->second.f->data;
    else
      dirEntries_[it->second.dir].synced = dirEntries_[it->second.dir].current;
    return {};
  }
  platform::error fchmod(int fd, mode_t mode) override {
    if (step()) return fail();
    auto it = fds_.find(fd);
    if (it == fds_.end() || !it->second.f) return platform::error::fromErrno(EBADF);
    it->second.f->mode = mode & 0777;
    return {};
  }
  platform::error close(int fd) override {
    if (step()) return fail();
    return fds_.erase(fd) ? platform::error{} : platform::error::fromErrno(EBADF);
  }
  platform::error rename(const std::string& from, const std::string& to) override {
    if (step()) return fail();
    auto [fromDir, fromName] = split(from);
    auto [toDir, toName] = split(to);
    auto& source = dirEntries_[fromDir].current;
    auto it = source.find(fromName);
    if (it == source.end()) return platform::error::fromErrno(ENOENT);
    const long ino = it->second;
    source.erase(it);
    dirEntries_[toDir].current[toName] = ino;
    return {};
  }
  platform::error unlink(const std::string& path) override {
    if (step()) return fail();
    auto [dir, name] = split(path);
    return dirEntries_[dir].current.erase(name) ? platform::error{} : platform::error::fromErrno(ENOENT);
  }
  platform::error mkdir(const std::string& path, mode_t) override {
    if (step()) return fail();
    const std::string clean = platform::cleanPath(path);
    if (dirs_.contains(clean)) return platform::error::fromErrno(EEXIST);
    dirs_.insert(clean);  // directories themselves are durable at once: the tests need one
    return {};
  }
  platform::error ftruncate(int fd, off_t length) override {
    if (step()) return fail();
    auto it = fds_.find(fd);
    if (it == fds_.end() || !it->second.f) return platform::error::fromErrno(EBADF);
    it->second.f->data.resize(static_cast<std::size_t>(length));
    return {};
  }

 private:
  struct file {
    std::string data;
    std::string synced;
    mode_t mode = 0600;
  };
  struct directory {
    std::map<std::string, long> current;
    std::map<std::string, long> synced;
  };
  struct descriptor {
    std::shared_ptr<file> f;  // none for a directory
    std::string dir;
    bool append = false;
    std::size_t position = 0;
  };

  static std::pair<std::string, std::string> split(const std::string& path) {
    const std::string clean = platform::cleanPath(path);
    return {platform::lexicalParentDirectory(clean), clean.substr(clean.rfind('/') + 1)};
  }
  std::shared_ptr<file> lookup(const std::string& path) {
    auto [dir, name] = split(path);
    auto d = dirEntries_.find(dir);
    if (d == dirEntries_.end()) return nullptr;
    auto it = d->second.current.find(name);
    return it == d->second.current.end() ? nullptr : files_.at(it->second);
  }
  // Counts the call; true when the machine has stopped before it.
  bool step() {
    if (stopped_) return true;
    ++calls_;
    if (remaining_ > 0 && --remaining_ == 0) stopped_ = true;  // this call runs, later ones fail
    return false;
  }
  static platform::error fail() { return platform::error::fromErrno(EIO); }

  std::set<std::string> dirs_;
  std::map<std::string, directory> dirEntries_;
  std::map<long, std::shared_ptr<file>> files_;
  std::map<int, descriptor> fds_;
  long nextInode_ = 1;
  int nextFD_ = 3;
  long remaining_ = -1;
  long calls_ = 0;
  bool stopped_ = false;
};

}  // namespace usage::testing
