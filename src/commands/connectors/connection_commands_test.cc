// The connection commands through the real command table: instances from the projection, the
// API-key connect with its checks, grants, resources and routes, the overview, the read-only
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/core.h>

#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/connectors/api_key_connect.h"
#include "commands/connectors/connection_commands.h"
#include "commands/connectors/connection_test_support.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/service/audio_defaults.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "testing/commands/command_harness.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;
namespace service = domain::connectors::service;

// Drives the connection commands through CommandHarness, by command name and JSON argument text,
// and checks the JSON reply or the exact error text. Calls that must succeed go through ok();
// refusals read h.call(...).error() directly. Steps share state through the app database, the auth
// registry file, the saved config and the system mode, so their order inside a test matters: rows
// or config first, then the connect, then the grant, then whatever relies on them. The concurrency
// test leaves the command table aside and calls the connect and grant functions from threads.
class ConnectionCommandTest : public ConnectionsTest {
 protected:
  // Returns the parsed reply of a call that must succeed. gtest's ASSERT macros need a void
  // function, so a refusal is recorded with EXPECT, together with the command name and its output,
  // and a JSON null stands in for the reply.
  bj::value ok(nuvra::testing::CommandHarness& h, std::string command, std::string args = "{}") {
    auto out = h.call(command, args);
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.ok ? *json::parse(out.json) : bj::value(nullptr);
  }
  // A connection row of the test's own (not projection-managed, so refreshes leave it).
  void manual_instance(std::string id, std::string auth_kind, std::string metadata,
                       std::string status = "configured") {
    // Writes straight to the app database, past the commands. A failing ASSERT leaves this helper
    // but not the test that called it, which runs on without the row.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // Five values vary: id, display name, status, auth kind and metadata. The fixed capability
    // svc.read is the one the concurrency test grants. The metadata is where a test declares the
    // credential and config fields that the API-key connect checks its input against.
    auto s = db->prepare(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
        "updated_at) VALUES (?1, 'svc', 'app', 'provider-api', ?2, ?3, ?4, '[\"svc.read\"]', ?5, "
        "'t', 't')");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id));
    // The display name comes back in refusal texts: app:oauth is reported as "Svc app:oauth".
    ASSERT_TRUE(s->bind_text(2, "Svc " + id));
    ASSERT_TRUE(s->bind_text(3, status));
    ASSERT_TRUE(s->bind_text(4, auth_kind));
    ASSERT_TRUE(s->bind_text(5, metadata));
    ASSERT_TRUE(s->run());
  }
  // The registry as raw text, so a test can look for a string wherever it is nested. Both callers
  // read it after a connect that succeeded.
  std::string registry_text() const {
    return nuvra::testing::read_file(storage_plane::connection_auth_registry_file());
  }
};

// Keeps the order and any duplicates of the list, so comparing the result with an expected vector
// checks the sort order as well as the membership.
std::vector<std::string> ids_of(const bj::value& list) {
  std::vector<std::string> out;
  for (const bj::value& v : list.as_array()) out.emplace_back(v.at("id").as_string());
  return out;
}

