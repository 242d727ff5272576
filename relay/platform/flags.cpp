/*
 * Implements flagSet. Each registration sets the caller's variable to its default, works out the
 * default text for the usage, and appends a flag record. parse walks the arguments left to right,
 * looks each name up linearly, and picks the parser from the type of the bound pointer. The
 * parsers report ok, syntax or range, and parse turns any failure into a syntaxError outcome whose
 * message quotes the operator's value. report and parseOrExit turn an outcome into output and an
 * exit status.
 */
#include "relay/platform/flags.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace platform {
namespace {

// Range means the text is well formed but the value doesn't fit the type; syntax covers every
// other failure.
enum class parsed { ok, syntax, range };

// parse only calls this when p is not ok, so ok never reaches here.
const char* failureText(parsed p) { return p == parsed::range ? "value out of range" : "parse error"; }

// "_" may only stand between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  // A base prefix counts as a digit, so "0x_1f" is accepted while "_1" and "1__2" are not.
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing 0x20 lowercases ASCII letters, so "0X", "0O" and "0B" count as prefixes too.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A trailing underscore fails: "1_" ends with saw == '_'.
  return saw != '_';
}

// The base is taken from the prefix: 0x hex, 0o or a bare leading 0 octal,
// 0b binary, decimal otherwise.
parsed parseUnsigned(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return parsed::syntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // The three prefixes need at least one character after them. "0x" alone is therefore read as
    // leading-0 octal and then fails on 'x' as a digit too big for base 8.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading 0 means octal. "0755" gives 493, "0" alone leaves an empty rest that parses
      // as 0, and "09" is a syntax error because 9 >= 8.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    char lower = static_cast<char>(c | 0x20);
    // Underscores are skipped here. Their placement is checked once at the end, against the whole
    // text including its prefix.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      // Every letter gets a digit value from 10 to 35, so letters beyond the base fail the d >=
      // base check below as syntax, not as range.
      d = static_cast<unsigned>(lower - 'a') + 10;
    } else {
      return parsed::syntax;
    }
    if (d >= base) return parsed::syntax;
    // The check runs before multiplying: n*base + d fits only if n <= (max - d)/base. In base 10
    // this accepts "18446744073709551615", but "18446744073709551616" reaches its last digit with
    // n = 1844674407370955161 > 1844674407370955160 and fails as range.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) return parsed::range;
    n = n * base + d;
  }
  // The second pass runs only when an underscore was seen.
  if (underscores && !underscoresWellPlaced(whole)) return parsed::syntax;
  out = n;
  return parsed::ok;
}

parsed parseSigned(std::string_view s, std::int64_t& out) {
  bool negative = false;
  // Only one sign is taken off. "--5" passes "-5" to parseUnsigned, which rejects it as syntax.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (parsed p = parseUnsigned(s, magnitude); p != parsed::ok) return p;
  constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
  if (!negative && magnitude > maxPositive) return parsed::range;
  // The negative side allows one more: "-9223372036854775808" has magnitude max + 1 and is
  // accepted, while the same digits without a sign fail as range.
  if (negative && magnitude > maxPositive + 1) return parsed::range;
  // 0 - magnitude wraps in unsigned arithmetic, and converting it to int64 is modular, so
  // magnitude max + 1 gives the lowest int64 without signed overflow.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return parsed::ok;
}

parsed parseNumber(std::string_view s, double& out) {
  std::string_view digits = s;
  // std::from_chars rejects a leading '+', so one is stripped here. A second '+' is refused
  // explicitly, so "++1" stays an error.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // The '(' check rejects "nan(...)" payload forms, which from_chars would otherwise accept.
  if (digits.empty() || digits[0] == '+' || digits.find('(') != std::string_view::npos) return parsed::syntax;
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be consumed: "1.5x" stops early and is a syntax error.
  if (end != digits.data() + digits.size()) return parsed::syntax;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow too; only overflow is an error, a tiny
    // value becomes the nearest double as strtod gives it.
    std::string copy(digits);
    // strtod needs a null-terminated string, hence the copy. Only a result that is infinite counts
    // as overflow.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return parsed::range;
  } else if (ec != std::errc{}) {
    return parsed::syntax;
  }
  out = v;
  return parsed::ok;
}

