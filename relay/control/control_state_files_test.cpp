/*
 * Each test runs in a fresh directory from mkdtemp, which TearDown removes. The first test
 * provokes each of the three platform refusals through the control wrappers and checks both the
 * error's identity and its operator-facing text. The second test checks that other errors pass
 * through unchanged: ENOENT for a missing file, and a refusal wrapped with caller context. It also
 * checks that a write followed by a read round-trips the data.
 */
#include "relay/control/control_state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "relay/platform/state_files.hpp"

namespace control {
namespace {

class ControlStateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/control-state-files-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so after this line tmpl holds the created
    // directory's real path.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
    // The temporary ofstream is destroyed at the end of this statement, so the contents are
    // flushed and the file is closed before chmod sets its mode.
    std::ofstream(path) << contents;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string dir_;
};

TEST_F(ControlStateFiles, RefusalsSpeakOfCommercialState) {
  ASSERT_EQ(::mkdir(at("open").c_str(), 0700), 0);
  // mkdir's mode is masked by the umask, so chmod sets the exact mode; 0755 lets group and others
  // read the directory, which the directory check must refuse.
  ASSERT_EQ(::chmod(at("open").c_str(), 0755), 0);
  writeFile(at("shared.json"), "{}", 0644);
  // Eleven bytes against the limit of 10 below, so a file one byte over the maximum is enough to
  // trigger the size refusal.
  writeFile(at("big.json"), std::string(11, 'x'), 0600);

  struct {
    const char* name;
    platform::error got;
    // A reference, so is() compares against the control module's own error objects rather than
    // copies of them.
    const platform::error& want;
    const char* text;
  } cases[] = {
      {"directory", ensurePrivateStateDirectory(at("open/state.json")), errPrivateStateDirectory,
       "commercial state directory must be readable only by its owner"},
      {"file mode", readPrivateStateFile(at("shared.json"), 100).error(), errPrivateStateFile,
       "commercial state must be a regular owner-only file"},
      {"size", readPrivateStateFile(at("big.json"), 10).error(), errPrivateStateTooLarge,
       "commercial state exceeds maximum size"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got.is(c.want)) << c.name << ": " << c.got.text();
    EXPECT_EQ(c.got.text(), c.text) << c.name;
  }
}

TEST_F(ControlStateFiles, OtherErrorsAndSuccessPassThrough) {
  auto missing = readPrivateStateFile(at("absent.json"), 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().osCode(), ENOENT);

  // Reading back with a limit of exactly 3 shows that a file whose size equals the maximum is
  // accepted.
  ASSERT_FALSE(writePrivateStateFile(at("state.json"), platform::asBytes(std::string("abc")), ".state-*"));
  auto got = readPrivateStateFile(at("state.json"), 3);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->size(), 3u);

  // A wrapped platform refusal is a caller's own error and keeps its text.
  platform::error wrapped = platform::wrap(platform::errPrivateStateFile, "open thing");
  EXPECT_EQ(commercialStateError(wrapped).text(), wrapped.text());
}

}  // namespace
}  // namespace control
