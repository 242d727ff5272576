/*
 * Takes the exclusive primary lock and records who holds it. The steps run in order: check the
 * arguments, prepare the directory, open the file without following a link, check that it is a
 * regular owner-only file, and take a non-blocking flock. Only after that does it rewrite the file
 * with one JSON line and fsync it. Each failure path closes the descriptor it opened, and after
 * the lock is taken it also unlocks. The returned object owns the descriptor until close or
 * destruction.
 */
#include "relay/control/control_primary_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "relay/control/control_state_files.hpp"
#include "relay/platform/json.hpp"
#include "relay/platform/stable_identifier.hpp"
#include "relay/platform/state_files.hpp"
#include "relay/platform/unicode.hpp"

namespace control {

// A named sentinel, so callers can test for a refused lock with is() instead of matching text.
const platform::error errControlPrimaryAlreadyActive = platform::namedError("another control primary is active");

namespace {

struct controlPrimaryMetadata {
  std::uint16_t version = controlPrimaryLockVersion;
  std::string nodeID;
  std::int64_t processID = 0;
  std::uint64_t acquiredAtMilliseconds = 0;
};
// The field order here sets the key order in the encoded line, which the tests compare byte for
// byte.
constexpr auto jsonFields(const controlPrimaryMetadata*) {
  using namespace platform::json;
  return std::tuple{field("version", &controlPrimaryMetadata::version),
                    field("nodeID", &controlPrimaryMetadata::nodeID),
                    field("processID", &controlPrimaryMetadata::processID),
                    field("acquiredAtMilliseconds", &controlPrimaryMetadata::acquiredAtMilliseconds)};
}

// Loops because write may accept fewer bytes than asked. EINTR retries, and any other failure
// returns its errno.
platform::error writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::error::fromErrno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

platform::result<std::unique_ptr<controlPrimaryLock>> acquireControlPrimaryLock(
    const std::string& rawPath, const std::string& nodeID, std::chrono::system_clock::time_point now) {
  std::string_view path = platform::trimSpace(rawPath);
  // A zero clock reading counts as missing, so a default-constructed time_point is refused.
  if (path.empty() || !platform::validRelayNodeID(nodeID) || now.time_since_epoch().count() == 0)
    return platform::makeError("control primary lock path, node ID, and time are required");
  // Normalising the path makes the stored path() the same for spellings such as
  // "a//state/./primary.lock".
  std::string cleaned = platform::cleanPath(path);
  // The parent directory must exist before the O_CREAT open below.
  if (auto err = control::ensurePrivateStateDirectory(cleaned)) return err;

  // O_NOFOLLOW makes open fail if the last component is a symlink. Mode 0600 applies only when the
  // file is created here.
  int fd = ::open(cleaned.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::wrap(platform::error::fromErrno(errno), "open control primary lock");

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return platform::error::fromErrno(e);
  }
  // Any group or other bit refuses the file. For example, 0644 & 077 is 044, which is nonzero.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    ::close(fd);
    return platform::makeError("control primary lock must be a regular file readable only by its owner");
  }
  // LOCK_NB returns at once instead of waiting. EWOULDBLOCK means another holder, and other errors
  // are wrapped.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return errControlPrimaryAlreadyActive;
    return platform::wrap(platform::error::fromErrno(e), "acquire control primary lock");
  }

  controlPrimaryMetadata meta;
  meta.nodeID = nodeID;
  meta.processID = ::getpid();
  meta.acquiredAtMilliseconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  std::string line = platform::json::encodeLine(meta);

  platform::error err;
  // Truncating only after the lock is held means a refused contender never touches the holder's
  // line.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) err = platform::error::fromErrno(errno);
  if (!err) err = writeAllFd(fd, line);
  if (!err && ::fsync(fd) != 0) err = platform::error::fromErrno(errno);
  if (err) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return err;
  }
  return std::unique_ptr<controlPrimaryLock>(new controlPrimaryLock(fd, std::move(cleaned)));
}

controlPrimaryLock::~controlPrimaryLock() { close(); }

// fd_ becomes -1 before the syscalls, so a later call returns no error even if this one failed.
// When both unlock and close fail, their texts are joined.
platform::error controlPrimaryLock::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  platform::error unlockErr;
  if (::flock(fd, LOCK_UN) != 0) unlockErr = platform::error::fromErrno(errno);
  platform::error closeErr;
  if (::close(fd) != 0) closeErr = platform::error::fromErrno(errno);
  if (unlockErr && closeErr) return platform::makeError(unlockErr.text() + "\n" + closeErr.text());
  return unlockErr ? unlockErr : closeErr;
}

}  // namespace control
