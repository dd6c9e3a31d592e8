// Outbound channel messages from outside, through head-less nuvra_desktop and its test channel:
// gate refusals and fixture receipts, the QQ bot and WeChat iLink senders against a loopback
// provider configured in the settings, a Slack send through its connection action, the
// capability catalog following the live QQ and WeChat state, and the automatic reply of an
// inbound WeChat message (also across a kill and a redelivery). No token reaches an answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>

#include <boost/json.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/fake_oauth_server.h"
#include "testing/polling.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;

class ChannelSendDesktopTest : public testing::DesktopChannelTest {
 protected:
  ChannelSendDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  bj::value send(bj::object input) {
    return ok("channel_runtime_message_send", bj::object{{"input", std::move(input)}});
  }
  static const bj::value* catalog_send(const bj::value& catalog, std::string_view channel) {
    for (const auto& e : catalog.at("entries").as_array()) {
      if (e.at("channelId").as_string() != channel) continue;
      for (const auto& c : e.at("systemCapabilities").as_array()) {
        if (c.at("capabilityId") == "channel.message.send") return &c;
      }
    }
    return nullptr;
  }
  void save_channels(bj::object channels) {
    auto saved = call(0, "save_config", bj::object{{"config", bj::object{{"channels", channels}}}});
    ASSERT_TRUE(saved && saved->at("ok").as_bool()) << (saved ? bj::serialize(*saved) : "");
  }
  testing::FakeOAuthServer fake_;
};

TEST_F(ChannelSendDesktopTest, GateRowsAndFixtureReceipts) {
  start_desktop();
  struct Row {
    bj::object input;
    std::string status;
    std::string reason;
  } rows[] = {
      {{{"channelId", "slack"}, {"text", "  "}}, "failed", "invalid_input"},
      {{{"channelId", "pager"}, {"text", "x"}}, "blocked", "unknown_channel"},
      {{{"channelId", "slack"}, {"text", "x"}}, "blocked", "missing_write_intent"},
      {{{"channelId", "qqbot"}, {"text", "x"}, {"approvalContext", {{"writeIntent", "w"}}}},
       "blocked",
       "missing_conversation_ref"},
      {{{"channelId", "wechat"},
        {"text", "x"},
        {"conversationRef", "c"},
        {"approvalContext", {{"source", "scheduled_task"}}}},
       "blocked",
       "scheduled_loop_authorization_required"},
      {{{"channelId", "dingtalk"}, {"text", "x"}, {"approvalContext", {{"writeIntent", "w"}}}},
       "blocked",
       "planned"},
      {{{"channelId", "discord"},
        {"text", "x"},
        {"conversationRef", "d1"},
        {"approvalContext", {{"writeIntent", "w"}}}},
       "blocked",
       "blocked_setup"},
      {{{"channelId", "Slack"}, {"text", "x"}, {"approvalContext", {{"writeIntent", "w"}}}},
       "blocked",
       "unknown_channel"},
      {{{"channelId", "whatsapp"},
        {"text", "x"},
        {"conversationRef", "w1"},
        {"approvalContext", {{"writeIntent", "w"}}}},
       "blocked",
       "blocked_login"},
      {{{"channelId", "imessage"},
        {"text", "x"},
        {"conversationRef", "chat-1"},
        {"approvalContext", {{"writeIntent", "w"}}}},
       "failed",
       "imessage_send_failed"},
      {{{"channelId", " channel:lark "}, {"text", "x"}, {"approvalContext", {{"writeIntent", "w"}}}},
       "failed",
       "connection_executor_failed"},
  };
  for (Row& row : rows) {
    const std::string in = bj::serialize(row.input);
    const bj::value r = send(std::move(row.input));
    ASSERT_TRUE(r.is_object()) << in;
    EXPECT_EQ(r.at("status").as_string(), row.status) << in;
    EXPECT_EQ(r.at("unavailableReason").as_string(), row.reason) << in;
    EXPECT_TRUE(r.at("deliveryReceipt").is_null()) << in;
    EXPECT_EQ(r.at("redactedProviderDetail").at("providerPayload"), "redacted") << in;
    if (row.reason == "blocked_login") {
      EXPECT_EQ(r.at("message"),
                "WhatsApp outbound requires a connected WhatsApp account or Cloud API "
                "configuration.");
    }
    if (row.reason == "imessage_send_failed") {
      EXPECT_EQ(r.at("message"), "imessage_unsupported_platform");
    }
    // "lark" is Feishu, sent on its connection road.
    if (row.reason == "connection_executor_failed") {
      EXPECT_EQ(r.at("channelId"), "feishu");
    }
  }

  const bj::value fixture = send({{"channelId", "channel:wechat"},
                                  {"text", " héllo "},
                                  {"conversationRef", "wechat/account/a1/user/u9"},
                                  {"approvalContext", {{"fixture", true}}}});
  std::vector<std::string> keys;
  for (const auto& m : fixture.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "channelId", "status", "message",
                                            "execution", "unavailableReason", "deliveryReceipt",
                                            "auditRef", "redactedProviderDetail", "detailJson"}));
  EXPECT_EQ(fixture.at("status"), "sent");
  EXPECT_EQ(fixture.at("deliveryReceipt").at("output").at("channelId"), "u9");
  EXPECT_EQ(fixture.at("deliveryReceipt").at("textLength"), 5);
  EXPECT_EQ(fixture.at("detailJson").at("harnessHeartbeat").at("latestStatus"), "completed");

  EXPECT_EQ(refused("channel_runtime_message_send", bj::object()),
            "command channel_runtime_message_send missing required key input");
  EXPECT_EQ(
      refused("channel_runtime_message_send", bj::object{{"input", {{"channelId", "slack"}}}}),
      "invalid args `input` for command `channel_runtime_message_send`: missing field "
      "`text`");
}

