// The outbound road: the gate's rules in their order, the send results and receipts, the
// connection request of Slack, Feishu and Telegram sends with the pinned grant, and the
// capability catalog.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/channel_runtime/capability_catalog.h"
#include "domain/channel_runtime/channel_send.h"
#include "domain/channel_runtime/inbound_message.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

bj::value outbound_json(std::string_view text) { return json::parse(text).value(); }

ChannelMessageSendInput send_input(std::string_view text) {
  auto input = from_json_text<ChannelMessageSendInput>(text);
  EXPECT_TRUE(input) << text << ": " << (input ? "" : input.error().text());
  return input.value_or(ChannelMessageSendInput{});
}

constexpr std::string_view kSlackBinding =
    R"({"approvalRecordId":"a","grantId":"g","resourceId":"r","connectorId":"slack",)"
    R"("capabilityId":"message.send","scheduledTaskId":"t","scheduledTaskRunId":"u",)"
    R"("operation":"scheduled_slack_summary","idempotencyKey":"scheduled-slack-summary:v1:t:u",)"
    R"("maxExternalSends":1,"projectId":"p1","roleId":null})";

std::string binding_with(std::string_view from, std::string_view to) {
  std::string b(kSlackBinding);
  b.replace(b.find(from), from.size(), to);
  return b;
}

class SendGateTest : public testing::TestEnvironment {
 protected:
  testing::ScopedEnv env_;
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");
  }
};

