/*
 * Converts whole-second UTC time points to and from two fixed-width texts: a compact form and an
 * RFC 3339 form with separators. Both formatters split a time into calendar fields through toCivil
 * and print them zero-padded. Both parsers check the separator positions, read each field with
 * digits, rebuild the time through fromCivil, and accept the text only when formatting that time
 * gives it back exactly.
 */
#include "relay/management/zellquarry_time.hpp"

#include <charconv>

#include <fmt/format.h>

namespace management {

namespace {

struct civil {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Flooring to whole days first keeps a time before the epoch on its correct calendar day. The
// remainder is always under one day and supplies the hours, minutes and seconds.
civil toCivil(utcSeconds t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{t - days};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()), static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

// Reads exactly n ASCII digits starting at position at into out. A text that is too short, or any
// non-digit, makes it fail. Example: "0930" read from 0 with n 2 gives 9.
bool digits(std::string_view text, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

std::optional<utcSeconds> fromCivil(const civil& c) {
  std::chrono::year_month_day ymd{std::chrono::year{c.year}, std::chrono::month{c.month}, std::chrono::day{c.day}};
  // ok() rejects month 13 and 30 February. A second of 60 is refused, so a leap second never
  // parses.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  return utcSeconds{std::chrono::sys_days{ymd}} + std::chrono::hours{c.hour} + std::chrono::minutes{c.minute} +
         std::chrono::seconds{c.second};
}

}  // namespace

std::string formatCompactUTC(std::chrono::system_clock::time_point t) {
  // Flooring drops fractions toward the past, so 12:00:00.999 prints as 120000.
  civil c = toCivil(std::chrono::floor<std::chrono::seconds>(t));
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::optional<utcSeconds> parseCompactUTC(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  unsigned year = 0;
  civil c;
  if (!digits(text, 0, 4, year) || !digits(text, 4, 2, c.month) || !digits(text, 6, 2, c.day) ||
      !digits(text, 9, 2, c.hour) || !digits(text, 11, 2, c.minute) || !digits(text, 13, 2, c.second))
    return std::nullopt;
  c.year = static_cast<int>(year);
  auto t = fromCivil(c);
  // The parsed time must format back to the input byte for byte, the strict rule the header
  // states.
  if (!t || formatCompactUTC(*t) != text) return std::nullopt;
  return t;
}

std::string formatRFC3339UTC(utcSeconds t) {
  civil c = toCivil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::optional<utcSeconds> parseRFC3339UTC(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  unsigned year = 0;
  civil c;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, c.month) || !digits(text, 8, 2, c.day) ||
      !digits(text, 11, 2, c.hour) || !digits(text, 14, 2, c.minute) || !digits(text, 17, 2, c.second))
    return std::nullopt;
  c.year = static_cast<int>(year);
  auto t = fromCivil(c);
  if (!t || formatRFC3339UTC(*t) != text) return std::nullopt;
  return t;
}

}  // namespace management
