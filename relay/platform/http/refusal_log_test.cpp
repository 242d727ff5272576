#include "relay/platform/http/refusal_log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform::http::detail {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, AtMostOneLinePerIntervalWithTheCountSinceTheLast) {
  struct step {
    std::chrono::milliseconds at;
    bool refusal;  // false: an accepted connection, which only asks whether a line is due
    std::optional<std::uint64_t> line;
  };
  const std::vector<step> steps = {
      {0ms, false, std::nullopt},  // nothing refused yet
      {0ms, true, 1},              // the first refusal is written at once
      {10ms, true, std::nullopt},  {500ms, true, std::nullopt}, {999ms, true, std::nullopt},
      {999ms, false, std::nullopt},
      {1000ms, true, 4},           // the three held back and this one
      {1500ms, true, std::nullopt},
      {2600ms, false, 1},          // the burst's tail, on the next accept
      {2700ms, false, std::nullopt},
      {2800ms, true, std::nullopt},  // within the interval of the last line
  };
  refusalLog log(1s);
  const auto start = refusalLog::clock::time_point{} + 1h;
  for (const step& s : steps) {
    auto got = s.refusal ? log.refused(start + s.at) : log.due(start + s.at);
    EXPECT_EQ(got, s.line) << s.at.count() << " ms, refusal " << s.refusal;
  }
  EXPECT_EQ(log.take(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(log.take(), std::nullopt);
}

}  // namespace
}  // namespace platform::http::detail
