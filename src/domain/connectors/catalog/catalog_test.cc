// The custom API catalog, app numbers and response shapes, the adapter registry and the
// assembly of the connection projection.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/json/object.hpp>

#include "audio_runtime/state.h"
#include "domain/connectors/catalog/adapter_registry.h"
#include "domain/connectors/catalog/api_key_connection_fixture.h"
#include "domain/connectors/catalog/connection_projection.h"
#include "domain/connectors/catalog/custom_api_adapter.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Checks the catalog at three levels: the custom API adapter alone, the projection over hand-made
// adapters, and the projection over the built-in adapter list. A test edits the configuration or
// registry of its Fixture, builds a listing from context() and compares rows, often as written
// JSON text. The later projection tests build repeatedly after changes, because rows may be kept
// between listings and must neither go stale nor be rebuilt without cause. The custom API cases
// start from custom_api_entry, which fills a registry entry that is either connected or not.
auth::ConnectionAuthState custom_api_entry(std::string id, bool connected,
                                           std::optional<std::string> token_type = {},
                                           std::string base = "https://api.example.org/v2") {
  auth::ConnectionAuthState s;
  s.instance_id = id;
  s.connector_id = "custom-api";
  s.auth_kind = "api-key";
  s.lifecycle_state = connected ? auth::ConnectionLifecycleState::kConnected
                                : auth::ConnectionLifecycleState::kDisconnected;
  s.generation = 1;
  auth::ConnectionAuthSnapshot snap;
  snap.base_url = base;
  snap.token_type = token_type;
  // A disconnected entry lacks the secret as well as the connected state, but it still has a base
  // URL.
  if (connected) snap.secret_ref = auth::ConnectionSecretRef{"ref-" + id, "t"};
  s.auth = snap;
  return s;
}

// The two JSON values start as empty objects, not null. Tests call context() again for each build,
// after changing the members.
struct Fixture {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  ProjectionContext context() const { return {config, mcp, registry}; }
};

std::vector<std::string> ids_of(const std::vector<ConnectionInstance>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.id);
  return out;
}

// With nothing saved, the listing still holds one row, number 1, as the place to make the first
// connection. The definition therefore reads "available" while its single instance reads
// "not-configured".
TEST(CustomApiCatalog, AnEmptyRegistryOffersTheFirstConnection) {
  Fixture f;
  ConnectorCatalogContribution c = build_custom_api_catalog(f.context());
  ASSERT_EQ(c.definitions.size(), 1u);
  EXPECT_EQ(c.definitions[0].status, "available");
  EXPECT_EQ(c.definitions[0].stats.capability_count, 2u);
  ASSERT_EQ(ids_of(c.instances), std::vector<std::string>{"app:custom-api:1"});
  const ConnectionInstance& entry = c.instances[0];
  EXPECT_EQ(entry.status, "not-configured");
  EXPECT_EQ(entry.config_summary, "Not connected");
  EXPECT_EQ(entry.display_name, "Custom API");
  EXPECT_EQ(entry.capability_ids, (std::vector<std::string>{"http.read", "http.write"}));
  // Comparing written JSON also checks the type: a string appears in quotes, while false and null
  // appear bare.
  EXPECT_EQ(json::write(entry.metadata_json.at("apiKeyTokenType").at("value")), "\"bearer\"");
  EXPECT_EQ(json::write(entry.metadata_json.at("apiKey").at("connected")), "false");
  EXPECT_EQ(json::write(entry.metadata_json.at("customApiHost")), "null");
  EXPECT_TRUE(c.resources.empty());
}