// The instances a fresh data directory lists. The AI provider placeholder (kind "ai-provider")
// sorts before the apps, the Railway and Vercel delivery apps (kind "app-delivery") after them,
// Gmail (kind "app_connection"), then the messaging channels (kind "channel"),
// the local agent runtimes (kind "local-runtime"), the MCP registry (kind "mcp") and the vector
// stores (kind "vector-store"); the web search and speech apps by name. The built-in browser
// automation instance is always configured.
std::vector<std::string> fresh_instance_ids() {
  // The position of an entry is part of the expectation, since the tests compare whole vectors. A
  // new instance has to be added at its sorted place, and one added before app:custom-api:1 also
  // shifts the index 6 that the custom API test reads.
  return {"ai-provider:default",
          "app:alibaba_speech",
          "app:azure_speech",
          "app:brave",
          "app:browser_automation",
          "app:custom-api:1",
          "app:database:1",
          "app:deepgram",
          "app:elevenlabs",
          "app:smtp:1",
          "app:google-drive",
          "app:local_audio_runtime",
          "app:notion",
          "app:nuvra-managed",
          "app:nuvra-search",
          "app:openai_audio",
          "app:velkora_audio",
          "app:railway",
          "app:vercel",
          "app:twochat",
          // The provider pool's action-ready providers, by display name ("7shifts" first).
          "app:seven_shifts",
          "app:abuseipdb",
          "app:abyssale",
          "app:accredible",
          "app:activecampaign",
          "app:adafruit_io",
          "app:adyen",
          "app:affinda",
          "app:affinity",
          "app:agentmail",
          "app:ahrefs",
          "app:aircall",
          "app:airtable",
          "app:aws_s3",
          "app:amplitude",
          "app:apollo",
          "app:asana",
          "app:ashby",
          "app:attio",
          "app:ayrshare",
          "app:bamboohr",
          "app:bannerbear",
          "app:beehiiv",
          "app:bettercontact",
          "app:bigcommerce",
          "app:bitbucket",
          "app:bitly",
          "app:bitrise",
          "app:box",
          "app:brandfetch",
          "app:brave_search",
          "app:brevo",
          "app:brex",
          "app:calendly",
          "app:canva",
          "app:clickup",
          "app:clockify",
          "app:cloudconvert",
          "app:cloudflare",
          "app:cloudinary",
          "app:coda",
          "app:cohere",
          "app:coinbase",
          "app:confluence",
          "app:contentful",
          "app:customer_io",
          "app:datadog",
          "app:discord",
          "app:docker_hub",
          "app:docugenerate",
          "app:docuseal",
          "app:docusign",
          "app:documenso",
          "app:dropbox",
          "app:easypost",
          "app:elasticsearch",
          "app:figma",
          "app:fillout",
          "app:firehydrant",
          "app:firecrawl",
          "app:formbricks",
          "app:freshdesk",
          "app:freshservice",
          "app:front",
          "app:github",
          "app:gitlab",
          "app:gmail",
          "app:grafana_cloud",
          "app:greenhouse",
          "app:gusto",
          "app:hubspot",
          "app:intercom",
          "app:jira",
          "app:jumpcloud",
          "app:klaviyo",
          "app:launch_darkly",
          "app:linear",
          "app:linkedin",
          "app:mailchimp",
          "app:mailersend",
          "app:meta_ads",
          "app:microsoft_outlook",
          "app:miro",
          "app:mixpanel",
          "app:monday",
          "app:mongodb_atlas",
          "app:new_relic",
          "app:novu",
          "app:pagerduty",
          "app:pinterest",
          "app:pipedrive",
          "app:posthog",
          "app:quickbooks",
          "app:render",
          "app:salesforce",
          "app:sendgrid",
          "app:sentry",
          "app:servicenow",
          "app:shopify",
          "app:slack",
          "app:snowflake",
          "app:square",
          "app:stripe",
          "app:supabase",
          "app:tally",
          "app:tavily",
          "app:telnyx",
          "app:ticktick",
          "app:tiktok",
          "app:todoist",
          "app:toggl_track",
          "app:trello",
          "app:twilio",
          "app:typeform",
          "app:typefully",
          "app:wakatime",
          "app:webflow",
          "app:wordpress",
          "app:workable",
          "app:workday",
          "app:wrike",
          "app:xero",
          "app:zeplin",
          "app:zoom",
          "channel:apple_messages_business",
          "channel:discord",
          "channel:feishu",
          "channel:imessage_local",
          "channel:qqbot",
          "channel:slack",
          "channel:telegram",
          "channel:wechat",
          "channel:whatsapp",
          "agent.claude.local-default",
          "agent.codex.local-default",
          "agent.gemini.local-default",
          "agent.hermes.local-default",
          "agent.opencode.local-default",
          "agent.pi.local-default",
          "mcp:registry",
          "vector:chroma",
          "vector:pgvector",
          "vector:pinecone",
          "vector:qdrant",
          "vector:supabase",
          "vector:weaviate"};
}

TEST_F(ConnectionCommandTest, InstancesComeFromTheProjectionAndAreReadByTrimmedId) {
  nuvra::testing::CommandHarness h;
  const std::vector<std::string> expected = fresh_instance_ids();
  bj::value all = ok(h, "connection_list_instances");
  EXPECT_EQ(ids_of(all), expected);
  // An explicit null query has to act like a missing one: the full list in the same order.
  EXPECT_EQ(ids_of(ok(h, "connection_list_instances", R"({"query":null})")), expected);
  // Only the built-in search, browser automation and the launchable agent runtimes need
  // nothing to be configured.
  EXPECT_EQ(ids_of(ok(h, "connection_list_instances", R"({"query":{"status":"configured"}})")),
            (std::vector<std::string>{"app:browser_automation", "app:nuvra-search",
                                      "agent.claude.local-default", "agent.codex.local-default",
                                      "agent.gemini.local-default", "agent.hermes.local-default",
                                      "agent.pi.local-default"}));
  // The id is sent with spaces on both sides and still finds the row.
  bj::value one = ok(h, "connection_get_instance", R"({"instanceId":"  app:custom-api:1 "})");
  EXPECT_EQ(one.at("displayName"), "Custom API");
  EXPECT_EQ(one.at("lastTestResult"), nullptr);
  // An unknown id is a successful call with a null reply here, while connect, test and discovery
  // answer an unknown instance with an error.
  EXPECT_EQ(ok(h, "connection_get_instance", R"({"instanceId":"app:none"})"), nullptr);
  // The error tells a missing key from a value of the wrong type. The number 7 in the next call is
  // refused, not turned into the string "7".
  EXPECT_EQ(h.call("connection_get_instance").error(),
            "invalid args `instanceId` for command `connection_get_instance`: command "
            "connection_get_instance missing required key instanceId");
  EXPECT_EQ(h.call("connection_get_instance", R"({"instanceId":7})").error(),
            "invalid args `instanceId` for command `connection_get_instance`: invalid type: "
            "integer `7`, expected a string");
}

