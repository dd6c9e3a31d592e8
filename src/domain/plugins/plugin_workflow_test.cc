// Plugin workflow projections (runtime capabilities by kind and state, the local echo reference
// plugin's blockers and states), resource grants, frozen update recovery and the reference
// enable, over real lockfiles and audit logs.
#include "domain/plugins/plugin_workflow.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
namespace fs = std::filesystem;

// A record that no blocker applies to: enabled, approved, trusted, with a digest, one ready
// connector on loopback and exactly one debug.echo capability. The tests below break or extend one
// part of it at a time through the `edit` of install(), so a value changed here shifts what many
// of them expect.
constexpr std::string_view kEcho = R"({
  "pluginId":"nuvra.reference.local-echo","displayName":"Local Echo","version":"0.1.0",
  "manifestDigest":"sha256:m","lifecycleState":"registered-enabled","trustLevel":"trusted-builtin",
  "review":{"status":"approved"},"permissions":[{"id":"net.loopback","kind":"network","displayName":"net.loopback","description":"Uses net.loopback"}],
  "localConnectorProjections":[{"id":"local-echo","readinessState":"ready",
    "baseUrl":"http://127.0.0.1:9/",
    "approvalPolicy":{"riskLevel":"low","approvalRequired":true},
    "capabilities":[{"id":"e","capabilityId":"debug.echo","displayName":"Echo","executionMode":"sync"}]}]})";

class PluginWorkflowTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Comes after the base set-up. Each test expects an empty lockfile and audit log at its start,
    // and values cached by an earlier test in the same process would break that.
    storage_plane::reset_caches_for_testing();
  }
  // Installs `text` after `edit` changed it.
  void install(std::string_view text, const std::function<void(bj::object&)>& edit = {}) {
    // The ASSERT macros return from install() alone, not from the calling test. After a failed
    // install the test runs on with whatever the lockfile held before.
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    bj::object record = parsed->as_object();
    if (edit) edit(record);
    // Written through the lockfile store and not through a workflow call, so installing adds no
    // audit entry. The tests that compare the whole list of audit actions depend on this.
    ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
      // The record is stored whole under its own pluginId. A second install of the same id drops
      // everything the previous one had gathered, such as saved grants or a changed lifecycle,
      // while records under other ids stay beside it.
      lockfile.plugins[std::string(text_member(record, "pluginId").value_or(""))] = record;
      return ok();
    }));
  }
  std::vector<PluginWorkflowCapabilityProjection> projections() {
    auto listed = list_plugin_workflow_capability_projections();
    // A failed listing is recorded as a test failure here and then read as an empty list, so a
    // test that expects no projections still fails on an error.
    EXPECT_TRUE(listed) << listed.error().text();
    return listed ? *listed : std::vector<PluginWorkflowCapabilityProjection>{};
  }
  fs::path lockfile() const { return data_dir() / "state" / "plugins" / "lockfile.json"; }
  static std::vector<std::string> audit_actions() {
    std::vector<std::string> out;
    // Collects the entries in log order from the start of the test, so a later comparison also
    // covers the calls made before it.
    for (const auto& e : operations::read_operations_audit_log()) out.push_back(e.action);
    return out;
  }
};

TEST_F(PluginWorkflowTest, NoPluginsNoProjections) { EXPECT_TRUE(projections().empty()); }

TEST_F(PluginWorkflowTest, AReadyLocalEchoPluginProjectsItsReferenceCapability) {
  install(kEcho);
  const auto listed = projections();
  ASSERT_EQ(listed.size(), 1u);
  const PluginWorkflowCapabilityProjection& p = listed[0];
  // The id is built from the plugin id and the connector capability's capabilityId, "debug.echo",
  // not from its short id "e". The target below is named after the connector instead.
  EXPECT_EQ(p.projection_id, "plugin-workflow:nuvra.reference.local-echo:debug.echo");
  EXPECT_EQ(p.display_name, "Echo");
  EXPECT_EQ(p.target_id, "plugin:local-echo");
  EXPECT_EQ(p.required_permissions, std::vector<std::string>{"net.loopback"});
  // Risk and approval agree with the connector's approvalPolicy, the one place in the record that
  // holds them.
  EXPECT_EQ(p.risk_level, "low");
  EXPECT_TRUE(p.approval_required);
  EXPECT_EQ(p.activation_state, "active");
  EXPECT_EQ(p.runtime_status, "ready");
  EXPECT_EQ(p.availability, "ready");
  EXPECT_TRUE(p.picker_visible && p.execution_allowed);
  EXPECT_TRUE(p.blocking_reasons.empty());
  // Compares a prefix of the text, which fixes the order of the first keys: schemaVersion,
  // projectionId, then pluginId.
  EXPECT_TRUE(to_json_text(p).starts_with(
      R"({"schemaVersion":1,"projectionId":"plugin-workflow:nuvra.reference.local-echo:debug.echo","pluginId")"));
}

