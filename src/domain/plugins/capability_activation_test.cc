// Activating a runtime capability over a real lockfile: what is written for each kind, the
// refusals that leave the lockfile as it was, an effect that fails, and the audit event.
#include "domain/plugins/capability_activation.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Exercises activation end to end: a test installs this record, activates capabilities by id, then
// compares the returned objects, the stored lockfile and the audit log. The record holds four
// capabilities, two that can be activated (writer and db) and two that are refused for different
// reasons (catalog and guide). Tests that need another starting state edit a parsed copy of it and
// install that instead.
constexpr std::string_view kRecord = R"({
  "pluginId":"acme","version":"1.0.0","lifecycleState":"registered-enabled",
  "trustLevel":"nuvra-reviewed","review":{"status":"approved"},
  "runtimeCapabilities":[
    {"capabilityId":"writer","capabilityKind":"agent","sourceId":"writer","activationState":"inactive"},
    {"capabilityId":"db","capabilityKind":"mcp_server","sourceId":"db","activationState":"inactive",
     "metadataJson":{"transportKind":"stdio","command":"node","args":["db.js"],"envKeys":["DB"]}},
    {"capabilityId":"catalog","capabilityKind":"mcp_server","activationState":"catalog_only"},
    {"capabilityId":"guide","capabilityKind":"skill","activationState":"ready"}],
  "runtimeActivationRecords":[]})";

class CapabilityActivationTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  // Replaces the whole "acme" record, so a second call discards what earlier activations wrote. A
  // failed ASSERT_TRUE leaves only this helper, not the calling test.
  void install(bj::object record) {
    ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
      lockfile.plugins["acme"] = record;
      return ok();
    }));
  }
  static bj::object record() { return json::parse(kRecord)->as_object(); }
  std::string lockfile() {
    return testing::read_file(data_dir() / "state" / "plugins" / "lockfile.json");
  }
  // Counts by action name, so other events in the log do not disturb the expected numbers.
  static long activated_events() {
    auto events = operations::read_operations_audit_log();
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.action == "plugin.capability.activated";
    });
  }
};

TEST_F(CapabilityActivationTest, AnAgentAndAnMcpServerAreActivated) {
  install(record());
  std::vector<std::string> effects;
  const RuntimeCapabilityEffect effect = [&](const bj::object&, const bj::object&,
                                             const bj::object& activation) -> Status {
    // Collects the activation kinds in call order, which shows both that the effect ran and that
    // it was given the finished activation object.
    effects.emplace_back(activation.at("activationKind").as_string());
    return ok();
  };
  auto agent = activate_plugin_runtime_capability("acme", "writer", effect);
  ASSERT_TRUE(agent) << agent.error().text();
  const bj::object& a = agent->activation;
  EXPECT_EQ(a.at("activationKind"), "nuvra_agent_profile");
  EXPECT_EQ(a.at("status"), "ready");
  EXPECT_EQ(a.at("detailJson"), bj::parse(R"({"status":"active"})"));
  // Index 0 is writer, the first capability in kRecord.
  const bj::object& capability =
      agent->record.at("runtimeCapabilities").as_array()[0].as_object();
  EXPECT_EQ(capability.at("activationState"), "active");
  const bj::object& meta = capability.at("metadataJson").at("nuvraActivation").as_object();
  // One timestamp is taken per activation and written in several places, so these are compared for
  // equality with each other and not with a clock.
  EXPECT_EQ(meta.at("activatedAt"), a.at("activatedAt"));
  EXPECT_EQ(agent->record.at("updatedAt"), a.at("activatedAt"));

  auto server = activate_plugin_runtime_capability("acme", "db", effect);
  ASSERT_TRUE(server) << server.error().text();
  // The MCP server's kind is not one of the two that count as "ready", so its status is
  // "registered".
  EXPECT_EQ(server->activation.at("status"), "registered");
  EXPECT_EQ(server->activation.at("detailJson").at("command"), "node");
  // Checked before writer is activated again, as that call would add a third entry.
  EXPECT_EQ(effects, (std::vector<std::string>{"nuvra_agent_profile", "nuvra_mcp_supervisor"}));
  // Stored as answered; a second activation adds a second record.
  ASSERT_TRUE(activate_plugin_runtime_capability("acme", "writer", effect));
  auto stored = load_strict_plugin_lockfile();
  ASSERT_TRUE(stored);
  // Three records: writer, db, then writer again. The lockfile is loaded afresh, so this covers
  // what was saved and not just what was returned.
  EXPECT_EQ(stored->plugins.at("acme").at("runtimeActivationRecords").as_array().size(), 3u);
  EXPECT_EQ(activated_events(), 3);
}

TEST_F(CapabilityActivationTest, RefusalsLeaveTheLockfileAsItWas) {
  install(record());
  // Taken after the install, so the later comparison covers the whole file text, including
  // updatedAt and the activation records.
  const std::string before = lockfile();
  struct Case {
    std::string plugin, capability, error;
  };
  const std::vector<Case> cases = {
      {"other", "writer", "plugin not installed: other"},
      {"acme", "nope", "runtime capability not found: nope"},
      {"acme", "catalog", "runtime capability catalog does not support runtime activation"},
      {"acme", "guide", "runtime capability guide does not require activation"},
  };
  for (const Case& c : cases) {
    // A null effect is allowed: activation tests the std::function before calling it.
    auto refused = activate_plugin_runtime_capability(c.plugin, c.capability, nullptr);
    ASSERT_FALSE(refused) << c.capability;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  // An effect that fails keeps the activation out of the lockfile.
  auto failed = activate_plugin_runtime_capability(
      "acme", "db", [](const bj::object&, const bj::object&, const bj::object&) -> Status {
        // By the time the effect runs, the record in memory already has the new state and
        // activation entry. Its error must therefore stop the save, and its text must reach the
        // caller unchanged.
        return fail("registry refused");
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "registry refused");
  bj::object disabled = record();
  disabled["lifecycleState"] = "installed-disabled";
  // Has to come before the disabled record is installed, because that install rewrites the
  // lockfile.
  EXPECT_EQ(lockfile(), before);
  install(disabled);
  auto not_enabled = activate_plugin_runtime_capability("acme", "writer", nullptr);
  ASSERT_FALSE(not_enabled);
  // Only the prefix is compared; it is the stable part that tells this refusal from the others.
  EXPECT_TRUE(not_enabled.error().text().starts_with("plugin_runtime_not_enabled: "))
      << not_enabled.error().text();
  // The event is appended after a successful update, so none of the six refused calls in this test
  // leaves one.
  EXPECT_EQ(activated_events(), 0);
}

}  // namespace
}  // namespace nuvra::domain::plugins