TEST_F(SendGateTest, RulesFireInTheirOrder) {
  const std::string intent = R"("approvalContext":{"writeIntent":"send the reply"})";
  const std::string scheduled_slack =
      R"("channelId":"slack","conversationRef":"slack/channel/C1","scopeKind":"project",)"
      R"("scopeId":"p1","projectId":" p1 ","approvalContext":{"source":" scheduled_task "})";
  struct Case {
    std::string input;
    std::string fixture_env;  // empty: unset
    std::string channel;
    std::string status;
    std::string code;
  } cases[] = {
      {R"({"channelId":"nowhere","text":"   ",)" + intent + "}", "", "nowhere", "failed",
       "invalid_input"},
      {R"({"channelId":" Lark ","text":"hi",)" + intent + "}", "", "Lark", "blocked",
       "unknown_channel"},
      {R"({"channelId":"channel:","text":"hi",)" + intent + "}", "", "", "blocked",
       "unknown_channel"},
      {R"({"channelId":"channel:lark","text":"hi",)" + intent + "}", "", "feishu", "available",
       "channel_send_gate_allowed"},
      {R"({"channelId":"dingtalk","text":"hi",)" + intent + "}", "", "dingtalk", "available",
       "channel_send_gate_allowed"},
      {R"({"channelId":"telegram","text":"hi",)" + intent + "}", "", "telegram", "available",
       "channel_send_gate_allowed"},
      {R"({"channelId":"qqbot","text":"hi",)" + intent + "}", "", "qqbot", "blocked",
       "missing_conversation_ref"},
      {R"({"channelId":"discord","text":"hi","conversationRef":"  ",)" + intent + "}", "",
       "discord", "blocked", "missing_conversation_ref"},
      {R"({"channelId":"slack","text":"hi","approvalContext":{"writeIntent":{"text":"x"}}})", "",
       "slack", "blocked", "missing_write_intent"},
      {R"({"channelId":"slack","text":"hi","approvalContext":{"writeIntent":"  "}})", "", "slack",
       "blocked", "missing_write_intent"},
      {R"({"channelId":"slack","text":"hi"})", "", "slack", "blocked", "missing_write_intent"},
      {R"({"channelId":"slack","text":"hi"})", "TRUE", "slack", "available",
       "channel_send_gate_allowed"},
      {R"({"channelId":"slack","text":"hi","approvalContext":{"fixtureMode":"true","fixture":true}})",
       "yes", "slack", "blocked", "missing_write_intent"},
      {R"({"channelId":"slack","text":"hi","approvalContext":{"dogfoodFixture":true}})", "",
       "slack", "available", "channel_send_gate_allowed"},
      // Scheduled sends.
      {R"({"channelId":"telegram","text":"hi","conversationRef":"c",)"
       R"("approvalContext":{"source":" scheduled_task "},"loopApprovalBinding":)" +
           std::string(kSlackBinding) + "}",
       "", "telegram", "blocked", "scheduled_channel_unsupported"},
      {R"({"channelId":"slack","text":"hi","conversationRef":"c",)"
       R"("approvalContext":{"source":"scheduled_task"}})",
       "", "slack", "blocked", "scheduled_loop_authorization_required"},
      {"{\"text\":\"hi\"," + scheduled_slack +
           ",\"loopApprovalBinding\":" + std::string(kSlackBinding) + "}",
       "", "slack", "available", "channel_send_gate_allowed"},
      {"{\"text\":\"hi\"," + scheduled_slack +
           ",\"loopApprovalBinding\":" + binding_with("v1:t:u", "v1:t:other") + "}",
       "", "slack", "blocked", "scheduled_loop_authorization_required"},
      {"{\"text\":\"hi\"," + scheduled_slack + ",\"loopApprovalBinding\":" +
           binding_with("\"resourceId\":\"r\"", "\"resourceId\":\" \"") + "}",
       "", "slack", "blocked", "scheduled_loop_authorization_required"},
      {R"({"channelId":"qqbot","text":"hi","conversationRef":"c",)"
       R"("approvalContext":{"source":"scheduled_task","fixture":true}})",
       "", "qqbot", "available", "channel_send_gate_allowed"},
  };
  for (const Case& c : cases) {
    if (c.fixture_env.empty()) {
      env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");
    } else {
      env_.set("NUVRA_CHANNEL_SEND_FIXTURE", c.fixture_env);
    }
    const ChannelSendGateDecision d = evaluate_channel_send_gate(send_input(c.input));
    EXPECT_EQ(d.channel, c.channel) << c.input;
    EXPECT_EQ(d.status, c.status) << c.input;
    EXPECT_EQ(d.reason_code, c.code) << c.input;
    EXPECT_EQ(d.decision, c.status == "available" ? "allow" : "deny") << c.input;
  }
  env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");

  // The owner scope: the kind compared exactly, the ids trimmed.
  auto scheduled = [&](std::string_view scope_kind, std::string_view project) {
    return send_input(std::string(R"({"channelId":"slack","text":"hi","conversationRef":"c",)") +
                      R"("scopeKind":")" + std::string(scope_kind) +
                      R"(","scopeId":"p1","projectId":")" + std::string(project) +
                      R"(","approvalContext":{"source":"scheduled_task"},"loopApprovalBinding":)" +
                      std::string(kSlackBinding) + "}");
  };
  EXPECT_EQ(evaluate_channel_send_gate(scheduled("Project", "p1")).reason_code,
            "scheduled_owner_scope_required");
  EXPECT_EQ(evaluate_channel_send_gate(scheduled("project", "p2")).reason_code,
            "scheduled_owner_scope_required");
  EXPECT_EQ(evaluate_channel_send_gate(scheduled(" project ", " p1 ")).decision, "allow");

  const ChannelSendGateDecision wrong_capability = evaluate_channel_send_gate(
      send_input(R"({"channelId":"wechat","text":"hi","conversationRef":"wechat/account/a/user/u",)"
                 R"("approvalContext":{"source":"scheduled_task"},"loopApprovalBinding":)" +
                 binding_with("\"message.send\"", "\"channel.message.send\"") + "}"));
  EXPECT_EQ(wrong_capability.message,
            "Scheduled channel delivery requires the exact bound Channel message.send resource.");
}

