// The agent runtime's channel commands of head-less nuvra_desktop through its outside test
// channel. `start_channel_login` with the fixture OpenClaw as the managed runtime: the plug-in
// enabled, the sign-in running in a terminal window whose output lands in its log, the manual
// command when no window opens, and the channels without a sign-in refused. `test_channel` for
// the runtime's channels: status, test target and message send with the fixture, and the status
// read from the real OpenClaw that scripts/setup-gateway installs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fstream>

#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "tool_launch/testing/gateway_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class OpenClawChannelsChannelTest : public testing::DesktopChannelTest {
 protected:
  OpenClawChannelsChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  fs::path state_dir() const { return data_dir() / "temp" / "openclaw-adapter" / "default"; }

  // The agent runtime's own configuration and environment file, as a saved channel leaves them.
  void write_runtime_channels(const bj::object& channels, const std::string& env) {
    fs::create_directories(state_dir());
    std::ofstream(state_dir() / "openclaw.json") << bj::serialize(bj::object{{"channels", channels}});
    std::ofstream(state_dir() / "env") << env;
  }

  // The one terminal window log, once the fixture's line is in it.
  std::string window_output() {
    const fs::path folder = standin_root() / "terminal-windows";
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string text = testing::read_file(entry.path());
        if (text.find('\n') != std::string::npos) return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
};

TEST_F(OpenClawChannelsChannelTest, WeChatSignsInThroughTheRuntimeInATerminalWindow) {
  tool_launch::testing::install_fixture_gateway(data_dir());
  start_desktop();
  EXPECT_EQ(ok("start_channel_login", bj::object{{"channelType", "wechat"}}),
            "已在新终端窗口中启动 WeChat 登录，请查看弹出的终端窗口并扫描二维码");
  const fs::path state = data_dir() / "temp" / "openclaw-adapter" / "default";
  EXPECT_EQ(testing::read_file(state / "fixture-plugins.log"), "openclaw-weixin\n");
  const std::string output = window_output();
  EXPECT_NE(output.find("fixture login --channel openclaw-weixin state=" + state.string() +
                        " token=true"),
            std::string::npos)
      << output;
}

TEST_F(OpenClawChannelsChannelTest, OnlyWeChatAndWhatsAppHaveASignIn) {
  start_desktop();
  // No runtime and no openclaw on the path: no window opens, and the user is told what to run.
  EXPECT_EQ(refused("start_channel_login", bj::object{{"channelType", "whatsapp"}}),
            "Failed to open terminal. Please run manually: openclaw channels login --channel "
            "whatsapp");
  for (const char* type : {"telegram", "WeChat", "whatsapp "}) {
    EXPECT_EQ(refused("start_channel_login", bj::object{{"channelType", type}}),
              std::string("不支持 ") + type + " 的登录向导");
  }
  EXPECT_EQ(refused("start_channel_login", bj::object()),
            "command start_channel_login missing required key channelType");
}

TEST_F(OpenClawChannelsChannelTest, RuntimeChannelsAreTestedByStatusTargetAndOneMessage) {
  tool_launch::testing::install_fixture_gateway(data_dir());
  write_runtime_channels(
      bj::object{
          {"slack", {{"enabled", true}}},
          {"discord", {{"enabled", false}}},
          {"feishu", {{"enabled", true}}},
          {"zalo", {{"enabled", true}, {"linked", true}}},
          {"telegram", {{"enabled", true}, {"linked", true}}},
          {"openclaw-weixin", {{"statusLine", "- WeChat (openclaw-weixin): not configured"}}},
          {"whatsapp", {{"statusLine", "- WhatsApp default: enabled, configured, linked"}}},
          {"msteams", {{"statusLine", "- MSTeams: enabled, configured: running"}}}},
      "export OPENCLAW_SLACK_TESTCHANNELID=\"C0TEST\"\n");
  start_desktop();
  const bj::value sent = ok("test_channel", bj::object{{"channelType", "slack"}});
  EXPECT_EQ(sent, (bj::object{{"success", true},
                              {"channel", "slack"},
                              {"message", "slack 测试消息已发送 (已配置)"},
                              {"error", nullptr}}));
  const bj::value args = bj::parse(testing::read_file(state_dir() / "fixture-sent.jsonl"));
  ASSERT_EQ(args.as_array().size(), 9u) << args;
  EXPECT_EQ(args.at(3), "slack");
  EXPECT_EQ(args.at(5), "C0TEST");
  EXPECT_TRUE(args.at(7).as_string().starts_with("🤖 OpenClaw 测试消息\n\n✅ 连接成功！\n⏰ 20"))
      << args.at(7);
  EXPECT_EQ(args.at(8), "--json");

  struct Case {
    const char* type;
    bool success;
    const char* message;
    std::optional<std::string> error;
    const char* channel = nullptr;  // the report's channel, when it is not the type as asked
  } cases[] = {
      // Another letter case: the runtime is asked in lower case, the report keeps the name.
      {"Slack", true, "Slack 测试消息已发送 (已配置)", std::nullopt},
      {"discord", false, "discord 未连接", "无法解析 discord 的状态"},
      {"feishu", true, "feishu 状态正常 (已配置) - 请配置 OPENCLAW_FEISHU_TESTCHATID",
       std::nullopt},
      {"zalo", true, "zalo 状态正常 (已链接)", std::nullopt},
      {"wechat", false, "wechat 未配置", "请先保存 wechat 配置，并确认微信插件已启用"},
      {"WhatsApp", true, "WhatsApp 状态正常 (已链接)", std::nullopt},
      {"msteams", true, "msteams 状态正常 (enabled, configured: running)", std::nullopt},
      {"imessage", false, "imessage 未连接", "无法解析 imessage 的状态"},
      // Telegram in any letter case is the built-in adapter's, whatever the runtime reports: no
      // Telegram settings are saved, so its test fails without sending.
      {"TeleGram", false, "Telegram Nuvra channel adapter 测试失败",
       "Telegram channel is disabled.", "telegram"},
      {"telegram", false, "Telegram Nuvra channel adapter 测试失败",
       "Telegram channel is disabled.", "telegram"},
  };
  for (const Case& c : cases) {
    const bj::value report = ok("test_channel", bj::object{{"channelType", c.type}});
    EXPECT_EQ(report, (bj::object{{"success", c.success},
                                  {"channel", c.channel ? c.channel : c.type},
                                  {"message", c.message},
                                  {"error", c.error ? bj::value(*c.error) : bj::value()}}))
        << c.type;
  }

  // What the send answers decides the test: its JSON marks, or its words when it prints none.
  struct Send {
    const char* target;
    bool success;
    std::optional<std::string> error;
  } sends[] = {
      {"plain-target", true, std::nullopt},
      {"null-id-target", true, std::nullopt},
      {"error-target", false, "ERROR: rate limited\n"},
      {"no-marks-target", false, "{\"payload\":{\"ok\":false}}\n"},
      {"fail-target", false, "send refused"},
  };
  for (const Send& c : sends) {
    std::ofstream(state_dir() / "env") << "OPENCLAW_SLACK_TESTCHANNELID=" << c.target << "\n";
    const bj::value report = ok("test_channel", bj::object{{"channelType", "slack"}});
    EXPECT_EQ(report, (bj::object{{"success", c.success},
                                  {"channel", "slack"},
                                  {"message", c.success ? "slack 测试消息已发送 (已配置)"
                                                        : "slack 消息发送失败"},
                                  {"error", c.error ? bj::value(*c.error) : bj::value()}}))
        << c.target;
  }
}

// One agent turn through the runtime: its arguments, the primary model named in the report and
// the output judged for errors; a run that ends badly fails whatever it printed.
TEST_F(OpenClawChannelsChannelTest, TheAgentTurnTellsWhetherTheModelAnswers) {
  start_desktop();
  const bj::value missing = ok("test_ai_connection", bj::object{});
  EXPECT_EQ(missing.at("success"), false);
  EXPECT_EQ(missing.at("provider"), "agent-runtime");
  EXPECT_EQ(missing.at("model"), "agent");
  EXPECT_EQ(missing.at("error"), "找不到 openclaw 命令，请先在 Nuvra 中完成安装");
  EXPECT_TRUE(missing.at("response").is_null());

  tool_launch::testing::install_fixture_gateway(data_dir());
  ok("save_provider", bj::object{{"providerName", "acme"},
                                 {"baseUrl", "http://127.0.0.1:9/v1"},
                                 {"apiType", "openai-completions"},
                                 {"apiKey", "sk-test"},
                                 {"models", bj::array{bj::object{{"id", "m/1"}, {"name", "M"}}}}});
  ok("set_primary_model", bj::object{{"modelId", "acme/m/1"}});
  struct Case {
    const char* reply;
    int code;
    bool success;
    const char* text;  // the response, or the error
  } cases[] = {
      {"(node) ExperimentalWarning: fetch\n\x1b[32mOK\x1b[0m\n", 0, true, "OK\n"},
      {"(node) ExperimentalWarning: fetch\n", 0, true, ""},
      {"provider answered HTTP 403\n", 0, false, "provider answered HTTP 403\n"},
      {"Request ERROR\n", 0, false, "Request ERROR\n"},
      {"fine\n", 2, false, "fine"},
  };
  fs::create_directories(state_dir());
  for (const Case& c : cases) {
    std::ofstream(state_dir() / "fixture-agent-reply.txt") << c.reply;
    std::ofstream(state_dir() / "fixture-agent-exit.txt") << c.code;
    const bj::value report = ok("test_ai_connection", bj::object{});
    EXPECT_EQ(report.at("success"), c.success) << c.reply;
    EXPECT_EQ(report.at("provider"), "acme");
    EXPECT_EQ(report.at("model"), "m/1");
    EXPECT_TRUE(report.at("latency_ms").is_int64() || report.at("latency_ms").is_uint64());
    EXPECT_EQ(report.at(c.success ? "response" : "error"), c.text) << c.reply;
    EXPECT_TRUE(report.at(c.success ? "error" : "response").is_null()) << c.reply;
  }
  const std::string calls = testing::read_file(state_dir() / "fixture-agent.jsonl");
  const bj::value first = bj::parse(calls.substr(0, calls.find('\n')));
  EXPECT_EQ(first, (bj::array{"agent", "--local", "--to", "+1234567890", "--message", "回复 OK"}));
}

