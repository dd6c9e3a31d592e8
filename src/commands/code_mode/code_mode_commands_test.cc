#include "commands/code_mode/code_mode_commands.h"

#include <gtest/gtest.h>

#include "testing/commands/command_cases.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::code_mode {
namespace {

class CodeModeCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(CodeModeCommandsTest, Cases) { run_cases(NUVRA_CODE_MODE_CASES); }

}  // namespace
}  // namespace nuvra::commands::code_mode
