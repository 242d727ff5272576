/*
 * Tests the state-file helpers against the real file system, one temporary directory per test.
 * `faultyFileSystem` wraps the real calls so a test can fail a chosen call with a chosen errno,
 * report a false size, cut writes short, and count calls and open descriptors. The tests drive the
 * helpers through these hooks and then check the directory listing, modes and contents to show
 * which error comes back, that every descriptor is closed, and that no temporary file is left
 * behind.
 */
#include "relay/platform/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

namespace stdfs = std::filesystem;

// The real file system with chosen calls failing, descriptors counted and
// created names recorded.
class faultyFileSystem : public fileSystem {
 public:
  // Each `op` names one overridden call; counts and faults are kept per `op`.
  enum class op { open, openDirectory, fstat, stat, read, write, fsync, fchmod, close, rename, unlink, mkdir };

  // The `nth` call of `o` from now on fails with `code`; every call when nth is 0.
  void failOn(op o, int code, int nth = 1) { faults_[o] = {nth == 0 ? 0 : calls_[o] + nth, code}; }
  // Number of calls of `o` so far, counted whether or not they failed; 0 if never called.
  int calls(op o) const { return calls_.count(o) ? calls_.at(o) : 0; }
  // Descriptors from `open` or `openDirectory` not yet passed to `close`; 0 at the end of a helper
  // means nothing leaked.
  std::size_t openDescriptors() const { return open_.size(); }
  // Paths opened with `O_CREAT`, in call order, which shows the temporary names chosen.
  const std::vector<std::string>& createdPaths() const { return created_; }

  // Runs on every successful `fstat` result, so a test can fake a size that no longer matches the
  // file.
  std::function<void(fileAttributes&)> alterFstat;  // e.g. report a stale size
  // A short write lets the helper under test see partial progress and loop.
  std::size_t writeLimit = 0;                       // >0: writes are cut to this many bytes

  result<int> open(const std::string& path, int flags, mode_t mode) override {
    if (int code = fault(op::open)) return error::fromErrno(code);
    auto fd = real().open(path, flags, mode);
    if (fd) {
      open_.insert(*fd);
      // Recorded only after the real open succeeds, so failed attempts leave no entry.
      if (flags & O_CREAT) created_.push_back(path);
    }
    return fd;
  }
  result<int> openDirectory(const std::string& path) override {
    if (int code = fault(op::openDirectory)) return error::fromErrno(code);
    auto fd = real().openDirectory(path);
    if (fd) open_.insert(*fd);
    return fd;
  }
  result<fileAttributes> fstat(int fd) override {
    if (int code = fault(op::fstat)) return error::fromErrno(code);
    auto st = real().fstat(fd);
    if (st && alterFstat) alterFstat(*st);
    return st;
  }
  result<fileAttributes> stat(const std::string& path) override {
    if (int code = fault(op::stat)) return error::fromErrno(code);
    return real().stat(path);
  }
  result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    if (int code = fault(op::read)) return error::fromErrno(code);
    return real().read(fd, buffer);
  }
  result<std::size_t> write(int fd, byteView data) override {
    if (int code = fault(op::write)) return error::fromErrno(code);
    // The write goes to the real file, but only the first `writeLimit` bytes of the span are
    // passed on.
    if (writeLimit > 0 && data.size() > writeLimit) data = data.first(writeLimit);
    return real().write(fd, data);
  }
  error fsync(int fd) override {
    if (int code = fault(op::fsync)) return error::fromErrno(code);
    return real().fsync(fd);
  }
  error fchmod(int fd, mode_t mode) override {
    if (int code = fault(op::fchmod)) return error::fromErrno(code);
    return real().fchmod(fd, mode);
  }
  // Unlike the other calls, the real close and the erase run before the fault check, so a failed
  // close still releases the descriptor and the count stays correct.
  error close(int fd) override {
    // Like Linux: the descriptor is gone even when close reports an error.
    open_.erase(fd);
    error closed = real().close(fd);
    if (int code = fault(op::close)) return error::fromErrno(code);
    return closed;
  }
  error rename(const std::string& from, const std::string& to) override {
    if (int code = fault(op::rename)) return error::fromErrno(code);
    return real().rename(from, to);
  }
  error unlink(const std::string& path) override {
    if (int code = fault(op::unlink)) return error::fromErrno(code);
    return real().unlink(path);
  }
  error mkdir(const std::string& path, mode_t mode) override {
    if (int code = fault(op::mkdir)) return error::fromErrno(code);
    return real().mkdir(path, mode);
  }

 private:
  static fileSystem& real() { return realFileSystem(); }
  // Counts the call first, then fails only when the fault's target number matches. For example,
  // `failOn(op::stat, EIO, 2)` on a fresh object sets the target to 0 + 2; call 1 passes and call
  // 2 fails. Later calls pass again. A target of 0 fails every call. Returns 0 for no fault.
  int fault(op o) {
    int n = ++calls_[o];
    auto it = faults_.find(o);
    if (it == faults_.end() || (it->second.first != 0 && it->second.first != n)) return 0;
    return it->second.second;
  }

  std::map<op, int> calls_;
  // One fault per `op`; a new `failOn` for the same `op` replaces the earlier one.
  std::map<op, std::pair<int, int>> faults_;  // op -> (call number or 0 for all, errno)
  std::set<int> open_;
  std::vector<std::string> created_;
};