TEST_F(PluginWorkflowTest, BlockersOfTheReferenceProjection) {
  // One damaged record and the projection it must still yield. `reasons` is compared as an ordered
  // list, so the order in which blockers are collected counts, not just their presence.
  struct Case {
    std::string name;
    std::function<void(bj::object&)> edit;
    std::vector<std::string> reasons;
    std::string activation;
    std::string runtime;
  };
  // The explicit reference return type is needed: with a deduced one the lambda would return a
  // copy, and the edits would never reach the record being installed.
  auto connector = [](bj::object& r) -> bj::object& {
    return r["localConnectorProjections"].as_array()[0].as_object();
  };
  const std::vector<Case> cases = {
      {"two echo capabilities",
       [&](bj::object& r) {
         auto& caps = connector(r)["capabilities"].as_array();
         // With two identical capabilities there is no single one to bind to. Activation and
         // runtime state stay as they were; only the added reason takes the projection out of the
         // picker.
         caps.push_back(caps[0]);
       },
       {"reference_connector_binding_not_exact"},
       "active",
       "ready"},
      {"awaiting a grant in a plugin not yet enabled",
       [&](bj::object& r) {
         // Two independent faults give two reasons, the plugin's lifecycle before the connector.
         // The runtime status repeats the connector's readinessState.
         r["lifecycleState"] = "installed-disabled";
         connector(r)["readinessState"] = "needs_user_grant";
       },
       {"plugin_not_registered_enabled", "reference_connector_not_ready"},
       "inactive",
       "needs_user_grant"},
      {"unreviewed, blocked and without a digest",
       [&](bj::object& r) {
         // Reasons add up rather than stop at the first. The connector still says "ready", and the
         // runtime status shows that, yet it counts as not ready because the plugin around it
         // fails its checks. The lifecycle was left enabled, so plugin_not_registered_enabled is
         // absent.
         r["review"].as_object()["status"] = "pending";
         r["trustLevel"] = "blocked";
         r.erase("manifestDigest");
       },
       {"plugin_review_not_approved", "plugin_trust_blocked", "plugin_manifest_digest_missing",
        "reference_connector_not_ready"},
       "inactive",
       "ready"},
      {"enabled, then its required grant revoked",
       [&](bj::object& r) {
         connector(r)["readinessState"] = "needs_user_grant";
         // Two lists share the name resourceGrants. The connector's declares which grants exist
         // and whether they are required; the plugin's, below, holds what was decided, tied to the
         // declaration by connectorId and resourceGrantId. Here "echo" is required but not
         // granted.
         connector(r)["resourceGrants"] = bj::array{bj::object{{"id", "echo"},
                                                               {"resourceKind", "local_service"},
                                                               {"displayName", "Echo"},
                                                               {"required", true}}};
         r["resourceGrants"] = bj::array{bj::object{
             {"connectorId", "local-echo"}, {"resourceGrantId", "echo"}, {"granted", false}}};
       },
       {"reference_connector_not_ready"},
       "inactive",
       "needs_user_grant"},
  };
  for (const Case& c : cases) {
    // Each case starts again from kEcho and replaces the record of the case before, so faults do
    // not pile up and exactly one projection is expected.
    install(kEcho, c.edit);
    const auto listed = projections();
    ASSERT_EQ(listed.size(), 1u) << c.name;
    EXPECT_EQ(listed[0].blocking_reasons, c.reasons) << c.name;
    EXPECT_EQ(listed[0].activation_state, c.activation) << c.name;
    EXPECT_EQ(listed[0].runtime_status, c.runtime) << c.name;
    // Holds for every case, also for the one that stays "active" and "ready": a single blocking
    // reason is enough to hide the projection and make it unavailable.
    EXPECT_FALSE(listed[0].picker_visible) << c.name;
    EXPECT_EQ(listed[0].availability, "unavailable") << c.name;
  }
  // Without its "local-echo" connector the plugin offers no reference projection.
  install(kEcho, [](bj::object& r) { r["localConnectorProjections"] = bj::array(); });
  EXPECT_TRUE(projections().empty());
}

