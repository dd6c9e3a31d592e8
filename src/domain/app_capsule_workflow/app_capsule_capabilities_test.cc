// App capsule capabilities of workflow nodes through the dispatcher: a draft from a node,
// runtime detection under "cwd", the closing of the capability run, and failures.
#include "domain/app_capsule_workflow/app_capsule_capabilities.h"

#include <gtest/gtest.h>

#include "domain/app_capsules/capsule_store.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "testing/files.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::app_capsule_workflow {
namespace {

namespace caps = workflow_capabilities;
using caps::testing::capability_node;
using caps::testing::js;

class AppCapsuleCapabilityTest : public caps::testing::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    services_.routes.emplace(std::string(caps::route_key::kAppCapsule),
                             &dispatch_app_capsule_capability);
  }
  caps::CapabilityStepResult dispatch(const workflow::WorkflowNode& node,
                                      const boost::json::value& input) {
    return caps::dispatch_workflow_capability(db_, services_, {node, run_, approvals_, input, 1});
  }
  caps::CapabilityRunRecord only_run() {
    auto all = caps::list_workflow_capability_runs(db_, run_.id);
    EXPECT_TRUE(all && !all->empty());
    return all && !all->empty() ? all->front() : caps::CapabilityRunRecord{};
  }
  caps::CapabilityDispatchServices services_;
};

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
  auto detect = dispatch(capability_node("n1", "runtime.detect"),
                         js(R"({"sourcePath":"  ","cwd":")" + dir.string() + R"("})"));
  ASSERT_TRUE(detect) << detect.error().message;
  EXPECT_EQ(only_run().output.at("runtimeRecipe").at("recipeId"), "go_app");

  run_.id = "run-2";
  auto build = dispatch(capability_node("n2", "runtime.build"), js("{}"));
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error(), (caps::CapabilityStepError{"app_capsule_capability_failed",
                                                      "runtime.build requires capsuleId"}));
  const auto failed = only_run();
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.output.at("error"), "runtime.build requires capsuleId");
  EXPECT_EQ(failed.metadata.at("failureContext"), js(R"({"failureStage":"capability.family"})"));
}

}  // namespace
}  // namespace nuvra::domain::app_capsule_workflow
