#include "relay/platform/state_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace platform {

const error errPrivateStateDirectory = namedError("state directory must be readable only by its owner");
const error errPrivateStateFile = namedError("state must be a regular owner-only file");
const error errPrivateStateTooLarge = namedError("state exceeds maximum size");
const error errTemporaryPattern = namedError("pattern contains path separator");

namespace {

constexpr mode_t groupOrOtherBits = 077;
constexpr std::size_t readChunk = 64 * 1024;
// Names are 64 random bits, so a clash means something else is creating
// names in this directory; give up rather than spin.
constexpr int temporaryNameAttempts = 100;

bool ownerOnly(mode_t mode) { return (mode & groupOrOtherBits) == 0; }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// mkdir -p: existing directories are left alone, a non-directory in the way
// is ENOTDIR, and a directory that appears meanwhile counts as made.
error makeDirectories(fileSystem& fs, const std::string& dir, mode_t mode) {
  if (auto st = fs.stat(dir)) {
    if (S_ISDIR(st->st_mode)) return {};
    return error::fromErrno(ENOTDIR);
  }
  std::size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && dir[j - 1] != '/') --j;
  if (j > 1) {
    if (auto err = makeDirectories(fs, dir.substr(0, j - 1), mode)) return err;
  }
  if (auto err = fs.mkdir(dir, mode)) {
    auto st = fs.stat(dir);
    if (st && S_ISDIR(st->st_mode)) return {};
    return err;
  }
  return {};
}

error fillRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // very old kernel: fall back to the device
    out = out.subspan(static_cast<std::size_t>(n));
  }
  if (out.empty()) return {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error::fromErrno(errno);
  while (!out.empty()) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int code = n < 0 ? errno : EIO;
      ::close(fd);
      return error::fromErrno(code);
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

result<std::string> randomHex() {
  std::array<std::uint8_t, 8> raw{};
  if (auto err = fillRandom(raw)) return err;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;  // ".." above the root stays at the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string lexicalParentDirectory(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

error ensurePrivateStateDirectory(const std::string& path, fileSystem& fs) {
  const std::string dir = lexicalParentDirectory(path);
  if (auto err = makeDirectories(fs, dir, 0700)) return err;
  auto st = fs.stat(dir);
  if (!st) return st.error();
  if (!S_ISDIR(st->st_mode) || !ownerOnly(st->st_mode)) return errPrivateStateDirectory;
  return {};
}

result<bytes> readPrivateStateFile(const std::string& path, std::int64_t maximumBytes,
                                   fileSystem& fs) {
  // O_NONBLOCK so that a FIFO planted at the path is refused below instead
  // of blocking the open; it changes nothing for a regular file.
  auto opened = fs.open(path, O_RDONLY | O_NONBLOCK, 0);
  if (!opened) return opened.error();
  struct closeOnExit {
    fileSystem& fs;
    int fd;
    ~closeOnExit() { fs.close(fd); }
  } guard{fs, *opened};

  auto st = fs.fstat(guard.fd);
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode) || !ownerOnly(st->st_mode)) return errPrivateStateFile;
  if (st->st_size > maximumBytes) return errPrivateStateTooLarge;

  // The size was only a snapshot: read one byte past the bound so that a
  // file that grew meanwhile is refused rather than read without limit.
  const std::uint64_t bound = static_cast<std::uint64_t>(maximumBytes);
  const std::uint64_t limit = bound + 1;  // maximumBytes >= st_size >= 0 here
  bytes out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st->st_size, bound) + 1));
  while (out.size() < limit) {
    const std::size_t have = out.size();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(limit - have, std::max<std::size_t>(readChunk, out.capacity() - have)));
    out.resize(have + want);
    auto n = fs.read(guard.fd, std::span<std::uint8_t>(out.data() + have, want));
    if (!n) return n.error();
    out.resize(have + std::min(*n, want));
    if (*n == 0) break;
  }
  if (out.size() > bound) return errPrivateStateTooLarge;
  return out;
}

error writePrivateStateFile(const std::string& path, byteView data, const std::string& pattern,
                            fileSystem& fs) {
  const std::string dir = lexicalParentDirectory(path);
  if (pattern.find('/') != std::string::npos) return errTemporaryPattern;
  std::string prefix = pattern;
  std::string suffix;
  if (std::size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    auto name = randomHex();
    if (!name) return name.error();
    temporary = joinPath(dir, prefix + *name + suffix);
    auto created = fs.open(temporary, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (created) {
      fd = *created;
    } else if (created.error().osCode() != EEXIST || attempt + 1 >= temporaryNameAttempts) {
      return created.error();
    }
  }

  // After a successful rename the name is gone and this does nothing.
  struct removeOnExit {
    fileSystem& fs;
    const std::string& path;
    ~removeOnExit() { fs.unlink(path); }
  } cleanup{fs, temporary};

  // Explicitly, so the umask cannot change it.
  if (auto err = fs.fchmod(fd, 0600)) {
    fs.close(fd);
    return err;
  }
  if (auto err = writeAll(fs, fd, data)) {
    fs.close(fd);
    return err;
  }
  if (auto err = fs.fsync(fd)) {
    fs.close(fd);
    return err;
  }
  if (auto err = fs.close(fd)) return err;
  if (auto err = fs.rename(temporary, path)) return err;

  // The new file is in place; make its directory entry durable too.
  auto directory = fs.openDirectory(dir);
  if (!directory) return directory.error();
  error synced = fs.fsync(*directory);
  fs.close(*directory);
  return synced;
}

}  // namespace platform
