// Command-line flags in the syntax operators know: "-name value",
// "-name=value", the same with two dashes, and booleans as "-name" or
// "-name=false" (a boolean takes a value only after "="). Parsing stops at
// the first argument that is not a flag ("--" is consumed and stops it); a
// later repetition of a flag wins. "-h"/"-help" ask for the usage text unless
// a flag of that name exists.
//
// A flagSet binds each flag to a caller's variable, which is set to the
// default at registration and must outlive the flagSet's parsing. Flags are
// registered once; a duplicate or malformed name is a programming error and
// aborts. Not thread-safe; build and parse it on one thread at start-up.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

struct flagOptions {
  // Leave the default out of the usage text (a secret from the environment).
  bool hideDefault = false;
};

struct flagOutcome {
  enum class kind { ok, help, syntaxError };
  kind status = kind::ok;
  std::vector<std::string> remaining;  // ok: the arguments after the flags
  std::string message;                 // syntaxError: the error line, without newline
};

class flagSet {
 public:
  explicit flagSet(std::string program);
  flagSet(const flagSet&) = delete;
  flagSet& operator=(const flagSet&) = delete;

  void text(std::string name, std::string* target, std::string defaultValue, std::string usage,
            flagOptions options = {});
  void boolean(std::string name, bool* target, bool defaultValue, std::string usage);
  // Unsigned integers accept decimal, 0x/0o/0b prefixes and a leading-0
  // octal form, with "_" between digits; never a sign. Shown as "uint" ...
  void unsignedInteger(std::string name, std::uint64_t* target, std::uint64_t defaultValue,
                       std::string usage);
  // ... and as "uint64"; otherwise the same.
  void unsigned64(std::string name, std::uint64_t* target, std::uint64_t defaultValue, std::string usage);
  // Signed: an optional sign, then the unsigned forms. Shown as "int".
  void signed64(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string usage);
  // Decimal and exponent forms, "inf" and "nan". Shown as "float".
  void number(std::string name, double* target, double defaultValue, std::string usage);

  // `args` excludes the program name.
  flagOutcome parse(std::span<const std::string> args);
  // Skips argv[0].
  flagOutcome parse(int argc, const char* const* argv);

  // "Usage of <program>:" and every flag in registration order.
  std::string usage() const;

  // Writes what the operator sees for a help request (the usage) or a syntax
  // error (the error line, then the usage) to `out` and returns the exit
  // status for it, 0 or 2; nullopt for a successful parse, writing nothing.
  std::optional<int> report(const flagOutcome& outcome, std::ostream& out) const;

  // parse + report to standard error + exit with that status; returns the
  // remaining arguments when parsing succeeded.
  std::vector<std::string> parseOrExit(int argc, const char* const* argv);

 private:
  using target = std::variant<std::string*, bool*, std::uint64_t*, std::int64_t*, double*>;
  struct flag {
    std::string name;
    std::string typeName;  // empty for booleans
    target bound;
    std::string usage;
    std::string defaultShown;  // "" when no "(default ...)" part is printed
  };

  void add(std::string name, std::string typeName, target bound, std::string usage,
           std::string defaultShown);
  flag* find(std::string_view name);

  std::string program_;
  std::vector<flag> flags_;
};

// The value of environment variable `name` with surrounding white space
// removed; empty when it is unset.
std::string secretEnvironmentDefault(const char* name);

}  // namespace platform
