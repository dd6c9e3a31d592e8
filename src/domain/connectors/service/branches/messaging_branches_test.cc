// The Slack and Telegram sends against a scripted loopback provider: the granted target wins,
// refused inputs send nothing, provider refusals and transport failures keep the token out.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_test_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/builtin_branches.h"
#include "domain/connectors/service/branches/messaging_targets.h"
#include "testing/fake_oauth_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service::branches {
namespace {

namespace bj = boost::json;
using namespace branches::testing;
using nuvra::testing::FakeOAuthServer;
using nuvra::testing::OAuthScriptedReply;

constexpr std::string_view kSlackToken = "xoxb-slack-secret-0001";
constexpr std::string_view kTelegramToken = "123456:telegram-secret-token";

class MessagingBranchTest : public ::testing::Test {
 protected:
  ConnectionActionEnv env() {
    return env_with_config(bj::object{
        {"channels", bj::object{{"slack", bj::object{{"botToken", kSlackToken},
                                                     {"baseUrl", fake_.origin() + "/api/"}}}}},
        {"appConnections",
         bj::object{{"telegram", bj::object{{"botToken", "  "},
                                            {"token", kTelegramToken},
                                            {"baseUrl", fake_.origin() + "/tg/"}}}}}});
  }
  ExecutorOutcome slack(std::optional<std::string> source_ref, std::string_view input,
                        bj::value metadata = nullptr) {
    auto route = test_route("slack", "message.send",
                            test_resource("slack", "conversation", {"message.send"},
                                          std::move(source_ref), std::move(metadata)));
    return execute_slack_message_send(env(), action_input("message.send"), route,
                                      parse_json(input));
  }
  ExecutorOutcome telegram(std::optional<std::string> source_ref, std::string_view input,
                           bj::value metadata = nullptr) {
    auto route = test_route("telegram", "message.send",
                            test_resource("telegram", "conversation", {"message.send"},
                                          std::move(source_ref), std::move(metadata)));
    return execute_telegram_message_send(env(), action_input("message.send"), route,
                                         parse_json(input));
  }
  bj::value last_body(std::string_view path) {
    auto requests = fake_.requests_to(path);
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? bj::value() : parse_json(requests.back().body);
  }
  FakeOAuthServer fake_;
};

TEST(SlackChannelIdTest, NormalisesCandidates) {
  struct Case {
    std::string_view text;
    std::optional<std::string> id;
  } cases[] = {
      {"C0123ABC", "C0123ABC"},
      {" <C0123ABC> ", "C0123ABC"},
      {"<#C0123ABC>", std::nullopt},
      {"C0123ABC?thread=1", "C0123ABC"},
      {"C01#frag", "C01"},
      {"manual", std::nullopt},
      {"default", std::nullopt},
      {"  ", std::nullopt},
      {"C01 23", std::nullopt},
      {"频道", std::nullopt},
      {"general-chat_1", "general-chat_1"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_slack_channel_id(c.text), c.id) << c.text;
}

TEST(SlackChannelIdTest, ResourceFixesTheChannel) {
  struct Case {
    std::optional<std::string> source_ref;
    std::string_view metadata;
    std::string_view input;
    std::string expected;
  } cases[] = {
      {"slack/channel/C0123ABC", R"({"channelId":"C777"})", R"({"channel":"C999"})", "C0123ABC"},
      {"workspace/T1/C0123ABC/", "null", "{}", "C0123ABC"},
      {"default", R"({"channelId":"C555"})", "{}", "C555"},
      {"team/default", R"({"channelId":"C555"})", "{}", "C555"},
      {"slack/channel/manual", "null", R"({"channel_id":"C444"})", "C444"},
      {std::nullopt, "null", R"({"channelId":"manual","channel":"C333"})", "C333"},
      {std::nullopt, "null", "{}", "message.send 需要明确的 Slack channel id"},
  };
  for (const Case& c : cases) {
    auto resource = test_resource("slack", "conversation", {"message.send"}, c.source_ref,
                                  parse_json(c.metadata));
    auto id = resolve_slack_channel_id(resource, parse_json(c.input));
    EXPECT_EQ(id ? *id : id.error().text(), c.expected) << c.source_ref.value_or("-");
  }
}

TEST_F(MessagingBranchTest, SlackPostsToTheGrantedChannel) {
  fake_.script("/api/chat.postMessage",
               {200, "application/json", R"({"ok":true,"ts":" 1700.01 ","channel":"C0123ABC"})"});
  const std::string text(300, 'x');
  auto result = slack(
      "slack/channel/C0123ABC",
      R"({"channel":"<C0123ABC>","text":")" + text +
          R"(","blocks":{"a":1},"unfurlLinks":"false","unfurl_media":false,"thread_ts":"  9.1 "})");
  ASSERT_TRUE(result) << result.error().message;
  auto requests = fake_.requests_to("/api/chat.postMessage");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kSlackToken));
  EXPECT_EQ(requests[0].body, R"({"channel":"C0123ABC","text":")" + text +
                                  R"(","thread_ts":"9.1","unfurl_media":false})");
  EXPECT_EQ(result->message, "Slack message.send completed.");
  const bj::object& out = result->output_json.as_object();
  EXPECT_EQ(out.at("messageId"), "1700.01");
  EXPECT_EQ(out.at("channelId"), "C0123ABC");
  EXPECT_EQ(out.at("textLength"), 300);
  EXPECT_EQ(out.at("previewText"), bj::value(std::string(240, 'x') + "..."));
  EXPECT_EQ(out.at("threadTs"), "9.1");
  const bj::object& detail = result->detail_json.as_object();
  EXPECT_EQ(detail.at("baseUrl"), bj::value(fake_.origin() + "/api"));
  EXPECT_EQ(detail.at("credentialSource"), "channels.slack.botToken");
  EXPECT_EQ(detail.at("writeOperation"), true);
  EXPECT_EQ(detail.at("provenance").at("resourceId"), "res-1");
}

