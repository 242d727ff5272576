// The setup tool's command-line flags, in the syntax `relay` uses: "-name
// value" or "-name=value", with one or two dashes. Parsing stops at the first
// argument that is not a flag ("--" is consumed and stops it); a later
// repetition of a flag wins; "-h"/"-help" ask for the usage text.
//
// Each flag is bound to a caller's variable, set to the default when the flag
// is registered; the variable must outlive parsing. Registering a name twice
// is a programming error and aborts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace setup {

struct flagOutcome {
  enum class kind { ok, help, syntaxError };
  kind status = kind::ok;
  std::string message;  // syntaxError: the error line, without newline
};

class flagSet {
 public:
  explicit flagSet(std::string program) : program_(std::move(program)) {}
  flagSet(const flagSet&) = delete;
  flagSet& operator=(const flagSet&) = delete;

  void text(std::string name, std::string* target, std::string defaultValue, std::string usage);
  // A signed 64-bit integer: an optional sign, then decimal, 0x/0o/0b, or a
  // leading-0 octal form, with "_" allowed between digits. Shown as "int".
  void integer(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string usage);

  // `args` excludes the program name.
  flagOutcome parse(std::span<const std::string> args);

  // "Usage of <program>:" and every flag in registration order.
  std::string usage() const;

 private:
  struct flag {
    std::string name;
    std::variant<std::string*, std::int64_t*> bound;
    std::string usage;
    std::string defaultShown;  // "" when no "(default ...)" part is printed
  };
  void add(flag f);
  flag* find(std::string_view name);

  std::string program_;
  std::vector<flag> flags_;
};

// `s` in double quotes with backslash escapes, so that blanks and control
// bytes in an operator's value show plainly in an error line.
std::string quoted(std::string_view s);

// Parses the integer syntax described at flagSet::integer; false on a
// syntax error, and `outOfRange` set when the digits are fine but too large.
bool parseFlagInteger(std::string_view s, std::int64_t& out, bool& outOfRange);

}  // namespace setup
