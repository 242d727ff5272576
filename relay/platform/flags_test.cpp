/*
 * Exercises the command-line flag parser. Each test binds a flagSet to local variables, registers
 * flags of each kind, passes an argument vector to parse, and then checks the flagOutcome status,
 * its message, the leftover arguments and the bound variables. Registration alone writes each
 * default into its variable, so a variable still at its default shows that parsing left it alone.
 * usage builds the help text in registration order. report turns an outcome into text plus an exit
 * code, and parseOrExit ends the process on help or error. A secret default comes from a trimmed
 * environment variable and can be kept out of every printed text.
 */
#include "relay/platform/flags.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using kind = flagOutcome::kind;
using args = std::vector<std::string>;

// A flag set of every type, bound to fresh variables.
struct sample {
  std::string role;
  std::string secret;
  bool verbose = false;
  bool enforce = false;
  std::uint64_t port = 0;
  std::uint64_t budget = 0;
  std::int64_t offset = 0;
  double price = 0;
  // Declared after the variables it binds, so they exist when the constructor body registers
  // flags. Registration then overwrites their member initializers with each flag's default:
  // enforce becomes true and port becomes 8081.
  flagSet fs{"relay"};

  // Registers one flag through each of the six registration calls. The text and boolean kinds get
  // two flags each, so defaults of both polarities (empty and "combined", false and true) are
  // covered. Every test below addresses flags by these names.
  sample() {
    fs.text("service-role", &role, "combined", "registration or relay");
    fs.text("secret", &secret, "", "shared secret");
    fs.boolean("verbose", &verbose, false, "log more");
    fs.boolean("enforce", &enforce, true, "refuse unknown peers");
    fs.unsignedInteger("public-port", &port, 8081, "public port");
    fs.unsigned64("budget-bytes", &budget, 0, "forwarded-byte budget");
    fs.signed64("offset", &offset, 0, "clock offset");
    fs.number("price", &price, 0, "RMB per GB");
  }
};

// Checks the values before any parse. enforce is true although its member initializer is false,
// which shows that registration itself stored the default.
TEST(Flags, RegistrationSetsDefaults) {
  sample s;
  EXPECT_EQ(s.role, "combined");
  EXPECT_TRUE(s.enforce);
  EXPECT_EQ(s.port, 8081u);
  EXPECT_FALSE(s.verbose);
}

// Covers the four spellings: one or two dashes, with the value either as the next argument or
// after "=". Each must set the value and consume every argument.
TEST(Flags, EverySyntaxFormSetsTheValue) {
  const std::vector<args> forms = {
      {"-service-role", "relay"},
      {"-service-role=relay"},
      {"--service-role", "relay"},
      {"--service-role=relay"},
  };
  // A fresh sample per form, so a value set by one form cannot make the next form look as if it
  // worked.
  for (const args& a : forms) {
    sample s;
    flagOutcome o = s.fs.parse(a);
    EXPECT_EQ(o.status, kind::ok) << a[0] << " " << o.message;
    EXPECT_EQ(s.role, "relay") << a[0];
    EXPECT_TRUE(o.remaining.empty()) << a[0];
  }
}

TEST(Flags, ValuesOfEachType) {
  sample s;
  // Values at the type limits: the largest uint64 in decimal and the smallest int64. The leading
  // dash of "-9223372036854775808" and of "-not-a-flag" does not start a new flag, because offset
  // and secret are not boolean and take the next argument whatever it looks like. "-verbose" after
  // them is still parsed.
  flagOutcome o = s.fs.parse(args{"-public-port", "443", "--budget-bytes=18446744073709551615", "-offset",
                                  "-9223372036854775808", "-price=0.35", "-secret", "-not-a-flag", "-verbose"});
  ASSERT_EQ(o.status, kind::ok) << o.message;
  EXPECT_EQ(s.port, 443u);
  EXPECT_EQ(s.budget, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.offset, std::numeric_limits<std::int64_t>::min());
  EXPECT_DOUBLE_EQ(s.price, 0.35);
  EXPECT_EQ(s.secret, "-not-a-flag") << "a non-boolean flag takes the next argument, dash or not";
  EXPECT_TRUE(s.verbose);
}

// A text flag accepts an empty value after "=". The same spelling is a parse error for public-port
// in SyntaxErrorTexts.
TEST(Flags, EmptyValueAfterEqualsIsAValueForText) {
  sample s;
  ASSERT_EQ(s.fs.parse(args{"-service-role="}).status, kind::ok);
  EXPECT_EQ(s.role, "");
}

