// The AI provider catalog: actions that follow the configured models, one instance per
// provider, one resource per model, and the placeholder of an unconfigured program.
#include "domain/connectors/catalog/ai_provider_adapter.h"

#include <gtest/gtest.h>

#include <map>

#include <boost/json/object.hpp>

#include "runtime/nuvra_runtime/model_route_candidates.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Feeds small provider configurations to ai_provider_catalog and checks the definition, instances
// and resources that come back. The fixture parses a text into its config, builds a context over
// its own members and uses an endpoint check that accepts the key "openai" alone, whatever the
// address. The last test builds its own context instead, to add a managed route callback that
// records what it is asked. The configuration texts must be valid JSON, since the parse result is
// dereferenced directly.
struct AiFixture {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  ConnectorCatalogContribution run(std::string_view config_text) {
    config = *json::parse(config_text);
    return ai_provider_catalog(
        ProjectionContext{config, mcp, registry,
                          [](std::string_view key, std::string_view) { return key == "openai"; }});
  }
};

// Keeps the order of the definition's capabilities, so comparing lists checks their order as well
// as their content.
std::vector<std::string> capabilities_of(const ConnectorDefinition& d) {
  std::vector<std::string> out;
  for (const auto& a : d.capabilities) out.push_back(a.capability_id);
  return out;
}

TEST(AiProviderCatalog, WithoutProvidersOnlyThePlaceholderStands) {
  AiFixture f;
  auto c = f.run("{}");
  ASSERT_EQ(c.instances.size(), 1u);
  EXPECT_EQ(c.instances[0].id, "ai-provider:default");
  EXPECT_EQ(c.instances[0].status, "not-configured");
  EXPECT_TRUE(c.resources.empty());
  EXPECT_EQ(c.definitions.at(0).status, "not-configured");
  EXPECT_EQ(capabilities_of(c.definitions.at(0)), std::vector<std::string>{"chat.generate"});

  // An empty providers object differs from a missing one: no placeholder instance, yet the same
  // "not-configured" status.
  auto empty = f.run(R"({"models":{"providers":{}}})");
  EXPECT_TRUE(empty.instances.empty());
  EXPECT_EQ(empty.definitions.at(0).status, "not-configured");
}

TEST(AiProviderCatalog, ActionsFollowWhatTheModelsCanDo) {
  // The full list is expected, so an action too many fails a case just as a missing one does. The
  // cases "visual review" and "image input on another api" have the same image input and differ in
  // protocol, which alone decides the two visual actions.
  struct Case {
    std::string name;
    std::string providers;
    std::vector<std::string> expected;
  } cases[] = {
      {"video by name",
       R"({"p":{"models":[{"id":"seedance-1"}]}})",
       {"chat.generate", "video.generate"}},
      {"visual review",
       R"({"p":{"api":"openai-completions","models":[{"id":"m","input":["text","image"]}]}})",
       {"chat.generate", "video.visual_critic.review", "video.visual_director.plan",
        "image.generate"}},
      {"image input on another api",
       R"({"p":{"api":"other","models":[{"id":"m","input":["text","image"]}]}})",
       {"chat.generate", "image.generate"}},
      {"embedding by type",
       R"({"p":{"models":[{"id":"e","capability_type":"Embedding"}]}})",
       {"chat.generate", "embedding.generate"}},
      {"inputs in any letter case",
       R"({"p":{"api":"openai-completions","models":[{"id":"m","input":["Text","IMAGE"]}]}})",
       {"chat.generate", "video.visual_critic.review", "video.visual_director.plan",
        "image.generate"}},
      {"video input in capitals",
       R"({"p":{"models":[{"id":"m","input":["VIDEO"]}]}})",
       {"chat.generate", "video.generate"}},
      {"model protocol with blanks around it",
       R"({"p":{"api":"other","models":[{"id":"m","api":" openai-responses ",)"
       R"("input":["text","image"]}]}})",
       {"chat.generate", "video.visual_critic.review", "video.visual_director.plan",
        "image.generate"}},
      {"protocol in capitals is another protocol",
       R"({"p":{"models":[{"id":"m","api":"Anthropic-Messages","input":["text","image"]}]}})",
       {"chat.generate", "image.generate"}},
      {"a blank provider key",
       R"({" ":{"api":"openai-completions",)"
       R"("models":[{"id":"m","input":["text","image"]}]}})",
       {"chat.generate", "image.generate"}},
      {"the provider key is not the model's words",
       R"({"video-image-embedding":{"models":[{"id":"m"}]}})",
       {"chat.generate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AiFixture f;
    // Wraps the case's providers in the configuration path, so each text in the table starts at
    // the provider keys.
    auto out = f.run(R"({"models":{"providers":)" + c.providers + "}}");
    EXPECT_EQ(capabilities_of(out.definitions.at(0)), c.expected);
  }
}

// Two providers with one and two models give two instances and three resources, in the order of
// the configuration. The first has an address, a model name and a padded id; the second has ids
// alone, to show the defaults.
TEST(AiProviderCatalog, EachProviderIsAnInstanceAndEachModelAResource) {
  AiFixture f;
  auto c = f.run(R"({"models":{"providers":{
      "openai":{"baseUrl":"https://api.openai.com/v1","models":[{"id":" gpt-x ","name":"GPT X"}]},
      "openai-codex":{"models":[{"id":"a"},{"id":"b"}]}}}})");
  ASSERT_EQ(c.instances.size(), 2u);
  const ConnectionInstance& openai = c.instances[0];
  EXPECT_EQ(openai.id, "ai-provider:openai");
  EXPECT_EQ(openai.display_name, "openai");
  EXPECT_EQ(openai.status, "configured");
  EXPECT_EQ(openai.auth_kind, "api-key");
  EXPECT_EQ(openai.config_summary, "1 configured model");
  // The value "supported" takes both a text baseUrl and the fixture's check accepting "openai".
  EXPECT_EQ(openai.metadata_json.at("supportStatus"), "supported");
  EXPECT_EQ(openai.metadata_json.at("baseUrl"), "https://api.openai.com/v1");
  const ConnectionInstance& codex = c.instances[1];
  EXPECT_EQ(codex.auth_kind, "oauth");
  EXPECT_EQ(codex.config_summary, "2 configured models");
  EXPECT_EQ(codex.metadata_json.at("productId"), "chatgpt_codex");
  // Legacy on two grounds: the entry has no baseUrl, and the fixture's check does not accept its
  // key.
  EXPECT_EQ(codex.metadata_json.at("supportStatus"), "legacy");
  ASSERT_EQ(c.resources.size(), 3u);
  EXPECT_EQ(c.resources[0].id, "ai-provider:openai:model:gpt-x");
  EXPECT_EQ(c.resources[0].instance_id, "ai-provider:openai");
  EXPECT_EQ(c.resources[0].display_name, "GPT X");
  // The blanks around " gpt-x " are gone from the id, the reference and the metadata.
  EXPECT_EQ(c.resources[0].source_ref, "openai/gpt-x");
  EXPECT_EQ(c.resources[0].metadata_json.at("modelId"), "gpt-x");
  EXPECT_EQ(c.resources[0].metadata_json.at("providerId"), "openai");
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog

namespace nuvra::domain::connectors::catalog {
namespace {

// Checks the text of each state, then that the three route keys appear on one resource of three:
// the callback knows "openai-codex/known" and no other.
TEST(AiProviderCatalog, ManagedRouteValuesOnlyForTheCodexProvidersKnownRoutes) {
  using S = runtime::nuvra_runtime::RouteCandidateStatus;
  const struct {
    S state;
    const char* text;
  } texts[] = {
      {S::kReady, "available"},
      {S::kProtocolUnsupported, "connected_but_unsupported"},
      {S::kOAuthExpired, "authentication_expired"},
      {S::kQuotaExhausted, "quota_exhausted"},
      {S::kUnavailable, "route_unavailable"},
      // Held back by its entitlement, the route cannot be used: never "available".
      {S::kEntitlementUnavailable, "route_unavailable"},
      {S::kNotVerified, "catalog_stale"},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(managed_route_availability_text(t.state), bj::value(t.text)) << t.text;
  }

  const bj::value config = *json::parse(R"({"models":{"providers":{
      "openai-codex":{"models":[{"id":"known"},{"id":"unknown"}]},
      "other":{"models":[{"id":"known"}]}}}})");
  const bj::value mcp = bj::object();
  const auth::ConnectionAuthRegistry registry;
  std::vector<std::string> asked;
  // No endpoint check is set here; the adapter tests for one before calling it, so the providers
  // simply count as legacy.
  ProjectionContext context{config, mcp, registry};
  context.managed_catalog_route =
      [&asked](std::string_view ref) -> std::optional<ManagedCatalogRoute> {
    asked.emplace_back(ref);
    if (ref != "openai-codex/known") return std::nullopt;
    return ManagedCatalogRoute{"codex_responses", "direct_http", S::kOAuthExpired};
  };
  const ConnectorCatalogContribution c = ai_provider_catalog(context);
  // Both models of "openai-codex" are asked for, in order, and "other/known" never is, though its
  // model has the same id.
  EXPECT_EQ(asked, (std::vector<std::string>{"openai-codex/known", "openai-codex/unknown"}));
  // The pointers lead into c.resources, so c must stay unchanged while the map is used. A size of
  // 3 shows that no two of the models share a reference.
  std::map<std::string, const bj::object*> by_ref;
  for (const auto& r : c.resources)
    by_ref[r.source_ref.value_or("")] = &r.metadata_json.as_object();
  ASSERT_EQ(by_ref.size(), 3u);
  const bj::object& known = *by_ref.at("openai-codex/known");
  EXPECT_EQ(known.at("protocol"), "codex_responses");
  EXPECT_EQ(known.at("executionMode"), "direct_http");
  EXPECT_EQ(known.at("availability"), "authentication_expired");
  // One lacks a route because the callback returned none, the other because its provider is not
  // asked about; both must omit the keys altogether.
  for (const char* ref : {"openai-codex/unknown", "other/known"}) {
    SCOPED_TRACE(ref);
    const bj::object& m = *by_ref.at(ref);
    EXPECT_FALSE(m.contains("protocol"));
    EXPECT_FALSE(m.contains("executionMode"));
    EXPECT_FALSE(m.contains("availability"));
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
