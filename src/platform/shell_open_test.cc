// Opening a product link from another program: it reaches the running desktop's single-instance
// channel as a second launch would, and without a desktop the shell says no program took it.
#include "platform/shell_open.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/second_launch.h"
#include "testing/fake_desktop_instance.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::platform {
namespace {

class ShellOpenTest : public testing::TestEnvironment {
 protected:
  std::string opened() {
    return testing::read_file_if_present(shell_sink_dir() / "opened.jsonl").value_or("");
  }
};

TEST_F(ShellOpenTest, AProductLinkReachesTheRunningDesktop) {
  const std::string link = "nuvra://workspace/personalAgent?mode=compose&text=hello";
  testing::FakeDesktopInstance desktop;
  ASSERT_TRUE(desktop.listening());
  auto result = shell_execute_open(link);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(desktop.line(), second_launch_line({"nuvra_desktop", link}, ""));
  EXPECT_NE(opened().find(link), std::string::npos);
}

TEST_F(ShellOpenTest, WithoutADesktopNoProgramTakesAProductLink) {
  auto result = shell_execute_open("nuvra://workspace/personalAgent?mode=compose&text=hello");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 31);
  // Other targets open as before, desktop or not.
  auto page = shell_execute_open("https://example.com/help");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, 42);
  EXPECT_NE(opened().find("https://example.com/help"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::platform
