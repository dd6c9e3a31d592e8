// Assistant pause audit entries keep order and values as they are.
#include "domain/shared_helpers/assistant_pause.h"

#include <gtest/gtest.h>

namespace nuvra::domain::shared_helpers {
namespace {

TEST(AssistantPauseTest, EntriesInOrderWithValuesUntouched) {
  EXPECT_TRUE(format_assistant_pause_entries({}).empty());
  const std::vector<AssistantPauseOutcome> outcomes = {
      {.role_id = "writer", .status = "paused"},
      {.role_id = "a:b,c", .status = "failed", .error = "store busy"},
      {.role_id = " spaced ", .status = "resumed"},
  };
  EXPECT_EQ(format_assistant_pause_entries(outcomes),
            (std::vector<std::string>{"writer:paused", "a:b,c:failed", " spaced :resumed"}));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
