// Slack and Telegram connections from outside, through head-less nuvra_desktop and its test
// channel, against a scripted loopback provider: the configured channel and chat appear as
// conversation resources, a grant on one lets the runner and executor post there once approved;
// unapproved sends and refused inputs make no request; provider refusals come back as texts; no
// bot token reaches an answer or a ledger row.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;

constexpr std::string_view kSlackToken = "xoxb-desktop-secret-77";
constexpr std::string_view kTelegramToken = "4242:desktop-telegram-secret";

class MessagingDesktopTest : public testing::DesktopChannelTest {
 protected:
  MessagingDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  static bj::value send(std::string key, bj::object input, bool approved) {
    bj::object intent{{"reason", "r"}, {"confirmed", true}, {"riskAccepted", true}};
    if (approved) intent["approval"] = bj::object{{"status", "approved"}, {"id", "ap-" + key}};
    input["writeIntent"] = std::move(intent);
    return bj::object{
        {"input", bj::object{{"capabilityId", "message.send"},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  }
  void grant(std::string instance, std::string resource) {
    ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", instance},
                                                                  {"resourceId", resource},
                                                                  {"capabilityId", "message.send"},
                                                                  {"scopeKind", "capability"},
                                                                  {"scopeId", "message.send"}}}});
  }
  std::string ledger(std::string_view sql) {
    auto c = storage::open_app_database();
    if (!c) return "open failed";
    auto s = c->prepare(sql);
    if (!s || !s->step()) return "<none>";
    return s->column_text(0);
  }
  testing::FakeOAuthServer fake_;
};

TEST_F(MessagingDesktopTest, ConfiguredChannelsSendOnceApproved) {
  start_desktop();
  auto saved =
      call(0, "save_config",
           bj::object{
               {"config",
                bj::object{{"channels",
                            bj::object{{"slack", bj::object{{"enabled", true},
                                                            {"botToken", kSlackToken},
                                                            {"baseUrl", fake_.origin() + "/api"},
                                                            {"testChannelId", "C0AB"}}},
                                       {"telegram", bj::object{{"enabled", true},
                                                               {"botToken", kTelegramToken},
                                                               {"baseUrl", fake_.origin() + "/tg/"},
                                                               {"chatId", "-1001"}}}}}}}});
  ASSERT_TRUE(saved && saved->at("ok").as_bool());

  const bj::value slack =
      ok("connection_get_instance", bj::object{{"instanceId", "channel:slack"}});
  ASSERT_TRUE(slack.is_object()) << bj::serialize(slack);
  EXPECT_EQ(slack.at("status"), "configured") << bj::serialize(slack);
  EXPECT_EQ(slack.at("configSummary"), "1 channel, bot token present");
  const bj::value telegram =
      ok("connection_get_instance", bj::object{{"instanceId", "channel:telegram"}});
  EXPECT_EQ(telegram.at("status"), "configured") << bj::serialize(telegram);
  const bj::value tested =
      ok("connection_test_instance", bj::object{{"instanceId", "channel:slack"}});
  ASSERT_TRUE(tested.is_object()) << bj::serialize(tested);

  EXPECT_EQ(tested.at("lastTestResult").at("message"),
            "Slack adapter configuration is ready for guarded message.send.");

  grant("channel:slack", "channel:slack:conversation:c0ab");
  // A refused input and an unapproved send make no request.
  const std::string no_text =
      refused("connection_execute_capability", send("s0", bj::object{{"text", " "}}, true));
  EXPECT_NE(no_text.find("message.send requires non-empty text."), std::string::npos) << no_text;
  const std::string blocked =
      refused("connection_execute_capability", send("s1", bj::object{{"text", "hi"}}, false));
  EXPECT_TRUE(blocked.starts_with("外部写操作需要执行前审批通过: ")) << blocked;
  const std::string elsewhere =
      refused("connection_execute_capability",
              send("s2", bj::object{{"text", "hi"}, {"channel", "C0OTHER"}}, true));
  EXPECT_NE(elsewhere.find("Slack channel must match the granted resource."), std::string::npos)
      << elsewhere;
  EXPECT_TRUE(fake_.requests_to("/api/chat.postMessage").empty());

  fake_.script("/api/chat.postMessage",
               {200, "application/json", R"({"ok":true,"ts":"171.5","channel":"C0AB"})"});
  const bj::value sent =
      ok("connection_execute_capability", send("s3", bj::object{{"text", "Deploy done"}}, true));
  ASSERT_TRUE(sent.is_object()) << bj::serialize(sent);

  EXPECT_EQ(sent.at("outputJson").at("messageId"), "171.5") << bj::serialize(sent);
  EXPECT_TRUE(std::string(sent.at("outputJson").at("sentAt").as_string()).ends_with("+00:00"));
  auto posts = fake_.requests_to("/api/chat.postMessage");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + std::string(kSlackToken));
  EXPECT_EQ(bj::parse(posts[0].body).at("channel"), "C0AB");
  // Replayed by its key: no second post.
  ok("connection_execute_capability", send("s3", bj::object{{"text", "Deploy done"}}, true));
  EXPECT_EQ(fake_.requests_to("/api/chat.postMessage").size(), 1u);

  fake_.script("/api/chat.postMessage",
               {200, "application/json", R"({"ok":false,"error":"channel_not_found"})"});
  const std::string slack_refusal =
      refused("connection_execute_capability", send("s4", bj::object{{"text", "again"}}, true));
  EXPECT_NE(slack_refusal.find("Slack API chat.postMessage failed: channel_not_found"),
            std::string::npos)
      << slack_refusal;

  grant("channel:telegram", "channel:telegram:conversation:1001");
  const std::string telegram_path = "/tg/bot" + std::string(kTelegramToken) + "/sendMessage";
  fake_.script(telegram_path,
               {200, "application/json", R"({"ok":true,"result":{"message_id":9}})"});
  // Both grants answer message.send: the telegram one is picked by its instance.
  bj::value to_telegram = send("t1", bj::object{{"text", "Build green"}}, true);
  to_telegram.as_object()["input"].as_object()["targetInstanceId"] = "channel:telegram";
  ok("connection_execute_capability", to_telegram);
  auto telegram_posts = fake_.requests_to(telegram_path);
  ASSERT_EQ(telegram_posts.size(), 1u);
  EXPECT_EQ(bj::parse(telegram_posts[0].body).at("chat_id"), "-1001");
  fake_.script(telegram_path, {403, "application/json",
                               R"({"ok":false,"description":"Forbidden: bot was kicked"})"});
  bj::value kicked = send("t2", bj::object{{"text", "again"}}, true);
  kicked.as_object()["input"].as_object()["targetInstanceId"] = "channel:telegram";
  const std::string telegram_refusal = refused("connection_execute_capability", kicked);
  EXPECT_EQ(telegram_refusal.find(kTelegramToken), std::string::npos) << telegram_refusal;

  ::kill(pid_, SIGTERM);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  for (std::string_view token : {kSlackToken, kTelegramToken}) {
    EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_action_invocations WHERE bounded_result_json "
                     "LIKE '%" +
                     std::string(token) + "%'"),
              "0");
  }
}