// One chain on a single instance: connect, list, grant, route, resource, discovery, overview. The
// later steps use what the earlier ones stored, so they cannot be reordered freely: the route, for
// one, needs the grant.
TEST_F(ConnectionCommandTest, ACustomApiConnectGrantAndRoute) {
  nuvra::testing::CommandHarness h;
  // The instance id, the key and the base URL are sent with spaces around them. The status below
  // shows the trimmed URL, and the vault read shows the trimmed key.
  bj::value status = ok(h, "connection_connect_api_key",
                        R"({"input":{"instanceId":" app:custom-api:1 ","apiKey":" sk-test-9911 ",)"
                        R"("connectionConfigValues":{"keyName":"X-Key"},)"
                        R"("baseUrl":" https://api.example.org/v1 ","tokenType":"header"}})");
  EXPECT_EQ(status.at("lifecycleState"), "connected");
  EXPECT_EQ(status.at("hasSecretRef"), true);
  EXPECT_EQ(status.at("tokenType"), "header");
  EXPECT_EQ(status.at("baseUrl"), "https://api.example.org/v1");
  EXPECT_EQ(status.at("scopes"), bj::array({"http.read", "http.write"}));
  // The key is in the vault only.
  EXPECT_EQ(registry_text().find("sk-test-9911"), std::string::npos);
  // The secret is looked up by instance id, generation and secret reference, the last two taken
  // from the connect's own status. A status that named a stale generation or reference would show
  // up here.
  auto secret = domain::connectors::auth::read_connection_secret(
      "app:custom-api:1", status.at("generation").to_number<std::uint64_t>(),
      {std::string(status.at("secretRefId").as_string()), ""});
  // Two conditions: the read itself succeeded, and it found a secret. The error text may be taken
  // only when the read failed, which is why the message is chosen by a conditional.
  ASSERT_TRUE(secret && *secret) << (secret ? "" : secret.error().text());
  EXPECT_EQ((*secret)->credential_values.at("apiKey"), "sk-test-9911");
  // The instance is configured now (the connect refreshed the rows) and the next is offered.
  // By kind, then display name: the AI provider placeholder first, then "Custom API" (the
  // next one) before the connected one.
  bj::value all = ok(h, "connection_list_instances");
  std::vector<std::string> expected = fresh_instance_ids();
  // In the fresh list app:custom-api:1 is at index 5. Inserting app:custom-api:2 in front of it
  // moves it to index 6, the index the checks below use.
  expected.insert(std::find(expected.begin(), expected.end(), "app:custom-api:1"),
                  "app:custom-api:2");
  EXPECT_EQ(ids_of(all), expected);
  EXPECT_EQ(all.at(6).at("status"), "configured");
  EXPECT_EQ(all.at(6).at("displayName"), "Custom API \xC2\xB7 api.example.org");
  // The whole object is compared, so savedConfig must hold the config value and nothing else, the
  // API key included.
  EXPECT_EQ(all.at(6).at("metadataJson").at("apiKey").at("savedConfig"),
            bj::object({{"keyName", "X-Key"}}));
  // A grant on its read capability and the route it gives.
  bj::value grant = ok(h, "connection_upsert_grant",
                       R"({"input":{"instanceId":"app:custom-api:1","capabilityId":"http.read",)"
                       R"("scopeKind":"capability","scopeId":"http.read"}})");
  EXPECT_EQ(grant.at("status"), "active");
  // The list is narrowed to this instance, and the size of one shows that the upsert stored a
  // single row.
  EXPECT_EQ(ok(h, "connection_list_grants", R"({"query":{"instanceId":"app:custom-api:1"}})")
                .as_array()
                .size(),
            1u);
  // The input names a capability and no instance, so the instance in the reply has to be found
  // through the grant made above.
  bj::value route = ok(h, "connection_resolve_route", R"({"input":{"capabilityId":"http.read"}})");
  EXPECT_EQ(route.at("instance").at("id"), "app:custom-api:1");
  EXPECT_EQ(route.at("instance").at("grantCount"), 1);
  // The grant has the scope kind "capability" with http.read as its scope id, so the match comes
  // from the requested capability itself and no resource is attached.
  EXPECT_EQ(route.at("scopeMatch").at("source"), "capabilityId");
  EXPECT_EQ(route.at("resource"), nullptr);
  // The missing field is inside the input object, but the error names the outer argument `input`
  // first and the field after it.
  EXPECT_EQ(h.call("connection_resolve_route", R"({"input":{}})").error(),
            "invalid args `input` for command `connection_resolve_route`: missing field "
            "`capabilityId`");
  // A manual resource, listed and then discovered.
  bj::value resource = ok(h, "connection_upsert_resource",
                          R"({"input":{"instanceId":"app:custom-api:1","kind":"Endpoint",)"
                          R"("displayName":"Orders","sourceRef":"/orders"}})");
  // The id of a manual resource is built from its parts: the instance id with colons turned into
  // hyphens (app:custom-api:1 gives app-custom-api-1), then the kind in lower case (Endpoint gives
  // endpoint), then "orders".
  EXPECT_EQ(resource.at("id"), "manual:app-custom-api-1:endpoint:orders");
  // The search ignores case: "ORDERS" finds the resource named "Orders". No instance is given, so
  // this is also the list without an instance filter.
  EXPECT_EQ(ids_of(ok(h, "connection_list_resources", R"({"query":{"search":"ORDERS"}})")),
            std::vector<std::string>{"manual:app-custom-api-1:endpoint:orders"});
  EXPECT_EQ(h.call("connection_list_resources", R"({"query":"x"})").error(),
            "invalid args `query` for command `connection_list_resources`: invalid type: string "
            "\"x\", expected struct ConnectionResourceListQuery");
  // Two different refusals: an instance that exists but whose connector has no discovery is
  // reported by its connector id, custom-api, while an unknown instance is reported by the
  // instance id that was sent.
  EXPECT_EQ(
      h.call("connection_discover_resources", R"({"input":{"instanceId":"app:custom-api:1"}})")
          .error(),
      "连接不支持资源发现: custom-api");
  EXPECT_EQ(h.call("connection_discover_resources", R"({"input":{"instanceId":"app:x"}})").error(),
            "连接实例不存在: app:x");
  // The overview lists the connection under its instance id.
  bj::value overview = ok(h, "connection_auth_overview");
  ASSERT_EQ(overview.at("connections").as_array().size(), 1u);
  EXPECT_EQ(overview.at("connections").at(0).at("displayName"), "app:custom-api:1");
  // An API-key connect finishes in one call and leaves no pending session behind.
  EXPECT_TRUE(overview.at("pendingSessions").as_array().empty());
}

// The rows differ in what their metadata declares, and the case table aims at one rule at a time.
// The refusals come first so that the missing registry file proves they wrote nothing; the
// connects that pass come last and reuse the same rows.
TEST_F(ConnectionCommandTest, ApiKeyRefusalsStoreNothing) {
  manual_instance("app:oauth", "oauth", "{}");
  // With a single credential field, a plain apiKey has one place to go, so this row accepts it.
  // The next row has two fields, and there the same apiKey is refused as an unknown field.
  manual_instance("app:one", "api-key", R"({"credentialFields":[{"key":"token"}]})");
  manual_instance("app:two", "api-key",
                  R"({"credentialFields":[{"key":"user"},{"key":"password","optional":true}]})");
  // Four kinds of config field: region can be filled from its default, tenant must be sent, note
  // may be left out, and baseUrl is declared here yet refused when sent among the config values.
  manual_instance("app:cfg", "api-key",
                  R"({"connectionConfig":[{"key":"region","defaultValue":" eu "},)"
                  R"({"key":"tenant"},{"key":"baseUrl"},{"key":"note","optional":true}]})");
  // The auth kind is oauth, as in app:oauth, but apiKeyFallback opens the API-key connect. Its one
  // token type, "none", is marked noKey and so needs no credential.
  manual_instance("app:nokey", "oauth",
                  R"({"apiKeyFallback":true,"credentialFields":[{"key":"secret"}],)"
                  R"("apiKeyTokenType":{"options":[{"value":"none","noKey":true}]}})");
  nuvra::testing::CommandHarness h;
  struct Case {
    std::string input;
    std::string expected;
  };
  // One byte over the limit. The 512-byte tenant further down is the longest value shown to pass.
  const std::string long_value(513, 'x');
  // Some cases depend on details. A credential with a blank name and one with a blank value are
  // both dropped, so the error is "required" and not "unknown field". In the raw string "a\tb" is
  // a JSON escape, which reaches the command as a real tab and is refused. The "bearer" type is
  // not the noKey option, so app:nokey then needs a credential like the others.
  const Case cases[] = {
      {R"({"instanceId":"  "})", "连接实例不能为空"},
      {R"({"instanceId":"app:none","apiKey":"k"})", "连接实例不存在: app:none"},
      {R"({"instanceId":"app:oauth","apiKey":"k"})", "Svc app:oauth 不支持 API Key 授权"},
      {R"({"instanceId":"app:one","credentialValues":{" ":"x","y":"  "}})",
       "[connection_credential_invalid] Connection credential is required."},
      {R"({"instanceId":"app:two","apiKey":"k"})",
       "[connection_credential_invalid] Unknown credential field: apiKey."},
      {R"({"instanceId":"app:two","credentialValues":{"password":"p"}})",
       "[connection_credential_invalid] Missing required credential field: user."},
      {R"({"instanceId":"app:cfg","apiKey":"k","connectionConfigValues":{"baseUrl":"https://x"}})",
       "[connection_config_invalid] Unknown connection config field: baseUrl."},
      {R"({"instanceId":"app:cfg","apiKey":"k","connectionConfigValues":{"tenant":")" + long_value +
           R"("}})",
       "[connection_config_invalid] Invalid connection config field: tenant."},
      {R"({"instanceId":"app:cfg","apiKey":"k","connectionConfigValues":{"tenant":"a\tb"}})",
       "[connection_config_invalid] Invalid connection config field: tenant."},
      {R"({"instanceId":"app:cfg","apiKey":"k"})",
       "[connection_config_invalid] Missing required connection config field: tenant."},
      {R"({"instanceId":"app:nokey","tokenType":"bearer"})",
       "[connection_credential_invalid] Connection credential is required."},
  };
  // The case holds just the inner object, and the loop wraps it in `input`. The input is streamed
  // into the message because otherwise a failure would not show which case it was.
  for (const Case& c : cases) {
    EXPECT_EQ(h.call("connection_connect_api_key", R"({"input":)" + c.input + "}").error(),
              c.expected)
        << c.input;
  }
  // The arguments are decoded before the instance is looked up: "a" is not an instance, yet the
  // error is about the number 5.
  EXPECT_EQ(h.call("connection_connect_api_key",
                   R"({"input":{"instanceId":"a","credentialValues":{"k":5}}})")
                .error(),
            "invalid args `input` for command `connection_connect_api_key`: invalid type: integer "
            "`5`, expected a string");
  // The error_code overload reports a filesystem error through ec instead of throwing. The check
  // must stay ahead of the first connect that succeeds, since that one creates the file.
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(storage_plane::connection_auth_registry_file(), ec));
  // What passes: the single field takes the key; a default is filled; 512 bytes pass; a no-key
  // token type stores the placeholder under the first field.
  EXPECT_EQ(
      ok(h, "connection_connect_api_key", R"({"input":{"instanceId":"app:one","apiKey":"k1"}})")
          .at("lifecycleState"),
      "connected");
  bj::value cfg =
      ok(h, "connection_connect_api_key",
         R"({"input":{"instanceId":"app:cfg","apiKey":"k","connectionConfigValues":{"tenant":")" +
             std::string(512, 'y') + R"("}}})");
  EXPECT_EQ(cfg.at("lifecycleState"), "connected");
  // The default " eu " is stored trimmed. The searched text includes the space after the colon, so
  // the check also depends on how the registry file is laid out.
  EXPECT_NE(registry_text().find(R"("region": "eu")"), std::string::npos) << registry_text();
  bj::value nokey = ok(h, "connection_connect_api_key",
                       R"({"input":{"instanceId":"app:nokey","tokenType":" none "}})");
  // The token type was sent as " none " and no key was sent, so the vault must hold the fixed
  // placeholder under "secret", the row's first credential field.
  auto secret = domain::connectors::auth::read_connection_secret(
      "app:nokey", nokey.at("generation").to_number<std::uint64_t>(),
      {std::string(nokey.at("secretRefId").as_string()), ""});
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ((*secret)->credential_values.at("secret"), "nuvra:no-key");
}