TEST_F(MessagingBranchTest, SlackRefusalsAndInputErrors) {
  struct Case {
    std::optional<std::string> source_ref;
    std::string_view input;
    std::optional<OAuthScriptedReply> reply;
    std::string expected;
  } cases[] = {
      {"slack/channel/C0123ABC", R"({"channel":"C999","text":"hi"})", std::nullopt,
       "Slack channel must match the granted resource."},
      {"slack/channel/C0123ABC", R"({"text":"   "})", std::nullopt,
       "message.send requires non-empty text."},
      {"slack/channel/C0123ABC", R"({"text":"hi"})",
       OAuthScriptedReply{200, "application/json", R"({"ok":false,"error":"channel_not_found"})"},
       "Slack API chat.postMessage failed: channel_not_found"},
      {"slack/channel/C0123ABC", R"({"text":"hi"})",
       OAuthScriptedReply{429, "text/plain", "slow down"}, "Slack API HTTP 429: slow down"},
      {"slack/channel/C0123ABC", R"({"text":"hi"})",
       OAuthScriptedReply{200, "application/json", R"({"ok":"true"})"},
       "Slack API chat.postMessage failed: unknown Slack API error"},
  };
  for (const Case& c : cases) {
    const std::size_t before = fake_.requests_to("/api/chat.postMessage").size();
    if (c.reply) fake_.script("/api/chat.postMessage", *c.reply);
    auto result = slack(c.source_ref, c.input);
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_EQ(result.error().dispatch_class, DispatchClass::kUnclassified);
    EXPECT_EQ(fake_.requests_to("/api/chat.postMessage").size(), before + (c.reply ? 1 : 0));
  }
}

TEST_F(MessagingBranchTest, SlackResourceChecks) {
  auto other_kind = test_resource("slack", "workspace", {"message.send"}, "C1");
  auto unconfigured = test_resource("slack", "conversation", {"message.send"}, "C1");
  unconfigured.status = "disabled";
  auto no_capability = test_resource("slack", "conversation", {"message.read"}, "C1");
  struct Case {
    std::optional<records::ResourceHandle> resource;
    std::string route_connector;
    std::string expected;
  } cases[] = {
      {std::nullopt, "slack", "message.send 需要明确的 Slack conversation resource"},
      {other_kind, "slack", "Slack message.send 需要 conversation resource: res-1"},
      {unconfigured, "slack", "Slack conversation resource 不支持 message.send: res-1"},
      {no_capability, "slack", "Slack conversation resource 不支持 message.send: res-1"},
      {std::nullopt, "teams", "Slack adapter 不支持执行 teams/message.send"},
  };
  for (const Case& c : cases) {
    auto route = test_route(c.route_connector, "message.send", c.resource);
    auto result = execute_slack_message_send(env(), action_input("message.send"), route,
                                             parse_json(R"({"text":"hi"})"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.expected);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST(SlackSettingsTest, TokenAndBaseFromTheSections) {
  struct Case {
    std::string_view config;
    std::string expected;
  } cases[] = {
      {R"({"channels":{"slack":{"token":"t1"}}})", "t1 https://slack.com/api"},
      {R"({"appConnections":{"slack":{"botToken":"t2","baseUrl":" http://h/x// "}}})",
       "t2 http://h/x"},
      {R"({"connectors":{"slack":{"botToken":"t3"}}})", "t3 https://slack.com/api"},
      {R"({"channels":{"slack":{"botToken":" "}},"appConnections":{"slack":{"botToken":"t4"}}})",
       "Slack bot token is missing."},
      {R"({})", "Slack bot token is missing."},
  };
  for (const Case& c : cases) {
    auto settings = read_slack_bot_settings(find_slack_config(parse_json(c.config)));
    EXPECT_EQ(settings ? settings->token + " " + settings->base_url : settings.error().text(),
              c.expected)
        << c.config;
  }
}

TEST_F(MessagingBranchTest, TelegramSendsToTheGrantedChat) {
  fake_.script("/tg/bot" + std::string(kTelegramToken) + "/sendMessage",
               {200, "application/json", R"({"ok":true,"result":{"message_id":42}})"});
  auto result = telegram("telegram/chat/-100123",
                         R"({"chatId":"999","text":" hello ","parseMode":"  ",
                             "disableWebPagePreview":"true","disable_web_page_preview":true})");
  ASSERT_TRUE(result) << result.error().message;
  auto requests = fake_.requests_to("/tg/bot" + std::string(kTelegramToken) + "/sendMessage");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"chat_id":"-100123","disable_web_page_preview":true,"text":"hello"})");
  EXPECT_EQ(json::write(result->output_json),
            R"({"chatId":"-100123","messageId":42,"textLength":5})");
  EXPECT_EQ(result->detail_json.at("credentialSource"), "appConnections.telegram.botToken");
}

