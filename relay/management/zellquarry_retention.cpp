/*
 * Keeps the private operation directory and the management database snapshots in it, and runs the
 * console's maintenance job. maintainBackups checks the directory and deletes snapshots older than
 * privateFileRetention. When no finished snapshot younger than snapshotInterval remains, it
 * creates a unique .partial file, has the store fill it, verifies and fsyncs it, renames it and
 * fsyncs the directory. Verification uses its own read-only handle, which a progress handler
 * aborts once the context is stopped or expired.
 */
#include "relay/management/zellquarry_retention.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "relay/management/zellquarry_management_store.hpp"
#include "relay/management/zellquarry_patterns.hpp"
#include "relay/management/zellquarry_time.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/platform/state_files.hpp"

namespace management {

namespace {

// realpath resolves links, "." and ".."; a result equal to the input means the path exists without
// links. On failure, nullopt never equals a string.
std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// 64 random bits in decimal; a clash makes the O_EXCL loop below retry with fresh digits.
std::string randomDigits() {
  std::uint64_t n = 0;
  platform::fillRandom({reinterpret_cast<std::uint8_t*>(&n), sizeof n});
  return std::to_string(n);
}

// Directories can only be opened read-only; an fsync error takes precedence over a close error.
platform::error syncPath(const std::string& path, bool directory) {
  int fd = directory ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return platform::error::fromErrno(errno);
  platform::error err;
  if (::fsync(fd) != 0) err = platform::error::fromErrno(errno);
  if (::close(fd) != 0 && !err) err = platform::error::fromErrno(errno);
  return err;
}

// A nonzero return makes SQLite interrupt the running statement, so a stopped or expired context
// ends a long check.
int progress(void* ctx) {
  const auto* c = static_cast<const managementContext*>(ctx);
  return c->stopped() || c->expired() ? 1 : 0;
}

}  // namespace

platform::error privateOperationDirectory(const std::string& directory) {
  // Comparing with cleanPath rejects "a/../b", a trailing slash and doubled slashes.
  if (directory.empty() || directory[0] != '/' || platform::cleanPath(directory) != directory)
    return platform::makeError("operation directory must be an absolute clean path");
  const std::string parent = platform::lexicalParentDirectory(directory);
  if (resolved(parent) != parent) return platform::makeError("operation directory parent must exist without symlinks");
  // EEXIST reuses an existing directory; its mode is checked below, never changed.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return platform::error::fromErrno(errno);
  if (resolved(directory) != directory) return platform::makeError("operation directory must not contain symlinks");
  struct stat st{};
  // lstat does not follow a link; any group or other bit fails, so 0750 is refused.
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0)
    return platform::makeError("operation directory must be owner-only");
  return {};
}

std::optional<platform::result<backupName>> parseBackupFileName(std::string_view name) {
  std::string time, partial;
  // A name that does not match gives nullopt, and the file is left alone; a match with an
  // impossible date is an error.
  if (!RE2::FullMatch(name, backupFileName(), &time, &partial)) return std::nullopt;
  auto t = parseCompactUTC(time);
  if (!t) return platform::result<backupName>(platform::makeError("invalid backup timestamp"));
  return platform::result<backupName>(backupName{*t, !partial.empty()});
}

platform::error verifyManagementSnapshot(const managementContext& ctx, const std::string& path) {
  std::unique_ptr<SQLite::Database> db;
  const platform::error integrity = platform::makeError("management snapshot integrity check failed");
  // Any failure to open is reported as the integrity error rather than the underlying one.
  if (guard([&] {
        db = std::make_unique<SQLite::Database>(sqliteURI(path) + "?mode=ro&immutable=1",
                                                SQLite::OPEN_READONLY | SQLite::OPEN_URI);
        return platform::error{};
      }))
    return integrity;
  managementContext own = ctx;
  // The handler is consulted every 1000 virtual-machine instructions.
  sqlite3_progress_handler(db->getHandle(), 1000, &progress, &own);
  bool ok = false;
  if (guard([&] {
        SQLite::Statement q(*db, "PRAGMA integrity_check");
        // A sound file yields a single row "ok"; any other first row, or none, fails.
        ok = q.executeStep() && q.getColumn(0).getString() == "ok";
        return platform::error{};
      }) ||
      !ok)
    return integrity;
  bool violation = false;
  if (auto err = guard([&] {
        SQLite::Statement q(*db, "PRAGMA foreign_key_check");
        // foreign_key_check returns one row per violation, so any first row means a violation.
        violation = q.executeStep();
        return platform::error{};
      }))
    return err;
  if (violation) return platform::makeError("management snapshot foreign key check failed");
  return {};
}

platform::error maintainBackups(managementStore& store, const managementContext& ctx, const std::string& directory,
                                std::chrono::system_clock::time_point now, const snapshotVerifier& verify) {
  if (directory.empty()) return {};
  if (auto err = privateOperationDirectory(directory)) return err;
  auto names = platform::realFileSystem().listDirectory(directory);
  if (!names) return names.error();
  bool recent = false;
  for (const auto& name : *names) {
    auto parsed = parseBackupFileName(name);
    if (!parsed) continue;
    // One snapshot name with an impossible time stops the whole job.
    if (!*parsed) return parsed->error();
    const std::string path = directory + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0)
      return platform::makeError("backup must be a private regular file");
    const auto when = (*parsed)->time;
    // A file exactly 29 days old is removed, because when equals now - privateFileRetention;
    // partial files age out the same way.
    if (when <= now - privateFileRetention) {
      if (::unlink(path.c_str()) != 0) return platform::error::fromErrno(errno);
      continue;
    }
    // Partials and future snapshots never count as recent; a finished one aged exactly 24 h does
    // not either, so a new one is made.
    if (!(*parsed)->partial && when <= now && now - when < snapshotInterval) recent = true;
  }
  if (recent) return {};

  std::string partial;
  for (;;) {
    partial = directory + "/customers-" + formatCompactUTC(now) + "-" + randomDigits() + ".sqlite.partial";
    // O_EXCL with O_NOFOLLOW never reuses or follows an existing name; mode 0600 keeps the file
    // private.
    int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST) return platform::error::fromErrno(errno);
  }
  // The unfinished file goes on every way out; after the rename it is gone already.
  struct remover {
    const std::string& path;
    ~remover() { ::unlink(path.c_str()); }
  } cleanup{partial};

  // Snapshot, verification and fsync all precede the rename, so a finished name only ever holds a
  // verified, synced file.
  if (auto err = store.snapshotInto(ctx, partial)) return err;
  if (auto err = verify(ctx, partial)) return err;
  if (auto err = syncPath(partial, false)) return err;
  const std::string final = partial.substr(0, partial.size() - std::string_view(".partial").size());
  if (::rename(partial.c_str(), final.c_str()) != 0) return platform::error::fromErrno(errno);
  // The directory fsync makes the rename itself durable.
  return syncPath(directory, true);
}

platform::error runConsoleJob(managementStore& store, const managementContext& ctx, const std::string& backupDirectory,
                              const std::function<std::chrono::system_clock::time_point()>& clock) {
  // One narrowed context caps all three steps together at 120 s.
  const managementContext job = ctx.narrowed(consoleJobLimit);
  if (auto err = store.expireResolvedTickets(job, clock())) return err;
  if (auto err = store.expireConnections(job, clock())) return err;
  return maintainBackups(store, job, backupDirectory, clock());
}

}  // namespace management
