// The runtime text model override from the process environment.
#include "commands/config/runtime_model_env.h"

#include <gtest/gtest.h>

#include "commands/config/config_paths.h"
#include "commands/config/openai_signin_model.h"
#include "platform/override.h"
#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/logging.h"

namespace nuvra::commands::config {
namespace {

// These tests cover three sources of the worker's text model: the override from the process
// environment, the repaired route plan, and the admission of a managed model step. The base
// fixture unsets the text model variables, so values from the host shell cannot decide a result.
// SigninRefreshTest adds a configuration whose primary is the sign-in model, stores a sign-in in
// the vault and registry, and can put a recording projection in place of the real one. The writer
// calls and the resulting plan then show whether a refresh ran.
class RuntimeModelEnvTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The map is a returned copy, so unsetting while looping is sound. Variables with blank values
    // are not in it and stay set, which does no harm because the override skips them too.
    for (const auto& [name, value] : runtime_text_model_environment()) env_.unset(name);
  }
};

TEST_F(RuntimeModelEnvTest, OverrideNeedsBothKeyAndModelAndSkipsBlankValues) {
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", " sk ");
  // A value of blanks counts as missing, so the key alone gives no override.
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "   ");
  EXPECT_EQ(runtime_model_env(), std::nullopt);
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "gpt-x");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", "  ");
  // This name lacks the prefix's trailing underscore, so it must not be collected.
  env_.set("NUVRA_RUNTIME_TEXT_MODEL", "not of the family");
  auto env = runtime_model_env();
  ASSERT_TRUE(env);
  // The key keeps its surrounding blanks because values are passed on untrimmed, while the blank
  // base URL is left out entirely.
  EXPECT_EQ(*env,
            (std::map<std::string, std::string>{{"NUVRA_RUNTIME_TEXT_MODEL_API_KEY", " sk "},
                                                {"NUVRA_RUNTIME_TEXT_MODEL_MODEL", "gpt-x"}}));
}

// With no configuration written by the test, loading still succeeds and yields an empty plan
// instead of an error.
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
    // No account is signed in here, so the admission itself fails; the call does not fall back to
    // the plan that a plain thread gets.
    auto env = load_model_env_for_current_step();
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().text(), "cloud_model_step_admission_failed");
    auto handle = std::make_shared<std::atomic<bool>>(false);
    {
      // Without the pair of strings a credential scope exposes no cancellation handle, even though
      // one was passed in. The complete scope opened inside it does.
      rt::ScopedManagedCredential partial({"account-a", std::nullopt, handle});
      EXPECT_EQ(rt::model_step_cancellation(), nullptr);
      rt::ScopedManagedCredential full({"account-a", std::pair{"ref", "gen"}, handle});
      EXPECT_EQ(rt::model_step_cancellation(), handle);
    }
    // Both credential scopes have ended here, while the outer admission is still open; the two are
    // tracked separately.
    EXPECT_FALSE(rt::managed_credential_scope_snapshot());
  }
  EXPECT_FALSE(rt::has_model_step_admission());
}

// Records the projection writers' calls; every writer reports "nothing changed".
class RecordingProjection : public OpenAiSigninProjection {
 public:
  Result<bool> project_auth_profile(std::string_view profile_id,
                                    const OpenAiSigninProfile& profile) const override {
    // The token is recorded so the test can tell that the secret stored in the vault reached the
    // writer.
    calls.push_back("profile " + std::string(profile_id) + " " + profile.access_token);
    return false;
  }
  Result<bool> project_provider_config(const OpenAiSigninProfile&) const override {
    calls.push_back("provider");
    return false;
  }
  Result<bool> prune_models_file() const override {
    calls.push_back("prune");
    return false;
  }
  Result<bool> remove_projection() const override {
    calls.push_back("remove");
    return false;
  }
  // The overridden writers are const, so the log they append to has to be mutable.
  mutable std::vector<std::string> calls;
};

