// Runtime component health: every combination of the plugin flags reads as its message, the
// ids are the union of the configuration and the install records, and the skills keep the
// skill list's order.
#include "commands/diagnostics/component_health.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "tool_launch/runtime_plugins.h"
#include "utils/json_reader.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The table holds all eight combinations of the three flags. Rows that differ only in allowed
// share a message while enabled is true, and rows that differ only in installed share one when the
// plugin is allowed but not enabled.
TEST(RuntimePluginHealth, EachStateReadsAsItsMessage) {
  struct Case {
    bool enabled, allowed, installed;
    const char* message;
  } cases[] = {
      {true, true, true, "已启用且本地运行时可用"},
      {true, false, true, "已启用且本地运行时可用"},
      {true, true, false, "已启用，但本地运行时未检测到安装产物"},
      {true, false, false, "已启用，但本地运行时未检测到安装产物"},
      {false, true, true, "已加入 allow，但当前未显式启用"},
      {false, true, false, "已加入 allow，但当前未显式启用"},
      {false, false, true, "本地运行时已安装，但当前配置未启用"},
      {false, false, false, "存在配置痕迹，但尚未安装到本地运行时"},
  };
  for (const Case& c : cases) {
    const bj::value entry = bj::object{{"enabled", c.enabled}};
    const std::vector<std::string> allow =
        c.allowed ? std::vector<std::string>{"p"} : std::vector<std::string>{};
    tool_launch::RuntimePluginLock installs;
    // Installation comes from a lock record here, since the folder flag passed below is false.
    // That is why a version is expected exactly when installed is set.
    if (c.installed) installs["p"] = {.version = "1.2.0", .source = "bundled", .installed_at = "t"};
    const RuntimePluginHealth h = build_runtime_plugin_health("p", &entry, allow, installs, false);
    EXPECT_EQ(h.message, c.message) << c.enabled << c.allowed << c.installed;
    EXPECT_EQ(h.installed, c.installed);
    EXPECT_EQ(h.version, c.installed ? std::optional<std::string>("1.2.0") : std::nullopt);
  }
  // A folder alone counts as installed; "enabled" must be the boolean true.
  const bj::value text_flag = bj::object{{"enabled", "true"}};
  const RuntimePluginHealth folder =
      build_runtime_plugin_health("p", &text_flag, {}, {}, /*folder_exists=*/true);
  EXPECT_FALSE(folder.enabled);
  EXPECT_TRUE(folder.installed);
  // There is no lock record to take a version from, so the folder leaves it empty.
  EXPECT_FALSE(folder.version);
}

class ComponentHealthTest : public testing::CommandTest {};

// Each id arrives by a different route: zeta from the allow list, alpha from both the allow list
// and the entries, mid from the entries with a folder on disk, and beta from the lock alone. The
// expected list therefore checks sorting and the merging of alpha in one go.
TEST_F(ComponentHealthTest, PluginsAreTheUnionInIdOrder) {
  fs::create_directories(config::nuvra_runtime_config_file().parent_path());
  testing::write_file(config::nuvra_runtime_config_file(),
                      R"({"plugins":{"allow":["zeta","alpha"],)"
                      R"("entries":{"mid":{"enabled":true},"alpha":{"enabled":false}}}})");
  ASSERT_TRUE(tool_launch::write_plugin_lockfile("beta", "0.3.1", "bundled"));
  fs::create_directories(storage::runtime_root() / "runtime" / "extensions" / "mid");
  auto answered = call("get_runtime_component_health");
  ASSERT_TRUE(answered.ok) << answered.json;
  const bj::value v = *json::parse(answered.json);
  const bj::array& plugins = v.at("plugins").as_array();
  std::vector<std::string> ids;
  for (const bj::value& p : plugins) ids.emplace_back(p.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta", "mid", "zeta"}));
  // The indexes follow the sorted ids: 0 is alpha, 1 beta, 2 mid and 3 zeta.
  EXPECT_EQ(plugins[1].at("version"), "0.3.1");
  EXPECT_EQ(plugins[1].at("message"), "本地运行时已安装，但当前配置未启用");
  // mid has no lock record, so only the folder created above can make it read as installed.
  EXPECT_EQ(plugins[2].at("message"), "已启用且本地运行时可用");
  // zeta has no record either, and its empty source must appear in the answer as null.
  EXPECT_TRUE(plugins[3].at("source").is_null());
  EXPECT_TRUE(v.at("skills").is_array());
}

// The file exists but does not parse, which must fail the whole command instead of being treated
// like a missing configuration.
TEST_F(ComponentHealthTest, AnUnreadableConfigurationIsTheError) {
  fs::create_directories(config::nuvra_runtime_config_file().parent_path());
  testing::write_file(config::nuvra_runtime_config_file(), "{not json");
  auto answered = call("get_runtime_component_health");
  EXPECT_FALSE(answered.ok) << answered.json;
}

TEST_F(ComponentHealthTest, ABrokenLockStillListsTheConfiguredPlugins) {
  fs::create_directories(config::nuvra_runtime_config_file().parent_path());
  testing::write_file(config::nuvra_runtime_config_file(),
                      R"({"plugins":{"allow":["alpha",7],"entries":{"alpha":{"enabled":true}}}})");
  const fs::path lock = storage_plane::gateway_plugins_lock_file(storage::runtime_root());
  fs::create_directories(lock.parent_path());
  // The broken lock has to count as an empty one, so alpha is still listed but reads as not
  // installed.
  testing::write_file(lock, "{broken");
  auto answered = call("get_runtime_component_health");
  ASSERT_TRUE(answered.ok) << answered.json;
  // Comparing the whole array also proves that there is no second row and that the empty version
  // and source are written as null members.
  EXPECT_EQ(json::parse(answered.json)->at("plugins"),
            (bj::array{bj::object{{"id", "alpha"},
                                  {"enabled", true},
                                  {"allowed", true},
                                  {"installed", false},
                                  {"version", nullptr},
                                  {"source", nullptr},
                                  {"message", "已启用，但本地运行时未检测到安装产物"}}}));
}

// With the skill enabled, the missing document decides between two messages. With it disabled, the
// same flag separates an installed skill from an incomplete one.
TEST(SkillHealthMessage, TheTwoFlags) {
  EXPECT_EQ(skill_health_message(true, true), "已启用，具备 Skill.md");
  EXPECT_EQ(skill_health_message(true, false), "已启用，但缺少 Skill.md");
  EXPECT_EQ(skill_health_message(false, true), "已安装但当前未启用");
  EXPECT_EQ(skill_health_message(false, false), "已发现条目，但结构不完整");
}

}  // namespace
}  // namespace nuvra::commands::diagnostics
