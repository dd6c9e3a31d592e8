/*
 * Runs the source against real files set up by the connections fixture. One test sends a changed
 * settings document through a save and a second load, then refreshes the capability view. The
 * other spoils the settings file in two ways, and expects each failure as text, not as an
 * exception.
 */
#include "commands/connectors/desktop_configuration_source.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "commands/connectors/connection_test_support.h"
#include "testing/files.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;

class DesktopConfigurationSourceTest : public ConnectionsTest {};

TEST_F(DesktopConfigurationSourceTest, StoredSettingsReadBack) {
  AppDesktopConfigurationSource source;
  auto first = source.load_settings(false);
  ASSERT_TRUE(std::holds_alternative<bj::value>(first)) << std::get<std::string>(first);
  // Changes the loaded document instead of a fresh one, because a save takes the document whole.
  bj::value document = std::get<bj::value>(first);
  ASSERT_TRUE(document.is_object());
  document.as_object()["desktopNote"] = "kept";
  EXPECT_EQ(source.store_settings(document), std::nullopt);
  // Loads with the managed refresh allowed this time, so the added key has to outlast that path
  // too.
  auto again = source.load_settings(true);
  ASSERT_TRUE(std::holds_alternative<bj::value>(again)) << std::get<std::string>(again);
  const bj::value* note = std::get<bj::value>(again).as_object().if_contains("desktopNote");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(*note, "kept");
  EXPECT_EQ(source.refresh_capability_view(), std::nullopt);
}

TEST_F(DesktopConfigurationSourceTest, FailuresComeBackAsTheirText) {
  AppDesktopConfigurationSource source;
  const std::filesystem::path file = config::nuvra_runtime_config_file();
  std::filesystem::create_directories(file.parent_path());
  nuvra::testing::write_file(file, "{not json");
  auto broken = source.load_settings(false);
  ASSERT_TRUE(std::holds_alternative<std::string>(broken));
  EXPECT_NE(std::get<std::string>(broken).find("解析配置文件失败"), std::string::npos)
      << std::get<std::string>(broken);
  // A folder where the settings file belongs: the save cannot put its copy in place.
  std::filesystem::remove(file);
  // The child keeps the folder from being empty, so a plain remove of the path could not clear the
  // way for the save.
  std::filesystem::create_directories(file / "occupied");
  std::optional<std::string> refused = source.store_settings(bj::object());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->empty());
}

}  // namespace
}  // namespace nuvra::commands::connectors