// The first refusals are made in writable mode. After the switch to read-only, the rest check that
// each write names its own action in the refusal and that reads and unsaved discovery still run.
TEST_F(ConnectionCommandTest, GrantRefusalsAndTheReadOnlyMode) {
  nuvra::testing::CommandHarness h;
  // The scope kind has spaces and mixed case, so the pairing refusal holds only if the kind is
  // normalized before it is compared. The same request is sent again after the mode switch.
  const std::string pairing =
      R"({"input":{"instanceId":"app:browser_automation",)"
      R"("capabilityId":"browser.capture.library","scopeKind":" Browser_PAIRING ",)"
      R"("scopeId":"paired:)" +
      std::string(64, 'a') + R"("}})";
  EXPECT_EQ(h.call("connection_upsert_grant", pairing).error(),
            "浏览器保存权限要在浏览器设置里确认");
  // For Gmail's message.read a role scope is refused with a code of its own. The capability is
  // padded with spaces, which must not let it slip past this rule.
  EXPECT_EQ(h.call("connection_upsert_grant",
                   R"({"input":{"instanceId":"app:gmail","capabilityId":" message.read ",)"
                   R"("scopeKind":"role","scopeId":"r"}})")
                .error(),
            "personal_brief_private_role_grant_required");
  EXPECT_EQ(h.call("connection_upsert_grant", R"({"input":{"instanceId":"a","scopeKind":"role"}})")
                .error(),
            "invalid args `input` for command `connection_upsert_grant`: missing field `scopeId`");
  // The checks below depend on this switch, so a failure here ends the test.
  ASSERT_TRUE(h.call("operations_set_system_mode", R"({"input":{"readOnly":true}})").ok);
  // The request that was refused for pairing above now gets the read-only refusal, which shows
  // that the guard runs before the pairing check.
  EXPECT_EQ(h.call("connection_upsert_grant", pairing).error(),
            "当前处于只读模式，已阻止写操作: connection.grant.upsert");
  // The instance "x" does not exist, and still the answer is the read-only one: the guard comes
  // before the instance lookup.
  EXPECT_EQ(
      h.call("connection_connect_api_key", R"({"input":{"instanceId":"x","apiKey":"k"}})").error(),
      "当前处于只读模式，已阻止写操作: connection.auth.api_key.connect");
  EXPECT_EQ(
      h.call("connection_start_oauth", R"({"input":{"instanceId":"channel:feishu"}})").error(),
      "当前处于只读模式，已阻止写操作: connection.auth.oauth.start");
  EXPECT_EQ(h.call("connection_auth_refresh", R"({"instanceId":"app:google-drive"})").error(),
            "当前处于只读模式，已阻止写操作: connection.auth.refresh");
  EXPECT_EQ(h.call("connection_upsert_resource",
                   R"({"input":{"instanceId":"x","kind":"k","displayName":"d"}})")
                .error(),
            "当前处于只读模式，已阻止写操作: connection.resource.upsert");
  // With persist set to true the discovery counts as a write and is stopped by the guard. The two
  // calls after it get as far as the instance lookup and fail there instead.
  EXPECT_EQ(
      h.call("connection_discover_resources", R"({"input":{"instanceId":"x","persist":true}})")
          .error(),
      "当前处于只读模式，已阻止写操作: connection.resource.discover");
  // A discovery that stores nothing (no "persist", or false) runs in read-only mode.
  EXPECT_EQ(h.call("connection_discover_resources", R"({"input":{"instanceId":"x"}})").error(),
            "连接实例不存在: x");
  EXPECT_EQ(
      h.call("connection_discover_resources", R"({"input":{"instanceId":"x","persist":false}})")
          .error(),
      "连接实例不存在: x");
  // Reads still answer.
  EXPECT_TRUE(h.call("connection_auth_overview").ok);
  EXPECT_TRUE(h.call("connection_list_grants").ok);
}