TEST_F(ChannelSendDesktopTest, QqAndWechatSendThroughTheirProviders) {
  start_desktop();
  const bj::value before = ok("channel_runtime_capability_catalog", bj::object());
  ASSERT_EQ(before.at("entries").as_array().size(), 10u);
  EXPECT_EQ(catalog_send(before, "qqbot")->at("state"), "blocked_runtime_asset");
  EXPECT_EQ(catalog_send(before, "wechat")->at("state"), "blocked_login");
  // Each entry's instance is its connector's connection; iMessage's connector is its local one.
  const bj::array& entries = before.at("entries").as_array();
  EXPECT_EQ(entries[8].at("channelId"), "imessage");
  EXPECT_EQ(entries[8].at("instanceId"), "channel:imessage_local");
  EXPECT_EQ(bj::serialize(entries[3]),
            R"({"channelId":"whatsapp","connectorId":"whatsapp","instanceId":"channel:whatsapp",)"
            R"("resourceKind":"conversation","state":"implemented","transport":"qr-session",)"
            R"("ingestPath":"channel_runtime_ingest_webhook","capabilities":["inbound",)"
            R"("outbound","login","status"],"runtimeAsset":null,"systemCapabilities":[)"
            R"({"capabilityId":"channel.message.receive","targetId":)"
            R"("channel.whatsapp.message.receive","state":"available","unavailableReason":null},)"
            R"({"capabilityId":"channel.message.send","targetId":"channel.whatsapp.message.send",)"
            R"("state":"not_implemented","unavailableReason":"WhatsApp outbound is not )"
            R"(implemented in Nuvra Channel Runtime yet."},{"capabilityId":"channel.login",)"
            R"("targetId":"channel.whatsapp.login","state":"available","unavailableReason":null}],)"
            R"("diagnostics":{"compatibility":{"provider":"openclaw","packageName":"OpenClaw )"
            R"(WhatsApp plugin","pluginId":null,"diagnosticOnly":true},"notes":[]}})");

  save_channels({{"qqbot",
                  {{"enabled", true},
                   {"appId", "app-9"},
                   {"clientSecret", "qq-client-secret-9"},
                   {"baseUrl", fake_.origin() + "/qq"},
                   {"tokenUrl", fake_.origin() + "/app/getAppAccessToken"}}}});
  fake_.script("/app/getAppAccessToken",
               {200, "application/json", R"({"access_token":"qq-access-token-9"})"});
  fake_.script("/qq/v2/groups/g1/messages", {200, "application/json", R"({"id":"qm-1"})"});
  const bj::value qq = send({{"channelId", "qqbot"},
                             {"text", "build green"},
                             {"conversationRef", "qqbot:group:g1"},
                             {"approvalContext", {{"writeIntent", "notify"}}}});
  EXPECT_EQ(qq.at("status"), "sent") << bj::serialize(qq);
  EXPECT_EQ(qq.at("deliveryReceipt").at("messageId"), "qm-1");
  const auto posts = fake_.requests_to("/qq/v2/groups/g1/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "QQBot qq-access-token-9");
  EXPECT_EQ(bj::parse(posts[0].body), bj::parse(R"({"content":"build green","msg_type":0})"));
  fake_.script("/app/getAppAccessToken", {401, "application/json", R"({"code":11})"});
  const bj::value denied = send({{"channelId", "qqbot"},
                                 {"text", "again"},
                                 {"conversationRef", "qqbot:group:g1"},
                                 {"approvalContext", {{"writeIntent", "notify"}}}});
  EXPECT_EQ(denied.at("status"), "blocked");
  EXPECT_EQ(denied.at("unavailableReason"), "transport_error");
  EXPECT_EQ(denied.at("message"), "QQ access token HTTP status 401");
  EXPECT_EQ(fake_.requests_to("/qq/v2/groups/g1/messages").size(), 1u);

  const std::filesystem::path accounts = data_dir() / "state/channel-runtime/wechat/accounts";
  std::filesystem::create_directories(accounts);
  // An account written before tokens moved into the credential store, listed in the index.
  std::ofstream(accounts / "bot-1.json")
      << R"({"token":"wx-bot-token-9","baseUrl":")" + fake_.origin() + R"(/wx","userId":"me"})";
  std::ofstream(accounts.parent_path() / "accounts.json") << R"(["bot-1"])";
  fake_.script("/wx/ilink/bot/sendmessage", {200, "application/json", R"({"ret":-2})"});
  const bj::value rejected = send({{"channelId", "wechat"},
                                   {"text", "hi"},
                                   {"conversationRef", "wechat/account/bot-1/user/u7"},
                                   {"approvalContext", {{"writeIntent", "reply"}}}});
  EXPECT_EQ(rejected.at("unavailableReason"), "provider_rejected");
  EXPECT_EQ(rejected.at("message"), "WeChat sendmessage rejected: ret=-2 errcode=0");
  EXPECT_EQ(rejected.at("detailJson").at("deliveryOutcome"), "rejected");
  fake_.script("/wx/ilink/bot/sendmessage", {200, "application/json", ""});
  const bj::value wx = send({{"channelId", "wechat"},
                             {"text", "hi"},
                             {"conversationRef", "wechat/account/bot-1/user/u7"},
                             {"approvalContext", {{"writeIntent", "reply"}}}});
  EXPECT_EQ(wx.at("status"), "sent") << bj::serialize(wx);
  const auto wx_posts = fake_.requests_to("/wx/ilink/bot/sendmessage");
  ASSERT_EQ(wx_posts.size(), 2u);
  EXPECT_EQ(wx_posts[1].header("Authorization"), "Bearer wx-bot-token-9");
  EXPECT_EQ(wx.at("deliveryReceipt").at("output").at("messageId"),
            bj::parse(wx_posts[1].body).at("msg").at("client_id"));

  const bj::value after = ok("channel_runtime_capability_catalog", bj::object());
  EXPECT_EQ(catalog_send(after, "qqbot")->at("state"), "available");
  EXPECT_EQ(catalog_send(after, "wechat")->at("state"), "available");
  for (const bj::value& answer : {qq, denied, rejected, wx, after}) {
    const std::string text = bj::serialize(answer);
    for (std::string_view secret : {"qq-access-token-9", "qq-client-secret-9", "wx-bot-token-9"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

// The QQ and iLink answers are read member by member: one that names a key twice is a
// malformed answer, handled as one that does not parse, never the last of the two values.
TEST_F(ChannelSendDesktopTest, AProviderAnswerNamingAKeyTwiceIsMalformed) {
  start_desktop();
  save_channels({{"qqbot",
                  {{"enabled", true},
                   {"appId", "app-9"},
                   {"clientSecret", "qq-client-secret-9"},
                   {"baseUrl", fake_.origin() + "/qq"},
                   {"tokenUrl", fake_.origin() + "/app/getAppAccessToken"}}}});
  const std::filesystem::path accounts = data_dir() / "state/channel-runtime/wechat/accounts";
  std::filesystem::create_directories(accounts);
  std::ofstream(accounts / "bot-1.json")
      << R"({"token":"wx-bot-token-9","baseUrl":")" + fake_.origin() + R"(/wx","userId":"me"})";
  std::ofstream(accounts.parent_path() / "accounts.json") << R"(["bot-1"])";
  const bj::object qq{{"channelId", "qqbot"},
                      {"text", "build green"},
                      {"conversationRef", "qqbot:group:g1"},
                      {"approvalContext", {{"writeIntent", "notify"}}}};
  const bj::object wx{{"channelId", "wechat"},
                      {"text", "hi"},
                      {"conversationRef", "wechat/account/bot-1/user/u7"},
                      {"approvalContext", {{"writeIntent", "reply"}}}};
  const std::string token_ok = R"({"access_token":"qq-access-token-9"})";
  // Each case scripts only the answers its send reaches (empty: not reached).
  struct Case {
    const char* name;
    std::string token_answer;
    std::string qq_answer;
    std::string wx_answer;
    bj::object input;
    const char* status;
    const char* reason;   // the refusal's reason, none when sent
    const char* message;  // the refusal's text, or the sent message id none of the keys gave
  };
  const Case cases[] = {
      {"token", R"({"access_token":"qq-a","access_token":"qq-b"})", "", "", qq, "blocked",
       "protocol_error", "Parse QQ access token response failed: duplicate field `access_token`"},
      // A send answer that does not parse reads as an empty one: sent, under an id of its own.
      {"qq send", token_ok, R"({"id":"qm-1","id":"qm-2"})", "", qq, "sent", nullptr,
       "nuvra-qqbot-"},
      {"wechat ack", "", "", R"({"ret":0,"ret":-2})", wx, "blocked", "response_invalid",
       "WeChat sendmessage returned an invalid acknowledgment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, answer] :
         {std::pair<std::string, std::string>{"/app/getAppAccessToken", c.token_answer},
          {"/qq/v2/groups/g1/messages", c.qq_answer},
          {"/wx/ilink/bot/sendmessage", c.wx_answer}}) {
      if (!answer.empty()) fake_.script(path, {200, "application/json", answer});
    }
    const bj::value answer = send(c.input);
    EXPECT_EQ(answer.at("status"), c.status) << bj::serialize(answer);
    if (c.reason != nullptr) {
      EXPECT_EQ(answer.at("unavailableReason"), c.reason) << bj::serialize(answer);
      EXPECT_EQ(answer.at("message"), c.message);
    } else {
      const std::string id(answer.at("deliveryReceipt").at("messageId").as_string());
      EXPECT_TRUE(id.starts_with(c.message)) << id;
    }
  }
}

TEST_F(ChannelSendDesktopTest, SlackSendsThroughItsConnectionAction) {
  start_desktop();
  save_channels({{"slack",
                  {{"enabled", true},
                   {"botToken", "xoxb-channel-send-secret-5"},
                   {"baseUrl", fake_.origin() + "/api"},
                   {"testChannelId", "C0AB"}}}});
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "channel:slack"},
                                     {"resourceId", "channel:slack:conversation:c0ab"},
                                     {"capabilityId", "message.send"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "message.send"}}}});
  fake_.script("/api/chat.postMessage",
               {200, "application/json", R"({"ok":true,"ts":"171.9","channel":"C0AB"})"});
  const bj::value sent = send({{"channelId", "slack"},
                               {"text", " Deploy done "},
                               {"approvalContext",
                                {{"writeIntent", "post the deploy note"},
                                 {"reason", "r"},
                                 {"confirmed", true},
                                 {"riskAccepted", true},
                                 {"approval", {{"status", "approved"}, {"id", "ap-slack-1"}}}}}});
  ASSERT_EQ(sent.at("status"), "sent") << bj::serialize(sent);
  EXPECT_FALSE(sent.at("execution").is_null());
  EXPECT_EQ(sent.at("deliveryReceipt").at("output").at("messageId"), "171.9");
  EXPECT_EQ(sent.at("deliveryReceipt").at("output").at("channelId"), "C0AB");
  const auto posts = fake_.requests_to("/api/chat.postMessage");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(bj::parse(posts[0].body).at("text"), "Deploy done");
  EXPECT_EQ(bj::serialize(sent).find("xoxb-channel-send-secret-5"), std::string::npos);

  // A pinned grant that is no longer the route's fails the call before any request.
  const std::string changed = refused("channel_runtime_message_send",
                                      bj::object{{"input",
                                                  {{"channelId", "slack"},
                                                   {"text", "x"},
                                                   {"requiredGrantId", "grant-elsewhere"},
                                                   {"approvalContext", {{"writeIntent", "w"}}}}}});
  EXPECT_EQ(changed,
            "[connection_grant_changed] channel route no longer matches the caller-pinned grant");
  EXPECT_EQ(fake_.requests_to("/api/chat.postMessage").size(), 1u);
}

