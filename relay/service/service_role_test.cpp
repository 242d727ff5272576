/*
 * Tests the service role rules, the relay access key file, the bearer check and the per-role
 * operation filter, mostly as tables of named cases run in a loop so that a failing row prints its
 * name. The role checks compare the exact error text of validateServiceRole. The access key tests
 * write real files with a chosen mode into a temporary directory and read them back through
 * readRelayAccessKeys or relayAccessAllowed. A wrapping file system injects read faults and counts
 * open descriptors. The last tests build control requests with certificates and delegated grants
 * and ask permitsServiceOperation whether each role accepts them.
 */
#include "relay/service/service_role.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "relay/control/control_invitation_codec.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/json.hpp"
#include "relay/service/service_test_support.hpp"

namespace service {
namespace {

using service::testing::tempDirectory;

// ---------------------------------------------------------------- role check

struct roleCase {
  const char* name;
  serviceRoleSettings settings;
  const char* expected;  // "" for success
};

// These texts are compared whole, so any change to validateServiceRole's messages must be made
// here too. Every relay failure shares one text, so the relay rows show that the rule refuses, not
// which setting caused the refusal.
constexpr const char* relayRule =
    "independent relay requires its own identity, data plane, and access keys; registration/pairing is "
    "forbidden";
constexpr const char* registrationRule =
    "registration requires a control listener and identity; relay credentials and data planes are forbidden";
constexpr const char* combinedRule = "relay access keys require the independent relay role";

// A relay setup that passes: identity, relay control config, listener, TURN data plane and key
// file are set, and pairing is off. Each relay row adds or removes one setting, so that change
// alone decides the outcome.
serviceRoleSettings fullRelay() {
  return {.role = "relay",
          .controlListen = ":8443",
          .serviceInfoConfig = "/s/service-info.json",
          .relayControlConfig = "/s/relay-control.json",
          .pairingRendezvous = false,
          .turnListen = ":3478",
          .tcpRelayListen = "",
          .relayAccessKeys = "/s/relay-access-keys.json"};
}

// The smallest registration setup that passes: only the listener and identity are set. Every other
// field keeps its default of an empty view, and pairing stays off.
serviceRoleSettings registration() {
  return {.role = "registration", .controlListen = ":8443", .serviceInfoConfig = "/s/service-info.json"};
}

// Takes the settings by value, applies the change and returns the copy. Each table row therefore
// starts from a fresh base and cannot affect another row.
template <class F>
serviceRoleSettings with(serviceRoleSettings s, F change) {
  // The change is a generic lambda taking the settings by reference, so several assignments can be
  // made in one row.
  change(s);
  return s;
}

TEST(ValidateServiceRole, EachRoleRuleAndItsText) {
  // The combined rows show that this role refuses only a key file, even a blank one, while pairing
  // and data planes pass. The last three rows show the role text must match exactly, with no case
  // folding and no trimming.
  const roleCase cases[] = {
      {"relay with TURN", fullRelay(), ""},
      {"relay with TCP only",
       with(fullRelay(), [](auto& s) { s.turnListen = "", s.tcpRelayListen = ":443"; }), ""},
      {"relay without data plane", with(fullRelay(), [](auto& s) { s.turnListen = ""; }), relayRule},
      {"relay without access keys", with(fullRelay(), [](auto& s) { s.relayAccessKeys = ""; }), relayRule},
      {"relay without control config", with(fullRelay(), [](auto& s) { s.relayControlConfig = ""; }),
       relayRule},
      {"relay without identity", with(fullRelay(), [](auto& s) { s.serviceInfoConfig = ""; }), relayRule},
      {"relay without control listener", with(fullRelay(), [](auto& s) { s.controlListen = ""; }), relayRule},
      {"relay with pairing", with(fullRelay(), [](auto& s) { s.pairingRendezvous = true; }), relayRule},
      // Presence is the raw value: blanks count as given.
      {"relay with blank values",
       with(fullRelay(),
            [](auto& s) {
              s.relayAccessKeys = "  ";
              s.controlListen = " ";
            }),
       ""},
      {"combined with nothing", {.role = "combined"}, ""},
      {"combined with everything but keys",
       with(fullRelay(),
            [](auto& s) {
              // Renaming the role and dropping the key file turns the full relay setup, with
              // pairing added, into a combined setup that passes.
              s.role = "combined";
              s.relayAccessKeys = "";
              s.pairingRendezvous = true;
            }),
       ""},
      {"combined with access keys", {.role = "combined", .relayAccessKeys = "k.json"}, combinedRule},
      {"combined with blank access keys", {.role = "combined", .relayAccessKeys = " "}, combinedRule},
      {"registration", registration(), ""},
      {"registration with pairing", with(registration(), [](auto& s) { s.pairingRendezvous = true; }), ""},
      {"registration without identity", with(registration(), [](auto& s) { s.serviceInfoConfig = ""; }),
       registrationRule},
      {"registration without listener", with(registration(), [](auto& s) { s.controlListen = ""; }),
       registrationRule},
      {"registration with relay config", with(registration(), [](auto& s) { s.relayControlConfig = "x"; }),
       registrationRule},
      {"registration with TURN", with(registration(), [](auto& s) { s.turnListen = ":3478"; }),
       registrationRule},
      {"registration with TCP relay", with(registration(), [](auto& s) { s.tcpRelayListen = " "; }),
       registrationRule},
      {"registration with keys", with(registration(), [](auto& s) { s.relayAccessKeys = "k"; }),
       registrationRule},
      {"role in capitals", with(fullRelay(), [](auto& s) { s.role = "Relay"; }), "unknown service role"},
      {"empty role", {.role = ""}, "unknown service role"},
      {"role with blank", with(registration(), [](auto& s) { s.role = "registration "; }),
       "unknown service role"},
  };
  for (const auto& c : cases) {
    platform::error err = validateServiceRole(c.settings);
    // A null error maps to "", so a success lines up with an empty expected text. The streamed
    // name labels the failing row.
    EXPECT_EQ(err ? err.text() : "", c.expected) << c.name;
  }
}

TEST(ServiceRole, ParsesOnlyTheExactTexts) {
  // Each exact name parses to its role. The capitalised and empty texts give nullopt rather than
  // an error.
  EXPECT_EQ(parseServiceRole("registration"), serviceRole::registration);
  EXPECT_EQ(parseServiceRole("relay"), serviceRole::relay);
  EXPECT_EQ(parseServiceRole("combined"), serviceRole::combined);
  EXPECT_EQ(parseServiceRole("Combined"), std::nullopt);
  EXPECT_EQ(parseServiceRole(""), std::nullopt);
  // Checks that serviceRoleName and parseServiceRole round-trip for all three roles, so renaming
  // one side alone fails here.
  for (serviceRole role : {serviceRole::registration, serviceRole::relay, serviceRole::combined})
    EXPECT_EQ(parseServiceRole(serviceRoleName(role)), role);
}

// ---------------------------------------------------------------- access key file

// 32 bytes of key material and their digest.
const std::string accessKeyA = "k3y-A-0123456789abcdef0123456789abcdef";
// Both keys are 38 bytes, inside the 32-to-256-byte range the bearer check accepts. They differ
// only in content.
const std::string accessKeyB = "k3y-B-0123456789abcdef0123456789abcdef";

// The hex SHA-256 of the key bytes, in the form a file entry's sha256 member stores.
std::string digestHex(const std::string& key) {
  return platform::encodeHex(platform::sha256(platform::asBytes(key)));
}

// Upper-cases ASCII letters only; digits and other bytes pass through. It supplies the other
// letter case of a hex digest.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class AccessKeyFile : public ::testing::Test {
 protected:
  // Writes the text under the temporary directory, truncating any earlier file with that name,
  // then sets the mode with chmod so the mode does not depend on the umask. Calling it again with
  // the default name rewrites the same path, which the reload test relies on.
  std::string write(const std::string& text, mode_t mode = 0600, const std::string& name = "keys.json") {
    const std::string path = dir.file(name);
    {
      // The inner scope closes the stream, which flushes the text, before chmod runs and before
      // anything reads the file.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Joins the entries with commas inside a version-1 document. An empty list gives a document with
  // an empty keys array.
  std::string keysFile(const std::vector<std::string>& entries) {
    std::string text = R"({"version":1,"keys":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    return text + "]}";
  }
  // Builds one entry as raw JSON with no escaping, so malformed ids and digests reach the file
  // exactly as written.
  static std::string entry(const std::string& id, const std::string& sha, bool enabled = true) {
    return R"({"id":")" + id + R"(","sha256":")" + sha + R"(","enabled":)" + (enabled ? "true" : "false") +
           "}";
  }

