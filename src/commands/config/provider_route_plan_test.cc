// Providers saved through the commands, planned as worker routes, with the real provider auth
// registry and connection secret vault behind the official DeepSeek key.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/config/config_paths.h"
#include "commands/config/runtime_model_env.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "storage/migrations.h"
#include "storage_plane/state_layout.h"
#include "testing/commands/command_cases.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::config {
namespace {

namespace fs = std::filesystem;
namespace rt = runtime::nuvra_runtime;

// Joins the bytes of all regular files below root into one string, so a single find shows whether
// a key was written anywhere in the clear. A missing root gives an empty string. Directory
// iteration has no fixed order, so the result suits substring searches and not comparisons.
std::string files_text(const fs::path& root) {
  std::string out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out += s.str();
  }
  return out;
}

// Counts the secrets stored in the vault directory. The vault's own key file is also JSON and is
// left out by name, so a directory with vault-key.json and one other .json file counts as 1. A
// directory that does not exist yet counts as 0.
std::size_t envelopes() {
  std::size_t n = 0;
  const fs::path dir = storage_plane::connection_auth_secrets_dir();
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".json") && name != "vault-key.json") ++n;
  }
  return n;
}

class ProviderRoutePlanTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Migration registration outlives a single test, so it is reset before and after each one.
    // Otherwise the migrations ParkedRouteTest registers would still be there for the next test.
    storage::reset_app_migrations_for_testing();
    // A complete override in the shell's environment would make worker_model_plan skip the saved
    // providers. The function returns a copy of the variables, so unsetting them while looping
    // over the result is fine.
    for (const auto& [name, value] : runtime_text_model_environment()) env_.unset(name);
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // Saves the provider with one model. An empty key is sent as JSON null, and clear sets
  // clearApiKey, so ("", true) is the call that removes a stored key. The ASSERT returns from this
  // helper alone; the calling test carries on after a failed save.
  void save_deepseek(std::string_view key, bool clear = false) {
    const std::string args = fmt::format(
        R"({{"providerName":"deepseek","baseUrl":"https://api.deepseek.com/","apiKey":{},)"
        R"("apiType":"openai-completions","models":[{{"id":"deepseek-chat","name":"DS"}}],)"
        R"("clearApiKey":{}}})",
        key.empty() ? "null" : json::string_text(key), clear ? "true" : "false");
    auto saved = call("save_provider", args);
    ASSERT_TRUE(saved.ok) << saved.json;
  }
};

// Follows one key through its life: saved, replaced and cleared. Each stage checks both the number
// of vault entries and what the worker would be given, so the stages depend on running in this
// order.
TEST_F(ProviderRoutePlanTest, TheOfficialDeepseekKeyLivesOnlyInTheVaultAndReachesThePlan) {
  save_deepseek("sk-official-one");
  // The provider is saved under the name "deepseek" but is addressed as "deepseek-official" in
  // model references, in the registry and in the worker's environment.
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"deepseek-official/deepseek-chat"})").ok);
  // Nowhere in the clear: not in the document, the registry or any other file of the data
  // directory or the stand-in root.
  EXPECT_EQ(files_text(data_dir()).find("sk-official-one"), std::string::npos);
  EXPECT_EQ(files_text(standin_root()).find("sk-official-one"), std::string::npos);
  auto registry = rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
  ASSERT_TRUE(registry) << registry.error().text();
  const rt::ProviderCapabilityState& state = registry->providers.at("deepseek-official");
  EXPECT_EQ(state.lifecycle_state, runtime::nuvra_runtime::ProviderLifecycleState::kConnected);
  EXPECT_EQ(state.auth_mode, runtime::nuvra_runtime::ProviderAuthMode::kApiKey);
  EXPECT_EQ(state.generation, 1u);
  // The registry entry holds a reference to the secret and not the secret itself, which is why the
  // key can be absent from all files and still reach the plan.
  ASSERT_TRUE(state.auth && state.auth->secret_ref);
  EXPECT_EQ(state.auth->base_url, "https://api.deepseek.com");

  auto envs = worker_model_environments();
  ASSERT_TRUE(envs) << envs.error().text();
  ASSERT_EQ(envs->size(), 1u);
  EXPECT_EQ(envs->front().at("NUVRA_RUNTIME_TEXT_MODEL_API_KEY"), "sk-official-one");
  EXPECT_EQ(envs->front().at("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL"), "https://api.deepseek.com/v1");
  EXPECT_EQ(envs->front().at("NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID"), "deepseek-official");

  // A new key replaces the secret: the vault keeps only the current one.
  save_deepseek("sk-official-two");
  EXPECT_EQ(envelopes(), 1u);
  envs = worker_model_environments();
  ASSERT_TRUE(envs && envs->size() == 1u);
  EXPECT_EQ(envs->front().at("NUVRA_RUNTIME_TEXT_MODEL_API_KEY"), "sk-official-two");

  // Clearing the key disconnects the provider and deletes its secret; the route goes with it.
  save_deepseek("", true);
  EXPECT_EQ(envelopes(), 0u);
  // The plan is read directly because worker_model_environments would return just an empty list.
  // The plan also gives the reason: the primary model is still set, so its route is listed as
  // unavailable.
  auto plan = repair_provider_projection();
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->routes.empty());
  ASSERT_EQ(plan->unavailable.size(), 1u);
  EXPECT_EQ(plan->unavailable[0].reason, "route_unavailable");
}

TEST_F(ProviderRoutePlanTest, TheDesktopsOwnCompleteOverrideWinsOverThePlan) {
  auto saved =
      call("save_provider", R"({"providerName":"p","baseUrl":"https://p.example","apiKey":"kp",)"
                            R"("apiType":"openai-completions","models":[{"id":"m","name":"M"}],)"
                            R"("clearApiKey":false})");
  ASSERT_TRUE(saved.ok) << saved.json;
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"p/m"})").ok);
  auto envs = worker_model_environments();
  ASSERT_TRUE(envs && envs->size() == 1u);
  EXPECT_EQ(envs->front().at("NUVRA_RUNTIME_TEXT_MODEL_API_KEY"), "kp");
  // Key and model together make the override complete. From here on worker_model_plan returns
  // before it looks at the saved provider, which is still there and still primary.
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "own");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "own-model");
  envs = worker_model_environments();
  ASSERT_TRUE(envs && envs->size() == 1u);
  // Comparing the whole map shows that nothing of the saved provider, such as its base URL, is
  // mixed in. No context window is added either, since "own-model" is not in the catalogue.
  EXPECT_EQ(envs->front(),
            (std::map<std::string, std::string>{{"NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "own"},
                                                {"NUVRA_RUNTIME_TEXT_MODEL_MODEL", "own-model"}}));
}

// A route parked by its stored health ahead of the worker's route says when the plan comes out
// otherwise; one behind it, or one whose cool-down is over, does not.
struct ParkedRouteCase {
  // Also used as the generated test's name, so it must be unique within the suite and keep to
  // letters, digits and underscores.
  std::string name;
  std::string parked;  // "newer/m2" (the primary) or "older/m1" (its fallback)
  rt::RouteHealthState state;
  std::chrono::seconds left;           // of the cool-down, from now; negative when it is over
  std::vector<std::string> providers;  // of the worker's routes, in order
  // When true, the plan's replan_at must equal the end of the cool-down; when false, it must be
  // unset.
  bool replans;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name on
// failure in place of the raw bytes of the struct.
void PrintTo(const ParkedRouteCase& c, std::ostream* os) { *os << c.name; }

class ParkedRouteTest : public ProviderRoutePlanTest,
                        public ::testing::WithParamInterface<ParkedRouteCase> {
 protected:
  void SetUp() override {
    // The base set-up has to run first, as it resets the migrations and would undo the
    // registration below.
    ProviderRoutePlanTest::SetUp();
    // The connection store's tables, where route health lives.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_P(ParkedRouteTest, APlanSaysWhenARouteAheadOfItsFirstComesBack) {
  const ParkedRouteCase& c = GetParam();
  // Each provider is made primary right after it is saved, which leaves newer/m2 as the primary
  // and older/m1 as its fallback.
  for (auto [name, model] : {std::pair{"older", "m1"}, std::pair{"newer", "m2"}}) {
    auto saved = call("save_provider",
                      fmt::format(R"({{"providerName":"{}","baseUrl":"https://{}.example",)"
                                  R"("apiKey":"k-{}","apiType":"openai-completions",)"
                                  R"("models":[{{"id":"{}","name":"M"}}],"clearApiKey":false}})",
                                  name, name, name, model));
    ASSERT_TRUE(saved.ok) << saved.json;
    ASSERT_TRUE(call("set_primary_model", fmt::format(R"({{"modelId":"{}/{}"}})", name, model)).ok);
  }
  // The route health store keeps rows only for routes of known connection instances.
  auto instances = call("connection_list_instances");
  ASSERT_TRUE(instances.ok) << instances.json;
  // Resolved before a failure is recorded, so both routes are present and supply the connection
  // id, resource id and fingerprint that tie the stored health row to its route.
  auto healthy = repair_provider_projection();
  ASSERT_TRUE(healthy);
  ASSERT_EQ(healthy->routes.size(), 2u);
  // Taken once, so the recorded cool-down and the expected replan time come from the same instant.
  const Timestamp until = now() + c.left;
  for (const rt::OrderedModelRoute& route : healthy->routes) {
    if (route.model_ref != c.parked) continue;
    rt::RouteFailureObservation o{.instance_id = route.candidate.connection_id,
                                  .resource_id = route.candidate.resource_id,
                                  .connector_id = "ai-providers",
                                  .state = c.state,
                                  .error_kind = "server",
                                  .http_status = 500,
                                  .cooldown_until = format_rfc3339(until),
                                  .route_fingerprint = route.fingerprint};
    auto recorded = rt::record_route_health_failure(o);
    ASSERT_TRUE(recorded) << recorded.error().text();
  }

  auto plan = worker_model_plan();
  ASSERT_TRUE(plan) << plan.error().text();
  std::vector<std::string> providers;
  for (const auto& env : plan->environments) {
    providers.push_back(env.at("NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID"));
  }
  EXPECT_EQ(providers, c.providers);
  if (c.replans) {
    ASSERT_TRUE(plan->replan_at);
    // Compared as RFC 3339 text because the cool-down was stored in that form; any precision the
    // text does not carry would otherwise make equal times differ.
    EXPECT_EQ(format_rfc3339(*plan->replan_at), format_rfc3339(until));
  } else {
    // The dereference in the message is safe to write here, since GoogleTest evaluates the
    // streamed part when the check has failed, and then the value is present.
    EXPECT_FALSE(plan->replan_at) << format_rfc3339(*plan->replan_at);
  }
}

constexpr auto kCooling = rt::RouteHealthState::kCoolingDown;
constexpr auto kParked = rt::RouteHealthState::kRequiresAction;
using std::chrono::seconds;

// With newer/m2 parked, the worker starts at older, so the end of the cool-down is reported, for
// both states. With older/m1 parked, the worker's first route is unaffected and there is nothing
// to wait for. A cool-down that ended a second ago parks nothing, so both routes are back in
// order.
INSTANTIATE_TEST_SUITE_P(
    Parked, ParkedRouteTest,
    ::testing::Values(
        ParkedRouteCase{"primary_cooling", "newer/m2", kCooling, seconds(30), {"older"}, true},
        ParkedRouteCase{"primary_needs_action", "newer/m2", kParked, seconds(600), {"older"}, true},
        ParkedRouteCase{"fallback_cooling", "older/m1", kCooling, seconds(30), {"newer"}, false},
        ParkedRouteCase{
            "primary_cooled", "newer/m2", kCooling, seconds(-1), {"newer", "older"}, false}),
    [](const ::testing::TestParamInfo<ParkedRouteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nuvra::commands::config