TEST_F(OpenClawChannelsChannelTest, TheRealRuntimeStatusTellsWhichChannelsAreConfigured) {
  ASSERT_TRUE(tool_launch::testing::install_real_gateway(data_dir()))
      << NUVRA_GATEWAY_RUNTIME << " is not installed: run scripts/setup";
  write_runtime_channels(bj::object{{"slack", {{"enabled", true},
                                               {"botToken", "xoxb-1-2"},
                                               {"appToken", "xapp-1-2"}}}},
                         "");
  start_desktop();
  // No gateway runs, so the runtime answers from its configuration alone: Slack's line says
  // its plug-in is missing, Discord is not named at all.
  EXPECT_EQ(ok("test_channel", bj::object{{"channelType", "slack"}}),
            (bj::object{{"success", false},
                        {"channel", "slack"},
                        {"message", "slack 未配置"},
                        {"error", "请先保存 slack 配置"}}));
  EXPECT_EQ(ok("test_channel", bj::object{{"channelType", "discord"}}),
            (bj::object{{"success", false},
                        {"channel", "discord"},
                        {"message", "discord 未连接"},
                        {"error", "无法解析 discord 的状态"}}));
}

// No built-in Feishu plugin ships beside the program, so its install goes to the runtime's
// command line: installed once, then reported as there; the gateway's extensions folder is
// registered as a load path. Without a runtime the user is told what to run.
TEST_F(OpenClawChannelsChannelTest, TheFeishuInstallWithoutARuntimeNamesTheManualCommand) {
  start_desktop();
  EXPECT_EQ(refused("install_feishu_plugin", bj::object{}),
            "安装飞书插件失败: 找不到 openclaw 命令，请先在 Nuvra 中完成安装\n\n请手动执行: "
            "openclaw plugins install @openclaw/feishu");
}

TEST_F(OpenClawChannelsChannelTest, TheFeishuPluginIsInstalledOnceThroughTheFixtureRuntime) {
  const fs::path root = tool_launch::testing::install_fixture_gateway(data_dir());
  start_desktop();
  EXPECT_EQ(ok("install_feishu_plugin", bj::object{}),
            "飞书插件安装成功: @openclaw/feishu@1.0.0 (loaded)");
  EXPECT_EQ(ok("install_feishu_plugin", bj::object{}),
            "飞书插件已安装: @openclaw/feishu@1.0.0 (loaded)");
  EXPECT_EQ(testing::read_file(state_dir() / "fixture-installed-plugins.log"),
            "@openclaw/feishu@1.0.0 (loaded)\n");
  const std::string config =
      testing::read_file(data_dir() / "state" / "runtime" / "nuvra-runtime-config.json");
  const bj::value paths = bj::parse(config).at("plugins").at("load").at("paths");
  EXPECT_EQ(paths, (bj::array{(root / "runtime" / "gateway-extensions").string()})) << config;
  EXPECT_TRUE(fs::is_directory(root / "runtime" / "gateway-extensions"));
  // The plugin list names it, but no deployed folder exists.
  const bj::value status = ok("check_feishu_plugin", bj::object{});
  EXPECT_EQ(status.at("installed"), false);
  EXPECT_EQ(status.at("deployment_state"), "missing");
  EXPECT_EQ(status.at("plugin_name"), "@openclaw/feishu@1.0.0 (loaded)");
}

