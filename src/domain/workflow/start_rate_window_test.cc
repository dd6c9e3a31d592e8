// The start-rate window: pruning at the window's edge and the rounded-up wait of the refusal.
#include "domain/workflow/start_rate_window.h"

#include <limits>

#include <gtest/gtest.h>

#include "domain/workflow/workflow_runner.h"

namespace nuvra::domain::workflow {
namespace {

// Checks the window's exact edge, the rounding of the wait and that the refusal text is recognized
// as a resource-busy error.
TEST(StartRateWindow, PrunesTimesOneWindowOldAndRoundsTheWaitUp) {
  std::deque<std::int64_t> none;
  EXPECT_EQ(prune_start_window(none, 1000, 60'000), 0u);
  const std::int64_t t = 1'700'000'000'000;
  std::deque<std::int64_t> starts{t, t + 10};
  EXPECT_EQ(prune_start_window(starts, t + 60'000, 60'000), 1u);
  EXPECT_EQ(starts.front(), t + 10);
  // The remaining start is 59,999 ms old here, one short of the window, so it stays.
  EXPECT_EQ(prune_start_window(starts, t + 60'009, 60'000), 1u);

  struct Case {
    std::uint64_t wait_ms;
    std::string seconds;
  };
  // The largest value guards the rounding: adding 999 before dividing would wrap around, while
  // quotient plus remainder gives the right figure.
  const Case cases[] = {{1, "1"},
                        {1000, "1"},
                        {1001, "2"},
                        {59'001, "60"},
                        {std::numeric_limits<std::uint64_t>::max(), "18446744073709552"}};
  for (const Case& c : cases) {
    const std::string text = start_rate_refusal_message("openai", c.wait_ms);
    EXPECT_EQ(text, "执行资源繁忙：openai 启动过于频繁，本次请求按统一规则直接拒绝，请在 " +
                        c.seconds + " 秒后重试");
    EXPECT_TRUE(is_execution_resource_busy_error(text));
  }
  // The fixed time lies in the past, so a clock read in seconds would fail here.
  EXPECT_GT(start_rate_clock_millis(), t);
}

}  // namespace
}  // namespace nuvra::domain::workflow
