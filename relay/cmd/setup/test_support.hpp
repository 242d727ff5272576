// Test helpers for the setup tool: a temporary directory removed at the end
// of a test, whole-file reads, and a fileOps that fails one chosen call on
// one named file.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "relay/cmd/setup/file_ops.hpp"

namespace setup::testing {

// A fresh directory under /tmp made by mkdtemp and deleted, with everything in it, when the object
// goes out of scope; copying is deleted, so only one object ever removes a given tree.
class tempDirectory {
 public:
  tempDirectory() {
    std::string pattern = "/tmp/setup-test-XXXXXX";
    // mkdtemp replaces the six X characters in place in the string's buffer; on failure the
    // process aborts, since no test can run without its directory.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~tempDirectory() { removeTree(path_); }
  tempDirectory(const tempDirectory&) = delete;
  tempDirectory& operator=(const tempDirectory&) = delete;

  const std::string& path() const { return path_; }
  // Joins with a single '/', so dir / "a/b/c" names a nested path without creating anything.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Deletes depth first, entries before their directory, because rmdir fails on a non-empty one.
  // lstat makes a symbolic link get unlinked itself, never followed into its target. Failures of
  // each call are ignored.
  static void removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      ::chmod(path.c_str(), 0700);
      if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          if (name != "." && name != "..") removeTree(path + "/" + name);
        }
        ::closedir(d);
      }
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }

 private:
  std::string path_;
};

// Uses lstat, so a dangling symbolic link counts as existing.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The inner block destroys the stream, flushing and closing it, before the chmod; setting the mode
// afterwards makes it exact whatever the umask.
inline void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0600) {
  { std::ofstream(path, std::ios::binary) << contents; }
  ::chmod(path.c_str(), mode);
}

// Keeps only the permission, setuid, setgid and sticky bits, dropping the file type. A failed
// lstat leaves st zeroed, which gives 0.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The calls a test can make fail.
enum class faultyCall { createExclusive, setFileMode, write, flush, close, flushDirectory, makeDirectory };

// Short label used in SCOPED_TRACE output; the final return is reached only for a value outside
// the enumerators.
inline const char* callName(faultyCall c) {
  switch (c) {
    case faultyCall::createExclusive: return "create";
    case faultyCall::setFileMode: return "fchmod";
    case faultyCall::write: return "write";
    case faultyCall::flush: return "flush";
    case faultyCall::close: return "close";
    case faultyCall::flushDirectory: return "flushDirectory";
    case faultyCall::makeDirectory: return "mkdir";
  }
  return "?";
}

// The real file system, except that `call` on a path ending in "/" + `name`
// (or equal to it) fails with `code`. A failing write first writes half of
// what it was given and reports that, then fails on the next call, so the
// file on disk is a truncated one; a failing close still releases the
// descriptor.
class faultyFileOps final : public fileOps {
 public:
  // Fails with ENOSPC unless another code is given; name is matched against the end of each path
  // by matches().
  faultyFileOps(faultyCall call, std::string name, int code = ENOSPC)
      : call_(call), name_(std::move(name)), code_(code) {}

  int failures() const { return failures_; }

  // Each override either fails here and counts it, or passes through to real_. Only makeDirectory,
  // createExclusive, setFileMode, write, flush, close and flushDirectory can be made to fail.
  error makeDirectory(const std::string& path, mode_t mode) override {
    if (hit(faultyCall::makeDirectory, path)) return error::system("mkdir", path, code_);
    return real_.makeDirectory(path, mode);
  }
  error changeMode(const std::string& path, mode_t mode) override { return real_.changeMode(path, mode); }
  result<struct stat> status(const std::string& path) override { return real_.status(path); }
  result<struct stat> linkStatus(const std::string& path) override { return real_.linkStatus(path); }
  result<int> openForReading(const std::string& path) override { return real_.openForReading(path); }
  result<struct stat> fileStatus(int fd, const std::string& path) override { return real_.fileStatus(fd, path); }
  result<std::size_t> read(int fd, const std::string& path, char* data, std::size_t size) override {
    return real_.read(fd, path, data, size);
  }
  result<int> createExclusive(const std::string& path, mode_t mode) override {
    if (hit(faultyCall::createExclusive, path)) return error::system("open", path, code_);
    return real_.createExclusive(path, mode);
  }
  error setFileMode(int fd, const std::string& path, mode_t mode) override {
    if (hit(faultyCall::setFileMode, path)) return error::system("chmod", path, code_);
    return real_.setFileMode(fd, path, mode);
  }
  result<std::size_t> write(int fd, const std::string& path, const char* data, std::size_t size) override {
    // The first matched write of more than one byte writes half and returns that short count;
    // halfWritten_ makes every later matched write fail. A one-byte write fails at once.
    if (matches(faultyCall::write, path)) {
      if (!halfWritten_ && size > 1) {
        halfWritten_ = true;
        return real_.write(fd, path, data, size / 2);
      }
      ++failures_;
      return error::system("write", path, code_);
    }
    return real_.write(fd, path, data, size);
  }
  error flush(int fd, const std::string& path) override {
    if (hit(faultyCall::flush, path)) return error::system("sync", path, code_);
    return real_.flush(fd, path);
  }
  // The real descriptor is closed before the failure is reported, so no descriptor leaks from the
  // test.
  error close(int fd, const std::string& path) override {
    if (matches(faultyCall::close, path)) {
      ++failures_;
      real_.close(fd, path);
      return error::system("close", path, code_);
    }
    return real_.close(fd, path);
  }
  error remove(const std::string& path) override { return real_.remove(path); }
  error flushDirectory(const std::string& path) override {
    if (hit(faultyCall::flushDirectory, path)) return error::system("sync", path, code_);
    return real_.flushDirectory(path);
  }

 private:
  // True for the exact name or a path ending in '/' + name, so "f.json" matches "/tmp/x/f.json"
  // but not "/tmp/x/af.json".
  bool matches(faultyCall call, const std::string& path) const {
    if (call != call_) return false;
    if (path == name_) return true;
    return path.size() > name_.size() && path.ends_with(name_) && path[path.size() - name_.size() - 1] == '/';
  }
  // write and close count their own failures instead, since write must not count its half write
  // and close must still release the descriptor.
  bool hit(faultyCall call, const std::string& path) {
    if (!matches(call, path)) return false;
    ++failures_;
    return true;
  }

  systemFileOps real_;
  faultyCall call_;
  std::string name_;
  int code_;
  // Set once the half write is done, so every later matched write fails.
  bool halfWritten_ = false;
  int failures_ = 0;
};

}  // namespace setup::testing
