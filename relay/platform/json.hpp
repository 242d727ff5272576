// Strict JSON codec for the service's wire and file formats.
//
// Reading: `parse` turns bounded text into a `value` tree (exactly one value,
// only white space after it, valid UTF-8, numbers kept as their literal text so
// unsigned 64-bit fields are exact). `decode<T>` maps a tree onto a plain struct
// described once by a field table:
//
//   struct foo { std::uint16_t version = 0; std::string name; bytes key; };
//   constexpr auto jsonFields(const foo*) {
//     using namespace platform::json;
//     return std::tuple{field("version", &foo::version),
//                       field("name", &foo::name, omitEmpty),
//                       field("key", &foo::key)};
//   }
//
// The table is found by argument-dependent lookup. Member names match the
// table's keys without regard to letter case (ASCII case, plus the two
// non-ASCII letters whose simple case folding reaches an ASCII letter: KELVIN
// SIGN U+212A for "k" and LONG S U+017F for "s"); a repeated member's last
// value wins; unknown keys are refused unless the caller asks for lenient
// reading. JSON null leaves a scalar or record at its default, clears a list or
// map, and makes an optional absent.
//
// Type mapping: bool; std::string (text); unsigned/signed integers (exact,
// range-checked, no fraction, exponent, or sign for unsigned); double; `bytes`
// (padded standard base64); std::vector<T> (empty list written as null, as an
// absent list); std::optional<std::vector<T>> (keeps null and [] apart);
// std::optional<T>; std::map<std::string, T> (keys written sorted bytewise,
// empty map written as null); records with a field table. Other types
// specialise `platform::json::codec<T>`.
//
// Writing: members in table order, omit-when-empty members left out when empty
// (false, 0, "", empty list or map, absent optional), "<", ">", "&", U+2028 and
// U+2029 escaped, invalid UTF-8 written as U+FFFD. Canonical forms with other
// escaping rules use `writeOptions`.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "relay/platform/boxed.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"

namespace platform::json {

// ---------------------------------------------------------------- value tree

enum class kind { null, boolean, number, string, array, object };

struct member;

struct value {
  json::kind type = json::kind::null;
  bool boolean = false;
  std::string text;  // string contents, or the number's literal text
  std::vector<value> items;
  std::vector<member> members;  // document order, repeats kept

  bool isNull() const { return type == json::kind::null; }
  // The last member whose name matches `key` exactly, or null.
  const value* find(std::string_view key) const;
};

struct member {
  std::string name;
  json::value value;
};

// Parses exactly one JSON value. Text longer than `maximumBytes` is refused
// before any parsing.
result<value> parse(std::string_view text, std::size_t maximumBytes);

// Parses the first JSON value of `text` and reports in `trailing` whether
// anything but white space follows it. For formats whose own text names
// trailing data; `parse` refuses it outright.
result<value> parseFirst(std::string_view text, std::size_t maximumBytes, bool& trailing);

// Member-name matching used by records (see the header comment).
bool keyMatches(std::string_view memberName, std::string_view key);

// ---------------------------------------------------------------- writer

struct writeOptions {
  bool escapeHTML = true;     // "<", ">", "&" as \u003c, \u003e, \u0026
  bool escapeSlash = false;   // "/" as "\/"
  bool sortRecordKeys = false;  // record members sorted bytewise by key
};

class writer {
 public:
  explicit writer(writeOptions options = {}) : options_(options) {}

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void unsignedNumber(std::uint64_t n);
  void signedNumber(std::int64_t n);
  void number(double d);
  void string(std::string_view s);
  void raw(std::string_view s) { out_ += s; }

