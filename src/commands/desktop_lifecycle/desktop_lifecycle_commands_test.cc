// The background settings and desktop name commands through the real command table: the
// argument texts as cases, and the trimmed name as stored.
#include "commands/desktop_lifecycle/desktop_lifecycle_commands.h"

#include <gtest/gtest.h>

#include "testing/commands/command_cases.h"
#include "testing/files.h"

namespace nuvra::commands::desktop_lifecycle {
namespace {

namespace fs = std::filesystem;

class DesktopLifecycleCommandsTest : public testing::CommandTest {};

TEST_F(DesktopLifecycleCommandsTest, Cases) {
  run_cases(fs::path(NUVRA_DESKTOP_LIFECYCLE_TESTDATA) / "background_settings.cases");
}

TEST_F(DesktopLifecycleCommandsTest, PermissionPaneCases) {
  run_cases(fs::path(NUVRA_DESKTOP_LIFECYCLE_TESTDATA) / "permission_pane.cases");
}

TEST_F(DesktopLifecycleCommandsTest, TheDesktopNameIsStoredTrimmedAndABlankOneChangesNothing) {
  ASSERT_TRUE(
      call("nuvra_link_update_desktop_identity", R"({"request":{"desktopName":" Den "}})").ok);
  std::string stored;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testing::read_file(entry.path());
    if (text.find("\"Den\"") != std::string::npos) stored = entry.path().string();
  }
  ASSERT_FALSE(stored.empty()) << "the trimmed name is in the identity file";
  const std::string before = testing::read_file(stored);
  EXPECT_EQ(
      call("nuvra_link_update_desktop_identity", R"({"request":{"desktopName":"\t "}})").error(),
      "Device name cannot be empty.");
  EXPECT_EQ(testing::read_file(stored), before);
}

}  // namespace
}  // namespace nuvra::commands::desktop_lifecycle
