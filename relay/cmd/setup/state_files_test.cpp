/*
 * Tests the setup tool's state-file helpers, both against the real file system and against
 * faultyFileOps, which fails one chosen call on one named file. Each case makes its own
 * tempDirectory, so files left by one case never reach another. umaskScope pins the process umask
 * wherever an expected mode would otherwise depend on the caller's mask. Error texts are compared
 * whole: the operation name, the full path, then the system's message for the errno.
 */
#include "relay/cmd/setup/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/cmd/setup/test_support.hpp"

namespace setup {
namespace {

using testing::exists;
using testing::faultyCall;
using testing::faultyFileOps;
using testing::modeOf;
using testing::readFile;
using testing::tempDirectory;
using testing::writeFile;

// Sets the process umask for its lifetime and puts the previous one back on destruction; ::umask
// returns the old mask, which is why the member is initialised from the call itself.
class umaskScope {
 public:
  explicit umaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~umaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(SetupStateFiles, WriteNewMakesAnOwnerOnlyFileWhateverTheUmask) {
  // The masks run from a usual one to 0777, which clears every permission bit; a plain create with
  // mode 0600 under 0777 would give 0000, so getting 0600 shows the mode is set explicitly after
  // the create.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0777}}) {
    umaskScope scope(mask);
    tempDirectory dir;
    systemFileOps files;
    ASSERT_FALSE(writeNew(files, dir / "f.json", "{\n}"));
    EXPECT_EQ(readFile(dir / "f.json"), "{\n}");
    EXPECT_EQ(modeOf(dir / "f.json"), 0600u) << "umask " << mask;
  }
}

TEST(SetupStateFiles, WriteNewNeverOverwrites) {
  tempDirectory dir;
  systemFileOps files;
  writeFile(dir / "existing", "old");
  // dir/target is never made, so the link dangles and only the link itself exists.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  error existing = writeNew(files, dir / "existing", "new");
  // The existing file's text staying "old" afterwards shows the refused create truncated nothing.
  EXPECT_EQ(existing.text(), "open " + (dir / "existing") + ": File exists");
  EXPECT_EQ(readFile(dir / "existing"), "old");
  // A dangling link is not followed to create its target.
  error link = writeNew(files, dir / "link", "new");
  EXPECT_EQ(link.text(), "open " + (dir / "link") + ": File exists");
  // The target staying absent shows the create neither followed the link nor made a file through
  // it.
  EXPECT_FALSE(exists(dir / "target"));
}

// Each failure after the exclusive create leaves no file behind, and the
// error is the failed step's own.
TEST(SetupStateFiles, AFailedStepRemovesTheFileItCreated) {
  struct row {
    faultyCall call;
    std::string text;
  };
  // Each row names the step to fail and the error text expected, with {} where the full path goes;
  // every text says "No space left on device" because faultyFileOps fails with ENOSPC by default.
  const row rows[] = {
      {faultyCall::setFileMode, "chmod {}: No space left on device"},
      {faultyCall::write, "write {}: No space left on device"},
      {faultyCall::flush, "sync {}: No space left on device"},
      {faultyCall::close, "close {}: No space left on device"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::callName(r.call));
    tempDirectory dir;
    faultyFileOps files(r.call, "f.json");
    const std::string path = dir / "f.json";
    // 4096 bytes give a failing write a real half to put on disk first (2048 bytes), so the check
    // covers removing a non-empty partial file.
    error err = writeNew(files, path, std::string(4096, 'x'));
    // One counted failure per row: for write, the half-written call is not counted, only the call
    // after it that fails.
    EXPECT_EQ(files.failures(), 1);
    std::string want = r.text;
    // Swaps the {} placeholder for the full path, so "write {}: ..." becomes "write " + path + ":
    // ...".
    want.replace(want.find("{}"), 2, path);
    EXPECT_EQ(err.text(), want);
    EXPECT_FALSE(exists(path));
  }
}

TEST(SetupStateFiles, MakeDirectoriesCreatesMissingParentsOwnerOnly) {
  // Under umask 022 a mkdir with 0700 still yields 0700, so 0700 at every level shows each missing
  // parent got the leaf's mode.
  umaskScope scope(022);
  tempDirectory dir;
  systemFileOps files;
  const std::string leaf = dir / "a/b/c";
  ASSERT_FALSE(makeDirectories(files, leaf));
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(modeOf(leaf), 0700u);
  ASSERT_FALSE(makeDirectories(files, leaf + "/"));  // exists: nothing to do

  // An existing directory keeps its mode.
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
  // 0755 survives, so a directory that already exists is not changed to 0700.
  ASSERT_FALSE(makeDirectories(files, dir / "open"));
  EXPECT_EQ(modeOf(dir / "open"), 0755u);

  // A file in the way is the system's text.
  writeFile(dir / "file", "x");
  // Both a path under a regular file and the file's own path report dir/file, the component that
  // is not a directory, as the mkdir path.
  error err = makeDirectories(files, dir / "file/sub");
  EXPECT_EQ(err.text(), "mkdir " + (dir / "file") + ": Not a directory");
  err = makeDirectories(files, dir / "file");
  EXPECT_EQ(err.text(), "mkdir " + (dir / "file") + ": Not a directory");

  // Fails only the mkdir of a path ending in /new, with EACCES in place of the default ENOSPC.
  faultyFileOps failing(faultyCall::makeDirectory, "new", EACCES);
  err = makeDirectories(failing, dir / "new");
  EXPECT_EQ(err.text(), "mkdir " + (dir / "new") + ": Permission denied");
}

TEST(SetupStateFiles, ReadExistingIdentity) {
  tempDirectory dir;
  systemFileOps files;
  const std::string path = dir / "service-info.json";

  // Absence is a success holding nullopt, not an error, so callers can tell "no identity yet" from
  // a failed read.
  auto absent = readExistingIdentity(files, path);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  writeFile(path, "{}", 0600);
  auto present = readExistingIdentity(files, path);
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, "{}");

  const std::string ownerOnly = "existing service identity must be an owner-only regular file";
  // Each mode adds one group or other bit (group read, other read, group execute) to an owner-only
  // file, and each gets the same refusal text.
  for (mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0610}}) {
    ::chmod(path.c_str(), mode);
    auto r = readExistingIdentity(files, path);
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().text(), ownerOnly);
  }
  ::chmod(path.c_str(), 0600);

  const std::string link = dir / "link.json";
  // The link points at a valid 0600 file and is still refused, because the path is examined
  // without following the link.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto linked = readExistingIdentity(files, link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), ownerOnly);

  ASSERT_EQ(::mkdir((dir / "d.json").c_str(), 0700), 0);
  auto directory = readExistingIdentity(files, dir / "d.json");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), ownerOnly);

  // Any other examination error is the system's text.
  writeFile(dir / "plain", "x");
  // A path through a regular file makes lstat fail with ENOTDIR; that failure is passed on with
  // the system's text rather than treated as absent.
  auto through = readExistingIdentity(files, dir / "plain/service-info.json");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().text(), "lstat " + (dir / "plain/service-info.json") + ": Not a directory");

  // A long file is cut one byte past the limit.
  writeFile(path, std::string(identityReadLimit + 100, ' '), 0600);
  auto big = readExistingIdentity(files, path);
  ASSERT_TRUE(big && *big);
  // identityReadLimit + 100 bytes come back as identityReadLimit + 1: the read stops one byte past
  // the limit.
  EXPECT_EQ((*big)->size(), identityReadLimit + 1);
}

}  // namespace
}  // namespace setup
