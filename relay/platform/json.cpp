/*
 * Turns JSON text into `value` trees by driving Boost.JSON's event parser with `treeBuilder` as
 * its handler, and renders the writer's numbers and strings. `parseFirst` parses one value, checks
 * that a root was produced and scans what follows for anything but white space; `parse` refuses
 * such trailing text. Numbers stay as their literal text, and the codecs convert them later with
 * `from_chars`. Each writer method appends to `out_`, and `writeMembers` emits pre-rendered member
 * texts in sorted order for `sortRecordKeys`.
 */
#include "relay/platform/json.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "relay/platform/encoding.hpp"
#include "relay/platform/unicode.hpp"

namespace platform::json {

namespace {

// Builds a `value` tree from Boost.JSON's event parser. Every member is kept in
// document order, so repeated names stay visible to the record decoder.
struct treeBuilder {
  // Maximum `size_t` limits mean `basic_parser` applies no size limit of its own; the only bound
  // is `maximumBytes`, which `parseFirst` checks before parsing.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  value root;
  bool rootTaken = false;
  // These pointers stay valid because only the innermost container's vector grows; a parent gets
  // no new element until its open child is popped.
  std::vector<value*> open;  // containers not yet closed; the innermost last
  std::string key;
  std::string text;

  // Gives the slot for the next value: the root when nothing is open, otherwise a new array item,
  // or a new member named by the pending key, which is then cleared for the next member.
  value& next() {
    if (open.empty()) {
      rootTaken = true;
      return root;
    }
    value* top = open.back();
    if (top->type == kind::array) return top->items.emplace_back();
    top->members.push_back(member{std::move(key), value{}});
    key.clear();
    return top->members.back().value;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    value& v = next();
    v.type = kind::array;
    open.push_back(&v);
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    open.pop_back();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    value& v = next();
    v.type = kind::object;
    open.push_back(&v);
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    open.pop_back();
    return true;
  }
  // A string can arrive in pieces, for example "ab" then "c"; they gather in `text` until
  // `on_string` delivers the last piece.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s.data(), s.size());
    value& v = next();
    v.type = kind::string;
    v.text = std::move(text);
    text.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  // The finished key waits in `key` until `next()` takes it for the member's value.
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  // Keeps the literal, not the parser's converted number, so 18446744073709551615 later decodes
  // exactly into a `uint64_t`.
  bool number(boost::json::string_view s) {
    text.append(s.data(), s.size());
    value& v = next();
    v.type = kind::number;
    v.text = std::move(text);
    text.clear();
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }
  bool on_bool(bool b, boost::system::error_code&) {
    value& v = next();
    v.type = kind::boolean;
    v.boolean = b;
    return true;
  }
  // `next()` leaves a default `value`, whose kind is already null.
  bool on_null(boost::system::error_code&) {
    next();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view kindName(kind k) {
  switch (k) {
    case kind::null: return "null";
    case kind::boolean: return "boolean";
    case kind::number: return "number";
    case kind::string: return "string";
    case kind::array: return "array";
    case kind::object: return "object";
  }
  return "value";
}

std::string fieldLabel(std::string_view field) {
  if (field.empty()) return "value";
  return fmt::format("field \"{}\"", field);
}

}  // namespace

// Scans every member and keeps the last exact match, so `{"a":1,"a":2}` finds 2; the
// case-insensitive `keyMatches` is not used here.
const value* value::find(std::string_view key) const {
  const value* found = nullptr;
  for (const auto& [name, v] : members)
    if (name == key) found = &v;
  return found;
}

result<value> parseFirst(std::string_view text, std::size_t maximumBytes, bool& trailing) {
  trailing = false;
  if (text.size() > maximumBytes) return makeError("json: input exceeds maximum size");
  boost::json::parse_options options;
  // Nesting deeper than 64 levels makes the parser fail, and `ec` is then reported as an error.
  options.max_depth = 64;
  boost::json::basic_parser<treeBuilder> parser(options);
  boost::system::error_code ec;
  // The parser stops at the end of the first complete value.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return makeError("json: " + ec.message());
  // This guard keeps a default null root from being returned when no value event reached the
  // handler.
  if (!parser.handler().rootTaken) return makeError("json: unexpected end of input");
  for (std::size_t i = used; i < text.size(); ++i)
    if (!isJSONSpace(text[i])) trailing = true;
  return std::move(parser.handler().root);
}

result<value> parse(std::string_view text, std::size_t maximumBytes) {
  bool trailing = false;
  auto tree = parseFirst(text, maximumBytes, trailing);
  if (tree && trailing) return makeError("json: invalid character after top-level value");
  return tree;
}

// Folds ASCII case on both sides and consumes member bytes as it goes; for example "Name" matches
// "name". The final check refuses extra member bytes, so "names" does not match "name".
bool keyMatches(std::string_view member, std::string_view key) {
  std::size_t i = 0;
  for (char k : key) {
    if (i >= member.size()) return false;
    char lowerKey = (k >= 'A' && k <= 'Z') ? char(k - 'A' + 'a') : k;
    unsigned char c = static_cast<unsigned char>(member[i]);
    if (c < 0x80) {
      char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
      if (lower != lowerKey) return false;
      ++i;
    } else if (lowerKey == 'k' && member.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      i += 3;
    } else if (lowerKey == 's' && member.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      i += 2;
    } else {
      return false;
    }
  }
  return i == member.size();
}

error typeError(std::string_view field, std::string_view expected, const value& v) {
  return makeError(fmt::format("json: cannot decode {} into {} ({} expected)", kindName(v.type),
                               fieldLabel(field), expected));
}

error unknownFieldError(std::string_view name) {
  return makeError(fmt::format("json: unknown field \"{}\"", name));
}

error rangeError(std::string_view field, std::string_view literal) {
  return makeError(fmt::format("json: number {} out of range for {}", literal, fieldLabel(field)));
}

// Null leaves `out` unchanged. A literal like 1e400 overflows and becomes a range error, and a
// literal not consumed to its end becomes a type error.
error codec<double>::read(const value& v, double& out, std::string_view field, const readContext&) {
  if (v.isNull()) return {};
  if (v.type != kind::number) return typeError(field, "number", v);
  double parsed = 0;
  auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), parsed);
  if (ec == std::errc::result_out_of_range) return rangeError(field, v.text);
  if (ec != std::errc() || ptr != v.text.data() + v.text.size()) return typeError(field, "number", v);
  out = parsed;
  return {};
}

// `out` is cleared first so that null yields empty bytes; a base64 failure is wrapped with the
// field's label.
error codec<bytes>::read(const value& v, bytes& out, std::string_view field, const readContext&) {
  out.clear();
  if (v.isNull()) return {};
  if (v.type != kind::string) return typeError(field, "base64 string", v);
  auto decoded = decodeBase64(v.text);
  if (!decoded) return wrap(decoded.error(), fmt::format("json: {}", fieldLabel(field)));
  out = std::move(*decoded);
  return {};
}

void codec<bytes>::write(writer& w, const bytes& b) {
  w.string(encodeBase64(b));
}

void writer::unsignedNumber(std::uint64_t n) { out_ += fmt::format("{}", n); }
void writer::signedNumber(std::int64_t n) { out_ += fmt::format("{}", n); }

// Non-finite values become null. Magnitudes below 1e-6 or at least 1e21 use scientific form and
// all others use fixed form, so zero prints as "0".
void writer::number(double d) {
  if (!std::isfinite(d)) {
    out_ += "null";  // JSON has no spelling for these
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  bool scientific = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, end);
  if (scientific) {
    // "1e-07" is written "1e-7".
    auto e = s.find('e');
    // Only a single-digit negative exponent with a leading zero is shortened: "1e-07" becomes
    // "1e-7", while "1e-10" and "1e+21" are left alone.
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0')
      s.erase(e + 2, 1);
  }
  out_ += s;
}

void writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_ += '"';
  // Runs of printable ASCII that need no escape are copied whole.
  const auto plain = [this](unsigned char c) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    if (c == '/') return !options_.escapeSlash;
    if (c == '<' || c == '>' || c == '&') return !options_.escapeHTML;
    return true;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out_.append(s.data() + i, run - i);
      i = run;
      // Once a run reaches the end, nothing is left; otherwise `s[i]` is now a byte that needs
      // handling.
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        // A slash reaches this switch only when it is not plain, which means `escapeSlash` is set.
        case '/':
          out_ += options_.escapeSlash ? "\\/" : "/";
          break;
        case '<':
        case '>':
        case '&':
          if (options_.escapeHTML) {
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 0xF];
          } else {
            out_ += char(c);
          }
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 0xF];
          } else {
            out_ += char(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = 0;
    char32_t cp = decodeUTF8(s, i, n);
    // A zero length from `decodeUTF8` marks an invalid sequence; one U+FFFD is written for each
    // bad byte, and the scan moves on by a single byte.
    if (n == 0) {
      out_ += "\\ufffd";  // invalid UTF-8 is never passed through
      ++i;
      continue;
    }
    // U+2028 and U+2029 are line terminators in JavaScript source, so they are escaped; every
    // other valid sequence is copied unchanged.
    if (cp == 0x2028) out_ += "\\u2028";
    else if (cp == 0x2029) out_ += "\\u2029";
    else out_.append(s.substr(i, n));
    i += n;
  }
  out_ += '"';
}

namespace detail {

// Names are sorted with `string_view` comparison, which orders bytes as `memcmp` does. Each `text`
// is already rendered JSON and is written raw, while the names pass through `string` so they are
// escaped.
void writeMembers(writer& w, std::vector<memberWriter>& members) {
  std::sort(members.begin(), members.end(),
            [](const memberWriter& a, const memberWriter& b) { return a.name < b.name; });
  w.raw("{");
  bool first = true;
  for (const auto& m : members) {
    if (!first) w.raw(",");
    first = false;
    w.string(m.name);
    w.raw(":");
    w.raw(m.text);
  }
  w.raw("}");
}

}  // namespace detail

}  // namespace platform::json