// Sixteen threads write to the shared auth registry and grant store, each on an instance of its
// own. The expected totals are therefore exact, and an update overwritten by another thread would
// show as a count below 16.
TEST_F(ConnectionCommandTest, SixteenConcurrentConnectsAndGrantsLoseNothing) {
  for (int i = 0; i < 16; ++i) manual_instance(fmt::format("app:svc{}", i), "api-key", "{}");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The
    // counter is captured by reference, which holds because the threads are joined before it goes
    // out of scope.
    threads.emplace_back([&, i] {
      ConnectionApiKeyConnectInput in;
      in.instance_id = fmt::format("app:svc{}", i);
      in.api_key = fmt::format("key-{}", i);
      // A failure is recorded without leaving the thread, so the grant is still tried after a
      // refused connect and both errors are seen.
      if (auto r = connect_connection_api_key(in); !r) {
        ++failures;
        ADD_FAILURE() << r.error().text();
      }
      domain::connectors::store::UpsertConnectionGrantInput grant;
      grant.instance_id = in.instance_id;
      grant.capability_id = "svc.read";
      grant.scope_kind = "capability";
      grant.scope_id = "svc.read";
      if (auto r = guarded_upsert_connection_grant(grant); !r) {
        ++failures;
        ADD_FAILURE() << r.error().text();
      }
    });
  }
  // The joins come before the counter, the registry and the grants are read, so the counts below
  // are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto registry = domain::connectors::auth::load_current_connection_auth_registry();
  ASSERT_TRUE(registry);
  int connected = 0;
  // The count is taken from the registry as loaded after the joins, not from the return values: a
  // connect may report success and still be lost to a later write.
  for (const auto& [id, state] : registry->connections) {
    if (state.lifecycle_state == domain::connectors::auth::ConnectionLifecycleState::kConnected) {
      ++connected;
    }
  }
  EXPECT_EQ(connected, 16);
  nuvra::testing::CommandHarness h;
  // No query is given, so the grants of the whole store are counted, and the sixteen made above
  // must be all there is.
  EXPECT_EQ(ok(h, "connection_list_grants").as_array().size(), 16u);
}