// The accepted boolean spellings are 1, 0, t, f, T, F, true, false, TRUE, FALSE, True and False,
// and a bare boolean flag means true. Each case that expects true first sets enforce to false, so
// the result shows the last argument changed it.
TEST(Flags, BooleanForms) {
  struct {
    args a;
    bool enforce;
    args remaining;
  } cases[] = {
      {{"-enforce"}, true, {}},
      {{"-enforce=false"}, false, {}},
      {{"--enforce=0"}, false, {}},
      {{"-enforce=f"}, false, {}},
      {{"-enforce=F"}, false, {}},
      {{"-enforce=FALSE"}, false, {}},
      {{"-enforce=False"}, false, {}},
      {{"-enforce=false", "-enforce=t"}, true, {}},
      {{"-enforce=false", "-enforce=T"}, true, {}},
      {{"-enforce=false", "-enforce=1"}, true, {}},
      {{"-enforce=false", "-enforce=TRUE"}, true, {}},
      {{"-enforce=false", "-enforce=True"}, true, {}},
      {{"-enforce=false", "-enforce=true"}, true, {}},
      // The value after a blank is not taken: it is the first non-flag.
      {{"-enforce=false", "-enforce", "false", "-verbose"}, true, {"false", "-verbose"}},
  };
  for (const auto& c : cases) {
    sample s;
    flagOutcome o = s.fs.parse(c.a);
    ASSERT_EQ(o.status, kind::ok) << c.a.back() << ": " << o.message;
    EXPECT_EQ(s.enforce, c.enforce) << c.a.back();
    EXPECT_EQ(o.remaining, c.remaining) << c.a.back();
    // In the last case "-verbose" follows the stop and lands in remaining, so verbose must stay
    // false there as well.
    EXPECT_FALSE(s.verbose);
  }
}

