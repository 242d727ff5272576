// The console's job under the privacy maintenance runner, as start-up wires it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "relay/management/zellquarry_management_test_support.hpp"
#include "relay/management/zellquarry_retention.hpp"
#include "relay/service/privacy_maintenance.hpp"

namespace management {
namespace {

using namespace management::testing;
using namespace std::chrono_literals;

// Collects the errors the runner posts. waitFor blocks for up to 10 seconds until at least n have
// arrived and returns whether they did.
struct posted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::error> values;  // guarded by mu
  service::serviceErrorPoster poster() {
    return [this](platform::error e) {
      std::lock_guard<std::mutex> lock(mu);
      values.push_back(std::move(e));
      cv.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return values.size() >= n; });
  }
};

// Captures store by reference, so the store must outlive the runner. Each run gets a deadline of
// consoleJobLimit from its start, the runner's stop token and the fixed test time.
service::privacyMaintenanceAction consoleJob(managementStore& store, const std::string& backups) {
  return [&store, backups](std::stop_token stop) {
    const managementContext ctx{contextClock::now() + consoleJobLimit, stop};
    return runConsoleJob(store, ctx, backups, [] { return testTime(); });
  };
}

TEST(ConsoleJob, FirstRunFailureIsReturnedAsItIs) {
  tempDir dir;
  auto store = openFresh(dir);
  const std::string backups = dir / "backups";
  ASSERT_FALSE(privateOperationDirectory(backups));
  // A backup file that others can read. chmod after open sets 0644 exactly, whatever the umask.
  const std::string loose = backups + "/customers-20251231T000000Z-1.sqlite";
  ::close(::open(loose.c_str(), O_CREAT | O_WRONLY, 0644));
  ::chmod(loose.c_str(), 0644);
  posted errors;
  auto runner = service::startPrivacyMaintenance({}, errors.poster(), consoleJob(*store, backups), 10ms);
  // The first run happens inside startPrivacyMaintenance, and its failure comes back as the start
  // result with no prefix.
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().text(), "backup must be a private regular file");
}

TEST(ConsoleJob, LaterFailureIsPostedOnceWrapped) {
  tempDir dir;
  auto store = openFresh(dir);
  const std::string backups = dir / "backups";
  posted errors;
  auto runner = service::startPrivacyMaintenance({}, errors.poster(), consoleJob(*store, backups), 10ms);
  ASSERT_TRUE(runner) << runner.error().text();
  // A snapshot that lost its privacy fails the next run.
  const auto names = platform::realFileSystem().listDirectory(backups);
  // The successful first run left exactly one snapshot in the backups directory.
  ASSERT_TRUE(names && names->size() == 1u);
  ::chmod((backups + "/" + (*names)[0]).c_str(), 0640);
  ASSERT_TRUE(errors.waitFor(1));
  // Fifty milliseconds spans several 10ms periods, so a count of one shows the failure is posted
  // once, not once per period.
  std::this_thread::sleep_for(50ms);
  (*runner)->stop();
  std::lock_guard<std::mutex> lock(errors.mu);
  ASSERT_EQ(errors.values.size(), 1u);
  // Later failures come wrapped with the "privacy maintenance failed: " prefix.
  EXPECT_EQ(errors.values[0].text(), "privacy maintenance failed: backup must be a private regular file");
}

}  // namespace
}  // namespace management
