/*
 * Tests the flag parser on three flags: a text flag with an empty default, one with a non-empty
 * default and an integer. It checks the accepted syntaxes, the exact error texts, the 64-bit
 * limits of the integer parser, and the help outcome with the usage text.
 */
#include "relay/cmd/setup/flags.hpp"

#include <gtest/gtest.h>

namespace setup {
namespace {

struct parsedFlags {
  std::string directory;
  std::string name;
  std::int64_t port = 0;
  flagOutcome outcome;
};

// Builds a fresh flagSet bound to a new parsedFlags on every call, so defaults are reapplied and
// no row sees another row's values.
parsedFlags parseArgs(std::vector<std::string> args) {
  parsedFlags p;
  flagSet fs("setup");
  fs.text("directory", &p.directory, "", "Persistent owner-only service directory");
  fs.text("name", &p.name, "ZellQuarry", "Provider display name");
  fs.integer("relay-tcp-port", &p.port, 443, "Public relay TCP port");
  p.outcome = fs.parse(args);
  return p;
}

TEST(SetupFlags, AcceptedSyntaxes) {
  struct row {
    std::vector<std::string> args;
    std::string directory, name;
    std::int64_t port;
  };
  // Rows cover one and two dashes, inline and separate values, a value that starts with a dash, an
  // empty inline value, repetition, each integer base and sign, and the three arguments that stop
  // parsing.
  const row rows[] = {
      {{}, "", "ZellQuarry", 443},
      {{"-directory", "/d"}, "/d", "ZellQuarry", 443},
      {{"--directory", "/d"}, "/d", "ZellQuarry", 443},
      {{"-directory=/d"}, "/d", "ZellQuarry", 443},
      {{"--directory=/d=x"}, "/d=x", "ZellQuarry", 443},
      {{"-name", "-looks-like-a-flag"}, "", "-looks-like-a-flag", 443},
      {{"-name="}, "", "", 443},
      {{"-name", "a", "-name", "b"}, "", "b", 443},  // the later one wins
      {{"-relay-tcp-port", "8443"}, "", "ZellQuarry", 8443},
      {{"-relay-tcp-port=-1"}, "", "ZellQuarry", -1},
      {{"-relay-tcp-port", "0x1bb"}, "", "ZellQuarry", 443},
      {{"-relay-tcp-port", "0o20"}, "", "ZellQuarry", 16},
      {{"-relay-tcp-port", "010"}, "", "ZellQuarry", 8},
      {{"-relay-tcp-port", "0b11"}, "", "ZellQuarry", 3},
      {{"-relay-tcp-port", "1_000"}, "", "ZellQuarry", 1000},
      {{"-relay-tcp-port", "+5"}, "", "ZellQuarry", 5},
      {{"-relay-tcp-port", "0"}, "", "ZellQuarry", 0},
      // Parsing stops at the first non-flag argument, and at "--" or "-".
      {{"-name", "a", "rest", "-directory", "/d"}, "", "a", 443},
      {{"--", "-directory", "/d"}, "", "ZellQuarry", 443},
      {{"-", "-directory", "/d"}, "", "ZellQuarry", 443},
  };
  for (const row& r : rows) {
    parsedFlags p = parseArgs(r.args);
    SCOPED_TRACE(::testing::PrintToString(r.args));
    // The message is streamed so that an unexpected error shows its text in the failure.
    EXPECT_EQ(p.outcome.status, flagOutcome::kind::ok) << p.outcome.message;
    EXPECT_EQ(p.directory, r.directory);
    EXPECT_EQ(p.name, r.name);
    // All three variables are checked in every row, so a flag that writes the wrong variable shows
    // up.
    EXPECT_EQ(p.port, r.port);
  }
}

TEST(SetupFlags, SyntaxErrorsNameTheFault) {
  struct row {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is compared whole; quoted values show their escapes, as the tab in "a\tb" does.
  const row rows[] = {
      {{"-no-such-flag"}, "flag provided but not defined: -no-such-flag"},
      {{"-directory"}, "flag needs an argument: -directory"},
      {{"-relay-tcp-port", "abc"}, "invalid value \"abc\" for flag -relay-tcp-port: parse error"},
      {{"-relay-tcp-port", ""}, "invalid value \"\" for flag -relay-tcp-port: parse error"},
      {{"-relay-tcp-port", "1__0"}, "invalid value \"1__0\" for flag -relay-tcp-port: parse error"},
      {{"-relay-tcp-port", "_1"}, "invalid value \"_1\" for flag -relay-tcp-port: parse error"},
      {{"-relay-tcp-port", "08"}, "invalid value \"08\" for flag -relay-tcp-port: parse error"},
      {{"-relay-tcp-port", "1.5"}, "invalid value \"1.5\" for flag -relay-tcp-port: parse error"},
      {{"-relay-tcp-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -relay-tcp-port: value out of range"},
      {{"-relay-tcp-port", "a\tb"}, "invalid value \"a\\tb\" for flag -relay-tcp-port: parse error"},
      {{"---directory", "/d"}, "bad flag syntax: ---directory"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const row& r : rows) {
    parsedFlags p = parseArgs(r.args);
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_EQ(p.outcome.status, flagOutcome::kind::syntaxError);
    EXPECT_EQ(p.outcome.message, r.message);
  }
}

TEST(SetupFlags, IntegerLimits) {
  std::int64_t n = 0;
  bool outOfRange = false;
  // Both ends of the int64 range parse. One step past the negative end, or a far longer number,
  // sets outOfRange.
  EXPECT_TRUE(parseFlagInteger("9223372036854775807", n, outOfRange));
  EXPECT_EQ(n, INT64_MAX);
  EXPECT_TRUE(parseFlagInteger("-9223372036854775808", n, outOfRange));
  EXPECT_EQ(n, INT64_MIN);
  EXPECT_FALSE(parseFlagInteger("-9223372036854775809", n, outOfRange));
  EXPECT_TRUE(outOfRange);
  EXPECT_FALSE(parseFlagInteger("99999999999999999999999", n, outOfRange));
  EXPECT_TRUE(outOfRange);
}

TEST(SetupFlags, HelpAndUsage) {
  // The flag before help is applied, and the undefined flag after it is never reached, so help
  // wins over that later error.
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    parsedFlags p = parseArgs({"-directory", "/d", help, "-no-such-flag"});
    EXPECT_EQ(p.outcome.status, flagOutcome::kind::help) << help;
  }
  std::string directory, name;
  std::int64_t port = 0;
  flagSet fs("setup");
  fs.text("directory", &directory, "", "Persistent owner-only service directory");
  fs.text("name", &name, "ZellQuarry", "Provider display name");
  fs.integer("relay-tcp-port", &port, 443, "Public relay TCP port");
  // The empty directory default prints no default part, the name default is quoted, and the port
  // default is not.
  EXPECT_EQ(fs.usage(),
            "Usage of setup:\n"
            "  -directory string\n    \tPersistent owner-only service directory\n"
            "  -name string\n    \tProvider display name (default \"ZellQuarry\")\n"
            "  -relay-tcp-port int\n    \tPublic relay TCP port (default 443)\n");
}

}  // namespace
}  // namespace setup