// Malformed inputs must fail while the arguments are read. The last call is well formed and gets
// past that point, which shows in the different error it returns.
TEST_F(ConnectionCommandTest, CapabilityInputsAreReadBeforeTheRunner) {
  nuvra::testing::CommandHarness h;
  EXPECT_EQ(h.call("connection_execute_capability", R"({"input":{"roleId":"r"}})").error(),
            "invalid args `input` for command `connection_execute_capability`: missing field "
            "`capabilityId`");
  // A null caller is refused, although a null inputJson is accepted in the last call of this test.
  EXPECT_NE(h.call("connection_execute_capability",
                   R"({"input":{"capabilityId":"c","invocationContext":{"caller":null}}})")
                .error()
                .find("invalid type: null"),
            std::string::npos);
  // Caller names are matched by exact case: "Chat" is unknown, while the lower-case "workflow" is
  // accepted in the ledger test.
  EXPECT_NE(h.call("connection_execute_capability",
                   R"({"input":{"capabilityId":"c","invocationContext":{"caller":"Chat"}}})")
                .error()
                .find("unknown variant `Chat`"),
            std::string::npos);
  // 4294967296 is 2^32, one more than a 32-bit unsigned number can hold. The last call sends
  // 4294967295, the largest value that fits.
  EXPECT_NE(h.call("connection_execute_capability",
                   R"({"input":{"capabilityId":"c","invocationContext":{"attempt":4294967296}}})")
                .error()
                .find("invalid"),
            std::string::npos);
  // A readable input goes to the runner, which finds no connection for it.
  EXPECT_TRUE(h.call("connection_execute_capability",
                     R"({"input":{"capabilityId":"c","inputJson":null,)"
                     R"("invocationContext":{"attempt":4294967295}}})")
                  .error()
                  .starts_with("未找到 capability=c "));
}

// Restores the program's executor when a test leaves.
struct ExecutorScope {
  // The executor is set for the whole program, and the ledger test installs one that refers to a
  // local variable. The destructor also runs when an ASSERT or an exception ends the test early,
  // so that executor does not stay behind for later tests.
  ~ExecutorScope() { service::set_default_connection_action_executor(nullptr); }
};

