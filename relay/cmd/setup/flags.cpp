/*
 * Parses command-line flags of the form -name value or -name=value into variables that callers
 * bind by pointer, and builds their usage text. text and integer write the default into the bound
 * variable at once and keep a printable default, and add aborts on a bad or repeated name. parse
 * reads the arguments in order, finds each name with find and writes the value straight into its
 * variable, so values set before a later error stay set. Integer values go through
 * parseFlagInteger, and error lines show values through quoted.
 */
#include "relay/cmd/setup/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace setup {
namespace {

// "_" may stand only between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view digits, bool afterPrefix) {
  // Starting as true after a prefix lets "0x_1" or "0_7" through, while a leading "_" with no
  // prefix fails.
  bool lastWasDigit = afterPrefix;
  for (char c : digits) {
    if (c == '_') {
      if (!lastWasDigit) return false;
      lastWasDigit = false;
    } else {
      lastWasDigit = true;
    }
  }
  // False when the text ends on "_", so "1_" is rejected, and false on empty text with no prefix.
  return lastWasDigit;
}

flagOutcome syntaxError(std::string message) {
  return flagOutcome{flagOutcome::kind::syntaxError, std::move(message)};
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, so bytes of 0x80 and above pass through unescaped instead of counting as control
    // bytes.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Other control bytes and DEL become two hex digits; byte 1 prints as \x01.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool parseFlagInteger(std::string_view s, std::int64_t& out, bool& outOfRange) {
  outOfRange = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  bool prefixed = false;
  // A "0" followed by more text picks a base. x, o or b (either case, by way of |0x20) with at
  // least one more character picks 16, 8 or 2. Otherwise the 0 itself means octal, so "010" is 8
  // and "08" fails on the digit 8. A lone "0" stays decimal.
  if (s[0] == '0' && s.size() > 1) {
    const char p = static_cast<char>(s[1] | 0x20);
    if (s.size() > 2 && (p == 'x' || p == 'o' || p == 'b')) {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // the leading 0 counts as a digit before "_"
    }
  }
  if (!underscoresWellPlaced(s, prefixed)) return false;
  // Magnitudes are built unsigned so that INT64_MIN's magnitude, one above the maximum, still
  // fits.
  constexpr std::uint64_t limit = std::numeric_limits<std::int64_t>::max();
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') continue;
    const char lower = static_cast<char>(c | 0x20);
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'f') {
      d = static_cast<unsigned>(lower - 'a') + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Flags overflow before n*base+d could pass limit+1. The loop still runs to the end, so a bad
    // digit after an overflow reports a parse error, not out of range.
    if (n > (limit + 1 - d) / base) overflow = true;
    if (!overflow) n = n * base + d;
  }
  // limit+1 is allowed only with a minus sign. "-9223372036854775808" gives INT64_MIN, while the
  // same digits without the sign are out of range.
  if (overflow || n > limit + (negative ? 1 : 0)) {
    outOfRange = true;
    return false;
  }
  // 0 - n wraps in unsigned arithmetic, so the conversion yields the negative value, INT64_MIN
  // included.
  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return true;
}

void flagSet::add(flag f) {
  // A name starting with "-" or holding "=" could never be matched by parse, and a duplicate would
  // never be reached because find returns the first.
  if (f.name.empty() || f.name[0] == '-' || f.name.find('=') != std::string::npos || find(f.name)) {
    std::fprintf(stderr, "%s: flag %s registered badly\n", program_.c_str(), quoted(f.name).c_str());
    std::abort();
  }
  flags_.push_back(std::move(f));
}

flagSet::flag* flagSet::find(std::string_view name) {
  for (flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

void flagSet::text(std::string name, std::string* target, std::string defaultValue, std::string usage) {
  // An empty default prints no "(default ...)" part; any other default is shown quoted.
  std::string shown = defaultValue.empty() ? "" : quoted(defaultValue);
  *target = std::move(defaultValue);
  add(flag{std::move(name), target, std::move(usage), std::move(shown)});
}

void flagSet::integer(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string usage) {
  *target = defaultValue;
  // A default of 0 likewise prints nothing.
  add(flag{std::move(name), target, std::move(usage), defaultValue ? std::to_string(defaultValue) : ""});
}

flagOutcome flagSet::parse(std::span<const std::string> args) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // Anything without a leading dash, or only one character long such as "-", ends the flags
    // unconsumed.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag, "-" included
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = std::string_view(arg).substr(dashes);
    // Three dashes, or a name starting with "=", is refused before any lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') return syntaxError("bad flag syntax: " + arg);
    ++next;

    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-directory=/d=x" sets "/d=x" and "-name=" sets an empty
    // value.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    flag* f = find(name);
    if (!f) {
      // -h and -help mean help only when no flag of that name is registered, and no later argument
      // is looked at.
      if (name == "h" || name == "help") return flagOutcome{flagOutcome::kind::help, ""};
      return syntaxError(fmt::format("flag provided but not defined: -{}", name));
    }
    // The next argument is the value, whether or not it starts with a dash.
    if (!value && next < args.size()) value = args[next++];
    if (!value) return syntaxError(fmt::format("flag needs an argument: -{}", name));

    if (auto* t = std::get_if<std::string*>(&f->bound)) {
      **t = std::string(*value);
      continue;
    }
    std::int64_t n = 0;
    bool outOfRange = false;
    // The bound integer is written only after a successful parse, so a bad value leaves the
    // earlier value in place.
    if (!parseFlagInteger(*value, n, outOfRange))
      return syntaxError(fmt::format("invalid value {} for flag -{}: {}", quoted(*value), name,
                                     outOfRange ? "value out of range" : "parse error"));
    *std::get<std::int64_t*>(f->bound) = n;
  }
  return flagOutcome{};
}

std::string flagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const flag& f : flags_) {
    out += "  -" + f.name;
    out += std::holds_alternative<std::string*>(f.bound) ? " string" : " int";
    out += "\n    \t" + f.usage;
    if (!f.defaultShown.empty()) out += " (default " + f.defaultShown + ")";
    out += '\n';
  }
  return out;
}

}  // namespace setup
