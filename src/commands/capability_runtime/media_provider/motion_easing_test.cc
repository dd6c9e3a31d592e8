// Easing classification from its edge cases.
#include "commands/capability_runtime/media_provider/motion_easing.h"

#include <gtest/gtest.h>

namespace nuvra::commands::capability_runtime::media_provider {
namespace {

// The rows without a curve are too short, or add up to zero even with nonzero amounts. For 1 to 6
// the total is 21, so progress starts slowly at 1/21 and the curve is ease-in.
TEST(MotionEasing, Table) {
  struct Case {
    std::vector<double> amounts;
    std::optional<std::string> curve;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, std::nullopt},
      {{0, 0, 0, 0}, std::nullopt},
      {{-1, 1, -1, 1}, std::nullopt},
      {{2, 2, 2, 2, 2}, "linear"},
      {{1, 2, 3, 4, 5, 6}, "ease-in"},
      {{6, 5, 4, 3, 2, 1}, "ease-out"},
      {{32, 16, 8, 4, 2, 1}, "strong-ease-out"},
  };
  for (const Case& c : cases) {
    auto got = classify_motion_easing(c.amounts);
    ASSERT_EQ(got.has_value(), c.curve.has_value());
    if (got) {
      EXPECT_EQ(got->curve, *c.curve) << got->rms_error;
    }
  }
  // Progress runs in exact quarters, so the linear error is exactly zero.
  EXPECT_EQ(classify_motion_easing({3, 3, 3, 3})->rms_error, 0.0);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::media_provider