using op = faultyFileSystem::op;

// Sets the process umask for a scope and restores the previous one, so modes can be checked under
// a known mask.
class scopedUmask {
 public:
  explicit scopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~scopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Each test gets a fresh directory from `mkdtemp`, which is removed with everything in it
// afterwards.
class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/state_files_test_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ec;
    // The `error_code` overload keeps a failed removal from throwing out of `TearDown`.
    stdfs::remove_all(dir_, ec);
  }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  static void writeFile(const std::string& path, std::string_view contents, mode_t mode) {
    // The temporary stream is flushed and closed at the end of this statement, before the `chmod`.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t modeOf(const std::string& path) {
    struct ::stat st{};
    // `lstat` reports a symbolic link's own mode, not its target's.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Sorted so a listing compares equal to an expected vector whatever order the directory gives.
  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// Examples traced through `cleanPath`: in "a/../../s" the first ".." removes "a" and the second is
// kept because the path is relative, giving ".."; in "/../s" the ".." stays at the root, giving
// "/"; in "a/b/" the last slash is the final one, so the parent is "a/b".
TEST(LexicalParent, CleanedParentOfThePath) {
  struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"state.json", "."},         {"./state.json", "."},  {"a/state.json", "a"},
      {"a//b/state.json", "a/b"},  {"a/./b/../c/s", "a/c"}, {"/state.json", "/"},
      {"/var/lib/r/s", "/var/lib/r"}, {"a/b/", "a/b"},      {"../s", ".."},
      {"/../s", "/"},              {"", "."},               {"a/../../s", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(lexicalParentDirectory(c.path), c.parent) << c.path;
}

TEST_F(StateFiles, DirectoryCreatedWithParentsOwnerOnly) {
  // Under umask 022 the requested 0700 stays 0700, so the mode checks below see exactly what was
  // asked for.
  scopedUmask mask(022);
  EXPECT_FALSE(ensurePrivateStateDirectory(at("a/b/state.json")));
  EXPECT_EQ(modeOf(at("a")), 0700u);
  EXPECT_EQ(modeOf(at("a/b")), 0700u);
  EXPECT_FALSE(stdfs::exists(at("a/b/state.json"))) << "only the directory is made";
  // The second call's first `stat` finds the directory and creates nothing.
  EXPECT_FALSE(ensurePrivateStateDirectory(at("a/b/state.json"))) << "a second call finds it in place";
}

// Owner bits do not matter, so 0500 and 0000 pass. A single group or other bit, even execute only
// as in 0710 or 0701, refuses the directory.
TEST_F(StateFiles, ExistingDirectoryJudgedByGroupAndOtherBitsOnly) {
  struct {
    mode_t mode;
    bool accepted;
  } cases[] = {{0700, true}, {0500, true}, {0000, true}, {0750, false}, {0710, false}, {0701, false},
               {0777, false}};
  for (const auto& c : cases) {
    const std::string d = at("d" + std::to_string(c.mode));
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    error err = ensurePrivateStateDirectory(d + "/state.json");
    if (c.accepted) {
      EXPECT_FALSE(err) << std::oct << c.mode << ": " << err.text();
    } else {
      EXPECT_TRUE(err.is(errPrivateStateDirectory)) << std::oct << c.mode << ": " << err.text();
      EXPECT_EQ(err.text(), "state directory must be readable only by its owner");
    }
    EXPECT_EQ(modeOf(d), c.mode) << "never repaired";
  }
}

// `stat` follows the link, so the target directory's mode decides.
TEST_F(StateFiles, DirectoryLinkIsFollowed) {
  ASSERT_EQ(::mkdir(at("private").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("open").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(at("private").c_str(), at("to-private").c_str()), 0);
  ASSERT_EQ(::symlink(at("open").c_str(), at("to-open").c_str()), 0);
  EXPECT_FALSE(ensurePrivateStateDirectory(at("to-private/state.json")));
  EXPECT_TRUE(ensurePrivateStateDirectory(at("to-open/state.json")).is(errPrivateStateDirectory));
}

// For "plain/state.json" the parent's `stat` finds a file. For "plain/deeper" the `stat` fails,
// the recursion reaches "plain" and finds the file there. Both cases end in `ENOTDIR` from
// `makeDirectories`, not in the named refusal.
TEST_F(StateFiles, FileWhereDirectoryShouldBeIsTheSystemsError) {
  writeFile(at("plain"), "x", 0600);
  for (const std::string& path : {at("plain/state.json"), at("plain/deeper/state.json")}) {
    error err = ensurePrivateStateDirectory(path);
    EXPECT_EQ(err.osCode(), ENOTDIR) << path << ": " << err.text();
    EXPECT_FALSE(err.is(errPrivateStateDirectory));
  }
}

TEST_F(StateFiles, DirectoryErrorsReturnedUnchanged) {
  faultyFileSystem fs;
  // The helper first checks that the existing parent is there, then its single `mkdir` of "new"
  // fails. The follow-up `stat` finds nothing, so `ENOSPC` is returned as is.
  fs.failOn(op::mkdir, ENOSPC);
  EXPECT_EQ(ensurePrivateStateDirectory(at("new/state.json"), fs).osCode(), ENOSPC);

  faultyFileSystem statFails;
  ASSERT_EQ(::mkdir(at("exists").c_str(), 0700), 0);
  statFails.failOn(op::stat, EIO, 2);  // the check after the (no-op) creation
  EXPECT_EQ(ensurePrivateStateDirectory(at("exists/state.json"), statFails).osCode(), EIO);
}

TEST_F(StateFiles, ReadAcceptsOwnerOnlyModes) {
  struct {
    mode_t mode;
    bool accepted;
  } cases[] = {{0600, true}, {0400, true}, {0200, true}, {0640, false}, {0604, false}, {0660, false},
               {0601, false}, {0610, false}};
  for (const auto& c : cases) {
    const std::string path = at("s" + std::to_string(c.mode));
    writeFile(path, "{\"v\":1}", c.mode);
    auto got = readPrivateStateFile(path, 1000);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << std::oct << c.mode << ": " << got.error().text();
      EXPECT_EQ(toText(*got), "{\"v\":1}");
    } else {
      ASSERT_FALSE(got.has_value()) << std::oct << c.mode;
      EXPECT_TRUE(got.error().is(errPrivateStateFile)) << got.error().text();
      EXPECT_EQ(got.error().text(), "state must be a regular owner-only file");
    }
  }
}

TEST_F(StateFiles, ReadFollowsSymbolicLinkToTheTarget) {
  writeFile(at("real"), "contents", 0600);
  writeFile(at("shared"), "contents", 0644);
  ASSERT_EQ(::symlink(at("real").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::symlink(at("shared").c_str(), at("link-shared").c_str()), 0);
  auto got = readPrivateStateFile(at("link"), 100);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(toText(*got), "contents");
  // The target's mode counts, not the link's own 0777.
  EXPECT_TRUE(readPrivateStateFile(at("link-shared"), 100).error().is(errPrivateStateFile));
}

// A directory can be opened read-only, and the FIFO opens at once because of `O_NONBLOCK`; `fstat`
// then refuses both. The guard must still close each descriptor.
TEST_F(StateFiles, ReadRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  for (const std::string& path : {at("dir"), at("fifo")}) {
    faultyFileSystem fs;
    auto got = readPrivateStateFile(path, 100, fs);  // a FIFO must not block the open
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(got.error().is(errPrivateStateFile)) << path << ": " << got.error().text();
    EXPECT_EQ(fs.openDescriptors(), 0u) << path;
  }
}

// With a bound of 0 the limit is 1, the first read returns 0 bytes and the empty file passes,
// while a 1-byte file is refused by the size check before any read. The 300 KiB case takes reads
// past the 64 KiB `readChunk`.
TEST_F(StateFiles, ReadBoundIsInclusive) {
  struct {
    std::size_t size;
    std::int64_t bound;
    bool accepted;
  } cases[] = {{1000, 1000, true}, {1001, 1000, false}, {0, 0, true}, {1, 0, false},
               {300 * 1024, 300 * 1024, true}};  // several read chunks
  for (const auto& c : cases) {
    const std::string path = at("f" + std::to_string(c.size));
    std::string contents;
    for (std::size_t i = 0; i < c.size; ++i) contents += static_cast<char>('a' + i % 26);
    writeFile(path, contents, 0600);
    auto got = readPrivateStateFile(path, c.bound);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << c.size << ": " << got.error().text();
      EXPECT_EQ(toText(*got), contents);
    } else {
      ASSERT_FALSE(got.has_value()) << c.size;
      EXPECT_TRUE(got.error().is(errPrivateStateTooLarge));
      EXPECT_EQ(got.error().text(), "state exceeds maximum size");
    }
  }
}

// `fstat` reports 10 bytes, so the size check passes and the read loop alone enforces the bound of
// 1000. At 1001 or 2000 bytes the loop stops at the limit of 1001 bytes and refuses them. At
// exactly 1000 bytes the next read returns 0 and the file is accepted.
TEST_F(StateFiles, FileThatGrewAfterTheSizeCheckIsRefused) {
  // A stale size from fstat stands for a file that grew before the read.
  struct {
    std::size_t actual;
    bool accepted;
  } cases[] = {{2000, false}, {1001, false}, {1000, true}};
  for (const auto& c : cases) {
    const std::string path = at("grown" + std::to_string(c.actual));
    writeFile(path, std::string(c.actual, 'x'), 0600);
    faultyFileSystem fs;
    fs.alterFstat = [](fileAttributes& st) { st.st_size = 10; };
    auto got = readPrivateStateFile(path, 1000, fs);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->size(), c.actual);
    } else {
      ASSERT_FALSE(got.has_value()) << c.actual;
      EXPECT_TRUE(got.error().is(errPrivateStateTooLarge)) << got.error().text();
    }
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

// A missing file fails at `open` with `ENOENT`; this is not a named refusal, so callers can treat
// it as "no state yet".
TEST_F(StateFiles, ReadSystemErrorsReturnedUnchangedAndFileClosed) {
  auto missing = readPrivateStateFile(at("absent.json"), 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().osCode(), ENOENT);
  for (const error& named : {errPrivateStateFile, errPrivateStateTooLarge, errPrivateStateDirectory})
    EXPECT_FALSE(missing.error().is(named));

  writeFile(at("s"), "contents", 0600);
  // Each fault hits the first call, after the open, so the guard must close the descriptor on that
  // early return.
  for (op failing : {op::fstat, op::read}) {
    faultyFileSystem fs;
    fs.failOn(failing, EIO);
    auto got = readPrivateStateFile(at("s"), 100, fs);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().osCode(), EIO);
    EXPECT_EQ(fs.openDescriptors(), 0u) << "closed on every way out";
  }
}

