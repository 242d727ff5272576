// The Prometheus text exposition format (version 0.0.4) as the metrics
// listener writes it: family headers, sample lines and label escaping, all
// appended to one buffer. Plain functions without state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace usage {

// Label pairs of one sample; printed sorted by name, whatever their order here.
using prometheusLabels = std::vector<std::pair<std::string_view, std::string_view>>;

// "# HELP <name> <help>\n# TYPE <name> <type>\n"; the help text unescaped.
void metricHelp(std::string& out, std::string_view name, std::string_view help, std::string_view metricType);
// "<name>{<labels>} <value>\n" with the value as printf's " %.9g\n" writes it;
// no braces without labels.
void metric(std::string& out, std::string_view name, const prometheusLabels& labels, double value);
inline double boolMetric(bool value) { return value ? 1 : 0; }
// Backslash, then newline, then double quote escaped.
std::string prometheusLabel(std::string_view value);

}  // namespace usage
