// The runtime text model override from the process environment.
#include "commands/config/runtime_model_env.h"

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "testing/test_environment.h"

namespace nuvra::commands::config {
namespace {

class RuntimeModelEnvTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    for (const auto& [name, value] : runtime_text_model_environment()) env_.unset(name);
  }
};

TEST_F(RuntimeModelEnvTest, OverrideNeedsBothKeyAndModelAndSkipsBlankValues) {
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", " sk ");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "   ");
  EXPECT_EQ(runtime_model_env(), std::nullopt);
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "gpt-x");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", "  ");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL", "not of the family");
  auto env = runtime_model_env();
  ASSERT_TRUE(env);
  EXPECT_EQ(*env,
            (std::map<std::string, std::string>{{"NUVRA_RUNTIME_TEXT_MODEL_API_KEY", " sk "},
                                                {"NUVRA_RUNTIME_TEXT_MODEL_MODEL", "gpt-x"}}));
}

TEST_F(RuntimeModelEnvTest, ProjectionRepairLoadsTheConfigurationAndPlansNoRoutes) {
  auto plan = repair_provider_projection();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->routes.empty());
}

TEST_F(RuntimeModelEnvTest, AdmittedStepsNeedTheirAccountAndPlainThreadsGetThePlan) {
  namespace rt = runtime::nuvra_runtime;
  EXPECT_TRUE(load_model_env_for_current_step());
  EXPECT_EQ(rt::model_step_cancellation(), nullptr);
  {
    rt::ScopedModelStepAdmission admitted({"account-a"});
    auto env = load_model_env_for_current_step();
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().text(), "cloud_model_step_admission_failed");
    auto handle = std::make_shared<std::atomic<bool>>(false);
    {
      rt::ScopedManagedCredential partial({"account-a", std::nullopt, handle});
      EXPECT_EQ(rt::model_step_cancellation(), nullptr);
      rt::ScopedManagedCredential full({"account-a", std::pair{"ref", "gen"}, handle});
      EXPECT_EQ(rt::model_step_cancellation(), handle);
    }
    EXPECT_FALSE(rt::managed_credential_scope_snapshot());
  }
  EXPECT_FALSE(rt::has_model_step_admission());
}

}  // namespace
}  // namespace nuvra::commands::config