// Exactly these twelve spellings are accepted. Anything else, such as "yes" or "", returns false
// and leaves out unchanged.
bool parseBoolean(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Shortest text that reads back as `v`, in exponent form below 1e-4 and from
// 1e6 on, so that large defaults stay short in the usage text.
std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back exactly, and
  // its exponent picks the form. 1500000 gives "1.5e+06" with exponent 6 and is kept, while 0.25
  // gives "2.5e-01" with exponent -1, so the fixed form "0.25" is returned.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  // atoi reads the signed exponent after 'e', so "-05" gives -5.
  int exponent = std::atoi(std::string(text.substr(text.find('e') + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

// Decodes one UTF-8 sequence at the start of `s`; 0 when it is not valid.
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The caller passes a non-empty s; byte(0) is read without a check.
  unsigned char b0 = byte(0);
  std::size_t n;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of s fails instead of reading past it.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  // min rejects overlong encodings: the bytes e0 80 80 decode to 0, which is below 0x800.
  // Surrogates and values above 0x10ffff are not valid code points.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Code points that would hide or garble text on a terminal: controls,
// invisible spaces and format characters, private use, non-characters.
bool printable(char32_t cp) {
  if (cp < 0xa0) return cp >= 0x20 && cp != 0x7f;
  if (cp == 0xa0 || cp == 0xad || cp == 0x3000 || cp == 0xfeff) return false;
  if ((cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f))
    return false;
  if ((cp >= 0xe000 && cp <= 0xf8ff) || (cp >= 0xfff9 && cp <= 0xfffb) || cp >= 0xf0000) return false;
  // Masking with 0xfffe catches the last two code points of every plane, such as 0x1fffe and
  // 0x1ffff.
  if ((cp & 0xfffe) == 0xfffe) return false;
  return true;
}

// Double-quoted with backslash escapes, so blanks, quotes and control bytes
// in an operator's value show plainly in an error line.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is handled one byte at a time. Printable bytes are copied, named controls get their C
    // escape, and other bytes become \xNN, so byte 0x01 becomes \x01.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
          } else {
            out += fmt::format("\\x{:02x}", c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = decodeUtf8(s.substr(i), cp);
    // An invalid sequence escapes only its first byte and resumes at the next one, so one bad byte
    // doesn't swallow valid text after it.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (printable(cp)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += cp < 0x10000 ? fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp))
                          : fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
      i += n;
    }
  }
  out += '"';
  return out;
}

// Checks the six C white-space characters without the locale dependence of std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Registration errors are programming errors, not operator input, so they print and abort instead
// of returning an outcome.
[[noreturn]] void misuse(const std::string& what) {
  std::fputs(what.c_str(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

flagOutcome syntaxError(std::string message) {
  flagOutcome o;
  o.status = flagOutcome::kind::syntaxError;
  o.message = std::move(message);
  return o;
}

}  // namespace

flagSet::flagSet(std::string program) : program_(std::move(program)) {}

void flagSet::add(std::string name, std::string typeName, target bound, std::string usage,
                  std::string defaultShown) {
  // parse strips dashes and splits at '=', so a name starting with '-' or containing '=' could
  // never be matched.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos)
    misuse(fmt::format("{}: flag {} has a bad name", program_, quote(name)));
  // Duplicates abort, so each name maps to exactly one flag and find's first match is the only
  // one.
  if (find(name)) misuse(fmt::format("{}: flag redefined: {}", program_, name));
  flags_.push_back(flag{std::move(name), std::move(typeName), bound, std::move(usage), std::move(defaultShown)});
}

flagSet::flag* flagSet::find(std::string_view name) {
  for (flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

void flagSet::text(std::string name, std::string* target, std::string defaultValue, std::string usage,
                   flagOptions options) {
  // The shown default is computed before defaultValue is moved into the target. It is quoted so
  // blanks stay visible, and an empty default or hideDefault shows nothing.
  std::string shown = options.hideDefault || defaultValue.empty() ? "" : quote(defaultValue);
  *target = std::move(defaultValue);
  add(std::move(name), "string", target, std::move(usage), std::move(shown));
}

void flagSet::boolean(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  // A boolean has no type name in the usage and shows "(default true)" only when its default is
  // true.
  add(std::move(name), "", target, std::move(usage), defaultValue ? "true" : "");
}

void flagSet::unsignedInteger(std::string name, std::uint64_t* target, std::uint64_t defaultValue,
                              std::string usage) {
  *target = defaultValue;
  add(std::move(name), "uint", target, std::move(usage), defaultValue ? std::to_string(defaultValue) : "");
}

void flagSet::unsigned64(std::string name, std::uint64_t* target, std::uint64_t defaultValue,
                         std::string usage) {
  *target = defaultValue;
  add(std::move(name), "uint64", target, std::move(usage), defaultValue ? std::to_string(defaultValue) : "");
}

void flagSet::signed64(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string usage) {
  *target = defaultValue;
  add(std::move(name), "int", target, std::move(usage), defaultValue ? std::to_string(defaultValue) : "");
}

void flagSet::number(std::string name, double* target, double defaultValue, std::string usage) {
  *target = defaultValue;
  std::string shown = formatNumber(defaultValue);
  // formatNumber writes zero as "0", so a zero default prints no default part, as with the integer
  // kinds.
  add(std::move(name), "float", target, std::move(usage), shown == "0" ? "" : shown);
}

flagOutcome flagSet::parse(std::span<const std::string> args) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // An argument that doesn't start with '-', or is a lone "-", ends the flags; it and everything
    // after it become remaining.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag, "-" included
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++next;
      break;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Three dashes, or "-=x", are rejected as bad syntax before any lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') return syntaxError("bad flag syntax: " + arg);
    // next moves on before the value is looked for, so it now points at a possible separate value.
    ++next;

    std::optional<std::string_view> value;
    // The split is at the first '=', so "-n=a=b" sets n to "a=b".
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    flag* f = find(name);
    if (!f) {
      // find runs first, so -h and -help are special only when no flag of that name is registered.
      if (name == "h" || name == "help") {
        flagOutcome o;
        o.status = flagOutcome::kind::help;
        return o;
      }
      return syntaxError(fmt::format("flag provided but not defined: -{}", name));
    }

    // A boolean never takes the next argument: "-v false" sets v to true, and parsing then stops
    // at "false".
    if (bool** b = std::get_if<bool*>(&f->bound)) {
      bool v = true;
      if (value && !parseBoolean(*value, v))
        return syntaxError(fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name));
      **b = v;
      continue;
    }

    // Any other flag takes the next argument as its value, dash or not.
    if (!value && next < args.size()) value = args[next++];
    // This is reached only by a value flag given as the last argument without "=".
    if (!value) return syntaxError(fmt::format("flag needs an argument: -{}", name));

    // p stays ok for a string flag, which accepts any text, including an empty one.
    parsed p = parsed::ok;
    if (std::string** t = std::get_if<std::string*>(&f->bound)) {
      **t = std::string(*value);
    } else if (std::uint64_t** u = std::get_if<std::uint64_t*>(&f->bound)) {
      std::uint64_t v = 0;
      // The target is written only on success.
      if ((p = parseUnsigned(*value, v)) == parsed::ok) **u = v;
    } else if (std::int64_t** i = std::get_if<std::int64_t*>(&f->bound)) {
      std::int64_t v = 0;
      if ((p = parseSigned(*value, v)) == parsed::ok) **i = v;
    } else if (double** d = std::get_if<double*>(&f->bound)) {
      double v = 0;
      if ((p = parseNumber(*value, v)) == parsed::ok) **d = v;
    }
    if (p != parsed::ok)
      return syntaxError(fmt::format("invalid value {} for flag -{}: {}", quote(*value), name, failureText(p)));
  }
  flagOutcome o;
  // remaining holds everything from the first argument that is not a flag, or everything after
  // "--".
  o.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return o;
}

flagOutcome flagSet::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starting at 1 skips argv[0], the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

std::string flagSet::usage() const {
  std::string out = program_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", program_);
  for (const flag& f : flags_) {
    out += "  -" + f.name;
    if (!f.typeName.empty()) out += " " + f.typeName;
    out += "\n    \t";
    // Each newline in a usage string starts a new indented line, so multi-line help lines up under
    // its flag.
    for (char c : f.usage) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f.defaultShown.empty()) out += " (default " + f.defaultShown + ")";
    out += '\n';
  }
  return out;
}

std::optional<int> flagSet::report(const flagOutcome& outcome, std::ostream& out) const {
  switch (outcome.status) {
    case flagOutcome::kind::ok:
      return std::nullopt;
    case flagOutcome::kind::help:
      out << usage() << std::flush;
      return 0;
    case flagOutcome::kind::syntaxError:
      out << outcome.message << '\n' << usage() << std::flush;
      return 2;
  }
  // All three kinds return inside the switch, so this only keeps every path returning a value.
  return 2;
}

std::vector<std::string> flagSet::parseOrExit(int argc, const char* const* argv) {
  flagOutcome outcome = parse(argc, argv);
  // A help request exits with 0 and a syntax error with 2; only a successful parse returns.
  if (std::optional<int> status = report(outcome, std::cerr)) std::exit(*status);
  return std::move(outcome.remaining);
}

std::string secretEnvironmentDefault(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return "";
  std::string_view v(raw);
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace platform
