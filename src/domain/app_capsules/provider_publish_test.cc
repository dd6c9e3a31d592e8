// The provider publishes end to end over the stores: the plan, the deployment to a loopback
// Vercel or Railway, the records beside the manifest, and the link step that may fail.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/app_capsules/capsule_store.h"
#include "domain/app_capsules/delivery_branch.h"
#include "domain/app_capsules/deploy_test_support.h"
#include "domain/app_capsules/publishing.h"
#include "domain/connectors/service/branches/builtin_branches.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;
using test_support::DeployTest;
using test_support::json_reply;
using test_support::path_of;
using test_support::RecordedModelRequest;

// Each test starts from one stored draft capsule and a loopback server that receives both provider
// calls and link registrations. Provider connections are added by the tests themselves, so a test
// controls which of them exist and which have a token.
class ProviderPublishTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    env_.unset("NUVRA_CLOUD_ACCESS_TOKEN");
    env_.unset("NUVRA_CLOUD_API_KEY");
    // Registration goes to the same server as the deployments, so a test's one handler decides the
    // outcome of both steps and tells them apart by path.
    env_.set("NUVRA_CLOUD_APP_REGISTER_LINK_URL",
             "http://127.0.0.1:" + std::to_string(server_.port()) + "/register");
    // The source must not be classed as single_html, because the publish refuses that kind before
    // it plans anything. It therefore has a build config beside its index.html.
    const fs::path dir = temp_path() / "src" / "shop";
    fs::create_directories(dir);
    write_file(dir / "vite.config.ts", "export default {}");
    write_file(dir / "index.html", "<p>shop</p>");
    AppCapsuleCreateDraftInput input;
    input.source_path = dir.string();
    input.title = "Shop";
    auto made = create_app_capsule_draft(input);
    ASSERT_TRUE(made) << made.error().text();
    capsule_ = *made;
  }
  // Writes the connection row straight into the app database; the token is a separate matter,
  // stored by connect(). The arguments are formatted into the SQL text, so pass plain ids without
  // quotes. The doubled braces come out as an empty JSON object. A failed ASSERT here leaves only
  // this helper, and the calling test carries on.
  void configured_instance(std::string_view id, std::string_view connector) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
        "updated_at) VALUES ('{0}', '{1}', 'app', 'provider-api', '{0}', 'configured', "
        "'api-key', '[\"delivery.publish\"]', '{{}}', 't', 't')",
        id, connector)));
  }
  // Reads the capsule again from the store instead of using the returned record, so the tests
  // check what was really persisted. It uses EXPECT because ASSERT cannot be used in a function
  // that returns a value; after a failed lookup the caller gets an empty list.
  std::vector<DeliveryRecord> stored_records() {
    auto found = find_app_capsule(std::nullopt, capsule_.manifest.capsule_id);
    EXPECT_TRUE(found && *found);
    return found && *found ? (*found)->delivery_records : std::vector<DeliveryRecord>{};
  }
  // The draft as it was created. Publishing does not update this copy, so tests take only its id
  // from it.
  AppCapsuleRecord capsule_;
};

TEST_F(ProviderPublishTest, AVercelDeploymentIsRecordedAndAFailedLinkNeverUndoesIt) {
  configured_instance("vc_1", "vercel");
  connect("vc_1", "vercel", "vt-key");
  // Only the deployment path succeeds. Every other path, the registration included, gets a 500,
  // which is how the link step is made to fail after a good deployment.
  handle([](const RecordedModelRequest& r) {
    const std::string path = path_of(r);
    if (path == "/v13/deployments") {
      return json_reply(200, R"({"id":"dpl_7","url":"shop-x.vercel.app","readyState":"READY",)"
                             R"("target":"production","aliasAssigned":true,)"
                             R"("alias":["shop.vercel.app"],"projectId":"prj_7"})");
    }
    return json_reply(500, R"({"error":"down"})");
  });
  AppCapsulePublishProviderApiInput input;
  input.capsule_id = capsule_.manifest.capsule_id;
  input.provider_id = "vercel";
  input.connection_instance_id = "vc_1";
  input.provider_team_id = "team_9";
  auto got = publish_app_capsule_provider_api(input);
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().text());
  const auto records = stored_records();
  // The deployment's record is appended before the link is tried, so it comes first with version 1
  // and the failed link follows with version 2.
  ASSERT_EQ(records.size(), 2u);
  const DeliveryRecord& deployed = records[0];
  EXPECT_EQ(deployed.provider_id, "vercel");
  EXPECT_EQ(deployed.status, "published");
  EXPECT_EQ(deployed.version, 1);
  // The reply holds both a deployment address, shop-x, and an alias, shop. The alias becomes the
  // record's address, while the deployment address is kept as deploymentUrl in the reference.
  EXPECT_EQ(deployed.url, "https://shop.vercel.app");
  EXPECT_EQ(deployed.source_package_id, "prj_7");
  EXPECT_EQ(deployed.workflow_run_id, "dpl_7");
  const bj::object& ref = deployed.repository_ref->as_object();
  EXPECT_EQ(ref.at("projectName"), "shop");
  EXPECT_EQ(ref.at("teamId"), "team_9");
  EXPECT_EQ(ref.at("deploymentUrl"), "https://shop-x.vercel.app");
  EXPECT_EQ(ref.at("readyState"), "READY");
  EXPECT_EQ(ref.at("dryRun"), false);
  EXPECT_EQ(ref.at("response").at("id"), "dpl_7");
  const DeliveryRecord& link = records[1];
  EXPECT_EQ(link.provider_id, "nuvra_cloud");
  EXPECT_EQ(link.status, "failed");
  EXPECT_EQ(link.version, 2);
  // The failed link points back to the delivery it was meant to publish, which is what ties the
  // two records together.
  EXPECT_EQ(link.repository_ref->at("sourceDeliveryId"), bj::value(deployed.delivery_id));
  // The manifest became ready when the deployment succeeded, and the failure path changes only the
  // link metadata and the update time.
  EXPECT_EQ((*got)->manifest.status, "ready");
  EXPECT_EQ((*got)->manifest.metadata_json.at("providerApiPublish").at("connectionInstanceId"),
            "vc_1");
  // The token stays out of everything written.
  const fs::path folder = fs::path((*got)->manifest.manifest_path).parent_path();
  EXPECT_EQ(read_file(folder / "delivery-records.json").find("vt-key"), std::string::npos);
  EXPECT_EQ(read_file(folder / "manifest.json").find("vt-key"), std::string::npos);
}

