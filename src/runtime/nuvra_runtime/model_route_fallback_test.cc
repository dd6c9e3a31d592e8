// Model route candidates and the ordered fallback over hand-written configuration documents.
#include "runtime/nuvra_runtime/model_route_fallback.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Builds small JSON configurations, resolves them, and compares the routes, reason codes and
// NUVRA_RUNTIME_TEXT_MODEL_* variables that come back. The candidate tests hand a sign-in registry
// in directly, while the OrderedFallbackTest cases run the whole resolver; two of those first
// write to the app database, or to the vault and the registry, that the resolver reads. JSON text
// goes through doc, which reports a parse error as a test failure and carries on with a null
// value. Some tests change one fixture step by step, so the order of their expectations matters.
bj::value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// Gives "<unset>" for a variable that is absent, so a test can tell a variable that was left out
// from one that was set to some text.
std::string env_of(const OrderedModelRoute& r, std::string_view suffix) {
  auto it = r.environment.find("NUVRA_RUNTIME_TEXT_MODEL_" + std::string(suffix));
  return it == r.environment.end() ? "<unset>" : it->second;
}

// Makes a registry with a single OAuth provider, enough to drive codex_route_state through its
// lifecycle and error cases.
ProviderAuthSnapshotMap registry_with(std::string id, std::string lifecycle,
                                      std::optional<std::string> last_error = std::nullopt) {
  ProviderCapabilityState s;
  s.provider_id = id;
  s.auth_mode = ProviderAuthMode::kOauth;
  // The lifecycle name is quoted into a JSON string and read by the enum's own JSON reader. The
  // result is dereferenced unchecked, so callers must pass a name that the enum knows.
  s.lifecycle_state = *from_json_text<ProviderLifecycleState>("\"" + lifecycle + "\"");
  // The auth snapshot has to exist before last_error can be stored in it on the next line.
  s.auth = ProviderAuthSnapshot{};
  s.auth->last_error = std::move(last_error);
  s.updated_at = "t";
  return {{id, s}};
}

// A reference splits at its first slash only: "openrouter/vendor/model" is provider "openrouter"
// with model "vendor/model". A reference whose provider has no baseUrl, that has no model part, or
// whose model is not listed gives no candidate.
TEST(ModelRouteCandidates, ReferencesResolveToTheirProviderModelOrNothing) {
  const bj::value config = doc(R"({"models":{"providers":{
      "openrouter":{"baseUrl":"https://or.example/api/","models":[{"id":"vendor/model"}]},
      "nobase":{"models":[{"id":"m"}]},
      "emptybase":{"baseUrl":"","models":[{"id":"m"}]},
      "anth":{"baseUrl":"https://a.example","api":"anthropic-messages","models":[{"id":"c"}]},
      "vid":{"baseUrl":"https://v.example","models":[{"id":"v","name":"Great Video"}]}}}})");
  auto c = resolve_model_route_candidate(config, "openrouter/vendor/model", nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->provider_id, "openrouter");
  EXPECT_EQ(c->model_id, "vendor/model");
  // The base ends in a slash and the endpoint still has a single one before "chat/completions".
  EXPECT_EQ(c->endpoint, "https://or.example/api/chat/completions");
  EXPECT_EQ(c->connection_id, "ai-provider:openrouter");
  // The slash inside the model id becomes a dash in the resource id, while model_id above keeps
  // it.
  EXPECT_EQ(c->resource_id, "ai-provider:openrouter:model:vendor-model");
  EXPECT_EQ(c->credential_ref, "model-config://openrouter/api-key");
  EXPECT_EQ(c->protocol, "openai_chat_completions");
  EXPECT_EQ(route_candidate_readiness(*c), std::nullopt);

  EXPECT_FALSE(resolve_model_route_candidate(config, "nobase/m", nullptr));
  EXPECT_FALSE(resolve_model_route_candidate(config, "openrouter", nullptr));
  EXPECT_FALSE(resolve_model_route_candidate(config, "openrouter/other", nullptr));
  c = resolve_model_route_candidate(config, "emptybase/m", nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->endpoint, "/chat/completions");

  // An unsupported protocol still yields a candidate, with an endpoint built as usual. It is the
  // status, and the readiness code derived from it, that keeps the route from being used.
  c = resolve_model_route_candidate(config, "anth/c", nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, RouteCandidateStatus::kProtocolUnsupported);
  EXPECT_EQ(c->state_detail, "unsupported_model_protocol:anthropic-messages");
  EXPECT_EQ(c->endpoint, "https://a.example/chat/completions");
  EXPECT_EQ(route_candidate_readiness(*c), "protocol_unsupported");

  c = resolve_model_route_candidate(config, "vid/v", nullptr);
  ASSERT_TRUE(c);
  // The configuration declares no capabilities, yet the model displayed as "Great Video" gets
  // video.generate in addition to chat.generate.
  EXPECT_EQ(c->capabilities, (std::vector<std::string>{"chat.generate", "video.generate"}));
}

TEST(ModelRouteCandidates, TheChatGptRouteFollowsTheSignInState) {
  struct Case {
    const char* base;
    const char* endpoint;
  };
  // Three shapes of base URL: one ending in "/codex" gets "/responses", one already ending in
  // "/codex/responses" only loses its trailing slash, and another base gets "/codex/responses" in
  // full.
  for (const Case& c : {Case{"https://x/backend/codex/", "https://x/backend/codex/responses"},
                        Case{"https://x/codex/responses/", "https://x/codex/responses"},
                        Case{"https://x/api", "https://x/api/codex/responses"}}) {
    // The doubled braces are fmt's escape for a literal brace; only the single "{}" takes the base
    // URL.
    const bj::value config = doc(fmt::format(
        R"({{"models":{{"providers":{{"openai-codex":{{"baseUrl":"{}",
           "api":"openai-codex-responses","models":[{{"id":"gpt"}}]}}}}}}}})",
        c.base));
    auto candidate = resolve_model_route_candidate(config, "openai-codex/gpt", nullptr);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->endpoint, c.endpoint);
    EXPECT_EQ(candidate->route_family, "chatgpt_codex");
    // A null registry means that nothing is known of the sign-in, so the route is reported as not
    // verified with a detail that names the missing state.
    EXPECT_EQ(candidate->status, RouteCandidateStatus::kNotVerified);
    EXPECT_EQ(candidate->state_detail, "codex_provider_auth_state_missing");
  }
  using S = RouteCandidateStatus;
  struct State {
    std::string lifecycle;
    std::optional<std::string> error;
    S status;
    const char* detail;
  };
  // Within the "error" lifecycle the stored error text picks the status: 429 means quota, 403
  // means entitlement, and other text such as "boom" falls back to plain unavailable. A
  // "connected" sign-in alone does not make the route ready.
  for (const State& s :
       {State{"error", "HTTP 429 Too Many", S::kQuotaExhausted, "codex_quota_exhausted"},
        State{"error", "403 forbidden", S::kEntitlementUnavailable,
              "codex_entitlement_unavailable"},
        State{"error", "boom", S::kUnavailable, "codex_route_unavailable"},
        State{"token_expired", {}, S::kOAuthExpired, "codex_oauth_expired"},
        State{"connected", {}, S::kNotVerified, "codex_route_not_verified"},
        State{"pending", {}, S::kNotVerified, "codex_route_not_verified"}}) {
    // The sign-in state is looked up under "openai", although the route's own provider id is
    // "openai-codex".
    const auto registry = registry_with("openai", s.lifecycle, s.error);
    RouteStateResult r = codex_route_state(&registry);
    EXPECT_EQ(r.status, s.status) << s.lifecycle;
    EXPECT_EQ(r.detail, s.detail) << s.lifecycle;
  }
  // Ready takes three things together: a connected lifecycle, a synced model catalog and a
  // projected provider. The "connected" case above has only the first and stays not verified.
  auto synced = registry_with("openai", "connected");
  synced.at("openai").model_catalog.sync_state = ProviderCatalogSyncState::kSynced;
  synced.at("openai").projection.openclaw_projected = true;
  EXPECT_EQ(codex_route_state(&synced).status, S::kReady);
}

