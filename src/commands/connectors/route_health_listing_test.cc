// connection_list_route_health through the real command table: only rows of the configured
// model routes with their current fingerprint, newest first, every optional member as null,
// and queries refused before the listing runs.
#include "commands/connectors/route_health_listing.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/connectors/connection_test_support.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/commands/command_harness.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace rt = runtime::nuvra_runtime;

class RouteHealthListing : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    const bj::value config = *json::parse(R"({
        "agents":{"defaults":{"model":{"primary":"b/y","fallbacks":["b/z"]}}},
        "models":{"providers":{"b":{"baseUrl":"https://b.example","apiKey":"kb",
                                    "models":[{"id":"y"},{"id":"z"}]}}}})");
    ASSERT_TRUE(config::save_app_config(config));
    auto loaded = config::load_app_config(false);
    ASSERT_TRUE(loaded) << loaded.error().text();
    for (const rt::OrderedModelRoute& r : rt::resolve_model_route_fallback(*loaded, false).routes) {
      prints_[r.candidate.resource_id] = r.fingerprint;
    }
    ASSERT_EQ(prints_.size(), 2u);
  }
  void row(const std::string& resource, const std::string& state, const std::string& print,
           const std::string& updated, const std::string& extra = "NULL") {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // Rows of the health table alone: the connection rows they name do not matter here.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(db->exec(
        "INSERT INTO app_connection_route_health (instance_id, resource_id, connector_id, state, "
        "error_kind, failure_stage, http_status, consecutive_failures, last_attempt_at, "
        "last_success_at, last_failure_at, cooldown_until, route_fingerprint, created_at, "
        "updated_at) VALUES ('ai-provider:b', '" + resource + "', 'ai-providers', '" + state +
        "', " + extra + ", NULL, " + (extra == "NULL" ? "NULL" : "429") +
        ", 2, NULL, NULL, NULL, NULL, '" + print + "', '2026-12-01T00:00:00.000Z', '" + updated +
        "')"));
  }
  std::map<std::string, std::string> prints_;
};

TEST_F(RouteHealthListing, OnlyConfiguredRoutesWithTheirCurrentFingerprint) {
  nuvra::testing::CommandHarness h;
  EXPECT_EQ(h.call("connection_list_route_health").json, "[]");
  row("ai-provider:b:model:y", "healthy", prints_["ai-provider:b:model:y"],
      "2026-12-02T00:00:00.000Z");
  row("ai-provider:b:model:z", "cooling_down", prints_["ai-provider:b:model:z"],
      "2026-12-03T00:00:00.000Z", "'rate_limited'");
  row("ai-provider:b:model:gone", "healthy", "whatever", "2026-12-04T00:00:00.000Z");
  row("ai-provider:b:model:old", "healthy", "stale-fingerprint", "2026-12-05T00:00:00.000Z");

  for (const char* args : {"{}", R"({"query":null})", R"({"query":{}})"}) {
    auto listed = h.call("connection_list_route_health", args);
    ASSERT_TRUE(listed.ok) << args << ": " << listed.json;
    const bj::value all = *json::parse(listed.json);
    ASSERT_EQ(all.as_array().size(), 2u) << args;
    EXPECT_EQ(all.at(0).at("resourceId"), "ai-provider:b:model:z") << "newest first";
    EXPECT_EQ(all.at(1).at("resourceId"), "ai-provider:b:model:y");
  }
  const bj::value cooling = *json::parse(
      h.call("connection_list_route_health", R"({"query":{"state":{"cooling_down":null}}})").json);
  ASSERT_EQ(cooling.as_array().size(), 1u);
  EXPECT_EQ(cooling.at(0),
            *json::parse(R"({"schemaVersion":1,"instanceId":"ai-provider:b",)"
                         R"("resourceId":"ai-provider:b:model:z","connectorId":"ai-providers",)"
                         R"("state":"cooling_down","errorKind":"rate_limited","failureStage":null,)"
                         R"("httpStatus":429,"consecutiveFailures":2,"lastAttemptAt":null,)"
                         R"("lastSuccessAt":null,"lastFailureAt":null,"cooldownUntil":null,)"
                         R"("routeFingerprint":")" + prints_["ai-provider:b:model:z"] +
                         R"(","createdAt":"2026-12-01T00:00:00.000Z",)"
                         R"("updatedAt":"2026-12-03T00:00:00.000Z"})"));
  const bj::value by_resource = *json::parse(h.call(
      "connection_list_route_health", R"({"query":{"resourceId":" ai-provider:b:model:y "}})").json);
  ASSERT_EQ(by_resource.as_array().size(), 1u);
  EXPECT_EQ(by_resource.at(0).at("state"), "healthy");
  EXPECT_EQ(by_resource.at(0).at("httpStatus"), nullptr);
}

TEST_F(RouteHealthListing, QueriesAreCheckedBeforeTheListing) {
  nuvra::testing::CommandHarness h;
  for (const char* args : {R"({"query":"x"})", R"({"query":7})", R"({"query":{"state":"Healthy"}})",
                           R"({"query":{"state":{"healthy":1}}})",
                           R"({"query":{"state":{"healthy":null,"unknown":null}}})"}) {
    auto refused = h.call("connection_list_route_health", args);
    ASSERT_FALSE(refused.ok) << args;
    EXPECT_TRUE(refused.error().starts_with(
        "invalid args `query` for command `connection_list_route_health`: "))
        << refused.error();
  }
  EXPECT_NE(h.call("connection_list_route_health", R"({"query":{"state":"Healthy"}})")
                .error()
                .find("`unknown`, `healthy`, `cooling_down`, `requires_action`"),
            std::string::npos);
}

}  // namespace
}  // namespace nuvra::commands::connectors