// Runtime capabilities by kind and state: executable kinds are ready only when the plugin is
// enabled, approved and the capability active with a live receipt; deferred kinds never are.
TEST_F(PluginWorkflowTest, RuntimeCapabilityProjections) {
  // All five capabilities claim to be active, so the differences come from their kind and from the
  // receipts in runtimeActivationRecords, which name the same capabilityId and kind. "idle"
  // differs from "run" by its revoked receipt, and "doc" has no receipt at all.
  constexpr std::string_view kPlugin = R"({
    "pluginId":"acme","displayName":"Acme","version":"2.0.0","lifecycleState":"registered-enabled",
    "review":{"status":"approved"},"permissions":[{"id":"fs.read","kind":"network","displayName":"fs.read","description":"Uses fs.read"},{"id":"net","kind":"network","displayName":"net","description":"Uses net"}],
    "runtimeCapabilities":[
      {"capabilityId":"run","capabilityKind":"command","displayName":"Run","activationState":"active",
       "riskLevel":"LOW","grantRequired":false,"description":"Runs"},
      {"capabilityId":"gui","capabilityKind":"gui_recipe","displayName":"Gui","activationState":"active",
       "riskLevel":"low","grantRequired":true},
      {"capabilityId":"srv","capabilityKind":"mcp_server","displayName":"Srv","activationState":"active"},
      {"capabilityId":"idle","capabilityKind":"command","displayName":"Idle","activationState":"active"},
      {"capabilityId":"doc","capabilityKind":"skill","displayName":"Doc","activationState":"active"}],
    "runtimeActivationRecords":[
      {"capabilityId":"run","capabilityKind":"command","status":"ready"},
      {"capabilityId":"gui","capabilityKind":"gui_recipe","status":"running"},
      {"capabilityId":"srv","capabilityKind":"mcp_server","status":"registered"},
      {"capabilityId":"idle","capabilityKind":"command","status":"revoked"}]})";
  struct Case {
    std::string capability;
    std::string availability;
    std::vector<std::string> reasons;
    bool approval;
    std::string runtime_status;
  };
  // Approval is dropped only for "run", which has grantRequired false and a low risk, written
  // "LOW" here. "gui" asks for a grant and keeps it. "srv" and "idle" state neither field and need
  // approval too, so leaving the fields out does not loosen anything. Both "ready" and "running"
  // count as live receipts.
  const std::vector<Case> cases = {
      {"run", "ready", {}, false, "ready"},
      {"gui", "ready", {}, true, "running"},
      {"srv", "deferred", {"mcp_workflow_projection_deferred_to_p2_2"}, true, "registered"},
      {"idle", "unavailable", {"plugin_runtime_capability_not_active"}, true, "revoked"},
  };
  install(kPlugin);
  const auto listed = projections();
  ASSERT_EQ(listed.size(), cases.size());  // the skill has no workflow projection
  for (const Case& c : cases) {
    // Looked up by source capability, so the test does not depend on the order of the list.
    auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& p) {
      return p.source_capability_id == c.capability;
    });
    // Must be fatal, since the checks after it dereference `found`.
    ASSERT_NE(found, listed.end()) << c.capability;
    EXPECT_EQ(found->availability, c.availability) << c.capability;
    EXPECT_EQ(found->blocking_reasons, c.reasons) << c.capability;
    EXPECT_EQ(found->approval_required, c.approval) << c.capability;
    EXPECT_EQ(found->runtime_status, c.runtime_status) << c.capability;
    EXPECT_EQ(found->picker_visible, c.reasons.empty()) << c.capability;
    EXPECT_EQ(found->target_id, "plugin-runtime:acme:" + c.capability);
    // Each projection carries all permissions of the plugin in record order; they are not split up
    // by capability.
    EXPECT_EQ(found->required_permissions, (std::vector<std::string>{"fs.read", "net"}));
  }

  // The capability and its "ready" receipt are untouched, so only plugin-level reasons appear for
  // "run". The record has no manifestDigest either, and unlike the reference projection above, a
  // runtime capability gets no reason for that.
  install(kPlugin, [](bj::object& record) {
    record["lifecycleState"] = "disabled";
    record["review"] = bj::object{{"status", "pending"}};
    record["trustLevel"] = "blocked";
  });
  for (const auto& p : projections()) {
    if (p.source_capability_id != "run") continue;
    EXPECT_EQ(p.blocking_reasons,
              (std::vector<std::string>{"plugin_not_registered_enabled",
                                        "plugin_review_not_approved", "plugin_trust_blocked"}));
    EXPECT_EQ(p.availability, "unavailable");
    // The route and the description are filled in even when the projection is blocked.
    EXPECT_EQ(p.workflow_route, "nuvra.workflow.plugin.command_shortcut");
    EXPECT_EQ(p.description, "Runs");
  }
}