// Parsing stops at the first argument that is not a flag: a word, a lone "-" or an empty string,
// and that argument stays in remaining. "--" is consumed and ends parsing, so only what follows it
// remains, even a second "--". An empty argument list gives ok with nothing remaining.
TEST(Flags, StopsAtFirstNonFlag) {
  struct {
    args a;
    args remaining;
  } cases[] = {
      {{"-verbose", "serve", "-public-port", "1"}, {"serve", "-public-port", "1"}},
      {{"-verbose", "-", "-public-port", "1"}, {"-", "-public-port", "1"}},
      {{"-verbose", "--", "-public-port", "1"}, {"-public-port", "1"}},
      {{"--", "--"}, {"--"}},
      {{"", "-verbose"}, {"", "-verbose"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    sample s;
    flagOutcome o = s.fs.parse(c.a);
    ASSERT_EQ(o.status, kind::ok) << o.message;
    EXPECT_EQ(o.remaining, c.remaining);
    // Every "-public-port" in these cases comes after the stop, so the port keeps its default of
    // 8081.
    EXPECT_EQ(s.port, 8081u) << "nothing after the stop is parsed";
  }
}

// A later occurrence overwrites an earlier one across syntax forms: port goes 1 then 2, role goes
// "a" then "b".
TEST(Flags, LaterRepetitionWins) {
  sample s;
  ASSERT_EQ(s.fs.parse(args{"-public-port=1", "--public-port", "2", "-service-role=a", "-service-role=b"}).status,
            kind::ok);
  EXPECT_EQ(s.port, 2u);
  EXPECT_EQ(s.role, "b");
}

// Unsigned values accept the prefixes 0x, 0o and 0b in either case, and a leading 0 alone means
// octal ("017" is 1*8+7 = 15). An underscore is accepted between digits or right after a prefix,
// so "0x_ff" is 255 and "0_7" is 7. "00" is zero.
TEST(Flags, UnsignedForms) {
  struct {
    const char* text;
    std::uint64_t value;
  } cases[] = {
      {"0", 0},          {"00", 0},       {"42", 42},          {"0x1F", 31},     {"0X1f", 31},
      {"0o17", 15},      {"0O17", 15},    {"017", 15},         {"0b101", 5},     {"0B11", 3},
      {"1_000", 1000},   {"0x_ff", 255},  {"0_7", 7},
      {"0xffffffffffffffff", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    sample s;
    flagOutcome o = s.fs.parse(args{"-budget-bytes", c.text});
    ASSERT_EQ(o.status, kind::ok) << c.text << ": " << o.message;
    EXPECT_EQ(s.budget, c.value) << c.text;
  }
}

// Signed values accept a leading "+" or "-", with a base prefix after the sign ("-0x10" is -16).
// Floating values accept a sign, a leading or trailing point and an exponent. Underflow ("1e-400")
// gives 0, while overflow ("1e400") is out of range in SyntaxErrorTexts.
TEST(Flags, SignedAndNumberForms) {
  struct {
    const char* text;
    std::int64_t value;
  } integers[] = {{"-1", -1}, {"+7", 7}, {"-0x10", -16}, {"9223372036854775807", 9223372036854775807}};
  for (const auto& c : integers) {
    sample s;
    // "-1" as a separate argument is the value of offset, not a flag.
    ASSERT_EQ(s.fs.parse(args{"-offset", c.text}).status, kind::ok) << c.text;
    EXPECT_EQ(s.offset, c.value) << c.text;
  }
  struct {
    const char* text;
    double value;
  } numbers[] = {{"1.5", 1.5}, {"-2", -2}, {"+.5", 0.5}, {"5.", 5}, {"1e3", 1000}, {"2.5E-2", 0.025},
                 {"1e-400", 0}};
  for (const auto& c : numbers) {
    sample s;
    flagOutcome o = s.fs.parse(args{"-price", c.text});
    ASSERT_EQ(o.status, kind::ok) << c.text << ": " << o.message;
    EXPECT_DOUBLE_EQ(s.price, c.value) << c.text;
  }
  sample s;
  // "-Inf" is accepted and gives negative infinity, not an error.
  ASSERT_EQ(s.fs.parse(args{"-price=-Inf"}).status, kind::ok);
  EXPECT_TRUE(std::isinf(s.price) && s.price < 0);
}

// Every case must fail with kind syntaxError and this exact message. An unknown name is shown with
// one dash even when written with two. Unsigned values refuse signs, blanks, an empty value, "08"
// (8 after a leading 0), a bare "0x", and doubled, leading or trailing underscores. Out of range
// and parse error are reported apart. A quoted value escapes quote, backslash, control bytes,
// 0x7f, invalid UTF-8 and U+2028, but keeps é as is. Boolean failures use their own wording, and a
// third dash or an empty name is bad flag syntax.
TEST(Flags, SyntaxErrorTexts) {
  struct {
    args a;
    const char* message;
  } cases[] = {
      {{"-unknown"}, "flag provided but not defined: -unknown"},
      {{"--unknown=1"}, "flag provided but not defined: -unknown"},
      {{"-public-port"}, "flag needs an argument: -public-port"},
      {{"-verbose", "--service-role"}, "flag needs an argument: -service-role"},
      {{"-public-port", "abc"}, "invalid value \"abc\" for flag -public-port: parse error"},
      {{"-public-port=-1"}, "invalid value \"-1\" for flag -public-port: parse error"},
      {{"-public-port=+1"}, "invalid value \"+1\" for flag -public-port: parse error"},
      {{"-public-port="}, "invalid value \"\" for flag -public-port: parse error"},
      {{"-public-port", " 1"}, "invalid value \" 1\" for flag -public-port: parse error"},
      {{"-public-port", "08"}, "invalid value \"08\" for flag -public-port: parse error"},
      {{"-public-port", "0x"}, "invalid value \"0x\" for flag -public-port: parse error"},
      {{"-public-port", "1__0"}, "invalid value \"1__0\" for flag -public-port: parse error"},
      {{"-public-port", "_1"}, "invalid value \"_1\" for flag -public-port: parse error"},
      {{"-public-port", "1_"}, "invalid value \"1_\" for flag -public-port: parse error"},
      {{"-budget-bytes", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -budget-bytes: value out of range"},
      {{"-offset", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -offset: value out of range"},
      {{"-offset", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -offset: value out of range"},
      {{"-offset", "--1"}, "invalid value \"--1\" for flag -offset: parse error"},
      {{"-price", "1e400"}, "invalid value \"1e400\" for flag -price: value out of range"},
      {{"-price", "1e"}, "invalid value \"1e\" for flag -price: parse error"},
      {{"-price", "0x10"}, "invalid value \"0x10\" for flag -price: parse error"},
      {{"-price", "++1"}, "invalid value \"++1\" for flag -price: parse error"},
      {{"-price", "1\n"}, "invalid value \"1\\n\" for flag -price: parse error"},
      {{"-public-port", "\"q\"\\\x01\x7f\xff\u00e9\u2028"},
       "invalid value \"\\\"q\\\"\\\\\\x01\\x7f\\xff\u00e9\\u2028\" for flag -public-port: parse error"},
      {{"-verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"-verbose="}, "invalid boolean value \"\" for -verbose: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    sample s;
    flagOutcome o = s.fs.parse(c.a);
    EXPECT_EQ(o.status, kind::syntaxError) << c.message;
    EXPECT_EQ(o.message, c.message);
  }
  // The port default of 8081 must survive a refused "-1".
  sample s;
  ASSERT_EQ(s.fs.parse(args{"-public-port=-1"}).status, kind::syntaxError);
  EXPECT_EQ(s.port, 8081u) << "a refused value leaves the variable alone";
}

// Each spelling of h or help, even with a value ("-help=x"), gives kind help rather than the
// syntax error the later "-unknown" would cause.
TEST(Flags, HelpRequests) {
  for (const char* h : {"-h", "-help", "--h", "--help", "-help=x"}) {
    sample s;
    EXPECT_EQ(s.fs.parse(args{"-verbose", h, "-unknown"}).status, kind::help) << h;
  }
  // A defined flag of that name is an ordinary flag.
  std::string host;
  // This set defines "h" as a text flag, so "-h" takes a value like any flag, while "-help" still
  // asks for help.
  flagSet fs("setup");
  fs.text("h", &host, "", "host");
  flagOutcome o = fs.parse(args{"-h", "example"});
  ASSERT_EQ(o.status, kind::ok);
  EXPECT_EQ(host, "example");
  EXPECT_EQ(fs.parse(args{"-help"}).status, kind::help);
}

// Pins the usage layout. Each flag gets a line "  -name type", where type is string, nothing for
// boolean, uint, uint64, int or float by registration call. The description follows on lines that
// start with four spaces and a tab, and a newline in the description starts another such line.
// "(default ...)" is added only when the default is not empty, false or zero: usage-paid-users
// shows none, skew shows -3, a text default is quoted, and 1234567 prints as 1.234567e+06.
TEST(Flags, UsageTextExact) {
  std::string a, b;
  bool c = false, d = false;
  std::uint64_t e = 0, f = 0;
  std::int64_t g = 0;
  double h = 0, i = 0;
  flagSet fs("relay");
  fs.text("service-role", &a, "combined", "registration or relay; combined is for legacy compatibility only");
  fs.text("listen", &b, "", "multiplexed public listen address");
  fs.boolean("pairing-rendezvous", &c, false, "opt in");
  fs.boolean("turn-require-local-control-allocation", &d, true, "require the allocation");
  fs.unsignedInteger("public-port", &e, 8081, "public NAT port returned to clients");
  fs.unsigned64("usage-paid-users", &f, 0, "paid users\nfor the period");
  fs.signed64("skew", &g, -3, "clock skew");
  fs.number("usage-egress-rmb-per-gb", &h, 0, "egress price");
  fs.number("ratio", &i, 1234567, "a \"ratio\"");
  EXPECT_EQ(fs.usage(),
            "Usage of relay:\n"
            "  -service-role string\n"
            "    \tregistration or relay; combined is for legacy compatibility only (default \"combined\")\n"
            "  -listen string\n"
            "    \tmultiplexed public listen address\n"
            "  -pairing-rendezvous\n"
            "    \topt in\n"
            "  -turn-require-local-control-allocation\n"
            "    \trequire the allocation (default true)\n"
            "  -public-port uint\n"
            "    \tpublic NAT port returned to clients (default 8081)\n"
            "  -usage-paid-users uint64\n"
            "    \tpaid users\n"
            "    \tfor the period\n"
            "  -skew int\n"
            "    \tclock skew (default -3)\n"
            "  -usage-egress-rmb-per-gb float\n"
            "    \tegress price\n"
            "  -ratio float\n"
            "    \ta \"ratio\" (default 1.234567e+06)\n");
}

// Floating defaults are written plainly from 0.0001 to 100000 and in exponent form from 1e6 up and
// from 1e-5 down. A text default is quoted, with its inner quotes and newline escaped.
TEST(Flags, DefaultsInUsageAreQuotedOrPlain) {
  struct {
    double value;
    const char* shown;
  } numbers[] = {{0.5, "0.5"}, {100000, "100000"}, {1e6, "1e+06"}, {0.0001, "0.0001"}, {1e-5, "1e-05"}};
  for (const auto& c : numbers) {
    double v = 0;
    flagSet fs("p");
    fs.number("n", &v, c.value, "u");
    EXPECT_EQ(fs.usage(), std::string("Usage of p:\n  -n float\n    \tu (default ") + c.shown + ")\n");
  }
  std::string t;
  flagSet fs("p");
  fs.text("t", &t, "a \"b\"\n", "u");
  EXPECT_EQ(fs.usage(), "Usage of p:\n  -t string\n    \tu (default \"a \\\"b\\\"\\n\")\n");
}

// TearDown unsets the variable after each test, so a value set in one test cannot become another
// test's default.
class SecretDefault : public ::testing::Test {
 protected:
  static constexpr const char* name = "FLAGS_TEST_RELAY_SECRET";
  void TearDown() override { ::unsetenv(name); }
};

// secretEnvironmentDefault trims spaces, tabs and newlines from both ends. An unset variable and
// an all-blank value both give the empty string.
TEST_F(SecretDefault, TrimmedValueOrEmpty) {
  ::unsetenv(name);
  EXPECT_EQ(secretEnvironmentDefault(name), "");
  ::setenv(name, " \t c2VjcmV0 \n", 1);
  EXPECT_EQ(secretEnvironmentDefault(name), "c2VjcmV0");
  ::setenv(name, "   ", 1);
  EXPECT_EQ(secretEnvironmentDefault(name), "");
}

// With hideDefault the environment value is still stored at registration, but usage leaves out the
// "(default ...)" part. Neither the help report (exit code 0) nor the error report (exit code 2)
// contains the value, and a command-line value still replaces it.
TEST_F(SecretDefault, HiddenDefaultIsUsedButNeverPrinted) {
  ::setenv(name, "  c2EkusO3NMOlwQUd\n", 1);
  std::string secret;
  flagSet fs("relay");
  fs.text("relay-internal-secret-base64", &secret, secretEnvironmentDefault(name), "base64 HMAC secret",
          flagOptions{.hideDefault = true});
  EXPECT_EQ(secret, "c2EkusO3NMOlwQUd");
  EXPECT_EQ(fs.usage(), "Usage of relay:\n  -relay-internal-secret-base64 string\n    \tbase64 HMAC secret\n");

  std::ostringstream help, bad;
  EXPECT_EQ(fs.report(fs.parse(args{"-help"}), help), 0);
  EXPECT_EQ(fs.report(fs.parse(args{"-nope"}), bad), 2);
  // Searching for part of the value checks that no form of it appears in either stream.
  EXPECT_EQ(help.str().find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(bad.str().find("c2VjcmV0"), std::string::npos);

  ASSERT_EQ(fs.parse(args{"-relay-internal-secret-base64", "other"}).status, kind::ok);
  EXPECT_EQ(secret, "other") << "the command line replaces the environment's default";
}

// report returns nullopt and writes nothing for ok, so the caller goes on. It writes exactly the
// usage and returns 0 for help, and writes the message line followed by usage and returns 2 for a
// syntax error.
TEST(Flags, ReportWritesWhatTheOperatorSees) {
  sample s;
  std::ostringstream ok, help, bad;
  EXPECT_EQ(s.fs.report(s.fs.parse(args{"-verbose"}), ok), std::nullopt);
  EXPECT_EQ(ok.str(), "");
  EXPECT_EQ(s.fs.report(s.fs.parse(args{"--help"}), help), 0);
  EXPECT_EQ(help.str(), s.fs.usage());
  EXPECT_EQ(s.fs.report(s.fs.parse(args{"-public-port", "-1"}), bad), 2);
  EXPECT_EQ(bad.str(), "invalid value \"-1\" for flag -public-port: parse error\n" + s.fs.usage());
}

// parseOrExit takes argc and argv with the program name first. The expected texts are matched
// against the child's standard error, so help goes there too. When nothing ends the process, it
// returns the remaining arguments, here "rest".
TEST(FlagsDeathTest, ParseOrExitStatuses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* bad[] = {"relay", "-public-port", "-5"};
  EXPECT_EXIT(sample().fs.parseOrExit(3, bad), ::testing::ExitedWithCode(2),
              "invalid value \"-5\" for flag -public-port: parse error\nUsage of relay:\n");
  const char* help[] = {"relay", "-h"};
  EXPECT_EXIT(sample().fs.parseOrExit(2, help), ::testing::ExitedWithCode(0), "^Usage of relay:\n");

  const char* fine[] = {"relay", "-verbose", "rest"};
  sample s;
  EXPECT_EQ(s.fs.parseOrExit(3, fine), args{"rest"});
  EXPECT_TRUE(s.verbose);
}

// Registering a name twice is not reported through an outcome. It ends the process with "flag
// redefined: verbose".
TEST(FlagsDeathTest, RedefinedFlagIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sample s;
        s.fs.boolean("verbose", &s.verbose, false, "again");
      },
      "flag redefined: verbose");
}

}  // namespace
}  // namespace platform