TEST_F(SendGateTest, ResultsOfTheOutcomesWithoutAProvider) {
  ChannelSendServices services;  // nothing beyond the configuration is reached
  services.load_config = [] { return std::optional<bj::value>(); };
  env_.set("NUVRA_CHANNEL_SEND_FIXTURE", "1");

  auto fixture =
      send_channel_message(send_input(R"({"channelId":"wechat","text":"  h\u00e9llo ",)"
                                      R"("conversationRef":" wechat/account/a1/user/u9 "})"),
                           services);
  ASSERT_TRUE(fixture);
  EXPECT_EQ(fixture->status, "sent");
  EXPECT_EQ(fixture->message, "wechat channel.message.send fixture completed.");
  const bj::value& receipt = *fixture->delivery_receipt;
  EXPECT_EQ(receipt.at("output").at("channelId"), "u9");
  EXPECT_EQ(receipt.at("output").at("messageId"), "fixture-message-wechat");
  EXPECT_EQ(receipt.at("conversationRef"), "wechat/account/a1/user/u9");
  EXPECT_EQ(receipt.at("textLength"), 5);
  EXPECT_TRUE(receipt.at("resourceId").is_null());
  const std::string sent_at(receipt.at("output").at("sentAt").as_string());
  EXPECT_TRUE(sent_at.find("+00:00") != std::string::npos) << sent_at;
  EXPECT_EQ(fixture->detail_json.at("harnessHeartbeat").at("latestStatus"), "completed");
  const std::string written = to_json_text(*fixture);
  EXPECT_TRUE(written.starts_with(
      R"({"schemaVersion":1,"channelId":"wechat","status":"sent","message":"wechat channel.)"
      R"(message.send fixture completed.","execution":null,"unavailableReason":null,)"
      R"("deliveryReceipt":{"connectorId":"wechat","conversationRef":)"))
      << written;
  EXPECT_TRUE(written.ends_with(
      R"("auditRef":{"source":"channel_runtime_fixture","status":"redacted_fixture"},)"
      R"("redactedProviderDetail":{"fixture":true,"providerPayload":"redacted",)"
      R"("runner":"channel.message.send"},"detailJson":{"harnessHeartbeat":)" +
      json::write(fixture->detail_json.at("harnessHeartbeat")) +
      R"(,"mode":"fixture","runner":"channel.message.send"}})"))
      << written;

  auto trailing = send_channel_message(
      send_input(R"({"channelId":"qqbot","text":"x","conversationRef":"abc/"})"), services);
  EXPECT_EQ(trailing->delivery_receipt->at("output").at("channelId"), "qqbot");

  auto bound = fixture_send_result("slack", std::nullopt, std::string("res-9"), 1);
  EXPECT_EQ(bound.delivery_receipt->at("conversationRef"), "");
  EXPECT_EQ(bound.delivery_receipt->at("resourceId"), "res-9");
  EXPECT_EQ(bound.delivery_receipt->at("output").at("channelId"), "slack");

  env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");
  auto empty = send_channel_message(send_input(R"({"channelId":"slack","text":" "})"), services);
  EXPECT_EQ(empty->status, "failed");
  EXPECT_EQ(empty->unavailable_reason, "invalid_input");
  EXPECT_EQ(empty->detail_json.at("harnessHeartbeat").at("latestStatus"), "failed");
  EXPECT_EQ(empty->audit_ref, outbound_json(R"({"decision":"deny","reasonCode":"invalid_input",)"
                                            R"("source":"channel.send_gate","status":"failed"})"));
  auto no_intent =
      send_channel_message(send_input(R"({"channelId":"slack","text":"x"})"), services);
  EXPECT_EQ(no_intent->status, "blocked");
  EXPECT_EQ(no_intent->detail_json.at("harnessHeartbeat").at("latestStatus"), "waiting");
  EXPECT_FALSE(no_intent->delivery_receipt);

  EXPECT_EQ(blocked_send_result("qqbot", "blocked_runtime_asset", "r")
                .detail_json.at("harnessHeartbeat")
                .at("latestStatus"),
            "stale");
  const std::string intent = R"(,"approvalContext":{"writeIntent":"w"})";
  auto planned = send_channel_message(
      send_input(R"({"channelId":"dingtalk","text":"x")" + intent + "}"), services);
  EXPECT_EQ(planned->status, "blocked");
  EXPECT_EQ(planned->unavailable_reason, "planned");
  EXPECT_EQ(planned->message, "DingTalk Channel Runtime is planned but not implemented.");
  EXPECT_EQ(planned->detail_json.at("harnessHeartbeat").at("latestStatus"), "waiting");

  auto whatsapp = send_channel_message(
      send_input(R"({"channelId":"whatsapp","text":"x","conversationRef":"w1")" + intent + "}"),
      services);
  EXPECT_EQ(whatsapp->status, "blocked");
  EXPECT_EQ(whatsapp->unavailable_reason, "blocked_login");
  EXPECT_EQ(whatsapp->message,
            "WhatsApp outbound requires a connected WhatsApp account or Cloud API configuration.");
}