// The echo plugin whose connector declares the grant "g1".
void declare_g1(bj::object& record) {
  // Declares the grant without giving it; the plugin-level list of decisions stays absent until
  // grant_plugin_resource writes it. The record must already have a connector at index 0.
  record["localConnectorProjections"].as_array()[0].as_object()["resourceGrants"] =
      bj::array{bj::object{{"id", "g1"}, {"resourceKind", "local_service"}}};
}

TEST_F(PluginWorkflowTest, ResourceGrantsAreSavedThenAudited) {
  install(kEcho, declare_g1);
  // The call returns the whole updated plugin record, so the results can be checked without
  // reading the lockfile again.
  auto granted = grant_plugin_resource({"nuvra.reference.local-echo", "local-echo", "g1", true});
  ASSERT_TRUE(granted) << granted.error().text();
  const bj::object& grant = granted->at("resourceGrants").as_array()[0].as_object();
  EXPECT_EQ(grant.at("granted"), true);
  EXPECT_TRUE(grant.at("revokedAt").is_null());
  auto revoked = grant_plugin_resource({"nuvra.reference.local-echo", "local-echo", "g1", false});
  ASSERT_TRUE(revoked) << revoked.error().text();
  // The revoke changes the entry made by the grant instead of adding a second one, so there is one
  // decision per connector and grant id. Its revokedAt goes from null to a time.
  ASSERT_EQ(revoked->at("resourceGrants").as_array().size(), 1u);
  EXPECT_EQ(revoked->at("resourceGrants").as_array()[0].at("granted"), false);
  EXPECT_TRUE(revoked->at("resourceGrants").as_array()[0].at("revokedAt").is_string());

  const auto events = operations::read_operations_audit_log();
  // One entry per accepted change, in call order. The payload shows that the plugin is still
  // registered-enabled after the revoke.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].action, "plugin.resource_grant.grant");
  EXPECT_EQ(events[0].summary,
            "Plugin resource grant granted: nuvra.reference.local-echo local-echo/g1.");
  EXPECT_EQ(events[1].action, "plugin.resource_grant.revoke");
  EXPECT_EQ(events[1].payload_json->at("nextLifecycleState"), "registered-enabled");

  auto missing = grant_plugin_resource({"nobody", "c", "g", true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "plugin not installed: nobody");
}

TEST_F(PluginWorkflowTest, AGrantMustBeDeclaredAndResetsTheLifecycle) {
  // Only a declared grant changes; the lockfile stays as it was otherwise.
  install(kEcho, declare_g1);
  // Taken as raw text, so any rewrite that alters even one byte of the lockfile shows up after the
  // refused calls.
  const std::string before = testing::read_file(lockfile());
  // A wrong grant id, a wrong connector, and the plugin host. The host is refused although the
  // plugin is approved, because this record has no runtime capability whose source could be "g1".
  const std::vector<std::pair<std::string, std::string>> undeclared = {
      {"local-echo", "g2"}, {"other", "g1"}, {"nuvra-plugin-host", "g1"}};
  for (const auto& [connector, grant] : undeclared) {
    auto refused = grant_plugin_resource({"nuvra.reference.local-echo", connector, grant, true});
    ASSERT_FALSE(refused) << connector;
    EXPECT_EQ(refused.error().text(),
              "resource grant is not declared by plugin: " + connector + "/" + grant);
  }
  EXPECT_EQ(testing::read_file(lockfile()), before);

  // A capability aimed at a connector declares its source as a grant there; the plugin host
  // declares any capability source of a reviewed plugin.
  const auto with_capability = [](bj::object& record) {
    // Yields the pair "remote" and "src": the connector comes from metadataJson.connectorId and
    // the grant id from sourceId. No connector projection named "remote" exists in the record, so
    // the declaration comes from the capability alone.
    record["runtimeCapabilities"] =
        bj::array{bj::object{{"capabilityId", "cap"},
                             {"capabilityKind", "command"},
                             {"sourceId", "src"},
                             {"displayName", "Cap"},
                             {"metadataJson", bj::object{{"connectorId", "remote"}}}}};
  };
  // `expected` is the lifecycle state after the call; an empty one means that the call must be
  // refused.
  struct Case {
    std::string lifecycle, review, connector;
    bool granted;
    std::string expected;
  };
  // Revoking leaves an enabled plugin enabled. Giving a grant never enables: with the review
  // approved or rejected the plugin lands in installed-disabled, with it pending in needs-review.
  // For example, needs-review with an approved review becomes installed-disabled, and enabling
  // stays a separate step.
  const std::vector<Case> cases = {
      {"registered-enabled", "approved", "remote", false, "registered-enabled"},
      {"needs-review", "approved", "remote", true, "installed-disabled"},
      {"disabled", "rejected", "remote", true, "installed-disabled"},
      {"installed-disabled", "pending", "remote", true, "needs-review"},
      {"needs-review", "approved", "nuvra-plugin-host", true, "installed-disabled"},
      // The plugin host declares nothing for a plugin not yet reviewed.
      {"installed-disabled", "pending", "nuvra-plugin-host", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifecycle + "/" + c.review + "/" + c.connector);
    // The whole record is replaced, so the grant saved by the previous case is gone and each case
    // makes its first decision on "src".
    install(kEcho, [&](bj::object& r) {
      with_capability(r);
      r["lifecycleState"] = c.lifecycle;
      r["review"] = bj::object{{"status", c.review}};
    });
    auto changed =
        grant_plugin_resource({"nuvra.reference.local-echo", c.connector, "src", c.granted});
    if (c.expected.empty()) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().text(),
                "resource grant is not declared by plugin: nuvra-plugin-host/src");
      // A refused call holds no record, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(changed->at("lifecycleState"), bj::value(c.expected));
    // The installed record has no lifecycleGate, so the one found here was written by the grant
    // call along with the lifecycle.
    EXPECT_TRUE(changed->at("lifecycleGate").is_object());
  }
}

