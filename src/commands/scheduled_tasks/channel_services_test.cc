// The built-in send of a scheduled channel delivery: the channel runtime's send path, its result
// read back as the outcome the delivery checks (receipt, connector, delivery outcome).
#include "commands/scheduled_tasks/channel_services.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/scheduled_tasks/channel_delivery.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;

class BuiltInChannelSendTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    install_scheduled_channel_services(nullptr);
  }
  static ChannelMessageSendInput scheduled_wechat() {
    ChannelMessageSendInput in;
    in.channel_id = "wechat";
    in.text = "Nightly summary: 3 runs, all green.";
    in.conversation_ref = "wechat/account/a1/user/u9";
    in.project_id = "p1";
    in.owner_kind = "project";
    in.owner_id = "p1";
    in.binding.approval_record_id = "ap-1";
    in.binding.grant_id = "";
    in.binding.resource_id = "res-u9";
    in.binding.connector_id = "wechat";
    in.binding.capability_id = "message.send";
    in.binding.scheduled_task_id = "t1";
    in.binding.scheduled_task_run_id = "r1";
    in.binding.operation = "scheduled_channel_summary";
    in.binding.idempotency_key = "scheduled-channel-summary:v1:wechat:t1:r1";
    in.binding.max_external_sends = 1;
    in.parameters = json::object{{"source", "scheduled_task"}};
    return in;
  }
  testing::ScopedEnv env_;
};

TEST_F(BuiltInChannelSendTest, AFixtureSendGivesTheReceiptTheDeliveryChecks) {
  env_.set("NUVRA_CHANNEL_SEND_FIXTURE", "1");
  auto sent = scheduled_channel_services()->run_blocking_channel_action(scheduled_wechat());
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->status, "sent");
  EXPECT_EQ(sent->connector_id, "wechat");
  EXPECT_EQ(classify_channel_send_outcome(*sent), ChannelSendOutcomeClass::kSent);
  const auto receipt = read_channel_send_receipt(*sent);
  ASSERT_TRUE(receipt) << json::serialize(sent->result);
  EXPECT_EQ(receipt->channel_id, "u9");
  EXPECT_EQ(receipt->resource_id, "res-u9");
  EXPECT_EQ(receipt->conversation_ref, "wechat/account/a1/user/u9");
}

TEST_F(BuiltInChannelSendTest, RefusalsAreNeverAttempted) {
  env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");
  struct Case {
    std::string name;
    std::function<void(ChannelMessageSendInput&)> change;
    std::string code;
  } cases[] = {
      {"other channel", [](ChannelMessageSendInput& in) { in.channel_id = "telegram"; },
       "scheduled_channel_unsupported"},
      {"wrong key", [](ChannelMessageSendInput& in) { in.binding.idempotency_key = "k"; },
       "scheduled_loop_authorization_required"},
      {"no scope", [](ChannelMessageSendInput& in) { in.owner_id = "p2"; },
       "scheduled_owner_scope_required"},
      {"empty text", [](ChannelMessageSendInput& in) { in.text = " "; }, "invalid_input"},
  };
  for (const Case& c : cases) {
    ChannelMessageSendInput in = scheduled_wechat();
    c.change(in);
    auto sent = scheduled_channel_services()->run_blocking_channel_action(in);
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().text();
    EXPECT_EQ(sent->error_code, c.code) << c.name;
    EXPECT_NE(sent->status, "sent") << c.name;
    EXPECT_EQ(classify_channel_send_outcome(*sent), ChannelSendOutcomeClass::kNotAttempted)
        << c.name;
  }
  // Past the gate, an account that never signed in is not attempted either.
  auto not_signed_in =
      scheduled_channel_services()->run_blocking_channel_action(scheduled_wechat());
  ASSERT_TRUE(not_signed_in);
  EXPECT_EQ(not_signed_in->error_code, "configuration_missing");
  EXPECT_EQ(classify_channel_send_outcome(*not_signed_in), ChannelSendOutcomeClass::kNotAttempted);
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