TEST(ChannelConfiguredTest, OnlyMeaningfulSettingsCount) {
  struct Case {
    std::string config;
    bool configured;
  } cases[] = {
      {R"({"channels":{"discord":{"enabled":true}}})", false},
      {R"({"channels":{"discord":{"enabled":true,"dm":false}}})", true},
      {R"({"channels":{"discord":{"token":"  "}}})", false},
      {R"({"channels":{"discord":{"guilds":{}}}})", false},
      {R"({"channels":{"discord":{"guilds":[1]}}})", true},
      {R"({"channels":{"discord":true}})", true},
      {R"({"channels":{"discord":false}})", false},
      {R"({"channels":{"discord":null}})", false},
      {R"({"appConnections":{"discord":{}},"channels":{"discord":{"token":"t"}}})", false},
      {R"({"appConnections":{"discord":"x"}})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_channel_configured(outbound_json(c.config), "discord"), c.configured) << c.config;
  }
  EXPECT_EQ(readiness_blocked_result(outbound_json(R"({"channels":{"discord":{"token":"t"}}})"),
                                     "discord")
                .message,
            "Discord live outbound executor requires a verified Bot API send implementation.");
}

TEST(ChannelConnectionRequestTest, TheSendBecomesAMessageSendAction) {
  auto built = build_channel_connection_action_request(
      "slack", send_input(R"({"channelId":"slack","text":" hi ","connectionId":"  ",)"
                          R"("conversationRef":" C1 ","attachments":[{"a":1}],)"
                          R"("requiredGrantId":"g1","approvalContext":{"writeIntent":"w"}})"));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->capability_id, "message.send");
  EXPECT_EQ(built->target_instance_id, "channel:slack");
  EXPECT_EQ(built->resource_refs, std::vector<std::string>{" C1 "});
  EXPECT_EQ(built->invocation_context->caller,
            connectors::service::ConnectionActionCaller::kChannel);
  EXPECT_EQ(built->invocation_context->required_grant_id, "g1");
  EXPECT_EQ(
      *built->input_json,
      outbound_json(R"({"text":"hi","attachments":[{"a":1}],"writeIntent":{"writeIntent":"w"}})"));

  auto other = build_channel_connection_action_request(
      "feishu", send_input(R"({"channelId":"lark","text":"x","connectionId":"conn-7",)"
                           R"("conversationRef":" "})"));
  EXPECT_EQ(other->target_instance_id, "conn-7");
  EXPECT_FALSE(other->resource_refs);

  const std::string binding =
      std::string(R"(,"loopApprovalBinding":)") + std::string(kSlackBinding);
  for (std::string_view context : {"", R"(,"approvalContext":"approve")"}) {
    auto refused = build_channel_connection_action_request(
        "slack", send_input(std::string(R"({"channelId":"slack","text":"x")") +
                            std::string(context) + binding + "}"));
    ASSERT_FALSE(refused) << context;
    EXPECT_EQ(refused.error().text(),
              "channel.message.send Loop approval binding requires an object writeIntent.");
  }
  auto bound = build_channel_connection_action_request(
      "slack", send_input(std::string(R"({"channelId":"slack","text":"x",)") +
                          R"("approvalContext":{"source":"scheduled_task","loopApprovalV1":"x"})" +
                          binding + "}"));
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->input_json->at("idempotencyKey"), "scheduled-slack-summary:v1:t:u");
  EXPECT_EQ(bound->input_json->at("writeIntent").at("loopApprovalV1"),
            outbound_json(kSlackBinding));
  EXPECT_EQ(bound->input_json->at("writeIntent").at("source"), "scheduled_task");
}