// Without a runtime or a deployed folder the WeChat check is a result, every key written in its
// order and the absent ones as null; the built-in copy is not shipped beside the test program.
TEST_F(OpenClawChannelsChannelTest, TheWeChatCheckWithNothingDeployed) {
  start_desktop();
  bj::value status = ok("check_wechat_plugin", bj::object{});
  ASSERT_TRUE(status.is_object());
  std::vector<std::string> keys;
  for (const auto& kv : status.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "version", "plugin_name",
                                            "bundled_available", "bundled_version",
                                            "deployment_state", "deploy_path"}));
  const std::string deploy_path(status.at("deploy_path").as_string());
  EXPECT_TRUE(deploy_path.ends_with("/extensions/openclaw-weixin")) << deploy_path;
  status.as_object().erase("deploy_path");
  EXPECT_EQ(status, bj::parse(R"({"installed":false,"version":null,)"
                              R"("plugin_name":"@tencent-weixin/openclaw-weixin",)"
                              R"("bundled_available":false,"bundled_version":null,)"
                              R"("deployment_state":"missing"})"));
}

// A deployed plugin folder is ready only with every bundled dependency it lists, whether
// package.json lists them as names or as the keys of an object.
TEST_F(OpenClawChannelsChannelTest, ADeployedPluginIsReadyOnlyWithEveryBundledDependency) {
  start_desktop();
  const fs::path deployed(
      std::string(ok("check_wechat_plugin", bj::object{}).at("deploy_path").as_string()));
  struct Case {
    const char* package;
    std::vector<std::string> present;
    const char* state;
  };
  const std::vector<Case> cases = {
      {R"({"bundledDependencies":["a","b"]})", {"a", "b"}, "ready"},
      {R"({"bundledDependencies":["a","b"]})", {"a"}, "damaged"},
      {R"({"bundledDependencies":{"a":"1.0.0"}})", {}, "damaged"},
      {R"({"bundleDependencies":{"a":"1.0.0"}})", {"a"}, "ready"},
  };
  for (const Case& c : cases) {
    fs::remove_all(deployed);
    testing::write_file(deployed / "package.json", c.package);
    testing::write_file(deployed / "openclaw.plugin.json", "{}");
    for (const std::string& name : c.present)
      fs::create_directories(deployed / "node_modules" / name);
    const bj::value status = ok("check_wechat_plugin", bj::object{});
    EXPECT_EQ(status.at("deployment_state"), c.state) << c.package;
    EXPECT_EQ(status.at("installed"), false) << c.package;
  }
}

// The QQ bot and WeChat installs go the same way; each registers its own plugin entry, and the
// WeChat one its channel block, beside the shared load path.
TEST_F(OpenClawChannelsChannelTest, TheQqAndWechatPluginsAreInstalledThroughTheFixtureRuntime) {
  const fs::path root = tool_launch::testing::install_fixture_gateway(data_dir());
  // What a real install leaves in the extensions folder; the fixture only lists the package.
  const fs::path weixin = root / "runtime" / "gateway-extensions" / "openclaw-weixin";
  testing::write_file(weixin / "package.json", R"({"name":"@tencent-weixin/openclaw-weixin"})");
  testing::write_file(weixin / "openclaw.plugin.json", "{}");
  start_desktop();
  EXPECT_EQ(ok("install_qqbot_plugin", bj::object{}),
            "QQ插件安装成功: @tencent-connect/openclaw-qqbot@1.7.1@1.0.0 (loaded)");
  EXPECT_EQ(ok("install_qq_plugin", bj::object{}),
            "QQ插件已安装: @tencent-connect/openclaw-qqbot@1.7.1@1.0.0 (loaded)");
  EXPECT_EQ(ok("install_wechat_plugin", bj::object{}),
            "微信插件安装成功: @tencent-weixin/openclaw-weixin@1.0.0 (loaded)");
  EXPECT_EQ(testing::read_file(state_dir() / "fixture-installed-plugins.log"),
            "@tencent-connect/openclaw-qqbot@1.7.1@1.0.0 (loaded)\n"
            "@tencent-weixin/openclaw-weixin@1.0.0 (loaded)\n");
  const bj::value config = bj::parse(
      testing::read_file(data_dir() / "state" / "runtime" / "nuvra-runtime-config.json"));
  EXPECT_EQ(config.at("plugins").at("load").at("paths"),
            (bj::array{(root / "runtime" / "gateway-extensions").string()}));
  const bj::object& entries = config.at("plugins").at("entries").as_object();
  EXPECT_TRUE(entries.contains("openclaw-qqbot"));
  EXPECT_TRUE(entries.contains("openclaw-weixin"));
  EXPECT_EQ(config.at("channels").at("openclaw-weixin"),
            (bj::object{{"baseUrl", "https://ilinkai.weixin.qq.com"},
                        {"dmPolicy", "pairing"},
                        {"groupPolicy", "allowlist"}}));
}

}  // namespace
}  // namespace nuvra