// A paired private Telegram chat is answered through the Telegram connection: the reply route
// (the chat as a conversation resource and a reply grant in the assistant's project) is written
// for the link, and the send goes to the Bot API under that grant.
TEST_F(ChannelSendDesktopTest, APairedTelegramChatIsAnsweredThroughItsConnection) {
  env_.set("NUVRA_CHANNEL_AGENT_DISPATCH", "off");
  env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");
  const std::string token = "5151:telegram-pair-secret";
  const std::string path = "/tg/bot" + token + "/sendMessage";
  fake_.script(path, {200, "application/json",
                      R"({"ok":true,"result":{"message_id":77,"chat":{"id":31}}})"});
  start_desktop();
  save_channels({{"telegram", {{"enabled", true},
                               {"botToken", token},
                               {"baseUrl", fake_.origin() + "/tg/"},
                               {"chatId", "-1009"}}}});
  const bj::value pairing =
      ok("personal_agent_channel_pairing_start", bj::object{{"channel", "telegram"}});
  const std::string link(pairing.at("linkId").as_string());
  const bj::value update = bj::parse(
      R"({"update_id":31,"message":{"message_id":32,"chat":{"id":31,"type":"private"},)"
      R"("from":{"id":33},"text":"/pair )" + std::string(pairing.at("code").as_string()) +
      R"("}})");
  const bj::value paired =
      ok("channel_runtime_ingest_telegram_update", bj::object{{"input", {{"update", update}}}});
  EXPECT_EQ(paired.at("agentDispatch").at("status"), "paired") << bj::serialize(paired);
  ASSERT_TRUE(testing::eventually([&] { return !fake_.requests_to(path).empty(); }))
      << testing::read_file(log_);
  const bj::value sent = bj::parse(fake_.requests_to(path)[0].body);
  EXPECT_EQ(sent.at("text"),
            "已连接 Nuvra 私人助理。之后在这里发给我的消息，我会在你的 Mac 上处理并回复。"
            "Connected to your Nuvra Personal Assistant.");
  const bj::value grants = ok("connection_list_grants", bj::object{});
  bool found = false;
  for (const auto& g : grants.as_array()) {
    if (g.at("id") != bj::value("personal-agent-reply:" + link)) continue;
    found = true;
    EXPECT_EQ(g.at("resourceId"), bj::value("personal-agent:telegram:" + link));
    EXPECT_EQ(g.at("scopeKind"), "project");
    EXPECT_EQ(g.at("status"), "active");
  }
  EXPECT_TRUE(found) << bj::serialize(grants);
  ok("personal_agent_channel_revoke", bj::object{{"linkId", link}});
  const bj::value after = ok("connection_list_grants", bj::object{});
  for (const auto& g : after.as_array()) {
    if (g.at("id") == bj::value("personal-agent-reply:" + link)) {
      EXPECT_EQ(g.at("status"), "disabled");
    }
  }
}

// A WeChat message nobody's assistant takes gets an automatic reply in the same chat: a stated
// date is acknowledged and remembered for the conversation, other texts go to the text model,
// and with the model failing the fixed acknowledgement is sent.
TEST_F(ChannelSendDesktopTest, WechatMessagesGetAnAutomaticReply) {
  testing::FakeModelServer model;
  model.push(testing::FakeModelServer::chat_json("  Noted, see you at three.  "));
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", model.base_url());
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "model-key");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-model");
  env_.unset("NUVRA_CHANNEL_AGENT_DISPATCH");
  env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");
  const std::filesystem::path accounts = data_dir() / "state/channel-runtime/wechat/accounts";
  std::filesystem::create_directories(accounts);
  std::ofstream(accounts / "default.json")
      << R"({"token":"wx-auto-token","baseUrl":")" + fake_.origin() + R"(/wx"})";
  fake_.script("/wx/ilink/bot/sendmessage", {200, "application/json", "{}"});
  start_desktop();

  const std::string path = "/wx/ilink/bot/sendmessage";
  auto ingest = [&](std::string id, std::string text) {
    return ok(
        "channel_runtime_ingest_webhook",
        bj::object{{"input",
                    {{"channelId", "wechat"},
                     {"update", {{"message_id", id}, {"from_user_id", "u7"}, {"text", text}}}}}});
  };
  auto reply_text = [&](std::size_t n) -> std::string {
    if (!testing::eventually([&] { return fake_.requests_to(path).size() >= n; })) return "<none>";
    const bj::value body = bj::parse(fake_.requests_to(path)[n - 1].body);
    return std::string(body.at("msg").at("item_list").at(0).at("text_item").at("text").as_string());
  };
  const bj::value first = ingest("m1", "今天是2025年6月1日");
  EXPECT_EQ(first.at("agentDispatch").at("status"), "queued") << bj::serialize(first);
  EXPECT_EQ(first.at("agentDispatch").at("conversationRef"), "wechat/account/default/user/u7");
  EXPECT_EQ(reply_text(1), "收到，今天是2025年6月1日。我会按这个日期理解本轮对话。");
  ingest("m2", "今天 几 号？");
  EXPECT_EQ(reply_text(2), "今天是2025年6月1日。");
  ingest("m3", "Lunch at three?");
  EXPECT_EQ(reply_text(3), "Noted, see you at three.");
  ASSERT_EQ(model.requests().size(), 1u);
  EXPECT_NE(model.requests()[0].body.find("Lunch at three?"), std::string::npos);
  model.push({500, "application/json", {}, {R"({"error":{"message":"down"}})"}});
  ingest("m4", "Are you there?");
  EXPECT_EQ(reply_text(4), "收到，我已经看到这条消息。");
  // A repeat of a delivered message is not answered again.
  EXPECT_EQ(ingest("m4", "Are you there?").at("agentDispatch").at("status"), "skipped_duplicate");
  for (const auto& sent : fake_.requests_to(path)) {
    EXPECT_EQ(sent.header("Authorization"), "Bearer wx-auto-token");
    EXPECT_EQ(bj::parse(sent.body).at("msg").at("to_user_id"), "u7");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake_.requests_to(path).size(), 4u);
  // Each finished dispatch is recorded on its Inbox task with the send's status and receipt.
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  EXPECT_TRUE(testing::eventually([&] {
    auto n = db->prepare(
        "SELECT COUNT(*) FROM audit_events WHERE event_type = 'channel.agent_dispatch.completed'");
    return n && n->step() && n->column_int64(0) == 4;
  }));
  auto rows = db->prepare(
      "SELECT severity, details_json FROM audit_events WHERE event_type = "
      "'channel.agent_dispatch.completed' ORDER BY rowid");
  ASSERT_TRUE(rows);
  int completed = 0, delivered = 0;
  while (*rows->step() == storage::StepResult::kRow) {
    ++completed;
    EXPECT_EQ(rows->column_text(0), "info");
    const bj::value details = bj::parse(rows->column_text(1));
    const bj::object& result = details.at("result").as_object();
    std::vector<std::string> keys;
    for (const auto& m : result) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"deliveryOutcome", "replyQuality", "sendStatus",
                                              "unavailableReason"}));
    // A send the provider refused is a finished dispatch too, under the outcome's status.
    EXPECT_EQ(result.at("sendStatus"), details.at("status")) << bj::serialize(details);
    if (result.at("sendStatus") == "sent") {
      ++delivered;
      EXPECT_TRUE(result.at("unavailableReason").is_null());
      EXPECT_EQ(result.at("deliveryOutcome").at("status"), "sent");
    } else {
      EXPECT_TRUE(result.at("unavailableReason").is_string()) << bj::serialize(details);
      EXPECT_TRUE(result.at("deliveryOutcome").is_null());
    }
  }
  EXPECT_EQ(completed, 4);
  EXPECT_GE(delivered, 1);
}

// A private WeChat chat paired with the personal assistant: a wrong code from a stranger stays an
// ordinary Inbox task, the right one pairs, later texts become the assistant's jobs, each answer
// goes back to the chat under an approval record of the link and the text's digest, a group
// message is never taken, and a revoked link takes nothing more.
TEST_F(ChannelSendDesktopTest, APairedWechatChatReachesThePersonalAssistant) {
  env_.set("NUVRA_CHANNEL_AGENT_DISPATCH", "off");
  env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");
  const std::filesystem::path accounts = data_dir() / "state/channel-runtime/wechat/accounts";
  std::filesystem::create_directories(accounts);
  std::ofstream(accounts / "default.json")
      << R"({"token":"wx-pair-token","baseUrl":")" + fake_.origin() + R"(/wx"})";
  const std::string path = "/wx/ilink/bot/sendmessage";
  fake_.script(path, {200, "application/json", "{}"});
  start_desktop();

  int next_id = 0;
  auto ingest = [&](std::string text, bj::object extra = {}) {
    bj::object update{{"message_id", "p" + std::to_string(++next_id)},
                      {"from_user_id", "u5"},
                      {"text", std::move(text)}};
    for (const auto& m : extra) update[m.key()] = m.value();
    return ok("channel_runtime_ingest_webhook",
              bj::object{{"input", {{"channelId", "wechat"}, {"update", update}}}});
  };
  auto reply_text = [&](std::size_t n) -> std::string {
    if (!testing::eventually([&] { return fake_.requests_to(path).size() >= n; })) return "<none>";
    const bj::value body = bj::parse(fake_.requests_to(path)[n - 1].body);
    EXPECT_EQ(body.at("msg").at("to_user_id"), "u5");
    return std::string(body.at("msg").at("item_list").at(0).at("text_item").at("text").as_string());
  };

  const bj::value stranger = ingest("/pair 999999");
  EXPECT_FALSE(stranger.as_object().contains("agentDispatch")) << bj::serialize(stranger);
  EXPECT_EQ(stranger.at("inboxTask").at("status"), "open");

  const bj::value pairing =
      ok("personal_agent_channel_pairing_start", bj::object{{"channel", "wechat"}});
  const std::string code(pairing.at("code").as_string());
  const bj::value paired = ingest("/pair " + code);
  EXPECT_EQ(paired.at("agentDispatch"),
            bj::parse(R"({"status":"paired","runner":"personal_agent.pairing"})"));
  EXPECT_EQ(paired.at("inboxTask").at("status"), "done");
  EXPECT_EQ(paired.at("inboxTask").at("updatedBy"), "personal_agent");
  EXPECT_EQ(reply_text(1),
            "已连接 Nuvra 私人助理。之后在这里发给我的消息，我会在你的 Mac 上处理并回复。"
            "Connected to your Nuvra Personal Assistant.");

  const bj::value rejected = ingest("/pair 999999");
  EXPECT_EQ(rejected.at("agentDispatch"),
            bj::parse(R"({"status":"pairing_rejected","runner":"personal_agent.pairing"})"));
  EXPECT_EQ(reply_text(2),
            "配对码无效或已过期，请在 Nuvra 里重新生成。The pairing code is invalid or expired.");

  // Group messages of a paired account stay with the Inbox.
  const bj::value group = ingest("hello all", {{"group_id", "g1"}});
  EXPECT_FALSE(group.as_object().contains("agentDispatch"));

  auto queue = [&](std::string text) {
    const bj::value queued = ingest(text);
    const bj::value& dispatch = queued.at("agentDispatch");
    EXPECT_EQ(dispatch.at("status"), "queued") << bj::serialize(queued);
    EXPECT_EQ(dispatch.at("runner"), "personal_agent.job");
    EXPECT_EQ(dispatch.at("inboxTaskId"), queued.at("inboxTask").at("id"));
    EXPECT_EQ(queued.at("inboxTask").at("status"), "done");
    return std::string(dispatch.at("jobId").as_string());
  };
  const std::string first_job = queue("Plan my week");
  EXPECT_EQ(reply_text(3), "小栎收到，我在 Mac 上处理，完成后回复你。Think it. Nuvra it.");
  const bj::value claimed = ok("personal_agent_job_claim", bj::object{{"pageInstanceId", "pg"}});
  ASSERT_EQ(claimed.at("id").as_string(), first_job);
  EXPECT_EQ(claimed.at("source"), "channel");
  EXPECT_EQ(claimed.at("requestText"), "Plan my week");
  const bj::value ref = bj::parse(claimed.at("sourceRef").as_string());
  EXPECT_EQ(ref.at("channel"), "wechat");
  EXPECT_EQ(ref.at("conversationRef"), "wechat/account/default/user/u5");
  EXPECT_EQ(ref.at("sourceMessageId"), "wechat/account/default/message/p5");
  ok("personal_agent_job_finish",
     bj::object{{"jobId", first_job}, {"pageInstanceId", "pg"}, {"status", "cancelled"}});
  EXPECT_EQ(reply_text(4), "这项任务已取消。The task was cancelled.");

  const std::string second_job = queue("Book a table");
  EXPECT_EQ(reply_text(5), "小栎收到，我在 Mac 上处理，完成后回复你。Think it. Nuvra it.");
  ASSERT_EQ(
      ok("personal_agent_job_claim", bj::object{{"pageInstanceId", "pg"}}).at("id").as_string(),
      second_job);
  ok("personal_agent_job_finish",
     bj::object{{"jobId", second_job}, {"pageInstanceId", "pg"}, {"status", "failed"}});
  EXPECT_EQ(reply_text(6),
            "这项任务没有完成，打开 Nuvra 查看原因。The task could not be completed — open Nuvra "
            "for details.");

  // Every reply is covered by one approved record naming the link and the text's digest.
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto approvals = db->prepare(
      "SELECT scope_kind, scope_id, status, payload_json FROM approval_records WHERE "
      "trigger_kind = 'personal_agent_channel_reply' ORDER BY rowid");
  ASSERT_TRUE(approvals);
  std::vector<std::string> intents;
  std::size_t index = 0;
  while (*approvals->step() == storage::StepResult::kRow) {
    EXPECT_EQ(approvals->column_text(0), "personal_agent_channel_link");
    EXPECT_EQ(approvals->column_text(1), pairing.at("linkId").as_string());
    EXPECT_EQ(approvals->column_text(2), "approved");
    const bj::value payload = bj::parse(approvals->column_text(3));
    const bj::value& reply = payload.at("personalAgentChannelReplyV1");
    intents.emplace_back(reply.at("intent").as_string());
    if (++index <= fake_.requests_to(path).size()) {
      const std::string sent = reply_text(index);
      EXPECT_EQ(reply.at("textDigest").as_string(), sha256_hex_bytes(sent)) << sent;
    }
  }
  EXPECT_EQ(intents, (std::vector<std::string>{"personal_agent.pairing", "personal_agent.pairing",
                                               "personal_agent.ack", "personal_agent.reply",
                                               "personal_agent.ack", "personal_agent.reply"}));

  // The assistant's token never reaches the Inbox or the audit trail.
  auto leaked = db->prepare(
      "SELECT (SELECT COUNT(*) FROM inbox_tasks WHERE body LIKE '%wx-pair-token%') + (SELECT "
      "COUNT(*) FROM audit_events WHERE details_json LIKE '%wx-pair-token%')");
  ASSERT_TRUE(leaked && leaked->step());
  EXPECT_EQ(leaked->column_int64(0), 0);

  ok("personal_agent_channel_revoke", bj::object{{"linkId", pairing.at("linkId")}});
  const bj::value after = ingest("Are you still there?");
  EXPECT_FALSE(after.as_object().contains("agentDispatch"));
  EXPECT_EQ(after.at("inboxTask").at("status"), "open");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake_.requests_to(path).size(), 6u);
}

// Killed right after a message was filed and its reply queued, the program keeps the Inbox task
// and the audit rows, and a redelivery after the restart is a duplicate: no second reply.
TEST_F(ChannelSendDesktopTest, ARedeliveryAfterAKillIsNotAnsweredAgain) {
  env_.set("NUVRA_CHANNEL_AGENT_DISPATCH", "on");
  const std::filesystem::path accounts = data_dir() / "state/channel-runtime/wechat/accounts";
  std::filesystem::create_directories(accounts);
  std::ofstream(accounts / "default.json")
      << R"({"token":"wx-kill-token","baseUrl":")" + fake_.origin() + R"(/wx"})";
  fake_.script("/wx/ilink/bot/sendmessage", {200, "application/json", "{}"});
  const bj::object update{{"message_id", "k1"}, {"from_user_id", "u8"}, {"text", "今天几号"}};
  const bj::value args{{"input", {{"channelId", "wechat"}, {"update", update}}}};
  start_desktop();
  const bj::value first = ok("channel_runtime_ingest_webhook", args);
  EXPECT_EQ(first.at("agentDispatch").at("status"), "queued");
  ASSERT_TRUE(testing::eventually(
      [&] { return fake_.requests_to("/wx/ilink/bot/sendmessage").size() == 1; }));
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;

  auto count = [](std::string_view sql) -> std::int64_t {
    auto db = storage::open_app_database();
    if (!db) return -1;
    auto st = db->prepare(sql);
    if (!st || !st->step()) return -1;
    return st->column_int64(0);
  };
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM inbox_tasks WHERE source = 'app_connection.wechat.inbound'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = "
                  "'channel.agent_dispatch.queued'"),
            1);
  storage_plane::reset_caches_for_testing();

  start_desktop();
  const bj::value again = ok("channel_runtime_ingest_webhook", args);
  EXPECT_EQ(again.at("duplicate"), true);
  EXPECT_EQ(again.at("inboxTask").at("id"), first.at("inboxTask").at("id"));
  EXPECT_EQ(again.at("agentDispatch").at("status"), "skipped_duplicate");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake_.requests_to("/wx/ilink/bot/sendmessage").size(), 1u);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM inbox_tasks WHERE source = 'app_connection.wechat.inbound'"), 1);
}

// Killed right after a paired chat's message became the assistant's job, the program keeps the
// job and the closed Inbox task; the provider's redelivery after the restart is a duplicate and
// queues no second job.
TEST_F(ChannelSendDesktopTest, APairedChatsJobSurvivesAKillAndIsNotQueuedTwice) {
  env_.set("NUVRA_CHANNEL_AGENT_DISPATCH", "off");
  env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");
  const std::filesystem::path accounts = data_dir() / "state/channel-runtime/wechat/accounts";
  std::filesystem::create_directories(accounts);
  std::ofstream(accounts / "default.json")
      << R"({"token":"wx-kill-pair","baseUrl":")" + fake_.origin() + R"(/wx"})";
  const std::string path = "/wx/ilink/bot/sendmessage";
  fake_.script(path, {200, "application/json", "{}"});
  start_desktop();
  const std::string code(ok("personal_agent_channel_pairing_start",
                            bj::object{{"channel", "wechat"}})
                             .at("code")
                             .as_string());
  auto args = [](std::string id, std::string text) {
    return bj::value{{"input",
                      {{"channelId", "wechat"},
                       {"update", {{"message_id", id}, {"from_user_id", "u6"}, {"text", text}}}}}};
  };
  EXPECT_EQ(ok("channel_runtime_ingest_webhook", args("k1", "/pair " + code))
                .at("agentDispatch")
                .at("status"),
            "paired");
  const bj::value queued = ok("channel_runtime_ingest_webhook", args("k2", "Draft the memo"));
  ASSERT_EQ(queued.at("agentDispatch").at("status"), "queued") << bj::serialize(queued);
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;

  auto count = [](std::string_view sql) -> std::int64_t {
    auto db = storage::open_app_database();
    if (!db) return -1;
    auto st = db->prepare(sql);
    if (!st || !st->step()) return -1;
    return st->column_int64(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM personal_agent_jobs WHERE source = 'channel'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inbox_tasks WHERE source = "
                  "'app_connection.wechat.inbound' AND status = 'done' AND updated_by = "
                  "'personal_agent'"),
            2);
  storage_plane::reset_caches_for_testing();

  start_desktop();
  const bj::value again = ok("channel_runtime_ingest_webhook", args("k2", "Draft the memo"));
  EXPECT_EQ(again.at("duplicate"), true);
  EXPECT_EQ(again.at("inboxTask").at("id"), queued.at("inboxTask").at("id"));
  EXPECT_EQ(again.at("agentDispatch").at("status"), "skipped_duplicate");
  EXPECT_EQ(count("SELECT COUNT(*) FROM personal_agent_jobs WHERE source = 'channel'"), 1);
  const bj::value jobs = ok("personal_agent_job_list", bj::object{});
  ASSERT_EQ(jobs.as_array().size(), 1u) << bj::serialize(jobs);
  EXPECT_EQ(jobs.at(0).at("id"), queued.at("agentDispatch").at("jobId"));
  EXPECT_EQ(jobs.at(0).at("status"), "queued");
}

}  // namespace
}  // namespace nuvra