// Shows what the idempotency key decides: a repeated key is answered from the kept outcome, failed
// or succeeded, and a new key reaches the executor.
TEST_F(ConnectionCommandTest, ExecuteCapabilityRunsThroughTheLedger) {
  nuvra::testing::CommandHarness h;
  ok(h, "connection_connect_api_key",
     R"({"input":{"instanceId":"app:custom-api:1","apiKey":"sk-test-1",)"
     R"("baseUrl":"https://api.example.org/v1","tokenType":"bearer"}})");
  bj::value grant = ok(h, "connection_upsert_grant",
                       R"({"input":{"instanceId":"app:custom-api:1","capabilityId":"http.read",)"
                       R"("scopeKind":"capability","scopeId":"http.read"}})");
  // Sent twice without change. The key k1 ties the second call to the outcome of the first.
  const std::string call = R"({"input":{"capabilityId":"http.read","inputJson":{"path":"/orders"},)"
                           R"("invocationContext":{"caller":"workflow","idempotencyKey":"k1"}}})";
  // Declared before the first executor is installed, so leaving the test from here on resets it.
  ExecutorScope restore;
  // Refused before anything reaches a provider, and kept as failed.
  service::set_default_connection_action_executor(
      [](const service::ConnectionActionEnv&, const ExecuteConnectionCapabilityInput&,
         const domain::connectors::records::ResolvedConnectionRoute&,
         const bj::value&) -> service::ExecutorOutcome {
        return std::unexpected(
            service::ExecutorFailure{"not here", service::DispatchClass::kNotDispatched});
      });
  // The first call passes on the executor's own message. The second has the same key and gets the
  // kept failure, recognizable by the terminal_failed code in front of the same message.
  EXPECT_EQ(h.call("connection_execute_capability", call).error(), "not here");
  EXPECT_EQ(h.call("connection_execute_capability", call).error(),
            "[connection_action_terminal_failed] connection action failed: not here");

  // Counts the runs of the executor below, which tells a replayed result from a second execution.
  int calls = 0;
  service::set_default_connection_action_executor(
      [&](const service::ConnectionActionEnv&, const ExecuteConnectionCapabilityInput& in,
          const domain::connectors::records::ResolvedConnectionRoute& route,
          const bj::value&) -> service::ExecutorOutcome {
        ++calls;
        // The request carries no invocation id, so the one seen here was added by the runner
        // before it called the executor. The dereferences rely on the requests in this test
        // sending an invocationContext.
        EXPECT_TRUE(
            in.invocation_context->action_invocation_id->starts_with("connector-invocation-"));
        service::ConnectorActionResult r;
        r.capability_id = route.capability_id;
        // The route is handed back in the result, which is how the test can compare the grant id
        // in the reply with the grant it made.
        r.route = route;
        r.status = "succeeded";
        r.message = "read";
        r.output_json = bj::object{{"rows", bj::array{1, 2}}};
        r.detail_json = bj::object();
        return r;
      });
  // The request is the earlier one with the key k2. Under k1 the ledger would go on answering with
  // the kept failure.
  const std::string fresh =
      R"({"input":{"capabilityId":"http.read","inputJson":{"path":"/orders"},)"
      R"("invocationContext":{"caller":"workflow","idempotencyKey":"k2"}}})";
  bj::value result = ok(h, "connection_execute_capability", fresh);
  EXPECT_EQ(result.at("status"), "succeeded");
  EXPECT_EQ(result.at("route").at("grant").at("id"), grant.at("id"));
  // The same text again: the output is equal and the counter stays at 1, so the reply came from
  // the ledger and not from a second run.
  bj::value replay = ok(h, "connection_execute_capability", fresh);
  EXPECT_EQ(replay.at("outputJson"), result.at("outputJson"));
  EXPECT_EQ(calls, 1);
  // A pin on another grant is refused before the ledger.
  EXPECT_EQ(h.call("connection_execute_capability",
                   R"({"input":{"capabilityId":"http.read","invocationContext":)"
                   R"({"idempotencyKey":"k3","requiredGrantId":"other"}}})")
                .error(),
            "[connection_grant_changed] resolved connection grant does not match the "
            "caller-pinned grant");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace nuvra::commands::connectors

namespace nuvra::commands::connectors {
namespace {

// A test of an instance is recorded on its row. A provider from the config passes, an unconnected
// app gives a recorded negative result, and an unknown id is an error.
TEST_F(ConnectionCommandTest, AConfiguredProviderIsAnInstanceAndItsTestIsRecorded) {
  ASSERT_TRUE(config::save_app_config(*json::parse(R"({"models":{"providers":{"fake":{
      "baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-x","api":"openai-completions",
      "models":[{"id":"m1","name":"M1"}]}}}})")));
  // The config was changed behind the projection's back. Dropping its freshness makes the next
  // listing build the rows again, now with the provider.
  reset_connection_projection_freshness_for_testing();
  nuvra::testing::CommandHarness h;
  bj::value all = ok(h, "connection_list_instances");
  // The configured provider takes the first place, where a fresh directory lists
  // ai-provider:default.
  EXPECT_EQ(ids_of(all).front(), "ai-provider:fake");
  bj::value tested = ok(h, "connection_test_instance", R"({"instanceId":" ai-provider:fake "})");
  EXPECT_EQ(tested.at("id"), "ai-provider:fake");
  const bj::value& result = tested.at("lastTestResult");
  // This test starts no server for the provider, and the result still succeeds. The projectionOnly
  // flag marks it as judged from the projected row.
  EXPECT_EQ(result.at("success"), true);
  EXPECT_EQ(result.at("message"), "fake is connected and ready to use.");
  EXPECT_EQ(result.at("detailJson").at("projectionOnly"), true);
  // The row's test time and the time inside the result must be the same stamp, not two readings of
  // the clock.
  EXPECT_EQ(tested.at("lastTestedAt"), result.at("checkedAt"));
  // Read back, the stored result is the same.
  bj::value again = ok(h, "connection_get_instance", R"({"instanceId":"ai-provider:fake"})");
  // The complete result is compared, so a field lost or changed on its way through the database
  // would fail here.
  EXPECT_EQ(again.at("lastTestResult"), result);

  // An app that is not connected is not a command error: the call succeeds and the recorded result
  // carries success false with the reason.
  bj::value placeholder = ok(h, "connection_test_instance", R"({"instanceId":"app:custom-api:1"})");
  EXPECT_EQ(placeholder.at("lastTestResult").at("success"), false);
  EXPECT_EQ(placeholder.at("lastTestResult").at("message"), "Custom API is not connected yet.");
  EXPECT_EQ(h.call("connection_test_instance", R"({"instanceId":"app:none"})").error(),
            "连接实例不存在: app:none");
}

TEST_F(ConnectionCommandTest, ReadOnlyModeRefusesAConnectionTestBeforeAnythingIsWritten) {
  nuvra::testing::CommandHarness h;
  // Listing first puts the rows in place, so the refusal below concerns an instance that exists.
  ok(h, "connection_list_instances");
  // The mode is set by writing its state file, without the command that the grant test uses, so
  // the guard must pick it up from the file.
  nuvra::testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  EXPECT_EQ(h.call("connection_test_instance", R"({"instanceId":"app:custom-api:1"})").error(),
            "当前处于只读模式，已阻止写操作: connection.instance.test");
  // Back to writable before the row is read. The null result below then shows that the refused
  // test left nothing on the row.
  std::filesystem::remove(storage::state_system_mode_path());
  EXPECT_EQ(
      ok(h, "connection_get_instance", R"({"instanceId":"app:custom-api:1"})").at("lastTestResult"),
      nullptr);
}

}  // namespace
}  // namespace nuvra::commands::connectors