TEST(TelegramChatIdTest, ResourceFirstThenMetadataThenInput) {
  struct Case {
    std::optional<std::string> source_ref;
    std::string_view metadata;
    std::string_view input;
    std::string expected;
  } cases[] = {
      {"telegram/chat/12345/", "null", R"({"chatId":"1"})", "12345"},
      {"telegram/chat/default", R"({"chatId":""})", R"({"chatId":"1"})", ""},
      {"telegram/chat/default", "null", R"({"chat_id":" 77 "})", "77"},
      {std::nullopt, "null", R"({"chat_id":77})", "message.send 需要明确的 Telegram chat id"},
      {std::nullopt, R"({"chatId":5})", R"({"conversationId":"c-9"})", "c-9"},
  };
  for (const Case& c : cases) {
    auto resource = test_resource("telegram", "conversation", {"message.send"}, c.source_ref,
                                  parse_json(c.metadata));
    auto id = resolve_telegram_chat_id(resource, parse_json(c.input));
    EXPECT_EQ(id ? *id : id.error().text(), c.expected) << c.input;
  }
}

TEST_F(MessagingBranchTest, TelegramFailuresNeverCarryTheToken) {
  const std::string path = "/tg/bot" + std::string(kTelegramToken) + "/sendMessage";
  struct Case {
    OAuthScriptedReply reply;
    std::string expected;
  } cases[] = {
      {{400, "application/json", R"({"ok":false,"description":"Bad Request: chat not found"})"},
       "Telegram API HTTP 400: Bad Request: chat not found"},
      {{200, "application/json", R"({"ok":false,"description":"blocked"})"},
       "Telegram API HTTP 200: blocked"},
      {{502, "text/html", "bad gateway"}, "Telegram API HTTP 502: bad gateway"},
      {{500, "application/json", "{}"}, "Telegram API HTTP 500: unknown Telegram API error"},
  };
  for (const Case& c : cases) {
    fake_.script(path, c.reply);
    auto result = telegram("telegram/chat/5", R"({"text":"hi"})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.expected);
  }
  // Nothing listens there: only the short reason comes back, never the address.
  auto route = test_route("telegram", "message.send",
                          test_resource("telegram", "conversation", {"message.send"}, "5"));
  auto closed = env_with_config(bj::object{
      {"appConnections", bj::object{{"telegram", bj::object{{"botToken", kTelegramToken},
                                                            {"baseUrl", "http://127.0.0.1:1"}}}}}});
  auto result = execute_telegram_message_send(closed, action_input("message.send"), route,
                                              parse_json(R"({"text":"hi"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Telegram API 请求失败: connection failed");
}

TEST(BuiltinBranchLookupTest, ServesOnlyItsPairs) {
  EXPECT_NE(find_builtin_branch("slack", "message.send"), nullptr);
  EXPECT_NE(find_builtin_branch("telegram", "message.send"), nullptr);
  EXPECT_EQ(find_builtin_branch("slack", "message.read"), nullptr);
  EXPECT_EQ(find_builtin_branch("gmail", "message.send"), nullptr);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches
