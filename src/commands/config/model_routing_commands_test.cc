// The routing commands through the real dispatcher and handler frame: their sentences, the
// stored routing, refusals that write nothing, and the change notice's effect on parked routes.

#include <fstream>

#include <gtest/gtest.h>

#include "commands/config/app_config.h"
#include "commands/config/config_paths.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "storage/migrations.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace rt = runtime::nuvra_runtime;

// Drives the configuration commands by name with JSON payloads and compares the answers with what
// ends up in the configuration, the audit log and the route health table. Each routing test starts
// from the document that SetUp stores, and the helpers read the configuration back from storage,
// so a change that stayed in memory would not pass. A second, plain fixture runs the table of
// recorded cases without that document.
class RoutingCommandsTest : public testing::CommandTest {
 protected:
  // The base set-up runs first. Migrations are reset before the route health ones are registered,
  // so registrations left by another test cannot interfere; TearDown resets them again.
  void SetUp() override {
    CommandTest::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(rt::register_route_health_migrations());
    // The seed covers the kinds that the checks tell apart: "a" has two chat models, "img" has a
    // media section, "e" has an embedding model, and "b/c" is registered without a configured
    // provider.
    store(R"({"models":{"providers":{
        "a":{"baseUrl":"https://a","models":[{"id":"chat"},{"id":"chat2"}]},
        "img":{"baseUrl":"https://i","media":{"image":{}},"models":[{"id":"gen"}]},
        "e":{"models":[{"id":"text-embedding-3"}]}}},
      "agents":{"defaults":{"models":{"a/chat":{},"a/chat2":{"x":1},"b/c":{},"img/gen":{},
        "e/text-embedding-3":{}},"model":{"primary":"a/chat","fallbacks":["b/c"]}}}})");
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // An ASSERT in a helper leaves only the helper, so the calling test would continue after a
  // failed store.
  void store(std::string_view text) {
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    ASSERT_TRUE(save_app_config(*value));
  }
  // Returns the model section alone, which keeps the changing timestamp under "meta" out of the
  // comparison.
  std::string stored_routing() {
    auto document = load_app_config(false);
    EXPECT_TRUE(document);
    const bj::value& model = document->at("agents").at("defaults").at("model");
    return json::write(model);
  }
  // Compares raw bytes, so even a save that altered nothing but the timestamp would show.
  std::string stored_bytes() {
    return storage::read_file_if_exists(nuvra_runtime_config_file())->value_or("");
  }
};

class ConfigCasesTest : public testing::CommandTest {};

TEST_F(ConfigCasesTest, Cases) { run_cases(NUVRA_CONFIG_CASES); }

TEST_F(RoutingCommandsTest, SetPrimaryDemotesTheOldPrimaryToTheFirstFallback) {
  testing::CommandOutcome a = call("set_primary_model", R"({"modelId":"a/chat2"})");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, json::string_text("主模型已设置为 a/chat2"));
  // b/c is registered and nothing marks it as a media model, so it stays behind the demoted
  // primary.
  EXPECT_EQ(stored_routing(), R"({"fallbacks":["a/chat","b/c"],"primary":"a/chat2"})");
  EXPECT_EQ(runtime::supervisor::last_provider_change(), "model-primary");
  auto lines = storage::read_recent_manager_audit_lines(1);
  // Stops the test before the index below could reach into an empty list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[config.model.primary] model=a/chat2")) << lines[0];
}

// The refusal texts are in the cases file; here, that a refused change writes nothing.
TEST_F(RoutingCommandsTest, RefusedChangesWriteNothing) {
  // The refusals are, in order: an embedding model, a blank id, an unregistered fallback, and an
  // unregistered primary reached because the fallback list is empty.
  for (auto [command, payload] : std::vector<std::pair<std::string, std::string>>{
           {"set_primary_model", R"({"modelId":"e/text-embedding-3"})"},
           {"set_primary_model", R"({"modelId":"  "})"},
           {"save_model_routing", R"({"primaryModel":"x/bad","fallbackModels":["a/none"]})"},
           {"save_model_routing", R"({"primaryModel":"x/bad","fallbackModels":[]})"},
       }) {
    // Taken anew for each payload, so a failure points at the request that wrote.
    const std::string before = stored_bytes();
    testing::CommandOutcome a = call(command, payload);
    EXPECT_FALSE(a.ok) << payload;
    EXPECT_EQ(stored_bytes(), before) << payload;
  }
}

