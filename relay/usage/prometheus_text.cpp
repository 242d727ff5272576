/*
 * Writes Prometheus text lines into a buffer the caller owns. metricHelp appends the HELP and TYPE
 * pair for a family. metric appends one sample line, with its labels sorted by name and escaped
 * through prometheusLabel, and the value printed by snprintf.
 */
#include "relay/usage/prometheus_text.hpp"

#include <algorithm>
#include <cstdio>

namespace usage {

void metricHelp(std::string& out, std::string_view name, std::string_view help, std::string_view metricType) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(metricType).append("\n");
}

void metric(std::string& out, std::string_view name, const prometheusLabels& labels, double value) {
  out.append(name);
  if (!labels.empty()) {
    // Sorts a copy, so the caller's vector keeps its order; std::sort is not stable, so two labels
    // with the same name come out in no fixed order.
    prometheusLabels sorted = labels;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(sorted[i].first).append("=\"").append(prometheusLabel(sorted[i].second)).append("\"");
    }
    out.push_back('}');
  }
  // printf's own %g, so the text is exactly what that format gives.
  char buffer[48];
  // n is the length the format asked for; clamping it to 47 keeps the append inside the buffer,
  // and a negative n appends nothing.
  const int n = std::snprintf(buffer, sizeof buffer, " %.9g\n", value);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}

std::string prometheusLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass, each input character replaced at most once, so the backslash of an escape it adds is
  // never escaped again.
  for (char c : value) {
    if (c == '\\') out.append("\\\\");
    else if (c == '\n') out.append("\\n");
    else if (c == '"') out.append("\\\"");
    else out.push_back(c);
  }
  return out;
}

}  // namespace usage