TEST(ChannelConnectionRequestTest, APinnedGrantMustStillBeTheRoutesGrant) {
  int resolved = 0;
  ChannelSendServices services;
  services.resolve_route = [&](const ExecuteConnectionCapabilityInput& q)
      -> Result<connectors::records::ResolvedConnectionRoute> {
    ++resolved;
    EXPECT_EQ(q.target_instance_id, "channel:slack");
    connectors::records::ResolvedConnectionRoute route;
    route.grant.id = "g1";
    return route;
  };
  auto check = [&](std::string_view grant) {
    return check_pinned_channel_grant(
        "slack",
        send_input(std::string(R"({"channelId":"slack","text":"x","requiredGrantId":")") +
                   std::string(grant) + "\"}"),
        services);
  };
  EXPECT_TRUE(check("  "));
  EXPECT_EQ(resolved, 0);
  EXPECT_TRUE(check(" g1 "));
  auto changed = check("g2");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            "[connection_grant_changed] channel route no longer matches the caller-pinned grant");
  services.resolve_route = [](const ExecuteConnectionCapabilityInput&)
      -> Result<connectors::records::ResolvedConnectionRoute> {
    return fail("connection route unresolved for message.send");
  };
  EXPECT_EQ(check("g1").error().text(), "connection route unresolved for message.send");
}