TEST_F(RoutingCommandsTest, SaveRoutingTrimsDropsDuplicatesAndThePrimary) {
  // Of the four fallbacks the blank one is dropped on reading. Normalization then removes the
  // second a/chat as a duplicate and a/chat2 as the primary, which leaves one.
  testing::CommandOutcome a =
      call("save_model_routing",
           R"({"primaryModel":"a/chat2","fallbackModels":[" a/chat ","a/chat",
                              "a/chat2","  "]})");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, json::string_text("主模型与备用顺序已保存（1 个备用）"));
  EXPECT_EQ(stored_routing(), R"({"fallbacks":["a/chat"],"primary":"a/chat2"})");
  // A null primary removes the key itself, so the stored section holds only the empty list.
  a = call("save_model_routing", R"({"primaryModel":null,"fallbackModels":[]})");
  EXPECT_EQ(a.json, json::string_text("主模型与备用顺序已保存（0 个备用）"));
  EXPECT_EQ(stored_routing(), R"({"fallbacks":[]})");
  auto lines = storage::read_recent_manager_audit_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[config.model.routing] primary=未设置, fallbacks=0"));
}

TEST_F(RoutingCommandsTest, AddAndRemoveAvailableModels) {
  // This model is seeded as {"x":1}, so the {} expected below shows that adding it again replaces
  // the entry.
  testing::CommandOutcome a = call("add_available_model", R"({"modelId":"a/chat2"})");
  EXPECT_EQ(a.json, json::string_text("模型 a/chat2 已添加"));
  auto document = load_app_config(false);
  ASSERT_TRUE(document);
  EXPECT_EQ(json::write(document->at("agents").at("defaults").at("models").at("a/chat2")), "{}");
  EXPECT_TRUE(document->at("meta").at("lastTouchedAt").as_string().ends_with("+00:00"));
  // Removing the primary clears it on the same save.
  a = call("remove_available_model", R"({"modelId":"a/chat"})");
  EXPECT_EQ(a.json, json::string_text("模型 a/chat 已移除"));
  // The remaining fallback stays where it is and is not promoted to primary.
  EXPECT_EQ(stored_routing(), R"({"fallbacks":["b/c"]})");
}

TEST_F(RoutingCommandsTest, OnlyProviderChangesReleaseParkedRoutes) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  // Creates just the two connection tables and one row in each; their ids "i" and "r" are the ones
  // the observation below refers to.
  ASSERT_TRUE(
      db->exec("CREATE TABLE app_connection_instances (id TEXT PRIMARY KEY, connector_id TEXT);"
               "CREATE TABLE app_connection_resources (id TEXT PRIMARY KEY, instance_id TEXT,"
               " connector_id TEXT);"
               "INSERT INTO app_connection_instances VALUES ('i', 'ai-providers');"
               "INSERT INTO app_connection_resources VALUES ('r', 'i', 'ai-providers');"));
  rt::RouteFailureObservation o;
  o.instance_id = "i";
  o.resource_id = "r";
  o.connector_id = "ai-providers";
  o.state = rt::RouteHealthState::kRequiresAction;
  o.error_kind = "auth";
  // Far enough ahead that the cooldown cannot run out during the test, so a changed value could
  // only come from a release.
  o.cooldown_until = "2099-01-01T00:00:00+00:00";
  o.route_fingerprint = "f";
  ASSERT_TRUE(rt::record_route_health_failure(*db, o));
  // Queries the table on each call, so every check sees the current row and not a remembered
  // value.
  const auto cooldown = [&] {
    auto s = db->prepare("SELECT cooldown_until FROM app_connection_route_health");
    EXPECT_TRUE(s && s->step());
    return s->column_text(0);
  };
  // Both commands send a change notice, "model-primary" and "model-add", and the cooldown has to
  // survive each of them.
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"a/chat2"})").ok);
  EXPECT_EQ(cooldown(), "2099-01-01T00:00:00+00:00");
  ASSERT_TRUE(call("add_available_model", R"({"modelId":"z/z"})").ok);
  EXPECT_EQ(cooldown(), "2099-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace nuvra::commands::config
