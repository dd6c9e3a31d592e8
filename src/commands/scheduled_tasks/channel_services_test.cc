// The built-in send of a scheduled channel delivery: the channel runtime's send path, its result
// read back as the outcome the delivery checks (receipt, connector, delivery outcome).
#include "commands/scheduled_tasks/channel_services.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/scheduled_tasks/channel_delivery.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;

// Runs against the built-in services and an app database with all migrations registered, so the
// tests go through the real stores and the real send path rather than doubles.
class BuiltInChannelSendTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A fatal failure in the set-up keeps the test body from running, so no test starts on a
    // database without its tables.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // The installed services live in one slot for the whole process; clearing it drops whatever an
    // earlier test may have put there.
    install_scheduled_channel_services(nullptr);
  }
  // A send that the gate lets through as it stands. The refusal cases each change one field of it,
  // so the values must keep fitting together: owner and project are both p1, and the binding's
  // connector is the channel.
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
    // Deliberately different from "u9", the id at the end of the conversation reference, so that
    // the receipt checks can tell the bound resource from the provider's own id.
    in.binding.resource_id = "res-u9";
    in.binding.connector_id = "wechat";
    in.binding.capability_id = "message.send";
    in.binding.scheduled_task_id = "t1";
    in.binding.scheduled_task_run_id = "r1";
    in.binding.operation = "scheduled_channel_summary";
    // The last three parts repeat the channel, the task id and the run id set above. Changing one
    // of those without the key would make the two disagree; the case with the key "k" shows that a
    // wrong key is refused.
    in.binding.idempotency_key = "scheduled-channel-summary:v1:wechat:t1:r1";
    in.binding.max_external_sends = 1;
    in.parameters = json::object{{"source", "scheduled_task"}};
    return in;
  }
  testing::ScopedEnv env_;
};

TEST_F(BuiltInChannelSendTest, AFixtureSendGivesTheReceiptTheDeliveryChecks) {
  // With this set, the send ends as "sent" without a signed-in account. The same input without it
  // ends in configuration_missing, as the next test shows at its end.
  env_.set("NUVRA_CHANNEL_SEND_FIXTURE", "1");
  auto sent = scheduled_channel_services()->run_blocking_channel_action(scheduled_wechat());
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->status, "sent");
  EXPECT_EQ(sent->connector_id, "wechat");
  EXPECT_EQ(classify_channel_send_outcome(*sent), ChannelSendOutcomeClass::kSent);
  // The receipt is read from the result object, which the built-in service fills from the
  // runtime's delivery receipt; an empty one would fail here and print its JSON.
  const auto receipt = read_channel_send_receipt(*sent);
  ASSERT_TRUE(receipt) << json::serialize(sent->result);
  EXPECT_EQ(receipt->channel_id, "u9");
  EXPECT_EQ(receipt->resource_id, "res-u9");
  EXPECT_EQ(receipt->conversation_ref, "wechat/account/a1/user/u9");
}