// Neither a provider nor a connection is named here, so the publish falls back to vercel and to
// the connection the plan found. The 402 makes the deploy step return before the first write,
// hence the empty record list.
TEST_F(ProviderPublishTest, AFailedDeploymentWritesNothing) {
  configured_instance("vc_1", "vercel");
  connect("vc_1", "vercel", "vt-key");
  handle([](const RecordedModelRequest&) { return json_reply(402, "{}"); });
  AppCapsulePublishProviderApiInput input;
  input.capsule_id = capsule_.manifest.capsule_id;
  input.provider_team_id = "team_9";
  auto got = publish_app_capsule_provider_api(input);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("[vercel_plan_limit]")) << got.error().text();
  EXPECT_TRUE(stored_records().empty());
}

TEST_F(ProviderPublishTest, DryRunsRecordWhatARunWouldWithoutAnyRequest) {
  configured_instance("vc_1", "vercel");
  connect("vc_1", "vercel", "vt-key");
  // This connection is configured but never given a token, so the Railway dry run also shows that
  // no secret is needed for it.
  configured_instance("rw_1", "railway");
  AppCapsulePublishProviderApiInput vercel;
  vercel.capsule_id = capsule_.manifest.capsule_id;
  vercel.provider_team_id = "team_9";
  vercel.dry_run = true;
  auto first = publish_app_capsule_provider_api(vercel);
  ASSERT_TRUE(first && *first) << (first ? "absent" : first.error().text());
  // The copy keeps the capsule id and the dry-run flag. The team id belongs to the Vercel case and
  // is cleared.
  AppCapsulePublishProviderApiInput railway = vercel;
  railway.provider_id = "railway";
  railway.provider_team_id.reset();
  auto second = publish_app_capsule_provider_api(railway);
  ASSERT_TRUE(second && *second) << (second ? "absent" : second.error().text());
  const auto records = stored_records();
  // Each publish adds a provider record and a link record, so two runs leave four, numbered 1 to 4
  // across both providers.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].url, "https://shop.vercel.app");
  EXPECT_EQ(records[0].repository_ref->at("response").at("mode"), "local_dry_run");
  EXPECT_EQ(records[0].repository_ref->at("dryRun"), true);
  EXPECT_EQ(records[1].repository_ref->at("registerStatus"), "dry_run");
  EXPECT_EQ(records[2].provider_id, "railway");
  EXPECT_EQ(records[2].version, 3);
  EXPECT_EQ(records[2].url, "https://shop.up.railway.app");
  EXPECT_EQ(records[2].repository_ref->at("executor"), "railway_api");
  EXPECT_EQ(records[3].version, 4);
  // The dry-run flag is handed on to the link step too; otherwise a registration request would
  // show up here.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProviderPublishTest, TheConnectionBranchPublishesWithTheRoutesConnection) {
  configured_instance("rw_1", "railway");
  connectors::records::ResolvedConnectionRoute route;
  route.connector_id = "railway";
  route.capability_id = "delivery.publish";
  route.instance.id = "rw_1";
  const connectors::service::ConnectionActionEnv env;
  connectors::service::ExecuteConnectionCapabilityInput request;
  request.capability_id = "delivery.publish";
  // The input names Vercel; the route's provider wins.
  auto got = execute_app_delivery_publish(
      env, request, route,
      bj::object{
          {"capsuleId", capsule_.manifest.capsule_id}, {"providerId", "vercel"}, {"dryRun", true}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->output_json.at("capsuleId"), bj::value(capsule_.manifest.capsule_id));
  EXPECT_EQ(got->output_json.at("url"), "https://shop.up.railway.app");
  const auto records = stored_records();
  ASSERT_EQ(records.size(), 2u);
  // The branch reports the provider's delivery, the first of the two records, and not the link
  // record that was appended last.
  EXPECT_EQ(got->output_json.at("deliveryId"), bj::value(records[0].delivery_id));
  EXPECT_EQ(records[0].provider_id, "railway");

  // The executor finds it for the two delivery connectors only; the rest are the built-in ones.
  EXPECT_NE(find_branch_with_app_delivery("railway", "delivery.publish"), nullptr);
  EXPECT_NE(find_branch_with_app_delivery("vercel", "delivery.publish"), nullptr);
  EXPECT_EQ(find_branch_with_app_delivery("feishu", "delivery.publish"), nullptr);
  // Comparing pointers shows that the lookup hands back the very same built-in branch, not a
  // lookalike.
  EXPECT_EQ(find_branch_with_app_delivery("slack", "message.send"),
            connectors::service::find_builtin_branch("slack", "message.send"));

  // An unknown capsule is an empty result from the publish, not an error. The branch turns it into
  // a failure that names the route's connector.
  auto missing =
      execute_app_delivery_publish(env, request, route, bj::object{{"capsuleId", "capsule-none"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "App Capsule was not found for railway delivery.");
  auto invalid = execute_app_delivery_publish(env, request, route, bj::object{});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "delivery.publish requires capsuleId");
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
