// The sandbox settings commands through the real command table, as exact-text cases.
#include "commands/sandbox/settings/settings_commands.h"

#include <gtest/gtest.h>

#include "testing/commands/command_cases.h"

namespace nuvra::commands::sandbox {
namespace {

class SandboxSettingsCommandsTest : public testing::CommandTest {};

TEST_F(SandboxSettingsCommandsTest, Cases) {
  run_cases(std::filesystem::path(NUVRA_SANDBOX_SETTINGS_TESTDATA) / "settings.cases");
}

}  // namespace
}  // namespace nuvra::commands::sandbox