  // Each test gets its own directory, so file names can repeat across tests.
  tempDirectory dir;
};

// The member names "Version" and "KEYS" are matched without regard to letter case, and the blanks
// and newline after the document are allowed. The second entry has no "enabled" member.
TEST_F(AccessKeyFile, ReadsKeysInFileOrderWithMissingMembersEmpty) {
  const std::string path = write(R"({"Version":1,"KEYS":[)" + entry("first", upper(digestHex(accessKeyA))) +
                                 "," + R"({"id":"second","sha256":")" + digestHex(accessKeyB) +
                                 R"("}]}  )"
                                 "\n");
  auto keys = readRelayAccessKeys(path);
  ASSERT_TRUE(keys) << keys.error().text();
  ASSERT_EQ(keys->size(), 2u);
  // The digest keeps the letter case it has in the file; reading does not normalise it.
  EXPECT_EQ((*keys)[0], (relayAccessKey{"first", upper(digestHex(accessKeyA)), true}));
  EXPECT_EQ((*keys)[1], (relayAccessKey{"second", digestHex(accessKeyB), false}));  // missing enabled: off
}

// An empty array, a null value and an absent member each give an empty list, not an error.
TEST_F(AccessKeyFile, EmptyOrAbsentKeyListIsValid) {
  for (const char* text :
       {R"({"version":1,"keys":[]})", R"({"version":1,"keys":null})", R"({"version":1})"}) {
    auto keys = readRelayAccessKeys(write(text));
    ASSERT_TRUE(keys) << text << ": " << keys.error().text();
    EXPECT_TRUE(keys->empty()) << text;
  }
}