  const writeOptions& options() const { return options_; }
  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  writeOptions options_;
  std::string out_;
};

// ---------------------------------------------------------------- field tables

enum fieldOption : unsigned { noOptions = 0, omitEmpty = 1 };

template <class C, class M>
struct fieldDef {
  std::string_view name;
  M C::*member;
  unsigned options;
};

template <class C, class M>
constexpr fieldDef<C, M> field(std::string_view name, M C::*member, unsigned options = noOptions) {
  return {name, member, options};
}

struct readContext {
  bool allowUnknownFields = false;
  // The tree belongs to the decoder and is dropped afterwards: strings move
  // out of it instead of being copied. Each node is read at most once.
  bool consume = false;
};

// Builds the error texts of the decoder.
error typeError(std::string_view field, std::string_view expected, const value& v);
error unknownFieldError(std::string_view name);
error rangeError(std::string_view field, std::string_view literal);

template <class T, class = void>
struct codec;  // specialised per type below

template <class T>
concept record = requires(const T* p) { jsonFields(p); };

// ---------------------------------------------------------------- scalar codecs

template <>
struct codec<bool> {
  static error read(const value& v, bool& out, std::string_view field, const readContext&) {
    if (v.isNull()) return {};
    if (v.type != kind::boolean) return typeError(field, "boolean", v);
    out = v.boolean;
    return {};
  }
  static void write(writer& w, bool b) { w.boolean(b); }
  static bool empty(bool b) { return !b; }
};

template <>
struct codec<std::string> {
  static error read(const value& v, std::string& out, std::string_view field, const readContext& ctx) {
    if (v.isNull()) return {};
    if (v.type != kind::string) return typeError(field, "string", v);
    if (ctx.consume) {
      out = std::move(const_cast<value&>(v).text);  // the tree is not const, only this view of it
    } else {
      out = v.text;
    }
    return {};
  }
  static void write(writer& w, const std::string& s) { w.string(s); }
  static bool empty(const std::string& s) { return s.empty(); }
};

template <class T>
struct codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static error read(const value& v, T& out, std::string_view field, const readContext&) {
    if (v.isNull()) return {};
    if (v.type != kind::number) return typeError(field, "integer", v);
    const std::string& t = v.text;
    // Integers only: a fraction or an exponent is refused even when its value is whole.
    if (t.find_first_of(".eE") != std::string::npos) return typeError(field, "integer", v);
    if constexpr (std::is_unsigned_v<T>) {
      if (!t.empty() && t[0] == '-') return rangeError(field, t);
    }
    T parsed{};
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (ec == std::errc::result_out_of_range) return rangeError(field, t);
    if (ec != std::errc() || ptr != t.data() + t.size()) return typeError(field, "integer", v);
    out = parsed;
    return {};
  }
  static void write(writer& w, T n) {
    if constexpr (std::is_unsigned_v<T>) w.unsignedNumber(n);
    else w.signedNumber(n);
  }
  static bool empty(T n) { return n == 0; }
};

template <>
struct codec<double> {
  static error read(const value& v, double& out, std::string_view field, const readContext&);
  static void write(writer& w, double d) { w.number(d); }
  static bool empty(double d) { return d == 0; }
};

template <>
struct codec<bytes> {
  static error read(const value& v, bytes& out, std::string_view field, const readContext&);
  static void write(writer& w, const bytes& b);
  static bool empty(const bytes& b) { return b.empty(); }
};

// ---------------------------------------------------------------- containers

template <class T>
struct codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static error read(const value& v, std::vector<T>& out, std::string_view field,
                    const readContext& ctx) {
    out.clear();
    if (v.isNull()) return {};
    if (v.type != kind::array) return typeError(field, "array", v);
    out.reserve(v.items.size());
    for (const value& item : v.items) {
      T element{};
      if (error e = codec<T>::read(item, element, field, ctx)) return e;
      out.push_back(std::move(element));
    }
    return {};
  }
  static void writeItems(writer& w, const std::vector<T>& list) {
    w.raw("[");
    bool first = true;
    for (const T& item : list) {
      if (!first) w.raw(",");
      first = false;
      codec<T>::write(w, item);
    }
    w.raw("]");
  }
  static void write(writer& w, const std::vector<T>& list) {
    if (list.empty()) return w.null();  // an absent list
    writeItems(w, list);
  }
  static bool empty(const std::vector<T>& list) { return list.empty(); }
};

