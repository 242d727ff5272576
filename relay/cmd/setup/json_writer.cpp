/*
 * Turns a boost::json value into the setup tool's fixed text form. encodeDocument starts
 * encodeValue at level 0, and encodeValue recurses through objects and arrays, sorting each
 * object's members by key and indenting two spaces per level. encodeString turns every key and
 * string into a quoted literal. It walks its input with utf8Sequence, which either accepts one
 * whole valid UTF-8 sequence or rejects the first byte, so the caller writes U+FFFD and moves on
 * one byte. A value whose kind has no case in the switch ends the process.
 */
#include "relay/cmd/setup/json_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace setup {
namespace {

// Length of the valid UTF-8 sequence at the start of `s` and its code point;
// 0 when the first byte does not begin one.
std::size_t utf8Sequence(std::string_view s, char32_t& cp) {
  // Casting to unsigned char makes the comparisons with 0x80 and above work whatever the
  // signedness of char; encodeString calls only while bytes remain, so byte(0) is in range.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t n;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms; min is
    // the smallest code point that needs n bytes.
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    // 0xf4 is the highest lead byte accepted, since a higher one would start a value above
    // 0x10ffff.
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of input is rejected, so only its lead byte is replaced and
  // the bytes after it are examined again.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    // Each continuation byte must be 10xxxxxx, and its low six bits are shifted in; for 0xc2 0x80,
    // cp = (0x02 << 6) | 0x00 = 0x80, which equals min and is accepted.
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  // Rejects overlong encodings (below min), values beyond Unicode, and UTF-16 surrogate code
  // points.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Appends v to out; level is the depth of v's own brackets, its children go at level + 1, and the
// closing bracket returns to level.
void encodeValue(std::string& out, const boost::json::value& v, int level) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const boost::json::object& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      // Sorts pointers rather than copies; key comparison is byte-wise, so the object's own member
      // order has no effect on the output.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& m : o) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "{\n";
      for (std::size_t i = 0; i < members.size(); ++i) {
        indent(out, level + 1);
        out += encodeString(members[i]->key());
        out += ": ";
        encodeValue(out, members[i]->value(), level + 1);
        // Every member but the last gets a comma, so there is never a trailing comma.
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      indent(out, level);
      out += '}';
      return;
    }
    case boost::json::kind::array: {
      const boost::json::array& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      // Arrays keep their element order; only object members are sorted.
      for (std::size_t i = 0; i < a.size(); ++i) {
        indent(out, level + 1);
        encodeValue(out, a[i], level + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      indent(out, level);
      out += ']';
      return;
    }
    case boost::json::kind::string:
      out += encodeString(v.get_string());
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    // Doubles and nulls leave the switch and reach the abort below.
    case boost::json::kind::double_:
    case boost::json::kind::null:
      break;
  }
  std::fputs("setup: a document holds a value the file encoding does not write\n", stderr);
  std::abort();
}

}  // namespace

std::string encodeString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    // Passing the rest of the text lets utf8Sequence check that enough bytes remain.
    const std::size_t n = utf8Sequence(text.substr(i), cp);
    if (n == 0) {
      // One replacement per rejected byte, so three invalid bytes in a row give three U+FFFD.
      out += "\xef\xbf\xbd";  // U+FFFD for a byte outside valid UTF-8
      ++i;
      continue;
    }
    // The switch is on the code point, so multi-byte sequences reach the U+2028/U+2029 cases or
    // the default.
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        break;
      default:
        if (cp < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
          // A valid sequence is copied as its original bytes.
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string encodeDocument(const boost::json::value& document) {
  std::string out;
  encodeValue(out, document, 0);
  return out;
}

}  // namespace setup
