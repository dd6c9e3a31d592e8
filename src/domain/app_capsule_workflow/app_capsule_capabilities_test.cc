// App capsule capabilities of workflow nodes through the dispatcher: a draft from a node,
// runtime detection under "cwd", the closing of the capability run, and failures.
#include "domain/app_capsule_workflow/app_capsule_capabilities.h"

#include <gtest/gtest.h>

#include "domain/app_capsules/capsule_store.h"
#include "domain/workflow_capabilities/capability_catalog.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "testing/files.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::app_capsule_workflow {
namespace {

namespace caps = workflow_capabilities;
using caps::testing::capability_node;
using caps::testing::js;

// Drives workflow nodes through the dispatcher and then reads the capability run back from the
// database, so the tests check both the returned result and the record it leaves. The fixture
// binds the app capsule route to a lambda that reads capsules_ at call time, which lets a test
// install a fake connection runner after SetUp. Delivery tests must also call bind_delivery_nodes
// before they dispatch. A test that dispatches more than once and reads the run back changes
// run_.id in between, because runs are looked up by that id.
class AppCapsuleCapabilityTest : public caps::testing::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on without the
    // migrations registered.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    services_.routes.emplace(std::string(caps::route_key::kAppCapsule),
                             [this](const caps::CapabilityCallContext& ctx) {
                               return dispatch_app_capsule_capability(capsules_, ctx);
                             });
  }
  // The call context is built from run_ as it stands now, so a test sets run_.id or
  // run_.project_id before calling this.
  caps::CapabilityStepResult dispatch(const workflow::WorkflowNode& node,
                                      const boost::json::value& input) {
    return caps::dispatch_workflow_capability(db_, services_, {node, run_, approvals_, input, 1});
  }
  // Takes the first run listed under the current run_.id. The check is non-fatal because ASSERT
  // macros cannot be used in a function that returns a value; an empty list or a failed read gives
  // a default record, and the caller's own checks then fail too.
  caps::CapabilityRunRecord only_run() {
    auto all = caps::list_workflow_capability_runs(db_, run_.id);
    EXPECT_TRUE(all && !all->empty());
    return all && !all->empty() ? all->front() : caps::CapabilityRunRecord{};
  }
  // The built-in catalogue leaves delivery nodes unbound; these tests bind them to the route.
  void bind_delivery_nodes() {
    // Starts from the built-in catalogue and rewrites only the "delivery" family, so source and
    // runtime entries keep the binding they already have.
    services_.build_catalog = [] {
      caps::CapabilityCatalog catalog = caps::build_builtin_capability_catalog();
      for (auto& entry : catalog.capabilities) {
        if (entry.family == "delivery")
          entry.workflow_readiness = {"ready", false, "nuvra.workflow.app_capsule.control_plane",
                                      std::nullopt};
      }
      return Result<caps::CapabilityCatalog>(std::move(catalog));
    };
  }
  caps::CapabilityDispatchServices services_;
  AppCapsuleCapabilityServices capsules_;
};

namespace svc = connectors::service;

// A runner's outcome for a Vercel publish; `with_receipt` adds the runner's invocation and
// confirmed completion evidence for it.
svc::ConnectorActionResult vercel_outcome(bool with_receipt) {
  svc::ConnectorActionResult r;
  r.capability_id = "delivery.publish";
  r.route.route_id = "route-v";
  r.route.connector_id = "vercel";
  r.route.instance.id = "app:vercel";
  r.route.grant.id = "g1";
  // The status is "succeeded" with or without the receipt; only detail_json differs, so a refusal
  // can come from nothing but the missing evidence.
  r.status = "succeeded";
  r.output_json = js(R"({"capsuleId":"cap-1","deliveryId":"del-1"})");
  // The evidence repeats the route's ids (route-v, vercel, app:vercel, g1), and its invocationRef
  // ends in the invocationId inv-1. Change these together with the fields above, or the receipt
  // stops describing the same action.
  r.detail_json = with_receipt ? js(R"({"actionRunner":{"invocationId":"inv-1","nodeId":"n1"},
    "nuvraCompletionEvidence":{"schemaVersion":1,"actionId":"delivery.publish","routeKind":"api",
      "routeRef":"route-v","invocationRef":"connector_action_invocation:inv-1",
      "target":{"connectorId":"vercel","instanceId":"app:vercel","grantId":"g1"},
      "completionState":"confirmed","verification":{"method":"response_contract",
      "status":"confirmed","evidenceRefs":[]},"remoteRefs":[],"summary":"deployed"}})")
                               : js("{}");
  return r;
}

