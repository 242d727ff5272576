// openManagementStore: where the file may lie, how it is opened, the
// connection settings, the migration and the steps of every opening.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "relay/management/zellquarry_management_schema.hpp"
#include "relay/management/zellquarry_management_store.hpp"
#include "relay/management/zellquarry_release_history.hpp"

namespace management {

namespace {

constexpr auto openingLimit = std::chrono::seconds(10);

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool ownerOnly(const struct stat& st) { return (st.st_mode & 077) == 0; }

platform::error checkPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return platform::makeError("management database requires an absolute private path");
  struct stat st{};
  const std::string parent = parentOf(path);
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownerOnly(st))
    return platform::makeError("management database parent must be a private directory");
  // Created here so that its mode is ours; a link at the path, even a
  // dangling one, counts as existing and fails the check below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return platform::error::fromErrno(errno);
  }
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ownerOnly(st))
    return platform::makeError("management database must be a private regular file");
  return {};
}

constexpr std::string_view connectionSettings =
    "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
    "PRAGMA synchronous = FULL; PRAGMA secure_delete = ON; PRAGMA max_page_count = 262144;";

// Steps 6 to 9 on the store's connection.
platform::error prepareSchema(managementStore& store, const managementContext& ctx) {
  auto lease = store.connection().acquire(ctx);
  if (!lease) return lease.error();
  SQLite::Database& db = lease->db();
  // The version is read before the settings: switching to WAL rewrites the
  // file header, and a refused file must stay byte for byte as it was.
  std::int64_t version = 0;
  bool readable = !guard([&] {
    db.exec("PRAGMA busy_timeout = 5000");
    SQLite::Statement q(db, "PRAGMA user_version");
    if (!q.executeStep()) return platform::makeError("no user_version");
    version = q.getColumn(0).getInt64();
    return platform::error{};
  });
  // Only the versions this system wrote migrate; a foreign value (a newer
  // schema, or a negative one from a hand-edited file) is left untouched.
  if (!readable || (version != 0 && version != 1 && version != managementSchemaVersion))
    return platform::makeError("unsupported management schema");
  if (auto err = guard([&] {
        db.exec(std::string(connectionSettings));
        return platform::error{};
      }))
    return err;

  if (version < managementSchemaVersion) {
    if (auto err = guard([&] {
          transaction tx(*lease);
          if (version == 0) db.exec(std::string(schemaBaseTables));
          db.exec(std::string(schemaReleases));
          db.exec("PRAGMA user_version = 2");
          tx.commit();
          return platform::error{};
        }))
      return err;
  }
  return guard([&] {
    transaction tx(*lease);
    db.exec(std::string(schemaEveryOpening));
    tx.commit();
    return platform::error{};
  });
}

}  // namespace

platform::result<std::shared_ptr<managementStore>> openManagementStore(const std::string& path,
                                                                      std::string_view releaseHistory,
                                                                      std::chrono::system_clock::time_point now) {
  if (auto err = checkPath(path)) return err;
  std::unique_ptr<SQLite::Database> db;
  if (auto err = guard([&] {
        db = std::make_unique<SQLite::Database>(sqliteURI(path), SQLite::OPEN_READWRITE | SQLite::OPEN_URI);
        return platform::error{};
      }))
    return err;
  // From here on every failure closes the handle: the store goes with it.
  auto store = std::make_shared<managementStore>(std::move(db));
  const auto ctx = managementContext::within(openingLimit);
  if (auto err = prepareSchema(*store, ctx)) return err;
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (auto err = store->importReleaseHistory(ctx, releaseHistory, nowMs)) return err;
  if (auto err = store->retireAutomaticReleases(ctx)) return err;
  return store;
}

platform::result<std::shared_ptr<managementStore>> openManagementStore(const std::string& path) {
  return openManagementStore(path, embeddedReleaseHistory(), std::chrono::system_clock::now());
}

}  // namespace management