TEST_F(PluginWorkflowTest, RevokingAGrantRevokesTheBindingsOnIt) {
  install(kEcho, [](bj::object& r) {
    declare_g1(r);
    // Bindings start as ready with a fixed old updatedAt, which makes an unwanted or a missing
    // update visible.
    const auto binding = [](std::string id, std::string kind, std::string grant) {
      return bj::object{{"bindingId", id},
                        {"providerKind", kind},
                        {"connectorId", "local-echo"},
                        {"resourceGrantId", grant},
                        {"availability", "ready"},
                        {"updatedAt", "2026-01-01T00:00:00Z"}};
    };
    // The first two sit on g1 and must be revoked. The other two each differ in one respect: "mcp"
    // is on g1 but of another provider kind, "other" is of a revocable kind but on g9. Both must
    // stay ready.
    r["providerBindings"] = bj::array{
        binding("fixture", "deterministic_fixture", "g1"), binding("host", "embedded_host", "g1"),
        binding("mcp", "mcp", "g1"), binding("other", "embedded_host", "g9")};
  });
  // The grant has to be given first, or there would be no grantedAt for the revoke to keep.
  ASSERT_TRUE(grant_plugin_resource({"nuvra.reference.local-echo", "local-echo", "g1", true}));
  auto revoked = grant_plugin_resource({"nuvra.reference.local-echo", "local-echo", "g1", false});
  ASSERT_TRUE(revoked) << revoked.error().text();
  std::map<std::string, std::string> availability;
  for (const bj::value& b : revoked->at("providerBindings").as_array()) {
    availability[std::string(b.at("bindingId").as_string())] =
        std::string(b.at("availability").as_string());
    if (b.at("availability") == "revoked") {
      // One time is used for both fields of a revoked binding, and it replaces the old updatedAt.
      EXPECT_EQ(b.at("revokedAt"), b.at("updatedAt"));
      EXPECT_NE(b.at("updatedAt"), "2026-01-01T00:00:00Z");
    }
  }
  EXPECT_EQ(
      availability,
      (std::map<std::string, std::string>{
          {"fixture", "revoked"}, {"host", "revoked"}, {"mcp", "ready"}, {"other", "ready"}}));
  // The last grant time stays on a revoke.
  const bj::object& grant = revoked->at("resourceGrants").as_array()[0].as_object();
  EXPECT_TRUE(grant.at("grantedAt").is_string());
  EXPECT_TRUE(grant.at("revokedAt").is_string());
}

