// Shared by the Prometheus text tests: promtool as the outside reader of the
// text, golden files, and the findings its linter reports for the families'
// fixed names. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "relay/service/service_test_support.hpp"

namespace usage::testing {

inline std::string testdataPath(const std::string& name) {
  const char* root = std::getenv("RELAY_SOURCE_DIR");
  return std::string(root ? root : ".") + "/relay/usage/testdata/" + name;
}

// The golden text; with RELAY_UPDATE_GOLDEN set, `got` is written there first.
inline std::string golden(const std::string& name, const std::string& got) {
  const std::string path = testdataPath(name);
  if (std::getenv("RELAY_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lint findings the system's own metric names cause (promtool 2.42): the
// six millisecond gauges and, when it has samples, the duration sum counter.
// Any other finding, a parse error or another exit status fails.
inline std::vector<std::string> expectedPromtoolFindings(bool durationSamples) {
  std::vector<std::string> f;
  for (const char* name :
       {"veltharrow_connection_first_frame_p50_milliseconds", "veltharrow_connection_first_frame_p95_milliseconds",
        "veltharrow_recovery_p50_milliseconds", "veltharrow_recovery_p95_milliseconds",
        "veltharrow_rollout_connection_first_frame_p95_milliseconds", "veltharrow_rollout_recovery_p95_milliseconds"})
    f.push_back(std::string(name) + " use base unit \"seconds\" instead of \"milliseconds\"");
  if (durationSamples) {
    f.push_back("veltharrow_control_http_request_duration_seconds_sum counter metrics should have \"_total\" suffix");
    f.push_back(
        "veltharrow_control_http_request_duration_seconds_sum non-histogram and non-summary metrics should not have "
        "\"_sum\" suffix");
  }
  std::sort(f.begin(), f.end());
  return f;
}

// Runs `promtool check metrics` with the text on standard input and checks
// that it parsed and found exactly the expected lint findings.
inline void expectPromtoolAccepts(const std::string& text, const std::string& what) {
  service::testing::tempDirectory dir;
  const std::string file = dir.file("metrics.txt");
  std::ofstream(file, std::ios::binary) << text;
  auto r = service::testing::runCommand("promtool check metrics < '" + file + "'");
  EXPECT_EQ(r.status, 3) << what << ": promtool said:\n" << r.output;
  EXPECT_EQ(r.output.find("error while linting"), std::string::npos) << what << ":\n" << r.output;
  std::vector<std::string> findings;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) findings.push_back(line);
  std::sort(findings.begin(), findings.end());
  const bool durationSamples =
      text.find("\nveltharrow_control_http_request_duration_seconds_sum{") != std::string::npos;
  EXPECT_EQ(findings, expectedPromtoolFindings(durationSamples)) << what;
}

}  // namespace usage::testing