// Walks through the conditions of the official route one at a time. Where several are unmet at
// once, the expected detail also fixes which check comes first.
TEST(ModelRouteCandidates, TheOfficialDeepseekRouteNeedsItsKeyInTheAuthStore) {
  auto state = [](const char* provider_extra, const char* model_api,
                  const ProviderAuthSnapshotMap* registry) {
    // Both arguments are spliced in behind an existing JSON member, so a non-empty one must begin
    // with a comma.
    const bj::value config = doc(fmt::format(
        R"({{"models":{{"providers":{{"deepseek-official":{{"baseUrl":"https://api.deepseek.com/"
           {},"models":[{{"id":"deepseek-chat"{}}}]}}}}}}}})",
        provider_extra, model_api));
    auto c = resolve_model_route_candidate(config, "deepseek-official/deepseek-chat", registry);
    EXPECT_TRUE(c);
    // A candidate without a state detail has no objection against it, which the helper shows as
    // "ready".
    return c ? c->state_detail.value_or("ready") : std::string();
  };
  // Starts as a connected API-key provider without a secret reference. The expectations below
  // depend on this shared snapshot being changed only at the points where it is assigned.
  ProviderAuthSnapshotMap connected;
  ProviderCapabilityState s;
  s.provider_id = "deepseek-official";
  s.auth_mode = ProviderAuthMode::kApiKey;
  s.lifecycle_state = ProviderLifecycleState::kConnected;
  s.updated_at = "t";
  s.auth = ProviderAuthSnapshot{};
  connected["deepseek-official"] = s;
  // The model names no api here, and the secret reference is missing too; the protocol mismatch is
  // the one reported.
  EXPECT_EQ(state("", "", &connected), "deepseek_official_protocol_mismatch");
  // A key written into the configuration is refused even though the provider is connected, and
  // this is reported ahead of the missing secret reference.
  EXPECT_EQ(state(R"(,"apiKey":"sk")", R"(,"api":"openai-completions")", &connected),
            "deepseek_official_raw_config_key_forbidden");
  EXPECT_EQ(state("", R"(,"api":"openai-completions")", nullptr), "deepseek_official_auth_missing");
  EXPECT_EQ(state("", R"(,"api":"openai-completions")", &connected),
            "deepseek_official_secret_ref_missing");
  // With the reference in place the last condition is met, so the same configuration that failed
  // just above now passes.
  connected["deepseek-official"].auth->secret_ref = ProviderSecretRef{"id", "t"};
  EXPECT_EQ(state("", R"(,"api":"openai-completions")", &connected), "ready");
  // The secret reference stays in the snapshot, which shows that a stored key does not count once
  // the provider is disconnected.
  connected["deepseek-official"].lifecycle_state = ProviderLifecycleState::kDisconnected;
  EXPECT_EQ(state("", R"(,"api":"openai-completions")", &connected),
            "deepseek_official_auth_not_connected");
  const bj::value elsewhere = doc(R"({"models":{"providers":{"deepseek-official":{
      "baseUrl":"https://proxy.example","models":[{"id":"deepseek-chat","api":"openai-completions"}]}}}})");
  // The snapshot is still disconnected at this point, yet the foreign host is what gets reported:
  // the endpoint is checked before the sign-in state.
  auto c = resolve_model_route_candidate(elsewhere, "deepseek-official/deepseek-chat", &connected);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state_detail, "deepseek_official_endpoint_mismatch");
}

class OrderedFallbackTest : public testing::TestEnvironment {};