TEST_F(BuiltInChannelSendTest, RefusalsAreNeverAttempted) {
  // Unset first, so that no case can succeed by way of the fixture and the last step meets a real
  // missing sign-in.
  env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");
  // One changed field and the error code it must lead to; the name only labels failures.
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
    // Each case starts from a fresh input, so one case's change can't cause the refusal of the
    // next.
    ChannelMessageSendInput in = scheduled_wechat();
    c.change(in);
    auto sent = scheduled_channel_services()->run_blocking_channel_action(in);
    // A refusal is a successful call with an error code in its outcome, so the call itself has to
    // succeed in every case.
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().text();
    // The code is optional; a missing one compares unequal and fails the check rather than being
    // read.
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

// The route is resolved from the stored connection, resource and grant of the owner scope, and
// the approval read from the company store; an unknown approval is the store's refusal.
TEST_F(BuiltInChannelSendTest, TheRouteAndTheApprovalComeFromTheStores) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  // The rows go in after the ones they name: the connection, then its resource, then the grant
  // that joins both to project p1. All three carry or list message.send, the action requested
  // below.
  for (const char* sql :
       {"INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
        "updated_at) VALUES ('conn-1', 'slack', 'app', 'provider-api', 'Slack', 'configured', "
        "'oauth', '[\"message.send\"]', '{}', 't', 't')",
        "INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, "
        "display_name, status, capability_ids_json, source_ref, created_at, updated_at) "
        "VALUES ('res-1', 'conn-1', 'slack', 'conversation', '#ops', 'configured', "
        "'[\"message.send\"]', 'slack/channel/C123', 't', 't')",
        "INSERT INTO app_connection_grants (id, instance_id, resource_id, capability_id, "
        "scope_kind, scope_id, status, created_at, updated_at) VALUES ('grant-1', 'conn-1', "
        "'res-1', 'message.send', 'project', 'p1', 'active', 't', 't')"}) {
    ASSERT_TRUE(c->exec(sql)) << sql;
  }
  ConnectionActionRequest request;
  request.action_id = "message.send";
  request.project_id = "p1";
  request.owner_kind = "project";
  request.owner_id = "p1";
  // This is the resource's source_ref, not its id; the route has to turn it into res-1.
  request.resource_refs = {"slack/channel/C123"};
  request.connection_id = "conn-1";
  auto route = scheduled_channel_services()->execute_connection_action_request(request);
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->connector_id, "slack");
  EXPECT_EQ(route->grant.id, "grant-1");
  ASSERT_TRUE(route->resource);
  EXPECT_EQ(route->resource->id, "res-1");
  // Owner and project change together, so the request still agrees with itself and the only thing
  // missing is a grant for p2.
  request.owner_id = "p2";
  request.project_id = "p2";
  EXPECT_FALSE(scheduled_channel_services()->execute_connection_action_request(request))
      << "another project's grant is no route";

  // The company row needs the local tenant and its owner, and the approval below then names that
  // tenant and company.
  auto tenant = domain::company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  ASSERT_TRUE(
      c->exec("INSERT INTO companies (id, tenant_id, name, slug, status, created_by, "
              "updated_by, created_at, updated_at) VALUES ('c1', '" +
              tenant->tenant_id + "', 'C', 'c1', 'active', '" + tenant->owner_user_id + "', '" +
              tenant->owner_user_id + "', 't', 't')"));
  domain::company::NewApprovalRecord approval;
  approval.tenant_id = tenant->tenant_id;
  approval.company_id = "c1";
  approval.project_id = "p1";
  approval.scope_kind = "project";
  approval.scope_id = "p1";
  approval.trigger_kind = "loop_external_write";
  approval.status = "approved";
  approval.requested_by = tenant->owner_user_id;
  approval.payload = json::object{{"grantId", "grant-1"}};
  approval.requested_at = "2026-01-01T00:00:00+00:00";
  // Far enough ahead that the approval does not expire while the test is in use.
  approval.expires_at = "2099-01-01T00:00:00+00:00";
  auto stored = domain::company::create_approval_record(*c, approval);
  ASSERT_TRUE(stored) << stored.error().text();
  auto read = scheduled_channel_services()->get_approval_record(stored->id);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->id, stored->id);
  EXPECT_EQ(read->status, "approved");
  EXPECT_EQ(read->expires_at, "2099-01-01T00:00:00+00:00");
  // Compared as JSON values, so the check does not depend on how the store writes the text or
  // orders the keys.
  EXPECT_EQ(read->payload, approval.payload);
  EXPECT_EQ(read->scope_kind, "project");
  EXPECT_EQ(read->project_id, "p1");
  // The expected prefix comes from the store itself here; the service passes the store's error on
  // unchanged and adds the same words only when the database can't be opened.
  auto unknown = scheduled_channel_services()->get_approval_record("ap-none");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("Failed to read approval record: "))
      << unknown.error().text();
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