class SigninRefreshTest : public RuntimeModelEnvTest {
 protected:
  void SetUp() override {
    RuntimeModelEnvTest::SetUp();
    // The sign-in model first (not configured as a provider here), then a usable fallback.
    testing::write_file(nuvra_runtime_config_file(), R"({
      "agents":{"defaults":{"model":{"primary":"openai-codex/gpt-5.6","fallbacks":["p/m"]},
        "models":{"openai-codex/gpt-5.6":{},"p/m":{}}}},
      "models":{"providers":{"p":{"baseUrl":"https://p.example","apiKey":"kp",
        "models":[{"id":"m","name":"M"}]}}}})");
  }
  // Writes the secret first, because the registry entry needs the reference that the write
  // returns. Both use generation 1.
  void connect_openai(std::string lifecycle = "connected", bool with_refresh_token = true) {
    namespace rt = runtime::nuvra_runtime;
    rt::ProviderSecretValue secret;
    secret.access_token = "at-1";
    if (with_refresh_token) secret.refresh_token = "rt-1";
    auto ref = rt::write_connection_secret("openai", 1, secret);
    ASSERT_TRUE(ref);
    rt::ProviderAuthRegistry registry;
    rt::ProviderCapabilityState state;
    state.provider_id = "openai";
    state.auth_mode = rt::ProviderAuthMode::kOauth;
    // The text must be a name the enum can be read from, since the result is dereferenced
    // unchecked.
    state.lifecycle_state = *from_json_text<rt::ProviderLifecycleState>("\"" + lifecycle + "\"");
    state.generation = 1;
    state.updated_at = "t";
    state.auth = rt::ProviderAuthSnapshot{};
    state.auth->account_email = "a@example.com";
    state.auth->secret_ref = *ref;
    registry.providers["openai"] = state;
    ASSERT_TRUE(rt::write_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  }
};

TEST_F(SigninRefreshTest, AConnectedSignInIsProjectedAndThePlanMadeAgain) {
  connect_openai();
  RecordingProjection projection;
  platform::ScopedOverride<const OpenAiSigninProjection> use(projection);
  auto plan = repair_provider_projection();
  ASSERT_TRUE(plan) << plan.error().text();
  // The profile id joins "openai-codex:" and the account email. The order is fixed too: profile,
  // provider entry, then pruning.
  EXPECT_EQ(projection.calls, (std::vector<std::string>{"profile openai-codex:a@example.com at-1",
                                                        "provider", "prune"}));
  ASSERT_EQ(plan->routes.size(), 1u);
  // The writers changed nothing, so the second plan still has only the fallback as a route,
  // although the primary reference keeps naming the sign-in model.
  EXPECT_EQ(plan->routes[0].model_ref, "p/m");
  EXPECT_EQ(plan->primary_model_ref, "openai-codex/gpt-5.6");
}

// An expired sign-in must not touch the projection, yet the plan is still returned.
TEST_F(SigninRefreshTest, NoRefreshWithoutAConnectedSignIn) {
  connect_openai("token_expired");
  RecordingProjection projection;
  platform::ScopedOverride<const OpenAiSigninProjection> use(projection);
  auto plan = repair_provider_projection();
  ASSERT_TRUE(plan);
  EXPECT_TRUE(projection.calls.empty());
  EXPECT_EQ(plan->routes.size(), 1u);
}

TEST_F(SigninRefreshTest, AFailedRefreshIsLoggedAndTheFirstPlanStands) {
  // The missing refresh token is what makes the refresh fail; the lifecycle is still "connected",
  // so it is attempted.
  connect_openai("connected", false);
  log::CaptureSink logs("warn");
  auto plan = repair_provider_projection();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->routes.size(), 1u);
  std::vector<std::string> warnings;
  for (const auto& r : logs.records()) warnings.push_back(r.target + " " + r.message);
  // Comparing the whole list also proves that the failure is logged exactly once.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "nuvra::commands::config::ai_config [Nuvra Runtime] provider projection "
                          "repair failed before loading model env: OpenAI OAuth secret 缺少 "
                          "refresh token"}));
}

}  // namespace
}  // namespace nuvra::commands::config
