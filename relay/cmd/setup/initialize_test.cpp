/*
 * Tests the whole setup run against real temporary directories, using helpers from test_support
 * and a fileOps that injects faults. It checks the order and texts of the setting checks, that
 * registration ignores the relay address, and the real-directory rule. It also checks re-runs that
 * match or differ, and that leftovers or injected file and random failures leave only complete
 * files.
 */
#include "relay/cmd/setup/initialize.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "relay/cmd/setup/documents.hpp"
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

// Listed in the order the run writes them; the failure-injection test relies on this for its
// before and after checks.
const char* const relayRunFiles[] = {relayControlFile, relayAccessKeysFile, clientConnectionFile, serviceInfoFile};

setupSettings registrationSettings(const std::string& directory) {
  setupSettings s;
  s.directory = directory;
  s.role = "registration";
  s.controlURL = "https://r.example/v2/control";
  s.providerName = "ZellQuarry";
  // Set for both roles so that relaySettings only has to change the role and host.
  s.relayTCPPort = 443;
  return s;
}

setupSettings relaySettings(const std::string& directory) {
  setupSettings s = registrationSettings(directory);
  s.role = "relay";
  s.relayHost = "relay.example";
  return s;
}

// Uses the system random source; the overload below also uses real file operations.
error run(const setupSettings& s, fileOps& files) { return initialize(s, {files, systemRandom}); }

error run(const setupSettings& s) {
  systemFileOps files;
  return run(s, files);
}

bool completeDocument(const std::string& path) {
  const std::string text = readFile(path);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // A truncated write, or a looser mode than 0600, fails this check.
  return !ec && v.is_object() && !text.empty() && text.back() == '}' && modeOf(path) == 0600;
}

TEST(SetupInitialize, ChecksInOrderWithTheirTexts) {
  tempDirectory dir;
  const std::string d = dir / "state";
  const std::string url = "an HTTPS /v2/control URL is required";
  const std::string role = "role must be registration or relay";
  const std::string relay = "valid relay host and TCP port required";
  const std::string dns = "registration STUN requires distinct DNS host:port endpoints";
  const std::string count = "configure at least two STUN endpoints, or explicitly leave discovery disabled";
  struct row {
    const char* what;
    std::function<void(setupSettings&)> change;
    std::string text;
  };
  // Nine valid entries, one above the limit of eight.
  const std::vector<std::string> nine{"a:1", "b:1", "c:1", "d:1", "e:1", "f:1", "g:1", "h:1", "i:1"};
  // Rows with two faults show that the earlier check wins; a bad URL is reported before a bad
  // role.
  const row rows[] = {
      {"bad URL before bad role", [](setupSettings& s) { s.controlURL = "http://x/v2/control"; s.role = "x"; }, url},
      {"bad role", [](setupSettings& s) { s.role = "combined"; }, role},
      {"empty role", [](setupSettings& s) { s.role = ""; }, role},
      {"bad role before relay host", [](setupSettings& s) { s.role = "Relay"; s.relayHost = ""; }, role},
      {"relay without host", [](setupSettings& s) { s.role = "relay"; s.relayHost = ""; }, relay},
      {"relay host with a blank", [](setupSettings& s) { s.role = "relay"; s.relayHost = "a b"; }, relay},
      {"relay port 0", [](setupSettings& s) { s.role = "relay"; s.relayHost = "h"; s.relayTCPPort = 0; }, relay},
      {"relay port 65536",
       [](setupSettings& s) { s.role = "relay"; s.relayHost = "h"; s.relayTCPPort = 65536; }, relay},
      {"relay port before STUN",
       [](setupSettings& s) { s.role = "relay"; s.relayHost = "h"; s.relayTCPPort = -1; s.stunEntries = {"x"}; },
       relay},
      {"STUN with role relay",
       [](setupSettings& s) { s.role = "relay"; s.relayHost = "h"; s.stunEntries = {"a.example:1", "b.example:2"}; },
       dns},
      {"one IP literal entry", [](setupSettings& s) { s.stunEntries = {"1.2.3.4:1"}; }, dns},
      {"repeated entry", [](setupSettings& s) { s.stunEntries = {"a:1", "a:1"}; }, dns},
      {"a bad entry after nine", [&](setupSettings& s) { s.stunEntries = nine; s.stunEntries.push_back("h:0"); },
       dns},
      {"one entry", [](setupSettings& s) { s.stunEntries = {"a:1"}; }, count},
      {"nine entries", [&](setupSettings& s) { s.stunEntries = nine; }, count},
  };
  for (const row& r : rows) {
    // Each row starts from valid registration settings, so only the change can cause the failure.
    setupSettings s = registrationSettings(d);
    r.change(s);
    EXPECT_EQ(run(s).text(), r.text) << r.what;
    EXPECT_FALSE(exists(d)) << r.what << ": the directory comes after every value check";
  }
}

