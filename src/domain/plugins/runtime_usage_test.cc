// The runtime usage projection and lifecycle dispatch over a real lockfile: only live, allowed
// capabilities are listed, Domain Packs only for an enabled gate, env names never values, and
// a dispatched event reaches exactly the hooks that handle it, each audited.
#include "domain/plugins/runtime_usage.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// One plugin whose capabilities each exercise a rule. "doc" has no activation record, and context
// projection needs none. "go" is live, while "gone" is the same kind but revoked. "srv" repeats an
// env key. The hooks cover an indexed source id (h0), a bare one (h1), one that merely shares the
// prefix (h2) and one that matches but has failed (h3).
constexpr std::string_view kEnabled = R"({"pluginId":"acme","displayName":"Acme",
  "version":"1.0.0","trustLevel":"nuvra-reviewed","lifecycleState":"registered-enabled",
  "review":{"status":"approved"},"lifecycleGate":{"status":"enabled_degraded"},
  "domainPacks":[{"packId":"p","title":"P","domain":"d","version":"1","sourcePath":"/nowhere/pack.json",
                  "lifecycleStatus":"enabled_degraded","toolCount":2,"artifactTypes":["markdown"]}],
  "runtimeCapabilities":[
    {"capabilityId":"doc","capabilityKind":"documentation","displayName":"Readme","activationState":"ready",
     "runtimeTarget":"nuvra_runtime_documentation","metadataJson":{"state":"projected"}},
    {"capabilityId":"go","capabilityKind":"command","sourceId":"go","displayName":"Go","activationState":"active",
     "runtimeTarget":"nuvra_runtime_command","metadataJson":{"sourceFormat":"markdown"}},
    {"capabilityId":"gone","capabilityKind":"command","sourceId":"gone","activationState":"active"},
    {"capabilityId":"srv","capabilityKind":"mcp_server","sourceId":"files","activationState":"active",
     "metadataJson":{"envKeys":["TOKEN","API_KEY","TOKEN"],"command":"node"}},
    {"capabilityId":"h0","capabilityKind":"lifecycle_hook","sourceId":"SessionStart:0","riskLevel":"high"},
    {"capabilityId":"h1","capabilityKind":"lifecycle_hook","sourceId":"SessionStart","riskLevel":"high",
     "metadataJson":{"matcher":"*"}},
    {"capabilityId":"h2","capabilityKind":"lifecycle_hook","sourceId":"SessionStartX"},
    {"capabilityId":"h3","capabilityKind":"lifecycle_hook","sourceId":"SessionStart:1"}],
  "runtimeActivationRecords":[{"capabilityId":"go","status":"active"},
    {"capabilityId":"gone","status":"revoked"},{"capabilityId":"srv","status":"active"},
    {"capabilityId":"h0","status":"active"},{"capabilityId":"h1","status":"ready"},
    {"capabilityId":"h2","status":"active"},{"capabilityId":"h3","status":"failed"}]})";

class RuntimeUsageTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Must come after the base SetUp: the caches outlive a single test, and without the reset one
    // test could read state left by the one before.
    storage_plane::reset_caches_for_testing();
  }
  // Stores the record under its own pluginId, so a second call with the same id replaces the first
  // record. The ASSERT macros return from this helper only; a failure is reported, but the calling
  // test carries on.
  static void put(std::string_view text) {
    auto record = json::parse(text);
    ASSERT_TRUE(record) << record.error().text();
    ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
      lockfile.plugins[std::string(record->at("pluginId").as_string())] = record->as_object();
      return ok();
    }));
  }
};