TEST_F(PluginWorkflowTest, FrozenUpdateRecovery) {
  // Recovery checks two things in turn: the plugin must be frozen, and it must carry a
  // previousRecord. The first two records fail one check each, the third passes both.
  install(R"({"pluginId":"acme","version":"2.0.0","lifecycleState":"registered-enabled"})");
  EXPECT_EQ(recover_frozen_plugin_update("acme", "rollback").error().text(),
            "plugin is not frozen during update");
  install(R"({"pluginId":"acme","version":"2.0.0","lifecycleState":"frozen-during-update"})");
  EXPECT_EQ(recover_frozen_plugin_update("acme", "discard").error().text(),
            "frozen plugin has no previous reviewed record to recover");
  // Refused recoveries leave no trace in the audit log.
  EXPECT_TRUE(audit_actions().empty());

  // Version, digest and lifecycle differ between the outer record and previousRecord, so each
  // check below tells which of the two a value was taken from.
  install(R"({"pluginId":"acme","version":"2.0.0","manifestDigest":"sha256:new",
    "lifecycleState":"frozen-during-update",
    "previousRecord":{"pluginId":"acme","version":"1.4.0","manifestDigest":"sha256:old",
                      "lifecycleState":"registered-enabled"}})");
  auto restored = recover_frozen_plugin_update("acme", "rollback");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->at("version"), "1.4.0");
  EXPECT_EQ(restored->at("lifecycleState"), "registered-enabled");
  // The restored record ends the update: nothing of it is kept inside.
  EXPECT_TRUE(restored->at("previousRecord").is_null());
  // Both keys must be present with a null value; at() throws on a missing key, so dropping them
  // from the record would fail here.
  EXPECT_TRUE(restored->at("updateDeltaReview").is_null());
  // Read back from the store, to show that the restored record was saved and not just returned.
  auto stored = load_strict_plugin_lockfile();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->plugins.at("acme").at("version"), "1.4.0");
  const auto events = operations::read_operations_audit_log();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "plugin.update.rollback");
  EXPECT_EQ(events[0].summary, "Plugin frozen update rollback: acme 2.0.0 -> 1.4.0.");
  // "current" is the frozen version being given up, 2.0.0 here, and "recovered" is the one that
  // takes its place, 1.4.0.
  EXPECT_EQ(events[0].payload_json->at("currentManifestDigest"), "sha256:new");
  EXPECT_EQ(events[0].payload_json->at("recoveredManifestDigest"), "sha256:old");
}