// Positions count distinct usable references: a/x is 0, b/y is 1 and gone/z is 2. The repeats of
// a/x and the number 7 take no position, or gone/z would stand further back.
TEST_F(OrderedFallbackTest, ReferencesAreDeduplicatedAndKeepTheirPositions) {
  const bj::value config = doc(R"({
    "agents":{"defaults":{"model":{"primary":"a/x",
        "fallbacks":["a/x"," b/y ","",7,"a/x","gone/z"]}}},
    "models":{"providers":{
      "a":{"baseUrl":"https://a.example/v1/","models":[{"id":"x","reasoning":true,"contextWindow":64000}]},
      "b":{"baseUrl":"https://b.example","apiKey":" kb ","models":[{"id":"y"}]}}}})");
  OrderedFallbackRoutes plan = resolve_model_route_fallback(config, false);
  EXPECT_EQ(plan.primary_model_ref, "a/x");
  EXPECT_EQ(plan.source, "ai_config_ordered_fallback");
  ASSERT_EQ(plan.routes.size(), 1u);
  ASSERT_EQ(plan.unavailable.size(), 2u);
  EXPECT_EQ(plan.unavailable[0].model_ref, "a/x");
  // a/x resolves to a candidate, but its remote provider has no key, so it ends up among the
  // unavailable entries.
  EXPECT_EQ(plan.unavailable[0].reason, "credential_missing");
  EXPECT_EQ(plan.unavailable[0].position, 0u);
  EXPECT_EQ(plan.unavailable[1].model_ref, "gone/z");
  EXPECT_EQ(plan.unavailable[1].reason, "route_unavailable");
  EXPECT_EQ(plan.unavailable[1].position, 2u);
  // gone/z names a provider that is not configured, so there is no candidate to take a connection
  // id from.
  EXPECT_FALSE(plan.unavailable[1].connection_id);
  const OrderedModelRoute& b = plan.routes[0];
  EXPECT_EQ(b.model_ref, "b/y");
  EXPECT_EQ(env_of(b, "ROUTE_ORDER"), "1");
  // The configured key is " kb "; it is trimmed before it is used, and the fingerprint below is
  // computed over the trimmed form.
  EXPECT_EQ(env_of(b, "API_KEY"), "kb");
  EXPECT_EQ(env_of(b, "BASE_URL"), "https://b.example/v1");
  EXPECT_EQ(env_of(b, "MODEL"), "y");
  EXPECT_EQ(env_of(b, "REQUESTED_MODEL"), "y");
  EXPECT_EQ(env_of(b, "PROVIDER_ID"), "b");
  EXPECT_EQ(env_of(b, "PROTOCOL"), "openai_chat_completions");
  EXPECT_EQ(env_of(b, "CONNECTION_ID"), "ai-provider:b");
  EXPECT_EQ(env_of(b, "RESOURCE_ID"), "ai-provider:b:model:y");
  EXPECT_EQ(env_of(b, "ROUTE_FINGERPRINT"), b.fingerprint);
  EXPECT_EQ(b.fingerprint, model_route_fingerprint(b.candidate, "kb"));
  // Model y declares neither reasoning nor a context window, and the variables are then left out
  // instead of being given a default. The values declared by a/x must not leak into this route.
  EXPECT_EQ(env_of(b, "SUPPORTS_REASONING"), "<unset>");
  EXPECT_EQ(env_of(b, "CONTEXT_WINDOW"), "<unset>");
}

// None of these providers has an apiKey, yet the routes stay usable because the placeholder stands
// in for the key. The ollama entry gets it at a 10.x address, and the lm entry shows that the host
// is compared without regard to case.
TEST_F(OrderedFallbackTest, LocalProvidersGetThePlaceholderCredential) {
  const bj::value config = doc(R"({
    "agents":{"defaults":{"model":{"primary":"ollama/q","fallbacks":["lm/q","plain/q","far/q"]}}},
    "models":{"providers":{
      "ollama":{"baseUrl":"http://10.0.0.5:11434","models":[{"id":"q","reasoning":false}]},
      "lm":{"baseUrl":"HTTP://LOCALHOST:1234/v1","models":[{"id":"q","contextWindow":8192}]},
      "plain":{"baseUrl":"http://localhost","models":[{"id":"q"}]},
      "far":{"baseUrl":"http://localhostile.example","models":[{"id":"q"}]}}}})");
  OrderedFallbackRoutes plan = resolve_model_route_fallback(config, false);
  ASSERT_EQ(plan.routes.size(), 4u);
  for (const auto& r : plan.routes) EXPECT_EQ(env_of(r, "API_KEY"), "nuvra-local-provider");
  // A declared false is passed on as "false", which is distinct from leaving the variable unset.
  EXPECT_EQ(env_of(plan.routes[0], "SUPPORTS_REASONING"), "false");
  // A base that already ends in "/v1" is kept as written, upper case included.
  EXPECT_EQ(env_of(plan.routes[1], "BASE_URL"), "HTTP://LOCALHOST:1234/v1");
  EXPECT_EQ(env_of(plan.routes[1], "CONTEXT_WINDOW"), "8192");
  EXPECT_EQ(env_of(plan.routes[2], "BASE_URL"), "http://localhost/v1");
}