TEST_F(SendGateTest, AConnectionChannelSendsThroughItsAction) {
  ChannelSendServices services;
  std::optional<ExecuteConnectionCapabilityInput> ran;
  services.run_connection_action = [&](ExecuteConnectionCapabilityInput input)
      -> Result<connectors::service::ConnectorActionResult> {
    ran = input;
    connectors::service::ConnectorActionResult r;
    r.capability_id = "message.send";
    r.route.connector_id = "slack";
    r.route.instance.id = "channel:slack";
    r.status = "completed";
    r.message = "Slack message.send completed.";
    r.output_json = outbound_json(R"({"messageId":"171.2","channelId":"C1","sentAt":"x"})");
    return r;
  };
  const std::string in =
      R"({"channelId":"slack","text":"hello","conversationRef":"slack/channel/C1",)"
      R"("approvalContext":{"writeIntent":"post it"}})";
  // Fixture mode does not replace a connection channel's delivery.
  env_.set("NUVRA_CHANNEL_SEND_FIXTURE", "true");
  auto sent = send_channel_message(send_input(in), services);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(ran);
  EXPECT_EQ(sent->status, "sent");
  EXPECT_EQ(sent->message, "Slack message.send completed.");
  ASSERT_TRUE(sent->execution);
  EXPECT_EQ(sent->execution->at("status"), "completed");
  EXPECT_EQ(sent->delivery_receipt->at("output").at("messageId"), "171.2");
  EXPECT_EQ(sent->delivery_receipt->at("output").at("channelId"), "C1");
  EXPECT_EQ(sent->delivery_receipt->at("connectorId"), "slack");

  // The execution's status decides, trimmed and in any case; a send carries the execution's
  // output and audit ids, a status that is not done fails without the execution.
  struct Case {
    std::string status;
    std::string outcome;  // the status, and the reason when not sent
  } cases[] = {{" Completed ", "sent"},
               {"SUCCESS", "sent"},
               {"succeeded", "sent"},
               {"sent", "sent"},
               {"queued", "failed connection_execution_not_completed"},
               {"", "failed connection_execution_not_completed"}};
  for (const Case& c : cases) {
    services.run_connection_action = [&](ExecuteConnectionCapabilityInput)
        -> Result<connectors::service::ConnectorActionResult> {
      connectors::service::ConnectorActionResult r;
      r.route.connector_id = "telegram";
      r.status = c.status;
      r.message = "action said " + c.status;
      r.output_json = outbound_json(R"({"messageId":"9"})");
      r.detail_json = outbound_json(R"({"audit":{"attemptedEventId":"a1","completedEventId":"c1"}})");
      return r;
    };
    auto out = send_channel_message(
        send_input(R"({"channelId":" channel:telegram ","text":"x","conversationRef":" t/1 ",)"
                   R"("approvalContext":{"writeIntent":"w"}})"),
        services);
    ASSERT_TRUE(out) << c.status;
    EXPECT_EQ(out->status + (out->unavailable_reason ? " " + *out->unavailable_reason : ""),
              c.outcome)
        << c.status;
    EXPECT_EQ(out->message, "action said " + c.status);
    if (out->status != "sent") {
      EXPECT_FALSE(out->execution);
      continue;
    }
    EXPECT_EQ(out->channel_id, "telegram");
    EXPECT_EQ(json::write(*out->delivery_receipt),
              R"({"connectorId":"telegram","conversationRef":" t/1 ","output":{"messageId":"9"},)"
              R"("resourceId":null,"source":"app_connections","status":"sent"})");
    EXPECT_EQ(json::write(out->audit_ref),
              R"({"attemptedEventId":"a1","completedEventId":"c1","externalRef":"c1",)"
              R"("source":"app_connections"})");
    EXPECT_EQ(json::write(out->redacted_provider_detail),
              R"({"delegatedTo":"connection.message.send","providerPayload":"redacted",)"
              R"("runner":"channel.message.send"})");
    EXPECT_EQ(out->detail_json.at("delegatedTo"), "connection.message.send");
    EXPECT_EQ(out->detail_json.at("harnessHeartbeat").at("latestStatus"), "completed");
  }

  services.run_connection_action =
      [](ExecuteConnectionCapabilityInput) -> Result<connectors::service::ConnectorActionResult> {
    return fail("connection_executor_failed: Slack API HTTP 500: token xoxb-1234567890-abcdefghij");
  };
  auto failed = send_channel_message(send_input(in), services);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->unavailable_reason, "connection_executor_failed");
  EXPECT_EQ(failed->redacted_provider_detail.at("errorCode"), "connection_executor_failed");
  EXPECT_EQ(failed->message.find("xoxb-1234567890"), std::string::npos) << failed->message;

  // No native Messages sender here: an iMessage send fails with its text.
  env_.set("NUVRA_CHANNEL_SEND_FIXTURE", "0");
  auto imessage = send_channel_message(
      send_input(R"({"channelId":"imessage","text":"x","conversationRef":"chat-1",)"
                 R"("approvalContext":{"writeIntent":"w"}})"),
      services);
  ASSERT_TRUE(imessage);
  EXPECT_EQ(imessage->status, "failed");
  EXPECT_EQ(imessage->unavailable_reason, "imessage_send_failed");
  EXPECT_EQ(imessage->message, "imessage_unsupported_platform");
}

class CatalogTest : public testing::TestEnvironment {};

const ChannelSystemCapability* capability(const std::vector<ChannelCapabilityEntry>& entries,
                                          std::string_view channel, std::string_view id) {
  for (const auto& e : entries) {
    if (e.channel_id != channel) continue;
    for (const auto& c : e.system_capabilities) {
      if (c.capability_id == id) return &c;
    }
  }
  return nullptr;
}

TEST_F(CatalogTest, SendAvailabilityFollowsTheLiveState) {
  const Result<std::vector<WechatAccountStatus>> defaults = channel_runtime_wechat_account_status();
  ASSERT_TRUE(defaults);
  ASSERT_EQ(defaults->size(), 1u);
  EXPECT_EQ(defaults->front().readiness, "not_configured");

  const auto none = build_channel_capability_catalog(std::nullopt, defaults);
  ASSERT_EQ(none.size(), 10u);
  EXPECT_EQ(
      to_json_value(*capability(none, "qqbot", "channel.message.send")),
      outbound_json(R"({"capabilityId":"channel.message.send","targetId":"channel.qqbot.message.)"
                    R"(send","state":"blocked_runtime_asset","unavailableReason":"QQ outbound )"
                    R"(requires configured QQ appId/clientSecret and a conversation target."})"));
  EXPECT_EQ(capability(none, "wechat", "channel.message.send")->state, "blocked_login");
  for (std::string_view id : {"channel.login", "channel.daemon.manage", "channel.media.download"}) {
    EXPECT_EQ(capability(none, "wechat", id)->state, "available") << id;
  }
  const ChannelCapabilityEntry& dingtalk = none.back();
  EXPECT_EQ(dingtalk.state, "planned");
  EXPECT_EQ(dingtalk.ingest_path, "not_enabled");
  EXPECT_EQ(dingtalk.capabilities,
            std::vector<ChannelCapabilityKind>{ChannelCapabilityKind::kStatus});
  EXPECT_TRUE(dingtalk.system_capabilities.empty());
  const ChannelCapabilityEntry& imessage = none[8];
  EXPECT_EQ(imessage.instance_id, "channel:imessage_local");
  EXPECT_EQ(imessage.system_capabilities[1].target_id, "channel.imessage.message.send");
  for (const auto& e : none) EXPECT_TRUE(e.diagnostics.notes.empty()) << e.channel_id;
  EXPECT_EQ(to_json_text(none[6].diagnostics),
            R"({"compatibility":{"provider":"openclaw","packageName":"@tencent-connect/openclaw-)"
            R"(qqbot","pluginId":"openclaw-qqbot","diagnosticOnly":true},"notes":[]})");
  EXPECT_TRUE(none[0].diagnostics.compatibility == std::nullopt);

  struct Case {
    std::string config;
    std::string state;
  } cases[] = {
      {R"({"channels":{"qqbot":{"accounts":{"a":{"appId":"1","appSecret":"s"}}}}})", "available"},
      {R"({"channels":{"qqbot":{"accounts":{"a":{"appId":"1","appSecret":"s","clientSecret":""}}}}})",
       "blocked_runtime_asset"},
      {R"({"appConnections":{"qqbot":{"enabled":true}},)"
       R"("channels":{"qqbot":{"appId":"1","clientSecret":"s"}}})",
       "blocked_runtime_asset"},
      {R"({"channels":{"openclaw-qqbot":{"appId":" 1 ","clientSecret":"s"}}})", "available"},
      {R"({"channels":{"qqbot":{"appId":"1","clientSecret":5,"appSecret":"s"}}})",
       "blocked_runtime_asset"},
  };
  for (const Case& c : cases) {
    const auto entries = build_channel_capability_catalog(outbound_json(c.config), defaults);
    EXPECT_EQ(capability(entries, "qqbot", "channel.message.send")->state, c.state) << c.config;
  }

  std::vector<WechatAccountStatus> ready = *defaults;
  ready[0].readiness = "ready";
  ready[0].base_url_configured = true;
  ready[0].token_present = true;
  EXPECT_EQ(capability(build_channel_capability_catalog(std::nullopt, ready), "wechat",
                       "channel.message.send")
                ->state,
            "available");
  const Result<std::vector<WechatAccountStatus>> unreadable = fail("no list");
  EXPECT_EQ(capability(build_channel_capability_catalog(std::nullopt, unreadable), "wechat",
                       "channel.message.send")
                ->state,
            "available");
}

TEST(ChannelRecordsTest, HarnessAndRuntimeAssetKeepTheirFixedValues) {
  EXPECT_EQ(to_json_text(default_gateway_harness(std::nullopt, std::nullopt)),
            R"({"provider":"openclaw","packageName":null,"pluginId":null,"diagnosticOnly":true})");
  // Every channel's asset starts unchecked and repairable, whatever the registry passes.
  const auto catalog =
      build_channel_capability_catalog(std::nullopt, std::vector<WechatAccountStatus>{});
  std::vector<std::string> assets;
  for (const ChannelCapabilityEntry& e : catalog) {
    if (!e.runtime_asset) continue;
    assets.push_back(e.runtime_asset->asset_id);
    EXPECT_EQ(e.runtime_asset->status, "check_required") << e.channel_id;
    EXPECT_TRUE(e.runtime_asset->repairable) << e.channel_id;
    EXPECT_TRUE(e.runtime_asset->check_command && e.runtime_asset->repair_command) << e.channel_id;
  }
  EXPECT_EQ(assets, (std::vector<std::string>{"feishu", "openclaw-qqbot", "openclaw-weixin"}));
  EXPECT_EQ(to_json_text(channel_runtime_asset("feishu", "Feishu / Lark runtime asset",
                                               "check_feishu_plugin", "install_feishu_plugin")),
            R"({"assetId":"feishu","label":"Feishu / Lark runtime asset","status":)"
            R"("check_required","repairable":true,"checkCommand":"check_feishu_plugin",)"
            R"("repairCommand":"install_feishu_plugin"})");
}

TEST(ChannelRecordsTest, AnEntryListsEachOperationOnceInItsFixedOrder) {
  const ChannelCapabilityEntry e = build_channel_capability_entry(
      "telegram", "telegram", channel_instance_id("telegram"), "implemented", "webhook",
      {ChannelCapabilityKind::kInbound, ChannelCapabilityKind::kOutbound,
       ChannelCapabilityKind::kStatus, ChannelCapabilityKind::kInbound},
      std::nullopt, std::nullopt);
  EXPECT_EQ(to_json_text(e),
            R"({"channelId":"telegram","connectorId":"telegram","instanceId":"channel:telegram",)"
            R"("resourceKind":"conversation","state":"implemented","transport":"webhook",)"
            R"("ingestPath":"channel_runtime_ingest_webhook","capabilities":["inbound",)"
            R"("outbound","status","inbound"],"runtimeAsset":null,"systemCapabilities":[)"
            R"({"capabilityId":"channel.message.receive","targetId":)"
            R"("channel.telegram.message.receive","state":"available","unavailableReason":null},)"
            R"({"capabilityId":"channel.message.send","targetId":"channel.telegram.message.send",)"
            R"("state":"available","unavailableReason":null}],"diagnostics":{"compatibility":)"
            R"(null,"notes":[]}})");

  // Not implemented: every operation planned, except a send that has an override.
  const ChannelCapabilityEntry planned = build_channel_capability_entry(
      "wechat", "wechat", "given-instance", "planned", "wechat-long-poll",
      {ChannelCapabilityKind::kMedia, ChannelCapabilityKind::kDaemon, ChannelCapabilityKind::kLogin,
       ChannelCapabilityKind::kOutbound, ChannelCapabilityKind::kInbound},
      std::nullopt, ChannelSendOverride{"blocked_login", "why"});
  EXPECT_EQ(planned.instance_id, "given-instance");
  EXPECT_EQ(planned.ingest_path, "not_enabled");
  std::vector<std::string> rows;
  for (const ChannelSystemCapability& c : planned.system_capabilities) {
    rows.push_back(c.target_id + " " + c.state + " " + c.unavailable_reason.value_or("-"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"channel.wechat.message.receive planned -",
                                            "channel.wechat.message.send blocked_login why",
                                            "channel.wechat.login planned -",
                                            "channel.wechat.daemon.manage planned -",
                                            "channel.wechat.media.download planned -"}));
  EXPECT_EQ(planned.diagnostics.compatibility->plugin_id, "openclaw-weixin");
  EXPECT_EQ(channel_instance_id("imessage_local"), "channel:imessage_local");
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
