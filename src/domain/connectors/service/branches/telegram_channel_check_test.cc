// The Telegram channel test against a scripted loopback Bot API: the message sent, the chat
// chosen, a disabled channel sending nothing, and the failure details.
#include "domain/connectors/service/branches/telegram_channel_check.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_oauth_server.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service::branches {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeOAuthServer;
using nuvra::testing::OAuthScriptedReply;

constexpr std::string_view kChannelToken = "654321:channel-test-token";

class TelegramChannelTest : public ::testing::Test {
 protected:
  bj::value config(bool enabled, bj::object extra = {}) {
    bj::object telegram{{"enabled", enabled},
                        {"botToken", kChannelToken},
                        {"baseUrl", fake_.origin() + "/tg/"},
                        {"chats", bj::array{"-100200", bj::object{{"id", "-100300"}}}},
                        {"userId", " 4242 "}};
    for (auto& kv : extra) telegram[kv.key()] = kv.value();
    return bj::object{{"appConnections", bj::object{{"telegram", std::move(telegram)}}}};
  }
  std::string path() const { return "/tg/bot" + std::string(kChannelToken) + "/sendMessage"; }
  FakeOAuthServer fake_;
};

TEST_F(TelegramChannelTest, SendsTheTestMessageToTheDefaultChat) {
  fake_.script(path(), {200, "application/json", R"({"ok":true,"result":{"message_id":7}})"});
  const std::string text = telegram_test_message_text("2026-12-28 05:00:00");
  EXPECT_EQ(text, "Nuvra Telegram 测试消息\n\n连接成功。\n2026-12-28 05:00:00");
  const ChannelTestReport report = send_telegram_test_message(config(true), text);
  EXPECT_TRUE(report.success) << report.error.value_or("");
  EXPECT_EQ(report.channel, "telegram");
  // Characters, not bytes: the Chinese text counts one per character.
  EXPECT_EQ(
      report.message,
      "Telegram 消息发送成功（Nuvra channel adapter，chatId=4242，textLength=46）");  // 64 bytes
  EXPECT_FALSE(report.error);
  const auto requests = fake_.requests_to(path());
  ASSERT_EQ(requests.size(), 1u);
  const bj::value body = *json::parse(requests[0].body);
  EXPECT_EQ(body.at("chat_id"), "4242");
  EXPECT_EQ(body.at("disable_web_page_preview"), true);
  EXPECT_FALSE(body.as_object().contains("parse_mode"));
  EXPECT_EQ(body.at("text").as_string(), text);
}

TEST_F(TelegramChannelTest, FailuresAreReportedNotRaised) {
  // A disabled channel sends nothing.
  ChannelTestReport report = send_telegram_test_message(config(false), "hi");
  EXPECT_FALSE(report.success);
  EXPECT_EQ(report.message, "Telegram Nuvra channel adapter 测试失败");
  EXPECT_EQ(report.error, "Telegram channel is disabled.");
  EXPECT_TRUE(fake_.requests_to(path()).empty());
  EXPECT_EQ(send_telegram_test_message(bj::object{}, "hi").error, "Telegram channel is disabled.");
  EXPECT_EQ(send_telegram_test_message(config(true), "  ").error,
            "Telegram quick test message cannot be empty.");

  struct Case {
    OAuthScriptedReply reply;
    std::string expected;
  } cases[] = {
      {{200, "application/json", R"({"ok":false,"description":"Forbidden: bot was blocked"})"},
       "Telegram API HTTP 200: Forbidden: bot was blocked"},
      {{502, "text/html", "<html>bad gateway</html>"},
       "Telegram API HTTP 502: <html>bad gateway</html>"},
      {{500, "application/json", "{}"}, "Telegram API HTTP 500: unknown Telegram API error"},
  };
  for (const Case& c : cases) {
    fake_.script(path(), c.reply);
    report = send_telegram_test_message(config(true), "hi");
    EXPECT_FALSE(report.success);
    EXPECT_EQ(report.error, c.expected);
  }
  const bj::value closed = bj::object{
      {"appConnections", bj::object{{"telegram", bj::object{{"enabled", true},
                                                            {"botToken", kChannelToken},
                                                            {"baseUrl", "http://127.0.0.1:1"},
                                                            {"chatId", "5"}}}}}};
  report = send_telegram_test_message(closed, "hi");
  EXPECT_EQ(report.error, "Telegram API 请求失败: connection failed");
  EXPECT_EQ(report.error->find(kChannelToken), std::string::npos);
}

TEST(TelegramChatTargets, DefaultChatFirstThenTheConfiguredOnes) {
  const bj::value settings = *json::parse(
      R"({"chatId":" 9 ","testChatId":"8","chats":["3"," ",{"chatId":"1"},{"name":"x"},{"id":"2"}]})");
  EXPECT_EQ(telegram_chat_targets(&settings), (std::vector<std::string>{"9", "3", "1", "2"}));
  const bj::value none = *json::parse(R"({"chats":[]})");
  EXPECT_TRUE(telegram_chat_targets(&none).empty());
  EXPECT_TRUE(telegram_chat_targets(nullptr).empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches
