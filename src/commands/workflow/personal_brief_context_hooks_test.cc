// The program's private brief context hooks over a real data directory: the role scope of the
// personal agents, the projection, the pinned route resolved again, and the model destination
// of the configured chat route.
#include "commands/workflow/personal_brief_context_hooks.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/connectors/projection_reads.h"
#include "domain/company/personal_agent_scope.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace svc = domain::connectors::service;
namespace records = domain::connectors::records;

// Accepts exactly project p1 with role r1, and only when the scope is required. The counter is
// mutable because the overridden method is const, and it lets a test see how often the hooks
// asked.
class AcceptingAgents : public PersonalAgentServices {
 public:
  mutable int scope_checks = 0;
  Status check_personal_agent_role_scope(storage::Connection&,
                                         const std::optional<std::string>& project_id,
                                         const std::optional<std::string>& role_id,
                                         bool required) const override {
    ++scope_checks;
    if (project_id != "p1" || role_id != "r1" || !required) return fail("not_this_role");
    return ok();
  }
};

class BriefContextHooksTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Migrations are reset before they are registered again, and the projection freshness is reset
    // as well, so that a test does not lean on what an earlier one left in the process.
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    connectors::reset_connection_projection_freshness_for_testing();
  }
  // Fills only resolve_route, which is the one member program_private_brief_context_hooks takes
  // from the runner.
  svc::ConnectionActionServices runner_answering(
      std::function<
          Result<records::ResolvedConnectionRoute>(const svc::ExecuteConnectionCapabilityInput&)>
          resolve) {
    svc::ConnectionActionServices runner;
    runner.resolve_route = std::move(resolve);
    return runner;
  }
  // Goes in through the service's entry point rather than calling hooks.resolve_route directly, so
  // the entry's own role check is exercised too. Project and role are fixed to the pair
  // AcceptingAgents admits.
  Result<records::ResolvedConnectionRoute> resolve(const svc::PrivateBriefContextHooks& hooks,
                                                   const svc::PrivateBriefConnectionPin& pin,
                                                   std::string capability) {
    return svc::resolve_private_brief_context(
        hooks, svc::PrivateBriefContextRequest{pin, "p1", "r1", std::move(capability), nullptr});
  }
};

// The first two values are the instance and the resource; the pinned-request test expects them
// back as target_instance_id and as the single entry of resource_refs.
svc::PrivateBriefConnectionPin model_pin() {
  return {"ai-provider:fake", "ai-provider:fake:model:m1", "g1", "t", std::nullopt};
}

TEST_F(BriefContextHooksTest, TheRoleScopeIsThePersonalAgentsAndPassesUnchanged) {
  // A role that is no personal agent of the owner: the scope's own refusal, never a read.
  int resolved = 0;
  // Uses the program's real agent service, not the accepting fake, so the refusal comes from the
  // actual scope rule.
  auto hooks = program_private_brief_context_hooks(
      personal_agent_services(),
      runner_answering([&](const auto&) -> Result<records::ResolvedConnectionRoute> {
        ++resolved;
        return fail("unexpected");
      }));
  auto out = resolve(hooks, model_pin(), "chat.generate");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), domain::company::kPersonalScopeRequired);
  // A zero count shows that the refusal came before route resolution.
  EXPECT_EQ(resolved, 0);
}

TEST_F(BriefContextHooksTest, ThePinnedRequestIsResolvedAgainAndItsFailureHidden) {
  AcceptingAgents agents;
  std::optional<svc::ExecuteConnectionCapabilityInput> asked;
  auto hooks = program_private_brief_context_hooks(
      agents, runner_answering([&](const svc::ExecuteConnectionCapabilityInput& request)
                                   -> Result<records::ResolvedConnectionRoute> {
        // Keeps the request for the checks below and then fails, which ends the resolution here
        // without needing a believable route.
        asked = request;
        return fail("no grant covers this request");
      }));
  auto out = resolve(hooks, model_pin(), "chat.generate");
  ASSERT_FALSE(out);
  // The runner's own message must not come through; the caller sees one general code.
  EXPECT_EQ(out.error().text(), "personal_brief_route_unavailable");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->capability_id, "chat.generate");
  EXPECT_EQ(asked->project_id, "p1");
  EXPECT_EQ(asked->role_id, "r1");
  EXPECT_EQ(asked->target_instance_id, "ai-provider:fake");
  EXPECT_EQ(asked->resource_refs, std::vector<std::string>{"ai-provider:fake:model:m1"});
  // The pin names its instance and resource directly, so the request leaves the scope kind and the
  // connection name unset.
  EXPECT_FALSE(asked->scope_kind);
  EXPECT_FALSE(asked->target_connection_name);
  // Once at entry, once more inside the pinned route's resolution.
  EXPECT_EQ(agents.scope_checks, 2);

  // Another role is refused by the agents before any route is asked for.
  asked.reset();
  auto other = svc::resolve_private_brief_context(
      hooks, svc::PrivateBriefContextRequest{model_pin(), "p1", "r2", "chat.generate", nullptr});
  ASSERT_FALSE(other);
  // Unlike a route failure, the scope refusal keeps the text the agents gave it.
  EXPECT_EQ(other.error().text(), "not_this_role");
  // The earlier request was cleared, so a still empty value proves the runner was not called for
  // r2.
  EXPECT_FALSE(asked);
}

TEST_F(BriefContextHooksTest, TheModelDestinationIsTheConfiguredRoutesFingerprint) {
  // One provider with two models: m1 gives the first fingerprint, m2 the differing one at the end.
  ASSERT_TRUE(config::save_app_config(*json::parse(R"({"models":{"providers":{"fake":{
      "baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-x","api":"openai-completions",
      "models":[{"id":"m1","name":"M1"},{"id":"m2","name":"M2"}]}}}})")));
  AcceptingAgents agents;
  // An empty runner is enough, because model_fingerprint works from the configuration loader and
  // the given route and does not call resolve_route.
  auto hooks = program_private_brief_context_hooks(agents, {});
  records::ResolvedConnectionRoute route;
  route.connector_id = "ai-providers";
  route.capability_id = "chat.generate";
  route.instance.id = "ai-provider:fake";
  route.instance.connector_id = "ai-providers";
  // The providerId here and the modelId below match the names in the saved configuration, which is
  // what lets the route find its entry.
  route.instance.metadata_json = bj::object{{"providerId", "fake"}};
  records::ResourceHandle model;
  model.id = "ai-provider:fake:model:m1";
  model.metadata_json = bj::object{{"modelId", "m1"}};
  route.resource = model;
  auto fingerprint = hooks.model_fingerprint(route);
  ASSERT_TRUE(fingerprint) << fingerprint.error().text();
  auto brief_model = svc::personal_brief_model(program_brief_model_resolver_loader(), route);
  ASSERT_TRUE(brief_model) << brief_model.error().text();
  EXPECT_EQ(brief_model->provider_id, "fake");
  EXPECT_EQ(brief_model->model, "m1");
  // The hook's answer is checked against the same two steps done by hand: pick the model, then
  // fingerprint it.
  EXPECT_EQ(*fingerprint, svc::model_destination_fingerprint(*brief_model));
  // The key takes no part in the destination; another model is another destination.
  brief_model->api_key = "other";
  EXPECT_EQ(*fingerprint, svc::model_destination_fingerprint(*brief_model));
  // Only modelId changes while the resource id still ends in m1, so the new fingerprint shows that
  // the metadata selects the model.
  route.resource->metadata_json = bj::object{{"modelId", "m2"}};
  auto other = hooks.model_fingerprint(route);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(*other, *fingerprint);
}

}  // namespace
}  // namespace nuvra::commands::workflow