TEST_F(MessagingDesktopTest, NotionPagesSearchReadAndAppend) {
  constexpr std::string_view kNotionToken = "secret_desktop_notion_41";
  const std::string page(32, 'a');
  start_desktop();
  auto saved =
      call(0, "save_config",
           bj::object{{"config",
                       bj::object{{"notion", bj::object{{"apiToken", kNotionToken},
                                                        {"baseUrl", fake_.origin()},
                                                        {"pages", bj::object{{"Plan", page}}}}}}}});
  ASSERT_TRUE(saved && saved->at("ok").as_bool());
  const bj::value notion = ok("connection_get_instance", bj::object{{"instanceId", "app:notion"}});
  ASSERT_TRUE(notion.is_object());
  EXPECT_EQ(notion.at("status"), "configured") << bj::serialize(notion);
  EXPECT_EQ(notion.at("configSummary"), "1 page, Notion API 2026-03-11");

  const auto grant_on = [&](std::string resource, std::string capability) {
    ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", "app:notion"},
                                                                  {"resourceId", resource},
                                                                  {"capabilityId", capability},
                                                                  {"scopeKind", "capability"},
                                                                  {"scopeId", capability}}}});
  };
  const auto run = [](std::string capability, std::string key, bj::object input) {
    return bj::object{
        {"input", bj::object{{"capabilityId", capability},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  };
  grant_on("app:notion:workspace", "document.search");
  fake_.script(
      "/v1/search",
      {200, "application/json",
       R"({"results":[{"object":"page","id":")" + page +
           R"(","properties":{"Name":{"type":"title","title":[{"plain_text":"Plan"}]}}}]})"});
  const bj::value found =
      ok("connection_execute_capability", run("document.search", "n1", {{"query", "plan"}}));
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found.at("status"), "completed") << bj::serialize(found);
  auto searches = fake_.requests_to("/v1/search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].header("authorization"), "Bearer " + std::string(kNotionToken));

  grant_on("app:notion:page:" + page, "document.read");
  grant_on("app:notion:page:" + page, "document.write");
  const std::string children = "/v1/blocks/" + page + "/children";
  fake_.script(
      "/v1/pages/" + page,
      {200, "application/json",
       R"({"id":"p","url":"https://n/p","properties":{"T":{"type":"title","title":[{"plain_text":"Plan"}]}}})"});
  fake_.script(
      children,
      {200, "application/json",
       R"({"results":[{"type":"paragraph","paragraph":{"rich_text":[{"plain_text":"Q3 goals"}]}},)"
       R"({"type":"table_row","table_row":{"cells":[[{"plain_text":"Owner"}],[],)"
       R"([{"plain_text":"Due"},{"plain_text":" soon"}]]}},)"
       R"({"type":"table_row","table_row":{}},{"type":"table_row","table_row":{"cells":[]}}],)"
       R"("has_more":false})"});
  bj::value read_page = run("document.read", "n0", {});
  read_page.as_object()["input"].as_object()["resourceRefs"] = bj::array{"app:notion:page:" + page};
  const bj::value read = ok("connection_execute_capability", read_page);
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read.at("outputJson").at("title"), "Plan") << bj::serialize(read);
  // A table row's cells joined by " | ", an empty cell kept; rows without text add no line.
  EXPECT_EQ(read.at("outputJson").at("plainText"), "Q3 goals\nOwner |  | Due soon");
  const bj::value& blocks = read.at("outputJson").at("blocks");
  EXPECT_EQ(blocks.at(2).at("plainText"), nullptr) << bj::serialize(blocks);
  EXPECT_EQ(blocks.at(3).at("plainText"), "");
  const std::size_t reads = fake_.requests_to(children).size();
  bj::object append{{"text", "Shipped."}};
  append["writeIntent"] = bj::object{{"reason", "r"}, {"confirmed", true}, {"riskAccepted", true}};
  const std::string blocked =
      refused("connection_execute_capability", run("document.write", "n2", append));
  EXPECT_TRUE(blocked.starts_with("外部写操作需要执行前审批通过: ")) << blocked;
  EXPECT_EQ(fake_.requests_to(children).size(), reads);
  append["writeIntent"].as_object()["approval"] =
      bj::object{{"status", "approved"}, {"id", "ap-n3"}};
  fake_.script(children, {200, "application/json", R"({"results":[{"id":"b1"}]})"});
  const bj::value appended =
      ok("connection_execute_capability", run("document.write", "n3", append));
  ASSERT_TRUE(appended.is_object());
  EXPECT_EQ(appended.at("status"), "completed") << bj::serialize(appended);
  auto patches = fake_.requests_to(children);
  ASSERT_EQ(patches.size(), reads + 1);
  EXPECT_EQ(patches.back().method, "PATCH");
  // One append under the page itself, the new blocks' ids read back from the reply.
  EXPECT_EQ(bj::parse(patches.back().body).at("children").as_array().size(), 1u)
      << patches.back().body;
  const bj::value& written = appended.at("outputJson");
  EXPECT_EQ(written.at("operation"), "append_blocks");
  EXPECT_EQ(written.at("appendedBlockIds"), bj::array{"b1"}) << bj::serialize(written);
  EXPECT_EQ(written.at("blockCount"), 1);
  EXPECT_EQ(written.at("textLength"), 8);

  fake_.script(children, {400, "application/json",
                          R"({"code":"validation_error","message":"body failed validation"})"});
  append["writeIntent"].as_object()["approval"] =
      bj::object{{"status", "approved"}, {"id", "ap-n4"}};
  const std::string provider_refusal =
      refused("connection_execute_capability", run("document.write", "n4", append));
  EXPECT_NE(provider_refusal.find("Notion API 400 validation_error: body failed validation"),
            std::string::npos)
      << provider_refusal;
  EXPECT_EQ(provider_refusal.find(kNotionToken), std::string::npos);
}

// The catalog's Feishu conversation is the domain's "default" resource: it names no chat, so a
// send through it is refused before any token is asked for (a concrete chat comes from
// discovery).
TEST_F(MessagingDesktopTest, TheDefaultFeishuConversationSendsNothing) {
  constexpr std::string_view kAppSecret = "feishu-desktop-app-secret-3";
  start_desktop();
  auto saved = call(
      0, "save_config",
      bj::object{{"config",
                  bj::object{{"channels",
                              bj::object{{"feishu", bj::object{{"enabled", true},
                                                               {"appId", "cli_desktop"},
                                                               {"appSecret", kAppSecret},
                                                               {"domain", fake_.origin()}}}}}}}});
  ASSERT_TRUE(saved && saved->at("ok").as_bool());
  const bj::value feishu =
      ok("connection_get_instance", bj::object{{"instanceId", "channel:feishu"}});
  ASSERT_TRUE(feishu.is_object());
  EXPECT_EQ(feishu.at("status"), "configured") << bj::serialize(feishu);
  EXPECT_EQ(feishu.at("resourceCount"), 7);
  grant("channel:feishu", "channel:feishu:conversation:default");

  const std::string named =
      refused("connection_execute_capability",
              send("f1", bj::object{{"receiveId", "oc_team"}, {"text", "hi"}}, true));
  EXPECT_EQ(named, "Feishu message target must match the granted resource.");
  const std::string unnamed =
      refused("connection_execute_capability", send("f2", bj::object{{"text", "hi"}}, true));
  EXPECT_EQ(unnamed, "Feishu message resource must point to a concrete conversation.");
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ((named + unnamed).find(kAppSecret), std::string::npos);
}

}  // namespace
}  // namespace nuvra