TEST_F(AccessKeyFile, RefusesWhatTheFormatForbidsWithItsText) {
  const std::string a = digestHex(accessKeyA);
  const std::string b = digestHex(accessKeyB);
  constexpr const char* document = "invalid relay access key document";
  constexpr const char* duplicate = "invalid or duplicate relay access key";
  // 129 entries with distinct ids and digests, one over the 128-entry limit, so only the count can
  // cause the refusal.
  std::vector<std::string> tooMany;
  for (int i = 0; i < 129; ++i)
    tooMany.push_back(entry("key-" + std::to_string(i), digestHex("key material " + std::to_string(i))));
  // Structural faults (version, count, trailing content) give the document text, and entry faults
  // give the duplicate text. Unknown members, in an entry or at the top level, are left to the
  // decoder.
  struct refusal {
    const char* name;
    std::string text;
    const char* expected;  // nullptr: any decoder error
  } cases[] = {
      {"version 2", R"({"version":2,"keys":[]})", document},
      {"version missing", R"({"keys":[]})", document},
      {"version negative", R"({"version":-1})", document},
      {"two documents", R"({"version":1} {"version":1})", document},
      {"trailing garbage", R"({"version":1}x)", document},
      {"129 keys", keysFile(tooMany), document},
      {"id of 81 bytes", keysFile({entry(std::string(81, 'i'), a)}), duplicate},
      {"empty id", keysFile({entry("", a)}), duplicate},
      {"id with leading blank", keysFile({entry(" id", a)}), duplicate},
      {"id with trailing no-break space", keysFile({entry("id\u00a0", a)}), duplicate},
      {"short digest", keysFile({entry("id", a.substr(2))}), duplicate},
      {"odd digest", keysFile({entry("id", a.substr(1))}), duplicate},
      {"non-hex digest", keysFile({entry("id", "g" + a.substr(1))}), duplicate},
      {"missing digest", keysFile({R"({"id":"id","enabled":true})"}), duplicate},
      {"same id", keysFile({entry("id", a), entry("id", b)}), duplicate},
      {"same digest other case", keysFile({entry("one", a), entry("two", upper(a))}), duplicate},
      {"duplicate among disabled keys", keysFile({entry("one", a, false), entry("two", a, false)}),
       duplicate},
      {"extra key in entry", keysFile({R"({"id":"id","sha256":")" + a + R"(","comment":"x"})"}), nullptr},
      {"extra top-level key", R"({"version":1,"keys":[],"note":1})", nullptr},
      {"empty file", "", nullptr},
      {"not an object", "[]", nullptr},
      {"truncated", R"({"version":1,"keys":[)", nullptr},
  };
  for (const auto& c : cases) {
    auto keys = readRelayAccessKeys(write(c.text));
    ASSERT_FALSE(keys) << c.name;
    if (c.expected) {
      EXPECT_EQ(keys.error().text(), c.expected) << c.name;
    } else {
      // rfind with position 0 checks that the text starts with "json: ", the prefix of the
      // decoder's own errors.
      EXPECT_EQ(keys.error().text().rfind("json: ", 0), 0u) << c.name << ": " << keys.error().text();
    }
  }
  // Exactly 128 keys and an 80-byte id pass.
  tooMany.pop_back();
  tooMany.back() = entry(std::string(80, 'i'), digestHex("last"));
  EXPECT_TRUE(readRelayAccessKeys(write(keysFile(tooMany))));
}

TEST_F(AccessKeyFile, FileMustBeAnOwnerOnlyBoundedRegularFileNotALink) {
  constexpr const char* bounded = "relay access keys must be a bounded owner-only regular file";
  const std::string valid = R"({"version":1,"keys":[]})";
  // Each mode gives the group or others a single permission bit, and each one is refused.
  for (mode_t mode : {0640, 0604, 0610, 0601, 0660}) {
    auto keys = readRelayAccessKeys(write(valid, mode));
    ASSERT_FALSE(keys) << std::oct << mode;
    EXPECT_EQ(keys.error().text(), bounded);
  }
  // A read-only owner mode passes, so the owner does not need write permission.
  EXPECT_TRUE(readRelayAccessKeys(write(valid, 0400)));

  // 32768 bytes pass, 32769 do not (white space after the value is allowed).
  std::string padded = valid + std::string(32768 - valid.size(), ' ');
  EXPECT_TRUE(readRelayAccessKeys(write(padded)));
  auto large = readRelayAccessKeys(write(padded + " "));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text(), bounded);

  // A directory gets the same bounded text as an oversized file, not an operating-system error.
  auto directory = readRelayAccessKeys(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), bounded);

  // The FIFO has no writer. Getting the bounded text back shows it is refused as a non-regular
  // file instead of waiting for data.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto fifo = readRelayAccessKeys(dir.file("fifo"));  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), bounded);

  const std::string target = write(valid);
  // A link to a valid file fails with ELOOP, the system's error for a final component that is a
  // symbolic link, rather than with the bounded text.
  std::filesystem::create_symlink(target, dir.file("link.json"));
  auto link = readRelayAccessKeys(dir.file("link.json"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().osCode(), ELOOP);

  // A missing file passes the system's ENOENT through unchanged.
  auto missing = readRelayAccessKeys(dir.file("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().osCode(), ENOENT);
}

// The real file system, with a chosen fault and a count of open descriptors.
class faultyFileSystem : public platform::fileSystem {
 public:
  // When set, every read fails with EIO before the real read is attempted.
  bool failRead = false;
  std::size_t extraBytesOnRead = 0;  // the file "grows" between metadata and read
  // Goes up only on a successful open and down on every close. A count of zero after a call means
  // each open was matched by one close.
  int openDescriptors = 0;

  platform::result<int> open(const std::string& path, int flags, mode_t mode) override {
    auto fd = real().open(path, flags, mode);
    if (fd) ++openDescriptors;
    return fd;
  }
  platform::result<int> openDirectory(const std::string& path) override { return real().openDirectory(path); }
  platform::result<platform::fileAttributes> fstat(int fd) override { return real().fstat(fd); }
  platform::result<platform::fileAttributes> stat(const std::string& path) override {
    return real().stat(path);
  }
  // When the real read reports end of file and extraBytesOnRead is set, returns up to that many
  // blanks instead. With 1 and a 32768-byte file, the reader receives 32769 bytes, more than the
  // metadata promised.
  platform::result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    if (failRead) return platform::error::fromErrno(EIO);
    auto n = real().read(fd, buffer);
    if (n && *n == 0 && extraBytesOnRead > 0) {
      const std::size_t extra = std::min(extraBytesOnRead, buffer.size());
      std::fill_n(buffer.begin(), extra, std::uint8_t{' '});
      extraBytesOnRead -= extra;
      return extra;
    }
    return n;
  }
  platform::result<std::size_t> write(int fd, platform::byteView data) override {
    return real().write(fd, data);
  }
  platform::error fsync(int fd) override { return real().fsync(fd); }
  platform::error fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  platform::error close(int fd) override {
    --openDescriptors;
    return real().close(fd);
  }
  platform::error rename(const std::string& a, const std::string& b) override { return real().rename(a, b); }
  platform::error unlink(const std::string& path) override { return real().unlink(path); }
  platform::error mkdir(const std::string& path, mode_t mode) override { return real().mkdir(path, mode); }

 private:
  // Every method without an injected fault forwards to the real file system.
  static platform::fileSystem& real() { return platform::realFileSystem(); }
};

TEST_F(AccessKeyFile, ReadFaultsAndGrowthAreInvalidFileAndTheFileIsClosed) {
  const std::string valid = R"({"version":1,"keys":[]})";
  // The file is exactly at the 32768-byte limit, so a single extra byte during the read pushes it
  // over.
  const std::string path = write(valid + std::string(32768 - valid.size(), ' '));

  faultyFileSystem broken;
  broken.failRead = true;
  auto failed = readRelayAccessKeys(path, broken);
  ASSERT_FALSE(failed);
  // A failing read is reported as the invalid-file text, not as the system's EIO.
  EXPECT_EQ(failed.error().text(), "invalid relay access key file");
  EXPECT_EQ(broken.openDescriptors, 0);

  faultyFileSystem growing;
  growing.extraBytesOnRead = 1;
  auto grown = readRelayAccessKeys(path, growing);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().text(), "invalid relay access key file");
  EXPECT_EQ(growing.openDescriptors, 0);

  faultyFileSystem healthy;
  EXPECT_TRUE(readRelayAccessKeys(path, healthy));
  // A file that is refused must also be closed. The healthy wrapper's count covers both the
  // passing read and this failing one.
  EXPECT_FALSE(readRelayAccessKeys(write("{}", 0644, "other.json"), healthy));
  EXPECT_EQ(healthy.openDescriptors, 0);
}

// ---------------------------------------------------------------- bearer check

TEST_F(AccessKeyFile, BearerCheckAcceptsOnlyWellFormedEnabledKeys) {
  // The enabled key is stored in upper case, which shows the digest comparison ignores letter
  // case. The second key is listed but disabled.
  const std::string path =
      write(keysFile({entry("a", upper(digestHex(accessKeyA))), entry("b", digestHex(accessKeyB), false)}));
  // These are the shortest and longest key lengths the check accepts.
  const std::string key32(32, 'x');
  const std::string key256(256, 'y');
  // Keys of the wrong length or with white space are refused before any
  // digest, even when the file lists them.
  const std::string blankKey = " " + accessKeyA;
  const std::string tabKey = std::string(31, 'x') + "\t";
  const std::string crKey = "\r" + std::string(32, 'x');
  const std::string lfKey = std::string(16, 'x') + "\n" + std::string(16, 'x');
  // This file lists the digests of the malformed keys as well. A refusal here can only come from
  // the form check on the key, not from a missing entry.
  const std::string path32 =
      write(keysFile({entry("short", digestHex(key32)), entry("long", digestHex(key256)),
                      entry("blank", digestHex(blankKey)), entry("tab", digestHex(tabKey)),
                      entry("cr", digestHex(crKey)), entry("lf", digestHex(lfKey)),
                      entry("31", digestHex(key32.substr(1))), entry("257", digestHex(key256 + "y"))}),
            0600, "bounds.json");
  // The prefix must be exactly "Bearer " with one blank. A second blank becomes part of the key
  // and makes it malformed.
  struct bearer {
    const char* name;
    std::string file;
    std::string header;
    bool allowed;
  } cases[] = {
      {"enabled key", path, "Bearer " + accessKeyA, true},
      {"disabled key", path, "Bearer " + accessKeyB, false},
      {"unknown key", path, "Bearer " + std::string(40, 'z'), false},
      {"lower-case prefix", path, "bearer " + accessKeyA, false},
      {"upper-case prefix", path, "BEARER " + accessKeyA, false},
      {"tab instead of blank", path, "Bearer\t" + accessKeyA, false},
      {"no prefix", path, accessKeyA, false},
      {"empty header", path, "", false},
      {"two blanks", path32, "Bearer  " + accessKeyA, false},
      {"key with tab", path32, "Bearer " + tabKey, false},
      {"key with CR", path32, "Bearer " + crKey, false},
      {"key with LF", path32, "Bearer " + lfKey, false},
      {"32-byte key", path32, "Bearer " + key32, true},
      {"31-byte key", path32, "Bearer " + key32.substr(1), false},
      {"256-byte key", path32, "Bearer " + key256, true},
      {"257-byte key", path32, "Bearer " + key256 + "y", false},
      {"missing file", dir.file("missing.json"), "Bearer " + accessKeyA, false},
  };
  // Each call reads the file again, so rows with different files are independent.
  for (const auto& c : cases) EXPECT_EQ(relayAccessAllowed(c.file, c.header), c.allowed) << c.name;
}

TEST_F(AccessKeyFile, BearerCheckReadsTheFileAgainOnEveryCall) {
  const std::string path = write(keysFile({entry("b", digestHex(accessKeyB), false)}));
  const std::string header = "Bearer " + accessKeyB;
  EXPECT_FALSE(relayAccessAllowed(path, header));
  // Rewrites the same path with the key enabled. The next call accepts it without any reload step.
  write(keysFile({entry("b", digestHex(accessKeyB), true)}));
  EXPECT_TRUE(relayAccessAllowed(path, header));
  ::chmod(path.c_str(), 0640);  // a file others may read disables every key
  EXPECT_FALSE(relayAccessAllowed(path, header));
  // A valid file without the key refuses it at once, so removing an entry revokes the key.
  write(R"({"version":1,"keys":[]})");
  EXPECT_FALSE(relayAccessAllowed(path, header));
}

// ---------------------------------------------------------------- operations per role

control::membershipCertificate certificate(const std::string& deviceID, std::uint8_t signatureByte = 1) {
  control::membershipCertificate c;
  c.claims.version = 1;
  c.claims.accountID = std::string(64, 'a');
  c.claims.deviceID = deviceID;
  c.claims.deviceName = "Studio Mac";
  c.claims.deviceSigningPublicKey = platform::bytes(32, 7);
  c.claims.capabilities = std::vector<std::string>{"controllable"};
  c.claims.issuedAtMilliseconds = 1700000000000;
  c.claims.serialNumber = "0f3e5c1a-0000-4000-8000-000000000001";
  c.accountSignature = platform::bytes(64, signatureByte);
  return c;
}

// Written in upper case. A later presence row with the lower-case form shows that host ids are
// compared without regard to case.
const std::string hostID = "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB";
const std::string otherHostID = "00000000-0000-4000-8000-000000000002";

// The issuer is the only claim that varies. The target host certificate is given by the caller,
// and the controller certificate is fixed.
control::delegatedControlAuthorization grant(std::string_view issuer,
                                             const control::membershipCertificate& host) {
  control::delegatedControlAuthorization a;
  a.grant.claims.version = 1;
  a.grant.claims.issuer = std::string(issuer);
  a.grant.claims.grantID = "11111111-2222-4333-8444-555555555555";
  a.targetHostCertificate = host;
  a.controllerCertificate = certificate("99999999-0000-4000-8000-000000000009");
  return a;
}

// Version 2, signed by the hostID certificate and naming that same host, so by default the request
// acts on its own host.
control::controlRequest request(std::string_view operation) {
  control::controlRequest r;
  r.version = 2;
  r.operation = std::string(operation);
  r.deviceCertificate = certificate(hostID);
  r.hostDeviceID = hostID;
  return r;
}

// JSON-encodes the value into bytes, the form a request payload takes when permitsServiceOperation
// decodes it.
template <class T>
platform::bytes payloadOf(const T& value) {
  return platform::toBytes(platform::json::encode(value));
}

// The combined role and an empty role accept every operation tried. A capitalised or unknown role
// text refuses every one.
TEST(PermitsServiceOperation, CombinedEveryOperationUnknownRoleNone) {
  for (const char* operation : {"allocateRelay", "deleteAccount", "queryPresence", "redeemInvitation"}) {
    EXPECT_TRUE(permitsServiceOperation("combined", "", "", request(operation))) << operation;
    EXPECT_TRUE(permitsServiceOperation("", "", "", request(operation)))
        << operation;  // a store without role
    EXPECT_FALSE(permitsServiceOperation("Combined", "", "", request(operation))) << operation;
    EXPECT_FALSE(permitsServiceOperation("edge", "", "", request(operation))) << operation;
  }
}

TEST_F(AccessKeyFile, IndependentRelayNeedsTargetHostGrantAndBearerKey) {
  const std::string path =
      write(keysFile({entry("a", digestHex(accessKeyA)), entry("b", digestHex(accessKeyB), false)}));
  const std::string good = "Bearer " + accessKeyA;
  // The grant names another host's certificate as its target, so the request depends on the grant
  // and not on a match with the signer.
  const auto delegated = [&](std::string_view operation, std::string_view issuer) {
    auto r = request(operation);
    r.delegatedAuthorization = grant(issuer, certificate(otherHostID));
    return r;
  };
  // The relay role accepts only allocateRelay and reportSession, and only with a targetHost grant
  // together with an enabled key. Presence, lease and deletion are refused even with both.
  struct relayCase {
    const char* name;
    control::controlRequest request;
    std::string authorization;
    bool permitted;
  } cases[] = {
      {"allocate with host grant and key", delegated("allocateRelay", "targetHost"), good, true},
      {"report with host grant and key", delegated("reportSession", "targetHost"), good, true},
      {"allocate without key", delegated("allocateRelay", "targetHost"), "", false},
      {"allocate with disabled key", delegated("allocateRelay", "targetHost"), "Bearer " + accessKeyB, false},
      {"allocate with owner grant", delegated("allocateRelay", "accountOwner"), good, false},
      {"allocate with empty-issuer grant", delegated("allocateRelay", ""), good, false},
      {"allocate without grant", request("allocateRelay"), good, false},
      {"presence with host grant and key", delegated("queryPresence", "targetHost"), good, false},
      {"lease with key", request("leaseUpsert"), good, false},
      {"deletion with key", request("deleteAccount"), good, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permitsServiceOperation("relay", path, c.authorization, c.request), c.permitted) << c.name;
  // The key file path is the store's, read as it is now.
  EXPECT_FALSE(permitsServiceOperation("relay", dir.file("none.json"), good, cases[0].request));
}

TEST(PermitsServiceOperation, RegistrationRules) {
  const control::membershipCertificate signer = certificate(hostID);
  control::membershipCertificate otherCertificate = certificate(otherHostID);
  // Each of these two differs from the signer's certificate in one part only, showing that a
  // redeem grant's target must equal the signer's certificate in full.
  control::membershipCertificate sameButSignature = certificate(hostID, 2);
  control::membershipCertificate sameButCapabilities = certificate(hostID);
  sameButCapabilities.claims.capabilities = std::vector<std::string>{"controllable", "controller"};

  // Wraps the invitation code and the given authorizations as the request payload.
  const auto redeem = [](std::vector<control::delegatedControlAuthorization> authorizations) {
    auto r = request("redeemInvitation");
    r.payload =
        payloadOf(control::controlInvitationRedemptionRequest{"ABCDEFGHJKLM", std::move(authorizations)});
    return r;
  };
  // Puts the grant id and an optional authorization into the revocation payload.
  const auto revoke = [](std::optional<control::delegatedControlAuthorization> authorization) {
    auto r = request("revokeControlGrant");
    r.payload = payloadOf(control::controlGrantRevocationRequest{"11111111-2222-4333-8444-555555555555",
                                                                 std::move(authorization)});
    return r;
  };
  const auto withGrant = [](control::controlRequest r, std::string_view issuer) {
    r.delegatedAuthorization = grant(issuer, certificate(otherHostID));
    return r;
  };
  const auto forHost = [](control::controlRequest r, const std::string& host) {
    r.hostDeviceID = host;
    return r;
  };
  // The unknown "extra" member makes the payload undecodable, and the request is refused rather
  // than failing.
  auto undecodable = request("redeemInvitation");
  undecodable.payload = platform::toBytes(R"({"code":"ABCDEFGHJKLM","extra":1})");

  // Relay and account-level operations are refused for registration. A targetHost grant lets a
  // request act on another host, while accountOwner or empty-issuer grants are refused. A redeem
  // needs every authorization issued by targetHost over the signer's own certificate, and a grant
  // revocation needs one such authorization.
  struct registrationCase {
    const char* name;
    control::controlRequest request;
    bool permitted;
  } cases[] = {
      {"allocate", request("allocateRelay"), false},
      {"report", request("reportSession"), false},
      {"revoke membership", request("revokeMembership"), false},
      {"delete account", request("deleteAccount"), false},
      {"lease", request("leaseUpsert"), true},
      {"fetch", request("fetchDescriptions"), true},
      {"lease under owner grant", withGrant(request("leaseUpsert"), "accountOwner"), false},
      {"presence of own host", request("queryPresence"), true},
      {"presence of own host other case",
       forHost(request("queryPresence"), "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"), true},
      {"presence of other host", forHost(request("queryPresence"), otherHostID), false},
      {"publish to other host", forHost(request("publishDescription"), otherHostID), false},
      {"presence of other host with host grant",
       withGrant(forHost(request("queryPresence"), otherHostID), "targetHost"), true},
      {"presence of other host with owner grant",
       withGrant(forHost(request("queryPresence"), otherHostID), "accountOwner"), false},
      {"presence of other host with empty-issuer grant",
       withGrant(forHost(request("queryPresence"), otherHostID), ""), false},
      {"redeem with no authorizations", redeem({}), true},
      {"redeem with own host grant", redeem({grant("targetHost", signer)}), true},
      {"redeem with another host's certificate",
       redeem({grant("targetHost", signer), grant("targetHost", otherCertificate)}), false},
      {"redeem with other signature bytes", redeem({grant("targetHost", sameButSignature)}), false},
      {"redeem with other capability list", redeem({grant("targetHost", sameButCapabilities)}), false},
      {"redeem with owner grant for own host", redeem({grant("accountOwner", signer)}), false},
      {"redeem with undecodable payload", undecodable, false},
      {"redeem with empty payload", request("redeemInvitation"), false},
      {"redeem under owner grant", withGrant(redeem({}), "accountOwner"), false},
      {"revoke grant with own host grant", revoke(grant("targetHost", signer)), true},
      {"revoke grant without authorization", revoke(std::nullopt), false},
      {"revoke grant with owner grant", revoke(grant("accountOwner", signer)), false},
      {"revoke grant with another host", revoke(grant("targetHost", otherCertificate)), false},
  };
  // The key path and authorization are empty in every row, so these registration results never
  // depend on the key file.
  for (const auto& c : cases)
    EXPECT_EQ(permitsServiceOperation("registration", "", "", c.request), c.permitted) << c.name;
}

}  // namespace
}  // namespace service