TEST_F(RuntimeUsageTest, ListsWhatIsLiveAndAllowed) {
  put(kEnabled);
  auto p = build_runtime_usage_projection(std::nullopt);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->plugin_count, 1u);
  ASSERT_EQ(p->contexts.size(), 1u);
  EXPECT_EQ(p->contexts[0].capability_id, "doc");
  ASSERT_EQ(p->command_shortcuts.size(), 1u);  // "gone" has only a revoked activation
  EXPECT_EQ(p->command_shortcuts[0].source_format, "markdown");
  ASSERT_EQ(p->mcp_servers.size(), 1u);
  // The activation is "active", yet the declared env keys make the listing ask for configuration.
  EXPECT_EQ(p->mcp_servers[0].status, "needs_config");
  // The fixture declares TOKEN, API_KEY, TOKEN; sorting and removing the duplicate gives these
  // two.
  EXPECT_EQ(p->mcp_servers[0].env_keys, (std::vector<std::string>{"API_KEY", "TOKEN"}));
  EXPECT_EQ(p->lifecycle_hooks.size(), 3u);  // h0, h1, h2 live; h3 failed
  // h0 has the source id "SessionStart:0", so this also proves that the index is cut off.
  EXPECT_EQ(p->lifecycle_hooks[0].event, "SessionStart");
  ASSERT_EQ(p->domain_packs.size(), 1u);
  // The recorded source path does not exist, so there is no manifest to show, while the tool count
  // below still comes from the record.
  EXPECT_TRUE(p->domain_packs[0].manifest_json.is_null());
  EXPECT_EQ(p->domain_packs[0].tool_count, 2u);
  EXPECT_EQ(p->notes.size(), 3u);

  // An id that is not installed is an ordinary empty answer, and the three notes are still
  // present.
  auto none = build_runtime_usage_projection("nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->plugin_count, 0u);
  EXPECT_TRUE(none->contexts.empty());
  EXPECT_EQ(none->notes.size(), 3u);

  // A quality-blocked gate shows no packs; a plugin that is not enabled runs no adapters.
  std::string blocked(kEnabled);
  // Replaces the first match only, which is the lifecycle gate's status; the pack's own
  // lifecycleStatus comes later in the text and keeps its value. The 16 is the length of
  // "enabled_degraded" and must follow that string if it changes.
  blocked.replace(blocked.find("enabled_degraded"), 16, "quality_blocked");
  put(blocked);
  EXPECT_TRUE(build_runtime_usage_projection(std::nullopt)->domain_packs.empty());
  std::string disabled(kEnabled);
  // Here 18 is the length of "registered-enabled", which occurs once, as the plugin's
  // lifecycleState. The gate and the review stay as they were, so the lifecycle state alone causes
  // the difference.
  disabled.replace(disabled.find("registered-enabled"), 18, "disabled");
  put(disabled);
  auto off = build_runtime_usage_projection(std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->contexts.size(), 1u);  // context projection still allowed
  EXPECT_TRUE(off->command_shortcuts.empty());
  EXPECT_TRUE(off->domain_packs.empty());
}

TEST_F(RuntimeUsageTest, DispatchReachesTheHandlingHooksOnly) {
  // A name of only blanks is refused before any hook is looked up, so this check needs no plugin
  // installed.
  EXPECT_EQ(dispatch_runtime_lifecycle_event("  ", std::nullopt).error().text(),
            "lifecycle event is required");
  put(kEnabled);
  // The blanks around the event test the trimming, and the payload text is distinctive so that the
  // search at the end can look for it in the audit event.
  auto result = dispatch_runtime_lifecycle_event(" SessionStart ", bj::value("secret payload"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->event, "SessionStart");
  // h0 matches through the ":" and h1 exactly. h2 is live but "SessionStartX" has no ":" after the
  // event name, and h3 would match but its activation failed.
  ASSERT_EQ(result->handler_count, 2u);
  EXPECT_EQ(result->handlers[0].capability_id, "h0");
  EXPECT_EQ(result->handlers[1].capability_id, "h1");
  EXPECT_EQ(result->handlers[1].matcher, "*");
  const auto events = operations::read_operations_audit_log();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].action, "plugin.lifecycle_hook.handled");
  // Ties the log entry to its handler; events and handlers come in the same order.
  EXPECT_EQ(events[0].id, result->handlers[0].audit_event_id);
  EXPECT_EQ(events[0].payload_json->at("payloadProvided"), true);
  // Searches the whole serialized audit payload, so a leak under an unexpected key would fail the
  // test too.
  EXPECT_EQ(bj::serialize(*events[0].payload_json).find("secret payload"), std::string::npos);
}

