// The local manager asset: its health table and what discovery reports on a bare data
// directory.
#include "commands/dashboard/operations_assets.h"

#include <gtest/gtest.h>

#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"

namespace nuvra::commands::dashboard {
namespace {

// The rows cover all eight combinations of the three flags. Without configuration the listener has
// no say: an installed copy gives "warning" and a missing one "error". With configuration only
// both other flags together give "healthy", and {true, false, false} is still "warning", not
// "error".
TEST(OperationsAssetHealthTest, FromConfigurationInstallAndListener) {
  struct Case {
    bool config, installed, listening;
    std::string health;
  };
  for (const Case& c : std::vector<Case>{{false, true, false, "warning"},
                                         {false, true, true, "warning"},
                                         {false, false, true, "error"},
                                         {false, false, false, "error"},
                                         {true, true, true, "healthy"},
                                         {true, true, false, "warning"},
                                         {true, false, true, "warning"},
                                         {true, false, false, "warning"}}) {
    // All rows share this one assertion, so the flags are added to the message to tell which row
    // failed.
    EXPECT_EQ(operations_asset_health(c.config, c.installed, c.listening), c.health)
        << c.config << c.installed << c.listening;
  }
}

class OperationsAssetsTest : public testing::TestEnvironment {};

TEST_F(OperationsAssetsTest, OneLocalManagerWithItsFolders) {
  const auto assets = discover_operations_assets();
  ASSERT_EQ(assets.size(), 1u);
  const OperationsAsset& a = assets[0];
  EXPECT_EQ(a.id, "manager-local");
  EXPECT_EQ(a.name, "Local Nuvra");
  EXPECT_EQ(a.root_path, storage_plane::data_dir().string());
  ASSERT_TRUE(a.logs_path);
  EXPECT_TRUE(a.logs_path->ends_with("/logs"));
  // Holds whether or not a manager runs on the test machine, since it only ties the flag to the
  // pid.
  EXPECT_EQ(a.running, a.pid.has_value());
  EXPECT_NE(a.health, "unknown");
  EXPECT_TRUE(a.last_active_at.has_value());
  const std::string text = to_json_text(a);
  // rfind from position 0 is a prefix test: it pins the order of the first three keys and leaves
  // out the path, which varies.
  EXPECT_EQ(text.rfind(R"({"id":"manager-local","name":"Local Nuvra","rootPath":)", 0), 0u) << text;
}

TEST_F(OperationsAssetsTest, TheDetailRunsFiveChecksForTheLocalManagerOnly) {
  // Only the logs folder is created, so the logs_dir check passes while config_file fails.
  std::filesystem::create_directories(storage_plane::data_dir() / "observability" / "logs");
  const auto detail = get_operations_asset_detail("manager-local");
  ASSERT_TRUE(detail) << detail.error().text();
  std::vector<std::string> keys;
  for (const auto& c : detail->checks) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime_dir", "config_dir", "config_file", "logs_dir",
                                            "gateway_port"}));
  EXPECT_TRUE(detail->checks[3].passed) << detail->checks[3].detail;
  EXPECT_FALSE(detail->checks[2].passed);
  // Ids are matched case-sensitively, and the error repeats the id as it was given.
  EXPECT_EQ(get_operations_asset_detail("Manager-Local").error().text(),
            "asset not found: Manager-Local");
}

}  // namespace
}  // namespace nuvra::commands::dashboard