TEST_F(OrderedFallbackTest, StoredRouteHealthParksARouteOnlyWhenConsulted) {
  const bj::value config = doc(R"({
    "agents":{"defaults":{"model":{"primary":"a/x","fallbacks":["b/y"]}}},
    "models":{"providers":{
      "a":{"baseUrl":"https://a.example","apiKey":"ka","models":[{"id":"x"}]},
      "b":{"baseUrl":"https://b.example","apiKey":"kb","models":[{"id":"y"}]}}}})");
  // No failure has been recorded yet, so consulting the health parks nothing. This plan also
  // supplies the fingerprint for the observation below.
  const OrderedFallbackRoutes clear = resolve_model_route_fallback(config, true);
  ASSERT_EQ(clear.routes.size(), 2u);
  const bj::object& provider_a = config.at("models").at("providers").at("a").as_object();
  EXPECT_TRUE(model_route_health_allows(config, "a", "x", provider_a));
  storage::reset_app_migrations_for_testing();
  // The statements below create only the two connection tables; app_connection_route_health itself
  // comes from this migration, so it is registered before the database is opened.
  ASSERT_TRUE(register_route_health_migrations());
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  // The connection store's tables that the route health rows belong to.
  ASSERT_TRUE(db->exec(
      "CREATE TABLE app_connection_instances (id TEXT PRIMARY KEY, connector_id TEXT NOT NULL);"
      "CREATE TABLE app_connection_resources (id TEXT PRIMARY KEY, instance_id TEXT NOT NULL,"
      " connector_id TEXT NOT NULL);"
      "INSERT INTO app_connection_instances VALUES ('ai-provider:a', 'ai-providers');"
      "INSERT INTO app_connection_resources VALUES ('ai-provider:a:model:x', 'ai-provider:a',"
      " 'ai-providers');"));
  RouteFailureObservation o;
  o.instance_id = "ai-provider:a";
  o.resource_id = "ai-provider:a:model:x";
  o.connector_id = "ai-providers";
  o.state = RouteHealthState::kCoolingDown;
  o.error_kind = "rate_or_quota";
  // Far enough ahead that the cool-down is still running whenever the test is run.
  o.cooldown_until = "2200-01-01T00:00:00+00:00";
  // Health is looked up by fingerprint as well as by ids, so the row only counts for route a when
  // it carries the fingerprint of its present endpoint and key.
  o.route_fingerprint = clear.routes[0].fingerprint;
  auto recorded = record_route_health_failure(*db, o);
  ASSERT_TRUE(recorded) << recorded.error().text();

  const OrderedFallbackRoutes parked = resolve_model_route_fallback(config, true);
  ASSERT_EQ(parked.routes.size(), 1u);
  EXPECT_EQ(parked.routes[0].model_ref, "b/y");
  // b/y keeps order 1 although it is now the only route: a parked entry still holds its position.
  EXPECT_EQ(env_of(parked.routes[0], "ROUTE_ORDER"), "1");
  ASSERT_EQ(parked.unavailable.size(), 1u);
  EXPECT_EQ(parked.unavailable[0].reason, "cooldown_active");
  EXPECT_EQ(resolve_model_route_fallback(config, false).routes.size(), 2u);
  // The same stored health forbids choosing the route by its reference; an unknown route or a
  // changed key (another fingerprint) is not held back.
  EXPECT_FALSE(model_route_health_allows(config, "a", "x", provider_a));
  const bj::object& provider_b = config.at("models").at("providers").at("b").as_object();
  EXPECT_TRUE(model_route_health_allows(config, "b", "y", provider_b));
  EXPECT_TRUE(model_route_health_allows(config, "a", "nothing", provider_a));
  const bj::value rekeyed = doc(R"({"models":{"providers":{
      "a":{"baseUrl":"https://a.example","apiKey":"ka-2","models":[{"id":"x"}]}}}})");
  EXPECT_TRUE(model_route_health_allows(
      rekeyed, "a", "x", rekeyed.at("models").at("providers").at("a").as_object()));
  // Clears the registration again so that it does not carry over into other tests of the same
  // process.
  storage::reset_app_migrations_for_testing();
}

