#include "relay/cmd/setup/state_files.hpp"

#include <cerrno>

namespace setup {
namespace {

constexpr mode_t directoryMode = 0700;
constexpr mode_t fileMode = 0600;

error notOwnerOnly() { return error("existing service identity must be an owner-only regular file"); }

std::string parentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing slashes
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes, flushes and closes the descriptor of a file this run created.
error fillAndClose(fileOps& files, int fd, const std::string& path, const std::string& contents) {
  error failed = files.setFileMode(fd, path, fileMode);
  for (std::size_t done = 0; !failed && done < contents.size();) {
    auto n = files.write(fd, path, contents.data() + done, contents.size() - done);
    if (!n) {
      failed = n.error();
    } else if (*n == 0) {
      failed = error::system("write", path, EIO);
    } else {
      done += *n;
    }
  }
  if (!failed) failed = files.flush(fd, path);
  error closed = files.close(fd, path);
  return failed ? failed : closed;
}

}  // namespace

error makeDirectories(fileOps& files, const std::string& path) {
  if (auto st = files.status(path)) {
    if (S_ISDIR(st->st_mode)) return {};
    return error::system("mkdir", path, ENOTDIR);
  }
  const std::string parent = parentOf(path);
  if (!parent.empty() && parent != path) {
    if (error err = makeDirectories(files, parent)) return err;
  }
  if (error err = files.makeDirectory(path, directoryMode)) {
    // Made meanwhile by someone else, or "dir/." style: fine if it is a directory now.
    auto st = files.linkStatus(path);
    if (st && S_ISDIR(st->st_mode)) return {};
    return err;
  }
  // The umask may have taken bits away; a new state directory is exactly 0700.
  return files.changeMode(path, directoryMode);
}

error writeNew(fileOps& files, const std::string& path, const std::string& contents) {
  auto fd = files.createExclusive(path, fileMode);
  if (!fd) return fd.error();
  if (error err = fillAndClose(files, *fd, path, contents)) {
    files.remove(path);  // the original error is what the operator needs
    return err;
  }
  return {};
}

result<std::optional<std::string>> readExistingIdentity(fileOps& files, const std::string& path) {
  auto st = files.linkStatus(path);
  if (!st) {
    if (st.error().osCode() == ENOENT) return std::optional<std::string>{};
    return st.error();
  }
  if (!S_ISREG(st->st_mode) || (st->st_mode & 077) != 0) return notOwnerOnly();

  auto fd = files.openForReading(path);
  if (!fd) {
    if (fd.error().osCode() == ELOOP) return notOwnerOnly();  // swapped for a link meanwhile
    return fd.error();
  }
  std::string text(identityReadLimit + 1, '\0');
  std::size_t filled = 0;
  error failed;
  // The opened file itself must still be what lstat saw.
  if (auto opened = files.fileStatus(*fd, path); !opened) {
    failed = opened.error();
  } else if (!S_ISREG(opened->st_mode) || (opened->st_mode & 077) != 0) {
    failed = notOwnerOnly();
  }
  while (!failed && filled < text.size()) {
    auto n = files.read(*fd, path, text.data() + filled, text.size() - filled);
    if (!n) {
      failed = n.error();
    } else if (*n == 0) {
      break;
    } else {
      filled += *n;
    }
  }
  files.close(*fd, path);  // read-only: nothing to lose
  if (failed) return failed;
  text.resize(filled);
  return std::optional<std::string>(std::move(text));
}

}  // namespace setup