TEST_F(StateFiles, SuccessfulWriteLeavesOnlyThePathWithMode0600) {
  writeFile(at("state.json"), "old", 0644);
  // With mask 0277 the create mode 0600 would become 0400; the explicit `fchmod` restores 0600.
  // The old 0644 file is replaced, not chmodded.
  for (mode_t mask : {mode_t{022}, mode_t{0277}, mode_t{0}}) {
    scopedUmask scoped(mask);  // the mode is set explicitly, whatever the mask
    faultyFileSystem fs;
    const std::string contents = "new contents " + std::to_string(mask);
    error err = writePrivateStateFile(at("state.json"), asBytes(contents), ".state-*", fs);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readFile(at("state.json")), contents);
    EXPECT_EQ(modeOf(at("state.json")), 0600u) << std::oct << mask;
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"});
    EXPECT_EQ(fs.openDescriptors(), 0u);
    // At least the temporary file's fsync and the directory's.
    EXPECT_GE(fs.calls(op::fsync), 2) << "file and directory are flushed";
  }
  // The new file passes the reader's own owner-only check.
  auto back = readPrivateStateFile(at("state.json"), 1000);
  ASSERT_TRUE(back.has_value());
}

TEST_F(StateFiles, WriteCreatesAFileThatDidNotExist) {
  // Empty data still yields a file in place, with mode 0600.
  error err = writePrivateStateFile(at("fresh.json"), asBytes(""), ".fresh-*");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(readFile(at("fresh.json")), "");
  EXPECT_EQ(modeOf(at("fresh.json")), 0600u);
}