TEST_F(AppCapsuleCapabilityTest, ProviderApiPublishRunsOneConnectionActionAndNeedsItsReceipt) {
  std::vector<svc::ExecuteConnectionCapabilityInput> calls;
  bool receipt = true;
  // Captures by reference: calls collects what the node sent, and flipping receipt later changes
  // what the same runner answers.
  capsules_.run_connection_action = [&](svc::ExecuteConnectionCapabilityInput in) {
    calls.push_back(std::move(in));
    return Result<svc::ConnectorActionResult>(vercel_outcome(receipt));
  };
  bind_delivery_nodes();
  run_.project_id = "proj-1";
  auto done = dispatch(capability_node("n1", "delivery.publish"),
                       js(R"({"executionTarget":"provider_api","capsuleId":"cap-1",
                              "connectionInstanceId":"app:vercel"})"));
  ASSERT_TRUE(done) << done.error().message;
  // Fatal because the next lines index calls[0]. It also shows that one node leads to one
  // connection action.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].capability_id, "delivery.publish");
  EXPECT_EQ(calls[0].project_id, "proj-1");
  EXPECT_EQ(calls[0].target_instance_id, "app:vercel");
  EXPECT_EQ(calls[0].invocation_context->run_id, "run-1");
  EXPECT_EQ(calls[0].invocation_context->node_id, "n1");
  EXPECT_EQ(calls[0].input_json->at("capsuleId"), "cap-1");
  const auto run = only_run();
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.output.at("deliveryId"), "del-1");
  // The runner's output has no url, yet the run output carries the key with null; at() would throw
  // if the key were absent.
  EXPECT_EQ(run.output.at("url"), nullptr);
  // Compares the whole object, so the route written to the run holds these three ids and leaves
  // out the grant id.
  EXPECT_EQ(run.output.at("route"),
            js(R"({"routeId":"route-v","connectorId":"vercel","instanceId":"app:vercel"})"));
  EXPECT_EQ(run.output.at("connectionActionReceipt").at("invocationId"), "inv-1");

  // A good answer without the runner's receipt does not count as a publish.
  receipt = false;
  // A new run id makes only_run read the second dispatch's record instead of the first one, which
  // succeeded.
  run_.id = "run-2";
  auto refused = dispatch(capability_node("n1", "delivery.publish"),
                          js(R"({"executionTarget":"provider_api","capsuleId":"cap-1"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "vercel delivery completed without an authoritative action receipt.");
  // The run closes as failed although the runner itself reported "succeeded".
  EXPECT_EQ(only_run().status, "failed");
}

// Each input misses the runner in its own way: cloudflare despite provider_api, vercel with no
// execution target, railway with local_cli. None of them names a capsule, so the planning error
// shows which branch was taken.
TEST_F(AppCapsuleCapabilityTest, PublishOnlyPlansOffTheProviderApi) {
  int calls = 0;
  capsules_.run_connection_action = [&](svc::ExecuteConnectionCapabilityInput) {
    ++calls;
    return Result<svc::ConnectorActionResult>(vercel_outcome(true));
  };
  bind_delivery_nodes();
  const char* inputs[] = {
      R"({"providerId":"cloudflare","executionTarget":"provider_api"})",
      R"({"providerId":"vercel"})",
      R"({"providerId":"railway","executionTarget":"local_cli"})",
  };
  int n = 0;
  for (const char* input : inputs) {
    run_.id = "run-p" + std::to_string(++n);
    auto planned = dispatch(capability_node("n1", "delivery.publish"), js(input));
    ASSERT_FALSE(planned) << input;
    // The planning branch asks for the capsule the runner never needed.
    EXPECT_EQ(planned.error().message, "delivery.publish requires capsuleId") << input;
  }
  EXPECT_EQ(calls, 0);
}

// The input's capsuleId is the number 5, which is not refused: the run succeeds and reports a
// capsule id that is a string. The title comes from the node's name, since the input gives none.
TEST_F(AppCapsuleCapabilityTest, SourcePackageFromANodeClosesItsRun) {
  auto node = capability_node("n1", "source.package.create");
  node.name = "Landing page";
  auto done = dispatch(node, js(R"({"sourceHtml":"<h1>x</h1>","capsuleId":5})"));
  ASSERT_TRUE(done) << done.error().message;
  const auto run = only_run();
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.output.at("capabilityFamily"), "source");
  EXPECT_EQ(run.output.at("status"), "succeeded");
  EXPECT_EQ(run.metadata.at("appCapsuleControlPlane"), true);
  const std::string capsule_id(run.output.at("capsuleId").as_string());
  // Reads the capsule from the store rather than trusting the run output, which proves that the
  // draft was really saved.
  auto capsule = app_capsules::find_app_capsule(std::nullopt, capsule_id);
  ASSERT_TRUE(capsule && *capsule);
  EXPECT_EQ((*capsule)->manifest.title, "Landing page");
  EXPECT_EQ((*capsule)->manifest.provenance_json.at("workflowRunId"), "run-1");
  EXPECT_EQ((*capsule)->manifest.provenance_json.at("nodeId"), "n1");
  EXPECT_EQ(run.output.at("runtimeDetection").at("recipe").at("recipeId"), "single_html_static");
}

TEST_F(AppCapsuleCapabilityTest, DetectionReadsCwdAndFailuresCloseTheRunAsFailed) {
  const auto dir = temp_path() / "goapp";
  nuvra::testing::write_file(dir / "go.mod", "module x");
  // A blank sourcePath counts as absent, so detection falls through to cwd, where go.mod selects
  // go_app.
  auto detect = dispatch(capability_node("n1", "runtime.detect"),
                         js(R"({"sourcePath":"  ","cwd":")" + dir.string() + R"("})"));
  ASSERT_TRUE(detect) << detect.error().message;
  EXPECT_EQ(only_run().output.at("runtimeRecipe").at("recipeId"), "go_app");

  run_.id = "run-2";
  auto build = dispatch(capability_node("n2", "runtime.build"), js("{}"));
  ASSERT_FALSE(build);
  // Compares code and message together. The same message must then appear in the run's output, so
  // the caller and the stored record agree on the reason.
  EXPECT_EQ(build.error(), (caps::CapabilityStepError{"app_capsule_capability_failed",
                                                      "runtime.build requires capsuleId"}));
  const auto failed = only_run();
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.output.at("error"), "runtime.build requires capsuleId");
  EXPECT_EQ(failed.metadata.at("failureContext"), js(R"({"failureStage":"capability.family"})"));
}

}  // namespace
}  // namespace nuvra::domain::app_capsule_workflow
