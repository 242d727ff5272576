// Small helpers of the store's operations: binding texts, reading rows into
// records, ASCII case folding as SQLite's lower() does it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "relay/management/zellquarry_management_store.hpp"

namespace management::rows {

inline void text(SQLite::Statement& s, int index, std::string_view v) { s.bind(index, std::string(v)); }

// An empty key is bound as an empty blob, not as NULL.
inline void blob(SQLite::Statement& s, int index, platform::byteView v) {
  static const std::uint8_t none = 0;
  s.bind(index, v.empty() ? static_cast<const void*>(&none) : v.data(), static_cast<int>(v.size()));
}

inline std::string asciiLower(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline std::string column(SQLite::Statement& s, int i) { return s.getColumn(i).getString(); }
inline std::int64_t integer(SQLite::Statement& s, int i) { return s.getColumn(i).getInt64(); }

inline managementUser user(SQLite::Statement& s) {
  return {column(s, 0), column(s, 1), column(s, 2), column(s, 3), column(s, 4), column(s, 5),
          integer(s, 6), integer(s, 7)};
}
inline managementDevice device(SQLite::Statement& s) {
  return {column(s, 0), column(s, 1), column(s, 2), column(s, 3), column(s, 4), column(s, 5),
          integer(s, 6), integer(s, 7)};
}
inline managementPairing pairing(SQLite::Statement& s) {
  return {column(s, 0), column(s, 1), column(s, 2), column(s, 3), column(s, 4),
          integer(s, 5), integer(s, 6), column(s, 7)};
}
inline managementTicket ticket(SQLite::Statement& s) {
  managementTicket t{column(s, 0), column(s, 1), column(s, 2), column(s, 3), column(s, 4), column(s, 5),
                     integer(s, 6), integer(s, 7)};
  t.unread = integer(s, 8) != 0;
  return t;
}
inline managementConnectionRecord connection(SQLite::Statement& s) {
  return {integer(s, 0), integer(s, 1), column(s, 2), column(s, 3), column(s, 4), column(s, 5),
          column(s, 6), column(s, 7), column(s, 8), column(s, 9)};
}

// The single integer a count or lookup answers.
inline std::int64_t scalar(SQLite::Statement& s) {
  s.executeStep();
  std::int64_t v = integer(s, 0);
  s.tryReset();
  return v;
}

}  // namespace management::rows
