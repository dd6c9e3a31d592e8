// The live gauge: a sample through the command, the clamping of readings, the profile disk
// choice and the disk cache.
#include "commands/system_live_metrics/system_live_metrics.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"

namespace nuvra::commands::system_live_metrics {
namespace {

namespace bj = boost::json;

// EXPECT_EQ compares doubles exactly, which holds here because clamping returns either a bound or
// the untouched input. NaN needs its own expected value of 0, since NaN equals nothing, not even
// itself.
TEST(LiveMetricsReadings, PercentClamping) {
  struct Case {
    double in, out;
  } cases[] = {{std::numeric_limits<double>::quiet_NaN(), 0}, {130, 100}, {-4, 0}, {42.5, 42.5}};
  for (const Case& c : cases) EXPECT_EQ(clamp_percent(c.in), c.out) << c.in;
}

TEST(LiveMetricsReadings, TheDeepestMountHoldingTheProfile) {
  using platform::MountedDisk;
  // Each entry is mount point, total and available bytes. "/home" appears twice to test the tie,
  // and its second entry has more available (900) than total (800), so its used figure must come
  // out as 0, not as a wrapped unsigned number.
  const std::vector<MountedDisk> disks = {
      {"/", 1000, 400}, {"/home", 500, 100}, {"/home/us", 300, 50}, {"/home", 800, 900}};
  struct Case {
    const char* folder;
    std::uint64_t used, total;
  } cases[] = {
      {"/home/user", 0, 800},  // "/home/us" is no component prefix; the later "/home" wins
      {"/home/us/x", 250, 300},
      {"/srv", 600, 1000},
  };
  for (const Case& c : cases) {
    DiskTotals t = profile_disk_totals(disks, c.folder);
    EXPECT_EQ(t.used, c.used) << c.folder;
    EXPECT_EQ(t.total, c.total) << c.folder;
  }
  // "/mnt" shares only the root with the profile path, so no disk qualifies and the totals stay at
  // zero.
  DiskTotals none = profile_disk_totals({{"/mnt", 1, 1}}, "/home/user");
  EXPECT_EQ(none.total, 0u);
}

class LiveMetricsCommandTest : public testing::CommandTest {};

TEST_F(LiveMetricsCommandTest, ASampleHasEveryFigureInOrder) {
  // The second round samples again over the state the first one left, normally inside the 6 s disk
  // window, so the disk total must stay positive when it is not read anew.
  for (int i = 0; i < 2; ++i) {
    auto o = call("system_live_metrics");
    ASSERT_TRUE(o.ok) << o.error();
    EXPECT_TRUE(o.json.starts_with("{\"schemaVersion\":1,\"cpuCores\":[")) << o.json;
    bj::value v = json::parse(o.json).value_or(bj::value());
    ASSERT_TRUE(v.is_object());
    EXPECT_FALSE(v.at("cpuCores").as_array().empty());
    for (const bj::value& core : v.at("cpuCores").as_array()) {
      EXPECT_GE(core.to_number<double>(), 0);
      EXPECT_LE(core.to_number<double>(), 100);
    }
    EXPECT_TRUE(v.at("gpuPercent").is_null());
    EXPECT_GT(v.at("memoryTotalBytes").to_number<double>(), 0);
    EXPECT_LE(v.at("memoryUsedBytes").to_number<double>(),
              v.at("memoryTotalBytes").to_number<double>());
    EXPECT_GT(v.at("diskTotalBytes").to_number<double>(), 0);
    EXPECT_GT(v.at("nuvraMemoryBytes").to_number<double>(), 0);
    EXPECT_GE(v.at("nuvraCpuPercent").to_number<double>(), 0);
  }
}

}  // namespace
}  // namespace nuvra::commands::system_live_metrics