// The configuration has no apiKey, so the key can only come from the secret that the registry
// entry refers to.
TEST_F(OrderedFallbackTest, AnApiKeyConnectionIsReadFromTheVault) {
  ProviderSecretValue value;
  value.api_key = "sk-from-vault";
  // The secret is written for generation 1, and the registry entry below must carry the same
  // generation and provider id for the reference to be accepted.
  auto ref = write_connection_secret("deepseek-official", 1, value);
  ASSERT_TRUE(ref);
  ProviderAuthRegistry registry;
  ProviderCapabilityState s;
  s.provider_id = "deepseek-official";
  s.auth_mode = ProviderAuthMode::kApiKey;
  s.lifecycle_state = ProviderLifecycleState::kConnected;
  s.generation = 1;
  s.updated_at = "t";
  s.auth = ProviderAuthSnapshot{};
  s.auth->secret_ref = *ref;
  registry.providers["deepseek-official"] = s;
  ASSERT_TRUE(write_provider_auth_registry(provider_auth_registry_path(), registry));
  const bj::value config = doc(R"({
    "agents":{"defaults":{"model":{"primary":"deepseek-official/deepseek-chat"}}},
    "models":{"providers":{"deepseek-official":{"baseUrl":"https://api.deepseek.com",
      "models":[{"id":"deepseek-chat","api":"openai-completions"}]}}}})");
  OrderedFallbackRoutes plan = resolve_model_route_fallback(config, false);
  ASSERT_EQ(plan.routes.size(), 1u) << (plan.unavailable.empty() ? "" : plan.unavailable[0].reason);
  EXPECT_EQ(env_of(plan.routes[0], "API_KEY"), "sk-from-vault");
  // The model entry says nothing of reasoning, so this value does not come from the configuration.
  EXPECT_EQ(env_of(plan.routes[0], "SUPPORTS_REASONING"), "true");
  EXPECT_EQ(env_of(plan.routes[0], "BASE_URL"), "https://api.deepseek.com/v1");

  // A secret that went missing leaves the sign-in without a key: the route is unusable for want
  // of a credential, not sent keyless.
  ASSERT_TRUE(domain::connectors::secret_vault::delete_connection_secret(
      domain::connectors::secret_vault::open_connection_secret_vault(), ref->id));
  // The registry still lists the provider as connected with its reference; only the secret behind
  // it is gone.
  plan = resolve_model_route_fallback(config, false);
  EXPECT_TRUE(plan.routes.empty());
  ASSERT_EQ(plan.unavailable.size(), 1u);
  EXPECT_EQ(plan.unavailable[0].reason, "credential_missing");
}

// Encodes a claims object by hand, so that the token reader is tested against input not produced
// by the project's own base64 code.
TEST(ModelRouteFallbackHelpers, AccountIdsComeFromTheNamespacedClaim) {
  // {"https://api.openai.com/auth":{"chatgpt_account_id":" acc-1 "}} in URL-safe base64, unpadded.
  const std::string claims = R"({"https://api.openai.com/auth":{"chatgpt_account_id":" acc-1 "}})";
  std::string b64;
  {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char ch : claims) {
      // Old bits run off the top of the 32-bit accumulator, which does no harm: at most 12 low
      // bits are pending, 4 left over plus 8 new.
      acc = (acc << 8) | ch;
      bits += 8;
      while (bits >= 6) {
        // Takes the highest six pending bits. After the first byte, 8 bits are pending: one
        // character is written and 2 bits wait for the next byte.
        b64.push_back(kAlphabet[(acc >> (bits - 6)) & 63]);
        bits -= 6;
      }
    }
    // A remainder of 2 or 4 bits is filled with zeros on the right to make a last character. No
    // "=" follows, so the reader has to supply the padding itself.
    if (bits > 0) b64.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  }
  // Only the middle part is read, so "h" and "sig" need not be valid. The blanks around the id are
  // trimmed.
  EXPECT_EQ(chatgpt_account_id_from_token("h." + b64 + ".sig"), "acc-1");
  EXPECT_EQ(chatgpt_account_id_from_token("no-dots"), std::nullopt);
  EXPECT_EQ(chatgpt_account_id_from_token("h.!!!.s"), std::nullopt);
  // Blanks and the trailing slash go, and a "/v1" that is already there is not added twice.
  EXPECT_EQ(ensure_v1_base_url(" https://x/v1/ "), "https://x/v1");
  EXPECT_EQ(ensure_v1_base_url("https://x/api"), "https://x/api/v1");
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
