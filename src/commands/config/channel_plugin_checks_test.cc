// Channel plugin checks: the plugin list read as a table or as plain lines, the built-in
// manifest's id rule, and a deployed folder that exists but is not ready reported as damaged.
#include "commands/config/channel_plugin_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/config/app_config.h"
#include "commands/config/channel_config.h"
#include "commands/config/config_paths.h"
#include "commands/config/plugin_config.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

TEST(PluginListTest, TableRowsThenPlainLines) {
  struct Case {
    std::string output;
    std::string name;
    bool installed;
    std::optional<std::string> version;
    std::optional<std::string> plugin_name;
  } cases[] = {
      {"│ QQ Bot │ openclaw-qqbot │ loaded │ 1.7.1 │\r\n", "openclaw-qqbot", true, "1.7.1",
       "QQ Bot | openclaw-qqbot | loaded | 1.7.1"},
      {"| QQ | openclaw-qqbot | Disabled | 1.7.1 |", "openclaw-qqbot", false, "1.7.1",
       "QQ | openclaw-qqbot | Disabled | 1.7.1"},
      {"| QQ | openclaw-qqbot | loaded | latest |", "openclaw-qqbot", true, std::nullopt,
       "QQ | openclaw-qqbot | loaded | latest"},
      // Too few cells for the table pass: the plain pass takes it, version by its first word
      // that starts with a digit.
      {"| openclaw-qqbot | | 1.7.1 |", "openclaw-qqbot", true, "1.7.1",
       "| openclaw-qqbot | | 1.7.1 |"},
      {"@openclaw/feishu@2.0.0 (loaded)", "feishu", true, "2.0.0 (loaded)",
       "@openclaw/feishu@2.0.0 (loaded)"},
      {"feishu 2.0.0 loaded", "FEISHU", true, "2.0.0", "feishu 2.0.0 loaded"},
      {"warn: duplicate plugin id feishu\nnothing else", "feishu", false, std::nullopt,
       std::nullopt},
      {"", "openclaw-weixin", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ChannelPluginStatus s = parse_plugin_list(c.output, c.name);
    EXPECT_EQ(s.installed, c.installed) << c.output;
    EXPECT_EQ(s.version, c.version) << c.output;
    EXPECT_EQ(s.plugin_name, c.plugin_name) << c.output;
    EXPECT_EQ(s.deployment_state, std::nullopt);
  }
}

class ChannelPluginCheckTest : public testing::CommandTest {};

TEST_F(ChannelPluginCheckTest, ManifestIdsAndADamagedDeployment) {
  const fs::path folder = data_dir() / "plugins";
  auto manifest = [&](std::string id) {
    fs::create_directories(folder / "feishu");
    std::ofstream(folder / "feishu" / "manifest.json")
        << R"({"id":)" << id << R"(,"version":"2.1.0","packageDir":"pkg"})";
  };
  manifest(R"(" feishu ")");
  ASSERT_TRUE(read_builtin_plugin_manifest(folder, "feishu"));
  EXPECT_EQ(read_builtin_plugin_manifest(folder, "feishu")->version, "2.1.0");
  manifest(R"("Feishu")");
  EXPECT_EQ(read_builtin_plugin_manifest(folder, "feishu").error().text(),
            "插件 manifest id 不匹配: expected feishu, got Feishu");
  EXPECT_TRUE(read_builtin_plugin_manifest(folder, "qq")
                  .error()
                  .text()
                  .starts_with("读取插件 manifest 失败: "));

  // A folder that exists but holds no plugin is damaged, and so not installed.
  fs::create_directories(runtime_extension_dir("feishu"));
  testing::CommandOutcome out = call("check_feishu_plugin");
  ASSERT_TRUE(out.ok) << out.json;
  const bj::value status = json::parse(out.json).value();
  EXPECT_EQ(status.at("installed"), false);
  EXPECT_EQ(status.at("deployment_state"), "damaged");
  EXPECT_EQ(status.at("deploy_path").as_string(), runtime_extension_dir("feishu").string());
  EXPECT_EQ(status.at("bundled_available"), false);
  EXPECT_EQ(status.at("bundled_version"), nullptr);
  EXPECT_EQ(status.at("plugin_name"), "@openclaw/feishu");
  EXPECT_TRUE(out.json.starts_with(R"({"installed":false,"version":null,"plugin_name":)"))
      << out.json;
  out = call("check_qqbot_plugin");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(json::parse(out.json)->at("deployment_state"), "missing");
  EXPECT_EQ(json::parse(out.json)->at("plugin_name"), "@tencent-connect/openclaw-qqbot");
}

// Without a built-in copy beside the program the install falls back to the command line; with
// no OpenClaw there the user is told the command to run, and nothing is registered.
TEST_F(ChannelPluginCheckTest, InstallsWithoutBuiltInCopyOrOpenClawNameTheManualCommand) {
  const std::string no_runtime = "找不到 openclaw 命令，请先在 Nuvra 中完成安装\n\n请手动执行: ";
  const std::pair<const char*, std::string> cases[] = {
      {"install_qq_plugin", "安装QQ插件失败: " + no_runtime +
                                "openclaw plugins install @tencent-connect/openclaw-qqbot@1.7.1"},
      {"install_qqbot_plugin", "安装QQ插件失败: " + no_runtime +
                                   "openclaw plugins install @tencent-connect/openclaw-qqbot@1.7.1"},
      {"install_feishu_plugin",
       "安装飞书插件失败: " + no_runtime + "openclaw plugins install @openclaw/feishu"},
      {"install_wechat_plugin", "安装微信插件失败: " + no_runtime +
                                    "openclaw plugins install @tencent-weixin/openclaw-weixin"},
  };
  for (const auto& [command, error] : cases) {
    SCOPED_TRACE(command);
    testing::CommandOutcome out = call(command);
    ASSERT_FALSE(out.ok) << out.json;
    EXPECT_EQ(json::parse(out.json).value(), bj::value(error));
    EXPECT_FALSE(fs::exists(nuvra_runtime_config_file()));
  }
}

// The WeChat plugin's registration adds its load path, a kept-off entry and its channel block,
// fills in only what is absent, and writes nothing when all is there.
TEST_F(ChannelPluginCheckTest, TheWechatRegistrationFillsOnlyWhatIsAbsent) {
  // The plugin is there, so the save keeps its channel block.
  const fs::path plugin = gateway_extensions_dir() / "openclaw-weixin";
  testing::write_file(plugin / "package.json", R"({"name":"@tencent-weixin/openclaw-weixin"})");
  testing::write_file(plugin / "openclaw.plugin.json", "{}");
  ASSERT_TRUE(apply_wechat_channel_defaults());
  auto first = load_app_config(false);
  ASSERT_TRUE(first) << first.error().text();
  const bj::value& block = first->at("channels").at("openclaw-weixin");
  EXPECT_EQ(block, (bj::object{{"baseUrl", "https://ilinkai.weixin.qq.com"},
                               {"dmPolicy", "pairing"},
                               {"groupPolicy", "allowlist"}}));
  EXPECT_EQ(first->at("plugins").at("entries").at("openclaw-weixin").at("enabled"), false);
  EXPECT_EQ(first->at("plugins").at("load").at("paths").as_array().size(), 1u);

  bj::value edited = *first;
  edited.at("channels").as_object()["openclaw-weixin"] =
      bj::object{{"baseUrl", "https://example.test"}, {"enabled", true}};
  edited.at("plugins").at("entries").as_object()["openclaw-weixin"] =
      bj::object{{"enabled", true}};
  ASSERT_TRUE(save_app_config(edited));
  ASSERT_TRUE(apply_wechat_channel_defaults());
  auto second = load_app_config(false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("channels").at("openclaw-weixin"),
            (bj::object{{"baseUrl", "https://example.test"},
                        {"enabled", true},
                        {"dmPolicy", "pairing"},
                        {"groupPolicy", "allowlist"}}));
  EXPECT_EQ(second->at("plugins").at("entries").at("openclaw-weixin").at("enabled"), true);

  const auto written = fs::last_write_time(nuvra_runtime_config_file());
  const std::string before = testing::read_file(nuvra_runtime_config_file());
  ASSERT_TRUE(apply_wechat_channel_defaults());
  EXPECT_EQ(testing::read_file(nuvra_runtime_config_file()), before);
  EXPECT_EQ(fs::last_write_time(nuvra_runtime_config_file()), written);
}

}  // namespace
}  // namespace nuvra::commands::config