TEST_F(PluginWorkflowTest, ReferenceEnable) {
  install(kEcho, [](bj::object& r) { r["lifecycleState"] = "installed-disabled"; });
  const std::string before = testing::read_file(lockfile());
  // This id is not installed, yet the error speaks of the limit and not of a missing plugin: the
  // id is checked against the two reference plugins before any lookup.
  auto refused = enable_reference_plugin("acme.other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "reference enable is limited to nuvra.reference.local-echo or "
            "nuvra.reference.local-dev-api");
  EXPECT_EQ(testing::read_file(lockfile()), before);

  auto enabled = enable_reference_plugin("nuvra.reference.local-echo");
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_EQ(enabled->record.at("lifecycleState"), "registered-enabled");
  // Three spellings for one outcome: the lifecycle uses hyphens, the gate says enabled_ready and
  // the readiness registered_enabled. They are separate values and must not be swapped.
  EXPECT_EQ(enabled->record.at("lifecycleGate").at("status"), "enabled_ready");
  EXPECT_EQ(enabled->readiness.status, "registered_enabled");
  // Made up of the contribution kind, the capability and the connector id, joined by dots.
  EXPECT_EQ(enabled->contribution.contribution_id, "capability.debug.echo.local-echo");
  EXPECT_EQ(enabled->contribution.provided_capabilities, std::vector<std::string>{"debug.echo"});
  EXPECT_EQ(enabled->contribution.required_permissions, std::vector<std::string>{"net.loopback"});
  EXPECT_EQ(to_json_value(*enabled).as_object().at("contribution").at("contributionId"),
            "capability.debug.echo.local-echo");
  // The refused "acme.other" left no entry.
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"plugin.enabled"});

  // The reference plugins' own checks come first and save nothing.
  install(kEcho, [](bj::object& r) {
    r["lifecycleState"] = "installed-disabled";
    // The address is well formed but not on loopback, and that alone stops the enable; the rest of
    // the record would pass, as the call above showed.
    r["localConnectorProjections"].as_array()[0].as_object()["baseUrl"] = "http://10.1.2.3:80/";
  });
  const std::string off_loopback = testing::read_file(lockfile());
  EXPECT_EQ(enable_reference_plugin("nuvra.reference.local-echo").error().text(),
            "local echo connector must use localhost baseUrl");
  EXPECT_EQ(testing::read_file(lockfile()), off_loopback);

  // A local-dev-api plugin whose one action may not run yet (no grant given) stays disabled.
  const std::string dev_api = R"({"pluginId":"nuvra.reference.local-dev-api",
    "lifecycleState":"installed-disabled","manifestDigest":"sha256:m",
    "review":{"status":"approved"},
    "localConnectorProjections":[{"id":"local-dev-api","readinessState":"ready",
      "transport":"http","baseUrl":"http://127.0.0.1:4000/",
      "capabilities":[{"id":"get","capabilityId":"dev.get","displayName":"Get",
        "executionMode":"sync","action":{"id":"status","method":"GET","path":"/status",
          "effectType":"read","inputSchema":null,"outputSchema":null,"timeoutMs":null}}]}]})";
  install(dev_api);
  // The connector says it is ready and the action is a plain GET that reads. What is lacking is a
  // grant, and without one the action does not count as ready.
  EXPECT_EQ(enable_reference_plugin("nuvra.reference.local-dev-api").error().text(),
            "local-dev-api reference plugin has no ready P3a local JSON action");
  auto kept = load_strict_plugin_lockfile();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->plugins.at("nuvra.reference.local-dev-api").at("lifecycleState"),
            "installed-disabled");
  // This record lacks both the base URL and the grant. The error names the URL, so that check
  // comes before the one for a ready action.
  install(dev_api, [](bj::object& r) {
    r["localConnectorProjections"].as_array()[0].as_object().erase("baseUrl");
  });
  EXPECT_EQ(enable_reference_plugin("nuvra.reference.local-dev-api").error().text(),
            "local-dev-api connector must use localhost baseUrl");
  // With the grant given, its action is what the plugin provides.
  install(dev_api, [](bj::object& r) {
    // Written straight into the record instead of through grant_plugin_resource, so no grant entry
    // appears in the audit actions compared at the end.
    r["resourceGrants"] = bj::array{bj::object{
        {"connectorId", "local-dev-api"}, {"resourceGrantId", "api"}, {"granted", true}}};
  });
  auto dev = enable_reference_plugin("nuvra.reference.local-dev-api");
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(dev->contribution.provided_capabilities, std::vector<std::string>{"dev.get"});
  EXPECT_EQ(dev->record.at("lifecycleState"), "registered-enabled");

  // Several faults at once are reported as one status, needs_review. This refusal comes from the
  // readiness check and not from the reference plugins' own checks.
  install(kEcho, [](bj::object& r) {
    r["lifecycleState"] = "disabled";
    r["review"].as_object()["status"] = "pending";
    r.erase("manifestDigest");
  });
  EXPECT_EQ(enable_reference_plugin("nuvra.reference.local-echo").error().text(),
            "reference plugin is not ready to enable: needs_review");
  // Covers the whole test: the two successful enables, then the readiness refusal, which is logged
  // as blocked. The four earlier refusals, for the id, the remote address, the missing action and
  // the missing base URL, are not in the log.
  EXPECT_EQ(audit_actions(),
            (std::vector<std::string>{"plugin.enabled", "plugin.enabled", "plugin.blocked"}));
}

