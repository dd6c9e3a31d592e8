// `test_channel` through the real command table: Telegram in any letter case takes the built-in
// adapter; other channel types need the agent runtime, and fail their test without it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/connectors/connection_test_support.h"
#include "testing/commands/command_harness.h"
#include "testing/fake_oauth_server.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;

// Runs `test_channel` through a CommandHarness and compares the JSON it answers. The first test
// saves a Telegram connection whose base URL is a local fake server, so the delivered request can
// be counted and read back; it then saves a disabled connection over it and checks that nothing
// more is sent. The second test saves no connection and asks for types that are not exactly
// Telegram. In both, `out.ok` stays true when the channel test fails: the failure is told by
// `success`, `message` and `error` inside the answer.
class ChannelTestCommandTest : public ConnectionsTest {};

TEST_F(ChannelTestCommandTest, OnlyTelegramUsesTheBuiltInAdapter) {
  nuvra::testing::FakeOAuthServer bot_api;
  // The bot token is part of the request path, so this scripted path matches only when the adapter
  // puts the saved `botToken` straight after `/bot`.
  const std::string path = "/botT0KEN:abc/sendMessage";
  bot_api.script(path, {200, "application/json", R"({"ok":true})"});
  ASSERT_TRUE(config::save_app_config(bj::object{
      {"appConnections", bj::object{{"telegram", bj::object{{"enabled", true},
                                                            {"botToken", "T0KEN:abc"},
                                                            {"baseUrl", bot_api.origin()},
                                                            {"chatId", "77"}}}}}}));
  nuvra::testing::CommandHarness h;
  auto out = h.call("test_channel", R"({"channelType":"telegram"})");
  ASSERT_TRUE(out.ok) << out.json;
  const bj::value report = *json::parse(out.json);
  EXPECT_EQ(report.at("success"), true) << out.json;
  EXPECT_EQ(report.at("channel"), "telegram");
  // `at` throws on a missing key, so a successful test has to answer `error` as an explicit null,
  // not leave it out.
  EXPECT_TRUE(report.at("error").is_null());
  const auto sent = bot_api.requests_to(path);
  // ASSERT, not EXPECT: `sent[0]` is read next and would be out of range on an empty list.
  ASSERT_EQ(sent.size(), 1u);
  const bj::value body = *json::parse(sent[0].body);
  EXPECT_EQ(body.at("chat_id"), "77");
  EXPECT_TRUE(body.at("text").as_string().starts_with("Nuvra Telegram 测试消息\n\n连接成功。\n"));

  // A failed test is still an answer, with the fixed message and the detail.
  ASSERT_TRUE(config::save_app_config(
      bj::object{{"appConnections", bj::object{{"telegram", bj::object{{"enabled", false}}}}}}));
  // The harness is the same one as before and just the saved config changed, so the command has to
  // read the config on each call.
  out = h.call("test_channel", R"({"channelType":"telegram"})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(*json::parse(out.json),
            (bj::object{{"success", false},
                        {"channel", "telegram"},
                        {"message", "Telegram Nuvra channel adapter 测试失败"},
                        {"error", "Telegram channel is disabled."}}));
  // The count is still the 1 from the first call: a disabled channel is refused before any message
  // is sent.
  EXPECT_EQ(bot_api.requests_to(path).size(), 1u);

  // Another letter case is still Telegram: the adapter answers, the agent runtime is not asked.
  for (const char* type : {"TeleGram", "TELEGRAM"}) {
    // The raw string stops inside the open quote and the tail closes it, giving
    // {"channelType":"TeleGram"}. The answer below still names the channel in lower case.
    out = h.call("test_channel", R"({"channelType":")" + std::string(type) + "\"}");
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(*json::parse(out.json),
              (bj::object{{"success", false},
                          {"channel", "telegram"},
                          {"message", "Telegram Nuvra channel adapter 测试失败"},
                          {"error", "Telegram channel is disabled."}}))
        << type;
  }
  EXPECT_EQ(bot_api.requests_to(path).size(), 1u);
}

TEST_F(ChannelTestCommandTest, WithoutTheAgentRuntimeOtherChannelsFailTheirTest) {
  nuvra::testing::CommandHarness h;
  // `std::string`, not `const char*`, because `type` is joined to string literals with `+` below.
  // "telegram-bot" shows that starting with "telegram" is not enough to reach the built-in
  // adapter.
  for (std::string type : {"telegram-bot", "wechat"}) {
    auto out = h.call("test_channel", R"({"channelType":")" + type + "\"}");
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(*json::parse(out.json),
              (bj::object{{"success", false},
                          {"channel", type},
                          {"message", type + " 未连接"},
                          {"error", "命令执行失败: 找不到 openclaw 命令，请先在 Nuvra 中完成安装"}}));
  }
}

}  // namespace
}  // namespace nuvra::commands::connectors