// The numbers 10 and 2 show that the order is numeric, since as text "10" would come before "2".
// The offered row is one above the highest number, 11, and does not fill the gap at 1.
TEST(CustomApiCatalog, ConnectedEntriesInNumberOrderThenTheNextNumber) {
  Fixture f;
  f.registry.connections["app:custom-api:10"] = custom_api_entry("app:custom-api:10", true, "none");
  f.registry.connections["app:custom-api:2"] = custom_api_entry("app:custom-api:2", true);
  ConnectorCatalogContribution c = build_custom_api_catalog(f.context());
  EXPECT_EQ(ids_of(c.instances), (std::vector<std::string>{"app:custom-api:2", "app:custom-api:10",
                                                           "app:custom-api:11"}));
  EXPECT_EQ(c.definitions[0].status, "configured");
  // The two escaped bytes are the UTF-8 form of the middle dot. The host after it comes from the
  // entry's base URL, without scheme or path.
  EXPECT_EQ(c.instances[0].display_name, "Custom API \xC2\xB7 api.example.org");
  EXPECT_EQ(c.instances[0].config_summary, "API key saved in Nuvra");
  // This entry does hold a secret reference; its token type "none" is what selects the wording.
  EXPECT_EQ(c.instances[1].config_summary, "Connected without a key");
  EXPECT_EQ(c.instances[1].status, "configured");
  EXPECT_EQ(json::write(c.instances[0].metadata_json.at("customApiHost")), "\"api.example.org\"");
}

// Entry 5 is disconnected and gets no row, yet its number is taken: the rows are 1 and then 6, not
// 2.
TEST(CustomApiCatalog, AnUnconnectedEntryStillCountsForTheNextNumber) {
  Fixture f;
  f.registry.connections["app:custom-api:1"] = custom_api_entry("app:custom-api:1", true);
  f.registry.connections["app:custom-api:5"] = custom_api_entry("app:custom-api:5", false);
  // Another connector's entry under a custom-api key does not count.
  auto other = custom_api_entry("app:custom-api:40", true);
  // The connector id decides, not the registry key. Had this entry counted, the offered number
  // would be 41.
  other.connector_id = "other";
  f.registry.connections["app:custom-api:40"] = other;
  EXPECT_EQ(ids_of(build_custom_api_catalog(f.context()).instances),
            (std::vector<std::string>{"app:custom-api:1", "app:custom-api:6"}));
}

// Entries 1 to 3 each break one condition: no base URL, no secret reference, and an expired token
// state. Entry 4 meets the conditions with the base URL "x", which shows that the URL has to be
// present but need not contain a host.
TEST(CustomApiCatalog, TheConnectedRule) {
  Fixture f;
  auto no_base = custom_api_entry("app:custom-api:1", true);
  no_base.auth->base_url.reset();
  f.registry.connections["app:custom-api:1"] = no_base;
  auto no_secret = custom_api_entry("app:custom-api:2", true);
  no_secret.auth->secret_ref.reset();
  f.registry.connections["app:custom-api:2"] = no_secret;
  auto expired = custom_api_entry("app:custom-api:3", true);
  expired.lifecycle_state = auth::ConnectionLifecycleState::kTokenExpired;
  f.registry.connections["app:custom-api:3"] = expired;
  f.registry.connections["app:custom-api:4"] = custom_api_entry("app:custom-api:4", true, {}, "x");
  for (std::string id : {"1", "2", "3"}) {
    EXPECT_FALSE(custom_api_instance_connected(f.registry, "app:custom-api:" + id)) << id;
  }
  EXPECT_TRUE(custom_api_instance_connected(f.registry, "app:custom-api:4"));
  // A base URL without a host drops the host only.
  ConnectorCatalogContribution c = build_custom_api_catalog(f.context());
  // The three unconnected entries are left out, and the offered number is 4 + 1 = 5.
  ASSERT_EQ(ids_of(c.instances),
            (std::vector<std::string>{"app:custom-api:4", "app:custom-api:5"}));
  EXPECT_EQ(c.instances[0].display_name, "Custom API");
}

// The accepted forms are plain digits with at most one leading plus. 4294967295 is the largest
// 32-bit value, and the number after it must give nothing instead of wrapping round to 0.
TEST(CustomApiCatalog, AppNumbers) {
  struct Case {
    std::string_view id;
    std::optional<std::uint32_t> number;
  };
  const Case cases[] = {{"app:custom-api:7", 7},
                        {"app:custom-api:+7", 7},
                        {"app:custom-api:", std::nullopt},
                        {"app:custom-api:+", std::nullopt},
                        {"app:custom-api:-1", std::nullopt},
                        {"app:custom-api:4294967295", 4294967295u},
                        {"app:custom-api:4294967296", std::nullopt},
                        {"app:custom-api:1x", std::nullopt},
                        {"app:custom:1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_custom_api_app_number(c.id), c.number) << c.id;
}

// Statuses 199, 200, 299 and 300 sit on both sides of the range that counts as ok, 200 to 299. The
// comparison is on the whole text, so key order matters as well.
TEST(CustomApiCatalog, ResponseShapes) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> type;
    std::string body;
    std::string expected;
  };
  // The body decides between "json" and "text": "[1, 2]" is parsed although no content type is
  // given, and "not json" stays text although its type claims JSON. The content type is repeated
  // with its original capitals. In the last case the invalid byte FF comes out as the replacement
  // character U+FFFD.
  const Case cases[] = {
      {299, "Application/JSON; charset=utf-8", R"({"a":1})",
       R"({"contentType":"Application/JSON; charset=utf-8","json":{"a":1},"ok":true,"status":299,"truncated":false})"},
      {300, "application/json", "not json",
       R"({"contentType":"application/json","ok":false,"status":300,"text":"not json","truncated":false})"},
      {199, std::nullopt, "  [1, 2]",
       R"({"contentType":null,"json":[1,2],"ok":false,"status":199,"truncated":false})"},
      {200, "text/plain", "{oops",
       R"({"contentType":"text/plain","ok":true,"status":200,"text":"{oops","truncated":false})"},
      {200, std::nullopt, "a\xff",
       "{\"contentType\":null,\"ok\":true,\"status\":200,\"text\":\"a\xEF\xBF\xBD\",\"truncated\":"
       "false}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write(shape_custom_api_response(c.status, c.type, c.body, false)), c.expected);
  }
}

// Returns the same contribution whatever the context holds, so a difference between listings in
// the test below must come from the projection itself. The contribution is returned as a copy and
// can be asked for repeatedly.
class FixedAdapter : public ConnectorAdapter {
 public:
  FixedAdapter(std::string id, ConnectorCatalogContribution c)
      : id_(std::move(id)), c_(std::move(c)) {}
  // The view points into the adapter's own string and is valid only while the adapter lives.
  std::string_view id() const override { return id_; }
  ConnectorCatalogContribution catalog(const ProjectionContext&) const override { return c_; }

 private:
  std::string id_;
  ConnectorCatalogContribution c_;
};

// The id doubles as the display name. The parse result is dereferenced without a check, so the
// metadata argument must be valid JSON.
ConnectionInstance instance_with(std::string id, std::string metadata) {
  return new_connector_app_entry(id, "svc", "app", "provider-api", id, "configured", "api-key", "",
                                 0, {}, {}, {}, *json::parse(metadata));
}

// Both adapters offer "app:svc", and the first one's row must stand. The saved settings in the
// registry then complete that row's metadata.
TEST(ConnectionProjection, EarlierAdaptersWinAndMetadataIsCompleted) {
  Fixture f;
  auth::ConnectionAuthState saved;
  saved.instance_id = "app:svc";
  saved.connector_id = "svc";
  saved.auth = auth::ConnectionAuthSnapshot{};
  // Of these four settings only "region" may reach savedConfig: "token" is marked secret in the
  // form, "baseUrl" is excluded, and "unlisted" has no form field. The form also holds a field
  // whose key is the number 3, which must be passed over.
  saved.auth->connection_config = {
      {"region", "eu"}, {"token", "s"}, {"baseUrl", "https://x"}, {"unlisted", "u"}};
  f.registry.connections["app:svc"] = saved;
  ConnectorCatalogContribution first;
  // Three shapes of metadata: an object without resourceDiscovery, which gets the default; one
  // where it is null, which counts as present and is kept; and an array, which must pass through
  // unchanged.
  first.instances = {
      instance_with("app:svc", R"({"apiKey":{"savedConfig":"old"},"connectionConfig":[
      {"key":"token","secret":true},{"key":"baseUrl"},{"key":"region"},{"key":3}]})"),
      instance_with("app:null", R"({"resourceDiscovery":null})"),
      instance_with("app:plain", "[1]")};
  ConnectorCatalogContribution second;
  second.instances = {instance_with("app:svc", R"({"second":true})"),
                      instance_with("app:last", R"({})")};
  std::vector<std::unique_ptr<ConnectorAdapter>> adapters;
  adapters.push_back(std::make_unique<FixedAdapter>("a", first));
  adapters.push_back(std::make_unique<FixedAdapter>("b", second));
  ConnectorCatalogContribution p = build_connection_projection(adapters, f.context());
  ASSERT_EQ(ids_of(p.instances),
            (std::vector<std::string>{"app:svc", "app:null", "app:plain", "app:last"}));
  const bj::object& svc = p.instances[0].metadata_json.as_object();
  // The losing row is dropped whole; its metadata is not merged into the winner.
  EXPECT_FALSE(svc.contains("second"));
  EXPECT_EQ(json::write(svc.at("apiKey")), R"({"savedConfig":{"region":"eu"}})");
  EXPECT_EQ(
      json::write(svc.at("resourceDiscovery")),
      R"({"message":"This connection does not expose grantable items.","mode":"unsupported"})");
  EXPECT_EQ(json::write(p.instances[1].metadata_json), R"({"resourceDiscovery":null})");
  EXPECT_EQ(json::write(p.instances[2].metadata_json), "[1]");
  // Only secret and base URL fields saved: no savedConfig at all.
  f.registry.connections["app:svc"].auth->connection_config = {{"token", "s"},
                                                               {"baseUrl", "https://x"}};
  p = build_connection_projection(adapters, f.context());
  // "old" is the adapter's own value. With nothing fit to show, the projection leaves it alone and
  // does not replace it with an empty object.
  EXPECT_EQ(json::write(p.instances[0].metadata_json.at("apiKey")), R"({"savedConfig":"old"})");
  // An entry of another connector gives nothing.
  f.registry.connections["app:svc"].connector_id = "other";
  // "region" was accepted earlier in this test, so the differing connector id is what keeps it out
  // now.
  f.registry.connections["app:svc"].auth->connection_config = {{"region", "eu"}};
  p = build_connection_projection(adapters, f.context());
  EXPECT_EQ(json::write(p.instances[0].metadata_json.at("apiKey")), R"({"savedConfig":"old"})");
}

// Pins the order of the adapters and of the rows with nothing configured. Some adapters give
// several rows, so 22 adapters yield 34 instances; adding or moving an adapter means updating the
// counts, the positions and the id list together.
TEST(ConnectionProjection, TheRegistryHoldsTheTwentyTwoAdaptersInOrder) {
  auto adapters = built_in_connector_adapters();
  ASSERT_EQ(adapters.size(), 22u);
  EXPECT_EQ(adapters.front()->id(), "feishu");
  EXPECT_EQ(adapters[17]->id(), "custom-api");
  EXPECT_EQ(adapters.back()->id(), "provider_pool");
  Fixture f;
  ConnectorCatalogContribution p = build_connection_projection(adapters, f.context());
  EXPECT_EQ(ids_of(p.instances),
            (std::vector<std::string>{
                "channel:feishu",      "app:google-drive",        "app:gmail",
                "app:notion",          "vector:qdrant",           "vector:pinecone",
                "vector:pgvector",     "vector:supabase",         "vector:weaviate",
                "vector:chroma",       "channel:slack",           "channel:telegram",
                "channel:discord",     "channel:whatsapp",        "channel:wechat",
                "channel:qqbot",       "channel:imessage_local",  "channel:apple_messages_business",
                "ai-provider:default", "app:nuvra-search",        "app:nuvra-managed",
                "app:brave",           "app:local_audio_runtime", "app:velkora_audio",
                "app:openai_audio",    "app:elevenlabs",          "app:deepgram",
                "app:azure_speech",    "app:alibaba_speech",      "app:vercel",
                "app:railway",         "app:custom-api:1",        "app:smtp:1",
                "app:database:1"}));
  std::vector<ConnectorDefinition> defs = build_connector_definitions(adapters, f.context());
  ASSERT_EQ(defs.size(), 34u);
  // Definitions can be built without the instances, and both ways must agree in content and order.
  EXPECT_EQ(defs, p.definitions);
  ASSERT_EQ(p.instances[31].id, "app:custom-api:1");
  // Discovery for the custom API row must come back without a result from the whole adapter list.
  EXPECT_FALSE(discover_with_adapters(adapters, f.context(), {}, p.instances[31]));
}

// Mailboxes, databases and cloud speech providers reuse form pieces and rows built once per
// process: each connection must still get the form of its own settings, and listing again
// must give the same bytes.
TEST(ConnectionProjection, RowsBuiltOncePerProcessFollowEachConnectionsSettings) {
  Fixture f;
  f.config = *json::parse(R"({"appConnections":{"openai_audio":{"apiKey":"k"}}})");
  // Adds or replaces one registry entry. The token type carries the choice made in the form, such
  // as "starttls" for a mailbox or "mariadb" for a database.
  const auto connect = [&](std::string id, std::string connector, std::string token_type,
                           std::map<std::string, std::string> config) {
    f.registry.connections[id] = testing::api_key_connection(id, true, std::move(config),
                                                             std::move(token_type),
                                                             std::move(connector));
  };
  // Both mailboxes share this map, so they differ only in id and token type. If a shared form
  // piece kept the first one's choice, the second would show "starttls" instead of "ssl".
  const std::map<std::string, std::string> mail{{"host", "smtp.example.com"},
                                                {"fromAddress", "a@example.com"}};
  connect("app:smtp:1", "smtp", "starttls", mail);
  connect("app:smtp:2", "smtp", "ssl", mail);
  const std::map<std::string, std::string> db{{"host", "db.example.com"}, {"database", "shop"}};
  connect("app:database:1", "database", "sqlserver", db);
  connect("app:database:2", "database", "mariadb", db);
  const auto adapters = built_in_connector_adapters();
  // Returns whole rows as JSON values of its own, so an earlier listing can be compared with a
  // later one.
  const auto listing = [&] {
    const ConnectorCatalogContribution p = build_connection_projection(adapters, f.context());
    std::map<std::string, bj::value> by_id;
    for (const ConnectionInstance& i : p.instances) by_id[i.id] = to_json_value(i);
    return by_id;
  };
  auto first = listing();
  // Reads the variable first by reference, so it reports on whichever listing is stored there at
  // the time of the call.
  const auto choice = [&](const std::string& id) {
    return json::write(first.at(id).at_pointer("/metadataJson/apiKeyTokenType/value"));
  };
  const struct {
    const char* id;
    const char* value;
  } choices[] = {{"app:smtp:1", "\"starttls\""},
                 {"app:smtp:2", "\"ssl\""},
                 {"app:database:1", "\"sqlserver\""},
                 {"app:database:2", "\"mariadb\""}};
  for (const auto& c : choices) EXPECT_EQ(choice(c.id), c.value) << c.id;
  EXPECT_EQ(first.at("app:openai_audio").at("status"), "configured");
  // The counterpart to the line above: a key for one speech provider must not mark another as
  // configured.
  EXPECT_EQ(first.at("app:elevenlabs").at("status"), "not-configured");
  // The rows and form pieces built once, as a second listing shows them.
  const auto second = listing();
  for (const char* id : {"app:velkora_audio", "app:openai_audio", "app:elevenlabs",
                         "app:deepgram", "app:azure_speech", "app:alibaba_speech"}) {
    EXPECT_EQ(json::write(first.at(id)), json::write(second.at(id))) << id;
  }
  for (const auto& c : choices) {
    for (const char* part : {"/metadataJson/apiKeyTokenType", "/metadataJson/connectionConfig",
                             "/metadataJson/credentialFields"}) {
      EXPECT_EQ(json::write(first.at(c.id).at_pointer(part)),
                json::write(second.at(c.id).at_pointer(part)))
          << c.id << part;
    }
  }
  // A provider's key removed and another's added: each row follows its own settings.
  f.config = *json::parse(R"({"appConnections":{"elevenlabs":{"apiKey":"k"}}})");
  first = listing();
  EXPECT_EQ(first.at("app:openai_audio").at("status"), "not-configured");
  EXPECT_EQ(first.at("app:elevenlabs").at("status"), "configured");
  // The summary is Chinese for "ElevenLabs configured".
  EXPECT_EQ(first.at("app:elevenlabs").at("configSummary"), "ElevenLabs 已配置");
}

// The projection keeps the rows of several adapters between listings: each listing must still
// show what the configuration, the registry, the clock and the local audio runtime say now.
TEST(ConnectionProjection, KeptRowsFollowEachInputTheyDeriveFrom) {
  // Time starts at 10:00 and the refresh expiries below are set to 11:00, so advancing by two
  // hours crosses them without waiting.
  ManualClock clock(*parse_rfc3339("2026-05-01T10:00:00+00:00"));
  // Declared after the clock it uses, so it is destroyed first.
  ScopedClockForTesting installed(clock);
  audio_runtime::LocalAudioRuntime& runtime = audio_runtime::local_audio_runtime();
  // Takes a copy of the runtime state to put back at the end. The lambda runs at once and confines
  // the shared lock to the copy, so it is not held during the listings.
  const audio_runtime::AudioRuntimeState saved_runtime = [&] {
    std::shared_lock lock(runtime.state_lock);
    return runtime.state;
  }();
  // Changes the state under the exclusive lock and releases it on return, before the next listing
  // is built.
  const auto change_runtime = [&](const std::function<void(audio_runtime::AudioRuntimeState&)>& f) {
    std::unique_lock lock(runtime.state_lock);
    f(runtime.state);
  };
  Fixture f;
  const auto adapters = built_in_connector_adapters();
  // Builds a full projection on each call and reads one value from the matching row. A missing row
  // gives the bare word "absent", which cannot equal an expected value, as those are quoted
  // strings, true or false.
  const auto field = [&](std::string_view id, std::string_view pointer) {
    const ConnectorCatalogContribution p = build_connection_projection(adapters, f.context());
    for (const ConnectionInstance& i : p.instances) {
      if (i.id == id) return json::write(to_json_value(i).at_pointer(pointer));
    }
    return std::string("absent");
  };
  const std::map<std::string, std::string> mail{{"host", "smtp.example.com"},
                                                {"fromAddress", "a@example.com"}};
  const std::map<std::string, std::string> db{{"host", "db.example.com"}, {"database", "shop"}};
  // The steps run in order and their changes add up, so they cannot be reordered freely. A step
  // with an empty change reads another row under the state left by the step before it.
  const struct Step {
    const char* name;
    std::function<void()> change;
    const char* instance;
    const char* pointer;
    const char* shown;
  } steps[] = {
      {"first listing", [] {}, "channel:discord", "/status", "\"not-configured\""},
      {"configuration", [&] { f.config = *json::parse(R"({"channels":{"discord":{"token":"x"}}})"); },
       "channel:discord", "/status", "\"configured\""},
      {"configuration: a Telegram chat",
       [&] {
         f.config = *json::parse(R"({"channels":{"discord":{"token":"x"},)"
                                 R"("telegram":{"botToken":"t","chatId":"42"}}})");
       },
       "channel:telegram", "/status", "\"configured\""},
      {"vector store settings",
       [&] {
         // Replaces the whole configuration, so the Telegram settings of the previous step are
         // gone from here on.
         f.config = *json::parse(
             R"({"channels":{"discord":{"token":"x"}},)"
             R"("vectorStores":{"pinecone":{"url":"http://p","collection":"c"}}})");
       },
       "vector:pinecone", "/status", "\"configured\""},
      {"registry: a mailbox",
       [&] {
         f.registry.connections["app:smtp:1"] =
             testing::api_key_connection("app:smtp:1", true, mail, "ssl", "smtp");
         // One hour after the test's starting time; the clock steps below read refreshExhausted on
         // both sides of it.
         f.registry.connections["app:smtp:1"].auth->refresh_expires_at =
             "2026-05-01T11:00:00+00:00";
       },
       "app:smtp:1", "/status", "\"configured\""},
      {"registry: a database",
       [&] {
         f.registry.connections["app:database:1"] =
             testing::api_key_connection("app:database:1", true, db, "mariadb", "database");
       },
       "app:database:1", "/status", "\"configured\""},
      {"registry: a custom API",
       [&] {
         auth::ConnectionAuthState api =
             testing::api_key_connection("app:custom-api:1", true, {}, "bearer", "custom-api");
         // A custom API entry counts as connected only with a base URL, so it is set here in
         // addition to the key.
         api.auth->base_url = "https://api.example.com/v1";
         api.auth->refresh_expires_at = "2026-05-01T11:00:00+00:00";
         f.registry.connections["app:custom-api:1"] = std::move(api);
       },
       "app:custom-api:1", "/status", "\"configured\""},
      {"the clock before a refresh expiry", [] {}, "app:smtp:1",
       "/metadataJson/apiKey/refreshExhausted", "false"},
      {"the clock before it, custom API", [] {}, "app:custom-api:1",
       "/metadataJson/apiKey/refreshExhausted", "false"},
      {"the clock past it", [&] { clock.advance(std::chrono::hours(2)); }, "app:smtp:1",
       "/metadataJson/apiKey/refreshExhausted", "true"},
      {"the clock past it, custom API", [] {}, "app:custom-api:1",
       "/metadataJson/apiKey/refreshExhausted", "true"},
      {"local audio runtime stage",
       [&] {
         // Nothing in the configuration or registry changes in this step, so a kept row that
         // ignored the runtime state would still show the old status.
         change_runtime([](audio_runtime::AudioRuntimeState& s) {
           audio_runtime::set_audio_runtime_stage(s, audio_runtime::AudioRuntimeStage::kRunning);
         });
       },
       "app:local_audio_runtime", "/status", "\"configured\""},
      {"local audio backend",
       [&] {
         // The status was already "configured" after the previous step, so this one reads the
         // backend field to see the change.
         change_runtime([](audio_runtime::AudioRuntimeState& s) {
           audio_runtime::set_audio_runtime_backends(s, "cpu-test", std::nullopt, std::nullopt);
         });
       },
       "app:local_audio_runtime", "/metadataJson/audio/asrBackendMode", "\"cpu-test\""},
      {"registry: the mailbox gone", [&] { f.registry.connections.erase("app:smtp:1"); },
       "app:smtp:1", "/status", "\"not-configured\""},
      {"configuration back", [&] { f.config = bj::object(); }, "channel:discord", "/status",
       "\"not-configured\""},
  };
  for (const Step& step : steps) {
    // The change is applied once and the value read twice. The checks are EXPECT and not ASSERT
    // because an ASSERT would leave the test before the runtime state is restored below.
    step.change();
    // Twice: the second listing is the one served from the kept rows.
    EXPECT_EQ(field(step.instance, step.pointer), step.shown) << step.name;
    EXPECT_EQ(field(step.instance, step.pointer), step.shown) << step.name << ", again";
  }
  // The runtime object outlives this test, so its state is put back for whatever runs later in the
  // same process.
  change_runtime([&](audio_runtime::AudioRuntimeState& s) { s = saved_runtime; });
}

// Rows that do not read the registry stand over a change of other connections' entries; a
// change of one of their own instances' entries, or of the configuration, builds them again,
// and rows that read the registry are built again on any change of it.
TEST(ConnectionProjection, RowsThatDoNotReadTheRegistryStandOverOtherConnectionsEntries) {
  Fixture f;
  const auto adapters = built_in_connector_adapters();
  using Piece = std::shared_ptr<const ConnectorCatalogContribution>;
  // Maps each adapter id to its shared piece. The pieces come in adapter order, so index i refers
  // to the same adapter in both lists.
  const auto listing = [&] {
    std::map<std::string, Piece> pieces;
    const SharedConnectionProjection shared =
        build_shared_connection_projection(adapters, f.context());
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      pieces[std::string(adapters[i]->id())] = shared.pieces[i];
    }
    return pieces;
  };
  // Reuses the connected custom API entry under another connector id; its remaining fields do not
  // matter here.
  const auto entry = [](std::string id, std::string connector) {
    auth::ConnectionAuthState s = custom_api_entry(std::move(id), true);
    s.connector_id = std::move(connector);
    return s;
  };
  // The flag says whether the adapter must hand back the very same piece as in the listing before.
  // Adapters not named in a step are not checked in it.
  const struct Step {
    const char* name;
    std::function<void()> change;
    std::map<std::string, bool> kept;  // by adapter id
  } steps[] = {
      {"another connection's entry",
       [&] { f.registry.connections["app:google-drive"] = entry("app:google-drive", "google"); },
       {{"audio", true}, {"channel", true}, {"vector_store", true}, {"smtp", false}}},
      {"that entry again, changed",
       [&] { f.registry.connections["app:google-drive"].generation = 2; },
       {{"audio", true}, {"channel", true}, {"vector_store", true}, {"smtp", false}}},
      {"an entry of an audio instance",
       [&] {
         // This id is one of the audio adapter's own rows, so that piece must be rebuilt although
         // the other two named here stand.
         f.registry.connections["app:local_audio_runtime"] =
             entry("app:local_audio_runtime", "audio");
       },
       {{"audio", false}, {"channel", true}, {"vector_store", true}}},
      {"the configuration",
       [&] { f.config = *json::parse(R"({"channels":{"discord":{"token":"x"}}})"); },
       {{"audio", false}, {"channel", false}, {"vector_store", false}}},
  };
  // Holding the earlier pieces keeps them alive, so a rebuilt piece cannot land at the same
  // address and pass for a kept one.
  std::map<std::string, Piece> before = listing();
  for (const Step& step : steps) {
    step.change();
    const std::map<std::string, Piece> after = listing();
    for (const auto& [id, kept] : step.kept) {
      // Stops here if an adapter id is missing, since the lookups in the next line would throw.
      ASSERT_TRUE(after.contains(id)) << id;
      // Compares the pointers, not the contents: a piece rebuilt with equal rows counts as not
      // kept.
      EXPECT_EQ(after.at(id) == before.at(id), kept) << step.name << ": " << id;
    }
    // The next step is measured against this listing, not the first one, so its flags describe the
    // effect of that one change.
    before = after;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
