// The channel settings commands through the dispatcher: the ten channels read back, saves that
// keep test targets out of the document, App Connection channels, clears and argument errors.
#include "commands/config/channel_commands.h"

#include <gtest/gtest.h>

#include "commands/config/app_config.h"
#include "commands/config/config_files.h"
#include "commands/config/config_json.h"
#include "commands/config/config_paths.h"
#include "storage/manager_audit_log.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "tool_launch/openclaw.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

class ChannelConfigCommandsTest : public testing::CommandTest {
 protected:
  bj::value document() { return *load_app_config(false); }
  std::string at(std::initializer_list<std::string_view> path) {
    bj::value doc = document();
    const bj::value* v = find_path(doc, path);
    return v == nullptr ? "absent" : json::write(*v);
  }
  // As stored, before the load's repairs (which drop channels whose plugin is not installed).
  std::string stored(std::initializer_list<std::string_view> path) {
    bj::value doc = *read_runtime_config_document();
    const bj::value* v = find_path(doc, path);
    return v == nullptr ? "absent" : json::write(*v);
  }
  std::optional<std::string> env(std::string_view key) {
    return read_env_file_value(tool_launch::openclaw_env_file(), key);
  }
  bool audited(std::string_view text) {
    for (const std::string& line : storage::read_recent_manager_audit_lines(20)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(ChannelConfigCommandsTest, TenChannelsInOrderWithTheirTestTargets) {
  ASSERT_TRUE(set_env_file_value(tool_launch::openclaw_env_file(), "OPENCLAW_DISCORD_TESTCHANNELID",
                                 "c-1"));
  testing::CommandOutcome out = call("get_channels_config");
  ASSERT_TRUE(out.ok) << out.json;
  Result<bj::value> list = json::parse(out.json);
  ASSERT_TRUE(list && list->is_array());
  std::vector<std::string> ids;
  for (const bj::value& entry : list->as_array()) {
    const std::string id(entry.at("id").as_string());
    ids.push_back(id);
    EXPECT_EQ(entry.at("channel_type"), entry.at("id"));
    // Nothing stored lists as off; the env-backed target alone counts as stored.
    EXPECT_EQ(entry.at("enabled").as_bool(), id == "discord") << id;
    EXPECT_EQ(json::write(entry.at("config")), id == "discord" ? R"({"testChannelId":"c-1"})" : "{}")
        << id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"telegram", "discord", "slack", "feishu",
                                           "apple_messages_business", "imessage", "qqbot",
                                           "whatsapp", "wechat", "dingtalk"}));
  EXPECT_TRUE(out.json.starts_with(R"([{"id":"telegram","channel_type":"telegram","enabled":)"));
}

TEST_F(ChannelConfigCommandsTest, SaveKeepsTestTargetsInTheEnvironmentFile) {
  testing::CommandOutcome out = call(
      "save_channel_config",
      R"({"channel":{"id":"discord","channel_type":"discord","enabled":true,)"
      R"("config":{"enabled":false,"token":"t","testChannelId":" ch9 ","userId":"  "}}})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "\"discord 配置已保存\"");
  EXPECT_EQ(at({"channels", "discord"}), R"({"enabled":false,"token":"t"})");
  EXPECT_NE(at({"plugins", "allow"}).find("\"discord\""), std::string::npos);
  EXPECT_EQ(at({"plugins", "entries", "discord", "enabled"}), "true");
  EXPECT_EQ(env("OPENCLAW_DISCORD_TESTCHANNELID"), " ch9 ");
  EXPECT_EQ(env("OPENCLAW_DISCORD_USERID"), std::nullopt);
  EXPECT_TRUE(audited("channel=discord, type=discord"));

  // Read back: the stored block with its target folded in.
  out = call("get_channels_config");
  EXPECT_NE(out.json.find(R"("config":{"enabled":false,"testChannelId":" ch9 ","token":"t"})"),
            std::string::npos)
      << out.json;

  out = call("clear_channel_config", R"({"channelId":"discord"})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "\"discord 配置已清空\"");
  EXPECT_EQ(at({"channels", "discord"}), "absent");
  EXPECT_EQ(at({"plugins", "entries", "discord"}), "absent");
  EXPECT_EQ(at({"plugins", "allow"}).find("\"discord\""), std::string::npos);
  EXPECT_EQ(env("OPENCLAW_DISCORD_TESTCHANNELID"), std::nullopt);
  EXPECT_TRUE(audited("channel=discord"));
}

TEST_F(ChannelConfigCommandsTest, WechatAndQqbotUseTheirPluginKeys) {
  // Installed plugins: the save's repairs drop a channel whose plugin is missing.
  for (std::string_view plugin : {"openclaw-weixin", "openclaw-qqbot"}) {
    const std::filesystem::path dir = runtime_extensions_dir() / plugin;
    testing::write_file(dir / "package.json", R"({"version":"1.0.0"})");
    testing::write_file(dir / "openclaw.plugin.json", "{}");
  }
  ASSERT_TRUE(call("save_channel_config",
                   R"({"channel":{"id":"wechat","channel_type":"wechat","enabled":true,)"
                   R"("config":{"baseUrl":"https://w.example"}}})")
                  .ok);
  EXPECT_EQ(stored({"channels", "openclaw-weixin", "baseUrl"}), R"("https://w.example")");
  EXPECT_EQ(stored({"plugins", "entries", "openclaw-weixin", "enabled"}), "true");
  ASSERT_TRUE(call("save_channel_config",
                   R"({"channel":{"id":"qqbot","channel_type":"qqbot","enabled":true,"config":{}}})")
                  .ok);
  EXPECT_EQ(stored({"plugins", "entries", "openclaw-qqbot", "enabled"}), "true");
}

TEST_F(ChannelConfigCommandsTest, TelegramGoesToTheAppConnectionStore) {
  ASSERT_TRUE(set_env_file_value(tool_launch::openclaw_env_file(), "OPENCLAW_TELEGRAM_USERID",
                                 "old"));
  testing::CommandOutcome out =
      call("save_channel_config",
           R"({"channel":{"id":"telegram","channel_type":"telegram","enabled":true,)"
           R"("config":{"botToken":"123:abc","userId":"42"}}})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "\"telegram 配置已保存\"");
  EXPECT_EQ(at({"appConnections", "telegram"}),
            R"({"botToken":"123:abc","enabled":true,"userId":"42"})");
  EXPECT_EQ(at({"channels", "telegram"}), "absent");
  EXPECT_EQ(env("OPENCLAW_TELEGRAM_USERID"), std::nullopt);
  EXPECT_TRUE(audited("channel=telegram, type=telegram, storage=appConnections"));

  ASSERT_TRUE(call("clear_channel_config", R"({"channelId":"telegram"})").ok);
  EXPECT_EQ(at({"appConnections", "telegram"}), "absent");
}

TEST_F(ChannelConfigCommandsTest, ArgumentErrorsNameTheKey) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  } cases[] = {
      {"save_channel_config",
       R"({"channel":{"id":"slack","channel_type":"slack","config":{}}})",
       "invalid args `channel` for command `save_channel_config`: missing field `enabled`"},
      {"save_channel_config", "{}", "command save_channel_config missing required key channel"},
      {"clear_channel_config", R"({"channelId":7})",
       "invalid args `channelId` for command `clear_channel_config`: invalid type: integer `7`, "
       "expected a string"},
  };
  for (const Case& c : cases) {
    testing::CommandOutcome out = call(c.command, c.args);
    ASSERT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.error(), c.error);
  }
  EXPECT_EQ(at({"channels", "slack"}), "absent");
}

}  // namespace
}  // namespace nuvra::commands::config