TEST(SetupInitialize, RegistrationIgnoresTheRelayAddress) {
  tempDirectory dir;
  setupSettings s = registrationSettings(dir / "state");
  // A bad relay host and port 0 would fail the relay check, so success shows registration skips
  // it.
  s.relayHost = "bad host/";
  s.relayTCPPort = 0;
  s.stunEntries = {"a.example:3478", "b.example:3478"};
  ASSERT_FALSE(run(s));
  // Checks the pretty-printed layout of the first STUN entry in the identity file.
  EXPECT_NE(readFile(dir / "state/service-info.json")
                .find("  \"stunServers\": [\n    {\n      \"host\": \"a.example\",\n      \"port\": 3478\n    },\n"),
            std::string::npos);
  for (const char* name : {relayControlFile, relayAccessKeysFile, clientConnectionFile})
    EXPECT_FALSE(exists(dir / ("state/" + std::string(name))));
}

TEST(SetupInitialize, DirectoryMustBeReal) {
  tempDirectory dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // Both the plain link and the link with trailing slashes are refused, and nothing is written
  // through the link.
  EXPECT_EQ(run(registrationSettings(dir / "link")).text(), "state directory must be a real directory");
  EXPECT_EQ(run(registrationSettings(dir / "link//")).text(), "state directory must be a real directory");
  EXPECT_FALSE(exists(dir / "real/service-info.json"));
  writeFile(dir / "file", "x");
  // A regular file on the path makes directory creation fail with the system error text.
  EXPECT_EQ(run(registrationSettings(dir / "file/state")).text(), "mkdir " + (dir / "file") + ": Not a directory");
}

TEST(SetupInitialize, ReRunsKeepTheFilesOrSayTheyDiffer) {
  tempDirectory dir;
  const std::string d = dir / "state";
  setupSettings s = relaySettings(d);
  ASSERT_FALSE(run(s));
  std::vector<std::string> before;
  for (const char* name : relayRunFiles) before.push_back(readFile(d + "/" + name));

  setupSettings renamed = s;
  renamed.providerName = "Another name";
  renamed.relayHost = "other.example";
  // A different provider name and relay host still match, since only URL, role and STUN list are
  // compared.
  EXPECT_FALSE(run(renamed));
  ASSERT_EQ(::unlink((d + "/" + clientConnectionFile).c_str()), 0);
  EXPECT_FALSE(run(s)) << "a match writes nothing, even with a relay file missing";
  EXPECT_FALSE(exists(d + "/" + clientConnectionFile));
  // Index 2 is the removed client connection file; every other file must be unchanged byte for
  // byte.
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 2) {
      EXPECT_EQ(readFile(d + "/" + relayRunFiles[i]), before[i]);
    }
  }

  const std::string differs = "existing service URL or role differs; explicit configuration edit required";
  setupSettings otherURL = s;
  // A change in the host's case alone is enough to differ.
  otherURL.controlURL = "https://R.example/v2/control";
  EXPECT_EQ(run(otherURL).text(), differs);
  setupSettings otherRole = registrationSettings(d);
  // Registration settings against the relay directory differ by role.
  EXPECT_EQ(run(otherRole).text(), differs);
  setupSettings otherSTUN = registrationSettings(d);
  otherSTUN.role = "registration";
  const std::string reg = dir / "reg";
  // A second directory is made with no STUN entries, so asking for two entries differs from its
  // stored empty list.
  ASSERT_FALSE(run(registrationSettings(reg)));
  otherSTUN.directory = reg;
  otherSTUN.stunEntries = {"a.example:1", "b.example:2"};
  EXPECT_EQ(run(otherSTUN).text(), differs);

  // An identity that does not decode differs too; one that is not
  // owner-only is refused even when it matches.
  const std::string identity = reg + "/service-info.json";
  const std::string text = readFile(identity);
  ::chmod(identity.c_str(), 0640);
  // Mode 0640 fails while the identity is read, before any comparison.
  EXPECT_EQ(run(registrationSettings(reg)).text(), "existing service identity must be an owner-only regular file");
  ::unlink(identity.c_str());
  // Half the file no longer decodes, which is reported as a difference, not as a read error.
  writeFile(identity, text.substr(0, text.size() / 2));
  EXPECT_EQ(run(registrationSettings(reg)).text(), differs);
}