// Only the last "*" is replaced, so "a*b*c" keeps "a*b" before and "c" after. Without a star the
// random part comes at the end.
TEST_F(StateFiles, TemporaryNameKeepsTextAroundTheLastStar) {
  struct {
    const char* pattern;
    const char* prefix;
    const char* suffix;
  } cases[] = {
      {".sessions-*", ".sessions-", ""},
      {"pre-*.tmp", "pre-", ".tmp"},
      {"a*b*c", "a*b", "c"},
      {".inventory-", ".inventory-", ""},  // no star: appended
  };
  for (const auto& c : cases) {
    faultyFileSystem fs;
    ASSERT_FALSE(writePrivateStateFile(at("s.json"), asBytes("x"), c.pattern, fs)) << c.pattern;
    ASSERT_EQ(fs.createdPaths().size(), 1u);
    const std::string created = fs.createdPaths()[0];
    const std::string head = at(c.prefix);
    // `rfind(head, 0) == 0` means `created` starts with `head`.
    ASSERT_EQ(created.rfind(head, 0), 0u) << created;
    ASSERT_TRUE(created.ends_with(c.suffix)) << created;
    const std::string random =
        created.substr(head.size(), created.size() - head.size() - std::string_view(c.suffix).size());
    // Eight random bytes print as 16 lowercase hex digits.
    EXPECT_EQ(random.size(), 16u) << created;
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << created;
  }
}