// Keeps an absent list (null or missing) apart from an empty one ([]).
template <class T>
struct codec<std::optional<std::vector<T>>,
             std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  using listCodec = codec<std::vector<T>>;
  static error read(const value& v, std::optional<std::vector<T>>& out, std::string_view field,
                    const readContext& ctx) {
    if (v.isNull()) {
      out.reset();
      return {};
    }
    std::vector<T> list;
    if (error e = listCodec::read(v, list, field, ctx)) return e;
    out = std::move(list);
    return {};
  }
  static void write(writer& w, const std::optional<std::vector<T>>& list) {
    if (!list) return w.null();
    listCodec::writeItems(w, *list);
  }
  static bool empty(const std::optional<std::vector<T>>& list) { return !list || list->empty(); }
};

// `Holder`: std::optional<T> or boxed<T>.
template <class T, class Holder = std::optional<T>>
struct optionalCodec {
  static error read(const value& v, Holder& out, std::string_view field, const readContext& ctx) {
    if (v.isNull()) {
      out.reset();
      return {};
    }
    T inner{};
    if (error e = codec<T>::read(v, inner, field, ctx)) return e;
    out = std::move(inner);
    return {};
  }
  static void write(writer& w, const Holder& o) {
    if (!o) return w.null();
    codec<T>::write(w, *o);
  }
  static bool empty(const Holder& o) { return !o.has_value(); }
};

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct codec<std::optional<T>, std::enable_if_t<!isVector<T>::value || std::is_same_v<T, bytes>>>
    : optionalCodec<T> {};

// Read and written as std::optional<T>.
template <class T>
struct codec<boxed<T>> : optionalCodec<T, boxed<T>> {};

template <class T>
struct codec<std::map<std::string, T>> {
  static error read(const value& v, std::map<std::string, T>& out, std::string_view field,
                    const readContext& ctx) {
    out.clear();
    if (v.isNull()) return {};
    if (v.type != kind::object) return typeError(field, "object", v);
    for (const auto& [key, item] : v.members) {
      T element{};
      if (error e = codec<T>::read(item, element, field, ctx)) return e;
      out.insert_or_assign(key, std::move(element));
    }
    return {};
  }
  static void write(writer& w, const std::map<std::string, T>& m) {
    if (m.empty()) return w.null();  // an absent map
    w.raw("{");
    bool first = true;
    for (const auto& [key, item] : m) {  // std::map orders std::string keys bytewise
      if (!first) w.raw(",");
      first = false;
      w.string(key);
      w.raw(":");
      codec<T>::write(w, item);
    }
    w.raw("}");
  }
  static bool empty(const std::map<std::string, T>& m) { return m.empty(); }
};

// ---------------------------------------------------------------- records

namespace detail {

template <class T>
inline constexpr auto fieldsOf = jsonFields(static_cast<const T*>(nullptr));

template <class T>
inline constexpr std::size_t fieldCount = std::tuple_size_v<std::remove_cv_t<decltype(fieldsOf<T>)>>;

template <class T>
struct fieldEntry {
  std::string_view name;
  unsigned options;
  error (*read)(const value&, T&, const readContext&);
  void (*write)(writer&, const T&);
  bool (*empty)(const T&);
};

template <class T, std::size_t I>
error readAt(const value& v, T& object, const readContext& ctx) {
  constexpr auto f = std::get<I>(fieldsOf<T>);
  using member = std::remove_cvref_t<decltype(object.*(f.member))>;
  member fresh{};  // a repeated member replaces the earlier value whole
  if (error e = codec<member>::read(v, fresh, f.name, ctx)) return e;
  object.*(f.member) = std::move(fresh);
  return {};
}

template <class T, std::size_t I>
void writeAt(writer& w, const T& object) {
  constexpr auto f = std::get<I>(fieldsOf<T>);
  using member = std::remove_cvref_t<decltype(object.*(f.member))>;
  codec<member>::write(w, object.*(f.member));
}

template <class T, std::size_t I>
bool emptyAt(const T& object) {
  constexpr auto f = std::get<I>(fieldsOf<T>);
  using member = std::remove_cvref_t<decltype(object.*(f.member))>;
  return codec<member>::empty(object.*(f.member));
}

template <class T, std::size_t... I>
constexpr std::array<fieldEntry<T>, sizeof...(I)> makeTable(std::index_sequence<I...>) {
  return {fieldEntry<T>{std::get<I>(fieldsOf<T>).name, std::get<I>(fieldsOf<T>).options,
                        &readAt<T, I>, &writeAt<T, I>, &emptyAt<T, I>}...};
}

template <class T>
inline constexpr auto table = makeTable<T>(std::make_index_sequence<fieldCount<T>>{});

// Writes members (name, writer) in order, or sorted by name when asked.
struct memberWriter {
  std::string_view name;
  std::string text;
};
void writeMembers(writer& w, std::vector<memberWriter>& members);

}  // namespace detail