namespace nuvra::commands::connectors {
namespace {

// One configured document is discovered in four ways: without domains, with a Drive domain, with
// an empty domain list, and stored. The first three send persist false, so what the final list
// shows comes from the fourth.
TEST_F(ConnectionCommandTest, GoogleDiscoveryListsConfiguredItemsAndStoresThemWhenAsked) {
  ASSERT_TRUE(config::save_app_config(*json::parse(
      R"({"appConnections":{"google":{"documents":[{"id":"Doc 1","name":"Plan"}]}}})")));
  reset_connection_projection_freshness_for_testing();
  nuvra::testing::CommandHarness h;
  // No domains are named, so the report is built from the configured items and no remote listing
  // is tried, as remoteDiscoveryAttempted confirms.
  bj::value report = ok(h, "connection_discover_resources",
                        R"({"input":{"instanceId":"app:google-drive","persist":false}})");
  EXPECT_EQ(report.at("instanceId"), "app:google-drive");
  // The connector id is "google", although the instance is app:google-drive.
  EXPECT_EQ(report.at("connectorId"), "google");
  EXPECT_EQ(report.at("status"), "success");
  EXPECT_EQ(report.at("message"), "Discovered 1 Google resource(s).");
  EXPECT_EQ(report.at("discoveredCount"), 1);
  EXPECT_EQ(report.at("detailJson").at("remoteDiscoveryAttempted"), false);
  // The source reference keeps the configured id as written, "Doc 1" with its capital and space.
  // The resource id further down uses the form doc-1.
  EXPECT_EQ(report.at("resources").at(0).at("sourceRef"), "google/document/Doc 1");
  // Drive asked without a sign-in: the configured item stays, the listing's refusal is told.
  bj::value partial =
      ok(h, "connection_discover_resources",
         R"({"input":{"instanceId":"app:google-drive","domains":["files"],"persist":false}})");
  // The remote listing fails for want of a sign-in, but the call itself succeeds: the status
  // becomes partial and the reason is put in detailJson.
  EXPECT_EQ(partial.at("status"), "partial");
  EXPECT_EQ(partial.at("detailJson").at("remoteError"),
            "Google OAuth 未连接或 access token 已过期，无法远程发现 Drive 文件。");
  // An empty domain list differs from a missing one. Missing gives the configured items; empty
  // asks for nothing, so the status is skipped and the count 0.
  bj::value skipped =
      ok(h, "connection_discover_resources",
         R"({"input":{"instanceId":"app:google-drive","domains":[],"persist":false}})");
  EXPECT_EQ(skipped.at("status"), "skipped");
  EXPECT_EQ(skipped.at("discoveredCount"), 0);
  // Stored: the list shows the item under the discovered id.
  bj::value stored = ok(h, "connection_discover_resources",
                        R"({"input":{"instanceId":"app:google-drive","persist":true}})");
  const std::string id(stored.at("resources").at(0).at("id").as_string());
  // The id is the instance id, the kind and the document id in lower case with a hyphen for the
  // space: "Doc 1" gives app:google-drive:document:doc-1.
  EXPECT_EQ(id, "app:google-drive:document:doc-1");
  bj::value listed =
      ok(h, "connection_list_resources", R"({"query":{"instanceId":"app:google-drive"}})");
  bool found = false;
  // The list is searched for the id instead of being compared whole, so other resources of the
  // instance and their order do not matter.
  for (const bj::value& r : listed.as_array()) found = found || r.at("id") == bj::value(id);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace nuvra::commands::connectors