// Only a projection that a registered contribution of the same plugin, version and digest
// provides is kept, in byte order of its id; two kept ones of one id fail the list.
TEST(BackedWorkflowProjections, TheContributionsDecide) {
  // Each projection asks for the same capability of the same plugin; the cases vary id, version
  // and digest. The digest has a default, so a case without one must pass nullopt.
  auto projection = [](std::string id, std::string version,
                       std::optional<std::string> digest = "sha256:d") {
    PluginWorkflowCapabilityProjection p;
    p.projection_id = std::move(id);
    p.plugin_id = "acme";
    p.plugin_version = std::move(version);
    p.manifest_digest = std::move(digest);
    p.source_capability_id = "acme.lookup";
    return p;
  };
  // Fixed to version 1.0.0 and digest "sha256:d", which a projection must match to be kept.
  auto contribution = [](std::string kind, std::vector<std::string> provided) {
    NativeContributionRecord c;
    c.plugin_id = "acme";
    c.plugin_version = "1.0.0";
    c.manifest_digest = "sha256:d";
    c.contribution_kind = std::move(kind);
    c.provided_capabilities = std::move(provided);
    return c;
  };
  struct Case {
    std::string name;
    std::vector<NativeContributionRecord> contributions;
    std::vector<PluginWorkflowCapabilityProjection> projections;
    std::vector<std::string> kept;  // projection ids; "!" and a text: the error
  };
  // Contributions of kind "workflow-node" and "capability" both back a projection. In the first
  // case "P-a" comes before "p" because upper case sorts lower in bytes, and "p" before "p-b" as
  // its prefix. A projection without a digest matches nothing. Duplicates are looked for after
  // filtering: the same id twice is fine while only one of the two is backed, and an error once
  // both are.
  const Case cases[] = {
      {"backed by a node contribution",
       {contribution("workflow-node", {"acme.lookup"})},
       {projection("p-b", "1.0.0"), projection("P-a", "1.0.0"), projection("p", "1.0.0")},
       {"P-a", "p", "p-b"}},
      {"no digest",
       {contribution("capability", {"acme.lookup"})},
       {projection("p", "1.0.0", std::nullopt)},
       {}},
      {"another capability",
       {contribution("capability", {"acme.other"})},
       {projection("p", "1.0.0")},
       {}},
      {"still the old version",
       {contribution("capability", {"acme.lookup"})},
       {projection("p", "0.9.0")},
       {}},
      {"one id twice, one not backed",
       {contribution("capability", {"acme.lookup"})},
       {projection("p", "1.0.0"), projection("p", "0.9.0")},
       {"p"}},
      {"one id twice, both backed",
       {contribution("capability", {"acme.lookup"})},
       {projection("p", "1.0.0"), projection("p", "1.0.0")},
       {"!duplicate workflow capability projection identity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = backed_workflow_capability_projections(c.contributions, c.projections);
    std::vector<std::string> ids;
    if (!kept) {
      // Turns an error into an entry of the same list, so one comparison covers both outcomes and
      // a wrong one shows its text.
      ids.push_back("!" + kept.error().text());
    } else {
      for (const auto& p : *kept) ids.push_back(p.projection_id);
    }
    EXPECT_EQ(ids, c.kept);
  }
}

TEST(PluginEffectState, EachDefaultIsNewAndPending) {
  bj::object first = plugin_effect_state_default();
  // Changes the first object only. If the function handed out one shared object, the second call
  // would return "changed". The comparison also shows that the default has no key besides status.
  first["status"] = "changed";
  EXPECT_EQ(bj::value(plugin_effect_state_default()), (bj::object{{"status", "pending"}}));
}

}  // namespace
}  // namespace nuvra::domain::plugins