TEST_F(StateFiles, TemporaryNameIsNewAndRetriedOnClash) {
  faultyFileSystem fs;
  // Only the first `open` reports `EEXIST`, so the helper draws a new name and the second open
  // succeeds.
  fs.failOn(op::open, EEXIST);
  ASSERT_FALSE(writePrivateStateFile(at("s.json"), asBytes("x"), ".s-*", fs));
  EXPECT_EQ(fs.calls(op::open), 2);
  EXPECT_EQ(readFile(at("s.json")), "x");

  // Clashing for ever ends with the clash, not with a loop.
  faultyFileSystem always;
  // With nth 0 every open clashes; the helper stops after its attempt limit and returns that last
  // `EEXIST`.
  always.failOn(op::open, EEXIST, 0);
  EXPECT_EQ(writePrivateStateFile(at("t.json"), asBytes("x"), ".t-*", always).osCode(), EEXIST);
  EXPECT_FALSE(stdfs::exists(at("t.json")));
}

TEST_F(StateFiles, PatternWithSeparatorIsRefused) {
  faultyFileSystem fs;
  // The pattern is checked before any name is drawn or any file is opened.
  error err = writePrivateStateFile(at("s.json"), asBytes("x"), "sub/.s-*", fs);
  EXPECT_TRUE(err.is(errTemporaryPattern));
  EXPECT_EQ(fs.calls(op::open), 0);
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(StateFiles, ShortWritesAreCompleted) {
  faultyFileSystem fs;
  // 1000 bytes at 3 bytes per call need at least ceil(1000 / 3) = 334 write calls.
  fs.writeLimit = 3;
  const std::string contents(1000, 'z');
  ASSERT_FALSE(writePrivateStateFile(at("s.json"), asBytes(contents), ".s-*", fs));
  EXPECT_EQ(readFile(at("s.json")), contents);
  EXPECT_GE(fs.calls(op::write), 334);
}

// Each fault hits the first call of its kind, which for `close` is the temporary file's close.
// Every failure comes before the rename, so the old contents stay and `removeOnExit` deletes the
// temporary file.
TEST_F(StateFiles, FailureBeforeTheRenameLeavesTheOldFileAndNoTemporary) {
  struct {
    op failing;
    int code;
  } cases[] = {
      {op::fchmod, EPERM}, {op::write, ENOSPC}, {op::fsync, EIO}, {op::close, EIO}, {op::rename, EXDEV},
  };
  for (const auto& c : cases) {
    writeFile(at("state.json"), "old contents", 0600);
    faultyFileSystem fs;
    fs.failOn(c.failing, c.code);
    error err = writePrivateStateFile(at("state.json"), asBytes("new contents"), ".state-*", fs);
    EXPECT_EQ(err.osCode(), c.code) << err.text();
    EXPECT_EQ(readFile(at("state.json")), "old contents");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"}) << "temporary file removed";
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

TEST_F(StateFiles, FailureAfterTheRenameReportsButNewFileIsInPlace) {
  // The rename has already happened, so the error is reported while the new contents stay in
  // place. The directory descriptor is opened only once the rename succeeds and is closed even
  // when its fsync fails.
  for (op failing : {op::openDirectory, op::fsync}) {
    writeFile(at("state.json"), "old", 0600);
    faultyFileSystem fs;
    // The directory's fsync is the second one.
    fs.failOn(failing, EIO, failing == op::fsync ? 2 : 1);
    error err = writePrivateStateFile(at("state.json"), asBytes("new"), ".state-*", fs);
    EXPECT_EQ(err.osCode(), EIO) << err.text();
    EXPECT_EQ(readFile(at("state.json")), "new");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"});
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

TEST_F(StateFiles, WriteSystemErrorsReturnedUnchanged) {
  // The temporary file is created in the missing directory, so its `open` fails with `ENOENT` and
  // nothing is made.
  EXPECT_EQ(writePrivateStateFile(at("missing/state.json"), asBytes("x"), ".s-*").osCode(), ENOENT);

  faultyFileSystem fs;
  fs.failOn(op::open, ENOSPC);
  EXPECT_EQ(writePrivateStateFile(at("state.json"), asBytes("x"), ".s-*", fs).osCode(), ENOSPC);
  EXPECT_TRUE(entries(dir_).empty());

  // A failed removal of the temporary file is not reported.
  faultyFileSystem unlinkFails;
  // The only unlink is the cleanup after a successful rename. Its result is ignored, and the
  // single call shows that the cleanup runs on success too.
  unlinkFails.failOn(op::unlink, EIO);
  EXPECT_FALSE(writePrivateStateFile(at("state.json"), asBytes("x"), ".s-*", unlinkFails));
  EXPECT_EQ(unlinkFails.calls(op::unlink), 1);
}

}  // namespace
}  // namespace platform