TEST(SetupInitialize, LeftoverRelayFileStopsTheNextRunOnTheExclusiveCreate) {
  tempDirectory dir;
  const std::string d = dir / "state";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  writeFile(d + "/" + relayControlFile, "{}");
  // The relay control file is written first, so a leftover one stops the run before the identity
  // is written, and its content is kept.
  EXPECT_EQ(run(relaySettings(d)).text(), "open " + d + "/" + relayControlFile + ": File exists");
  EXPECT_EQ(readFile(d + "/" + relayControlFile), "{}");
  EXPECT_FALSE(exists(d + "/" + serviceInfoFile));
}

// The mended fault: a failed write, flush or close leaves no partial file,
// so no truncated identity can pose as a completed run.
TEST(SetupInitialize, InjectedFailuresLeaveOnlyCompleteFiles) {
  // Each of the four files fails at each of four calls, with one failure per run.
  for (std::size_t failing = 0; failing < 4; ++failing) {
    for (faultyCall call : {faultyCall::setFileMode, faultyCall::write, faultyCall::flush, faultyCall::close}) {
      SCOPED_TRACE(std::string(relayRunFiles[failing]) + " " + testing::callName(call));
      tempDirectory dir;
      const std::string d = dir / "state";
      faultyFileOps files(call, relayRunFiles[failing], EIO);
      error err = run(relaySettings(d), files);
      ASSERT_EQ(files.failures(), 1);
      EXPECT_NE(err.text().find(std::string("/") + relayRunFiles[failing] + ": Input/output error"),
                std::string::npos)
          << err.text();
      EXPECT_FALSE(exists(d + "/" + relayRunFiles[failing]));
      // Files before the failing one are complete, the failing one is absent and later ones were
      // never created.
      for (std::size_t i = 0; i < failing; ++i) EXPECT_TRUE(completeDocument(d + "/" + relayRunFiles[i]));
      for (std::size_t i = failing + 1; i < 4; ++i) EXPECT_FALSE(exists(d + "/" + relayRunFiles[i]));

      // With the leftovers removed the next run completes.
      for (std::size_t i = 0; i < failing; ++i) ::unlink((d + "/" + relayRunFiles[i]).c_str());
      // Once the complete leftovers are removed, a fresh run writes all four files.
      ASSERT_FALSE(run(relaySettings(d)));
      for (const char* name : relayRunFiles) EXPECT_TRUE(completeDocument(d + "/" + name));
    }
  }
}

TEST(SetupInitialize, DirectoryFlushFailureIsReportedWithTheFilesComplete) {
  tempDirectory dir;
  const std::string d = dir / "state";
  // Only the final directory sync fails, after all the files are written.
  faultyFileOps files(faultyCall::flushDirectory, "state", EIO);
  EXPECT_EQ(run(relaySettings(d), files).text(), "sync " + d + ": Input/output error");
  for (const char* name : relayRunFiles) EXPECT_TRUE(completeDocument(d + "/" + name));
  EXPECT_FALSE(run(relaySettings(d))) << "the identity is complete, so a re-run matches";
}

TEST(SetupInitialize, RandomFailureWritesNothing) {
  tempDirectory dir;
  const std::string d = dir / "state";
  systemFileOps files;
  int draws = 0;
  // failAt picks which call to the random source fails, counting from the first.
  for (int failAt : {0, 1, 2}) {
    draws = 0;
    randomSource random = [&](std::span<std::uint8_t> out) {
      if (draws++ == failAt) return error("random source unavailable");
      return systemRandom(out);
    };
    EXPECT_EQ(initialize(relaySettings(d), {files, random}).text(), "random source unavailable");
    // One directory serves every iteration because no file is written, though the directory itself
    // is created before the draws.
    for (const char* name : relayRunFiles) EXPECT_FALSE(exists(d + "/" + name));
  }
}

}  // namespace
}  // namespace setup