template <record T>
struct codec<T> {
  static error read(const value& v, T& out, std::string_view field, const readContext& ctx) {
    if (v.isNull()) return {};
    if (v.type != kind::object) return typeError(field, "object", v);
    const auto& entries = detail::table<T>;
    for (const auto& [name, item] : v.members) {
      const detail::fieldEntry<T>* match = nullptr;
      for (const auto& entry : entries) {
        if (keyMatches(name, entry.name)) {
          match = &entry;
          break;
        }
      }
      if (!match) {
        if (ctx.allowUnknownFields) continue;
        return unknownFieldError(name);
      }
      if (error e = match->read(item, out, ctx)) return e;
    }
    return {};
  }
  static void write(writer& w, const T& object) {
    const auto& entries = detail::table<T>;
    if (!w.options().sortRecordKeys) {
      w.raw("{");
      bool first = true;
      for (const auto& entry : entries) {
        if ((entry.options & omitEmpty) && entry.empty(object)) continue;
        if (!first) w.raw(",");
        first = false;
        w.string(entry.name);
        w.raw(":");
        entry.write(w, object);
      }
      w.raw("}");
      return;
    }
    std::vector<detail::memberWriter> members;
    for (const auto& entry : entries) {
      if ((entry.options & omitEmpty) && entry.empty(object)) continue;
      writer inner(w.options());
      entry.write(inner, object);
      members.push_back({entry.name, inner.take()});
    }
    detail::writeMembers(w, members);
  }
  static bool empty(const T&) { return false; }  // a present record is never empty
};

// ---------------------------------------------------------------- entry points

struct decodeOptions {
  bool allowUnknownFields = false;  // lenient formats ignore keys outside the format
};

template <class T>
error decodeValue(const value& v, T& out, decodeOptions options = {}) {
  readContext ctx{options.allowUnknownFields};
  return codec<T>::read(v, out, "", ctx);
}

namespace detail {
template <class T>
error decodeOwnedTree(value& tree, T& out, decodeOptions options) {
  readContext ctx{options.allowUnknownFields, true};
  return codec<T>::read(tree, out, "", ctx);
}
}  // namespace detail

template <class T>
result<T> decode(std::string_view text, std::size_t maximumBytes, decodeOptions options = {}) {
  auto tree = parse(text, maximumBytes);
  if (!tree) return tree.error();
  T out{};
  if (error e = detail::decodeOwnedTree(*tree, out, options)) return e;
  return out;
}

// As `decode`, for the first value of `text`; `trailing` tells whether more
// than white space follows it. Decoding errors come first.
template <class T>
result<T> decodeFirst(std::string_view text, std::size_t maximumBytes, bool& trailing,
                      decodeOptions options = {}) {
  auto tree = parseFirst(text, maximumBytes, trailing);
  if (!tree) return tree.error();
  T out{};
  if (error e = detail::decodeOwnedTree(*tree, out, options)) return e;
  return out;
}

// One JSON value without a trailing newline.
template <class T>
std::string encode(const T& v, writeOptions options = {}) {
  writer w(options);
  codec<T>::write(w, v);
  return w.take();
}

// One JSON value and "\n": the form of answers and JSON log lines.
template <class T>
std::string encodeLine(const T& v) {
  std::string out = encode(v);
  out += '\n';
  return out;
}

}  // namespace platform::json