TEST_F(RuntimeUsageTest, EvidenceIsNewestFirstAndBounded) {
  put(kEnabled);
  // Writes r0, r1 and r2 on three successive days. The middle one is an install event, so the
  // filter must drop an entry between two that stay.
  for (int i = 0; i < 3; ++i) {
    operations::OperationsAuditEvent e;
    e.id = "audit-" + std::to_string(i);
    e.action = i == 1 ? "plugin.installed" : "plugin.runtime_capability.completed";
    e.summary = "s";
    e.occurred_at = "2026-01-0" + std::to_string(i + 1) + "T00:00:00+00:00";
    // rawBody stands for a field that evidence must not copy. The snapshot's trust level,
    // "community", differs from the installed plugin's "nuvra-reviewed", so the test can tell
    // which of the two was used.
    e.payload_json = bj::object{
        {"pluginId", "acme"},
        {"requestId", "r" + std::to_string(i)},
        {"inputSummary", "object keys=q"},
        {"rawBody", "never shown"},
        {"policySnapshot", bj::object{{"riskLevel", "low"}, {"trustLevel", "community"}}}};
    ASSERT_TRUE(operations::append_operations_audit_event(e));
  }
  auto all = list_action_execution_evidence(std::nullopt);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->evidence_count, 2u);  // the install event is no evidence
  // The log was written oldest first, so r2 before r0 shows that the order is reversed.
  EXPECT_EQ(all->events[0].at("requestId"), "r2");
  EXPECT_EQ(all->events[1].at("requestId"), "r0");
  // The trust level the action ran under, not the plugin's of today.
  EXPECT_EQ(all->events[0].at("trustLevel"), "community");
  EXPECT_EQ(all->events[0].at("approvalRiskLevel"), "low");
  EXPECT_FALSE(all->events[0].as_object().contains("rawBody"));
  // A limit of 0 is raised to 1, so the answer is one item and not an empty list.
  auto one = list_action_execution_evidence(0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->evidence_count, 1u);
}

// Uses plain TEST, since these lookups work on values in memory and need no storage.
TEST(RuntimeUsageLookups, SmallReaders) {
  const bj::value v = json::parse(R"({"a":"  x ","n":5,"b":"   "})").value();
  EXPECT_EQ(json_get_string_or_empty(v, "a"), "x");
  // A number is not converted to text; it counts as no string.
  EXPECT_EQ(json_get_string_or_empty(v, "n"), "");
  EXPECT_EQ(json_get_nonempty_string(v, "b"), std::nullopt);
  EXPECT_EQ(runtime_target_status("nuvra_command_shortcut"), "ready");
  EXPECT_EQ(runtime_target_status("nuvra_mcp_supervisor"), "registered");
  // Both connectors declare capability "c", but only "b" gives it an action, so a search that
  // stopped at the first matching capability id would wrongly settle on "a".
  const bj::object record = json::parse(R"({"localConnectorProjections":[
      {"id":"a","capabilities":[{"capabilityId":"c"}]},
      {"id":"b","capabilities":[{"capabilityId":"c","action":{"id":"x"}}]}]})")
                                .value()
                                .as_object();
  auto found = find_local_json_action(record, {"c", std::nullopt, std::nullopt});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->first.at("id"), "b");
  // Naming connector "a" rules out "b", and the search fails instead of falling back to the other
  // connector.
  EXPECT_EQ(find_local_json_action(record, {"c", "a", std::nullopt}).error().text(),
            "no P3a local JSON action declaration found for capability c");
  EXPECT_EQ(find_local_echo_projection(record).error().text(),
            "local echo connector projection is missing");
}

}  // namespace
}  // namespace nuvra::domain::plugins
