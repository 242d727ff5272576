/*
 * Pins the exact bytes the Prometheus writers produce: values as %.9g prints them, label escaping,
 * labels ordered by name, and header lines with the help text left as given.
 */
#include "relay/usage/prometheus_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace usage {
namespace {

TEST(PrometheusText, ValuesAsPrintfGeneralFormat) {
  struct testCase {
    double value;
    const char* text;
  };
  // Worked %.9g cases: 1e9+1 has ten significant digits and rounds to 1e+09; 999999999 has nine
  // and stays whole; 1234567890 has exponent 9, not below precision 9, so it switches to e-form;
  // 0.00001 has exponent -5, below -4, so it is e-form, while 0.000450086 (exponent -4) stays
  // fixed.
  const testCase cases[] = {
      {42, "42"},
      {0.5, "0.5"},
      {0, "0"},
      {1e9, "1e+09"},
      {1e9 + 1, "1e+09"},
      {999999999, "999999999"},
      {123456789, "123456789"},
      {1234567890, "1.23456789e+09"},
      {static_cast<double>(std::int64_t{-3}), "-3"},
      {static_cast<double>(std::numeric_limits<std::uint64_t>::max()), "1.84467441e+19"},
      {0.000450086, "0.000450086"},
      {0.00001, "1e-05"},
      {2.75, "2.75"},
  };
  for (const auto& c : cases) {
    std::string out;
    // No labels, so no braces: the line is just "m", the space and the value.
    metric(out, "m", {}, c.value);
    EXPECT_EQ(out, std::string("m ") + c.text + "\n") << c.text;
  }
}

TEST(PrometheusText, LabelEscapingInItsOrder) {
  // Each of backslash, newline and quote becomes a two-character escape: a\b, newline, c"d gives
  // a\\b\nc\"d.
  EXPECT_EQ(prometheusLabel("a\\b\nc\"d"), "a\\\\b\\nc\\\"d");
  // A backslash before "n" stays a backslash, not a newline escape.
  EXPECT_EQ(prometheusLabel("\\n"), "\\\\n");
  EXPECT_EQ(prometheusLabel("\n\""), "\\n\\\"");
  EXPECT_EQ(prometheusLabel("plain"), "plain");
  EXPECT_EQ(prometheusLabel(""), "");
}

TEST(PrometheusText, LabelsSortedByNameAndEscaped) {
  std::string out;
  metric(out, "m", {{"window", "24h"}, {"cohort", "included"}}, 1);
  // Out of order on input, printed as node_id, region, transport, with the quote in the value
  // escaped.
  metric(out, "m", {{"transport", "udp"}, {"region", "eu"}, {"node_id", "n\"1"}}, 0);
  metric(out, "m", {{"status_class", "2xx"}, {"route", "health"}}, 3);
  // An empty value is still written, as region="".
  metric(out, "m", {{"region", ""}}, 0);
  EXPECT_EQ(out,
            "m{cohort=\"included\",window=\"24h\"} 1\n"
            "m{node_id=\"n\\\"1\",region=\"eu\",transport=\"udp\"} 0\n"
            "m{route=\"health\",status_class=\"2xx\"} 3\n"
            "m{region=\"\"} 0\n");
}

TEST(PrometheusText, HeaderLinesWithHelpUnescaped) {
  std::string out;
  // The help text passes through as given; only label values are escaped.
  metricHelp(out, "veltharrow_x", "Help with \\ and \"quotes\".", "gauge");
  EXPECT_EQ(out, "# HELP veltharrow_x Help with \\ and \"quotes\".\n# TYPE veltharrow_x gauge\n");
  EXPECT_EQ(boolMetric(true), 1);
  EXPECT_EQ(boolMetric(false), 0);
}

}  // namespace
}  // namespace usage
