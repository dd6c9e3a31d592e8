// A plugin through its life in a real lockfile: enable, disable and uninstall with their
// refusals (each writing nothing), an imported bundle record, and the grant and binding rules
// the transactions share.
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_install.h"
#include "domain/plugins/plugin_lockfile_record.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/plugin_workflow.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Runs the plugin transactions against a lockfile and an audit log on disk, then checks two record
// rules in memory. Most lifecycle tests start from the approved record, change a few members, save
// it with the fixture's put and call a transaction. They then compare three things: the returned
// record or error text, the record read back from the lockfile, and the audit events. Steps inside
// one test build on each other, because the lockfile and the log keep what earlier steps wrote.
// The grant rule tests at the end need no fixture, as they work on plain JSON objects.
bj::object parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().text();
  return v->as_object();
}

// Success becomes a visible text instead of a read of an error that is not there, so an unexpected
// success shows up as a failed comparison with the expected message.
template <class T>
std::string refused_text(const Result<T>& r) {
  return r ? std::string("<succeeded>") : r.error().text();
}

class PluginLifecycleTest : public testing::TestEnvironment {
 protected:
  // The base class sets up first and the storage caches are dropped after it, so the test does not
  // go on with something cached before its own environment stood.
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  // Files the record under its own pluginId and replaces whatever was there, which lets a loop put
  // a changed "acme" again and again. A failed assertion here leaves this helper, not the test
  // that called it.
  static void put(bj::object record) {
    ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
      lockfile.plugins[std::string(record.at("pluginId").as_string())] = record;
      return ok();
    }));
  }
  // Loads the lockfile on every call, so a test sees what was saved and not just the copy a
  // transaction returned. An id without a record gives nullopt.
  static std::optional<bj::object> stored(std::string_view id) {
    auto lockfile = load_strict_plugin_lockfile();
    EXPECT_TRUE(lockfile) << lockfile.error().text();
    auto found = lockfile->plugins.find(std::string(id));
    if (found == lockfile->plugins.end()) return std::nullopt;
    return found->second;
  }
  // Keeps the order of the log and its repeats, so comparing the whole list also catches an event
  // too many.
  static std::vector<std::string> audit_actions() {
    std::vector<std::string> out;
    for (const auto& e : operations::read_operations_audit_log()) out.push_back(e.action);
    return out;
  }
};

// The common starting point: plugin_enable_readiness calls this record "ready_to_enable". It holds
// an active capability, an activation record, one ready binding and one revoked binding, so that a
// disable has something to change and something to leave alone. Keys left out here are filled in
// when the lockfile is written.
constexpr std::string_view kApproved = R"({"pluginId":"acme","version":"1.0.0",
  "manifestDigest":"sha256:m","packageDigest":"sha256:p","trustLevel":"nuvra-reviewed",
  "lifecycleState":"installed-disabled","review":{"status":"approved"},
  "runtimeCapabilities":[{"capabilityId":"run","capabilityKind":"command",
                          "activationState":"active","metadataJson":{"nuvraActivation":{}}}],
  "runtimeActivationRecords":[{"capabilityId":"run","status":"ready"}],
  "providerBindings":[{"availability":"ready"},{"availability":"revoked"}]})";

TEST_F(PluginLifecycleTest, EnableDisableAndUninstall) {
  put(parsed(kApproved));
  auto enabled = enable_installed_plugin("acme");
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_EQ(enabled->at("lifecycleState"), "registered-enabled");
  EXPECT_EQ(enabled->at("lifecycleGate").at("status"), "enabled_ready");
  // Held as a value, to be compared after the disable.
  const bj::value enabled_at = enabled->at("lifecycleGate").at("enabledAt");
  EXPECT_TRUE(enabled_at.is_string());
  // The message names the state in the enumerator's style, RegisteredEnabled, not by its stored
  // word "registered-enabled".
  EXPECT_EQ(refused_text(enable_installed_plugin("acme")),
            "plugin cannot be enabled from lifecycle state RegisteredEnabled");
  // Version and confirmation are both right in this call, so the state alone is what refuses it.
  EXPECT_EQ(refused_text(uninstall_installed_plugin("acme", "1.0.0", true)),
            "enabled plugin must be disabled before uninstall");

  auto disabled = disable_installed_plugin("acme");
  ASSERT_TRUE(disabled) << disabled.error().text();
  EXPECT_EQ(disabled->at("lifecycleState"), "disabled");
  EXPECT_EQ(disabled->at("lifecycleGate").at("status"), "installed_disabled");
  // A disable changes the gate's status but keeps the time of the enable before it.
  EXPECT_EQ(disabled->at("lifecycleGate").at("enabledAt"), enabled_at);
  EXPECT_TRUE(disabled->at("runtimeActivationRecords").as_array().empty());
  // The capability stays in the list. It goes back to waiting for activation and loses the
  // activation data in its metadata, while the separate activation records are emptied.
  const bj::value& capability = disabled->at("runtimeCapabilities").at(0);
  EXPECT_EQ(capability.at("activationState"), "needs_runtime_activation");
  EXPECT_FALSE(capability.at("metadataJson").as_object().contains("nuvraActivation"));
  // The ready binding becomes "unavailable", but the revoked one stays revoked: a disable must not
  // weaken a revocation.
  EXPECT_EQ(disabled->at("providerBindings").at(0).at("availability"), "unavailable");
  EXPECT_EQ(disabled->at("providerBindings").at(1).at("availability"), "revoked");
  ASSERT_TRUE(disable_installed_plugin("acme"));  // again: succeeds and is audited again

  // Each refusal leaves the record as it was.
  const bj::object before = *stored("acme");
  struct Refusal {
    std::string id, version;
    bool confirmed;
    std::string error;
  };
  // Each row gets one check further than the row before, which pins their order: confirmation,
  // then whether the plugin exists, then its version, then its bindings. The first row would fail
  // on the unknown id too, yet the confirmation answers. "1.0" does not match "1.0.0", so the
  // version must be given exactly. The last row is refused because the first binding is
  // "unavailable", which does not count as revoked.
  for (const Refusal& r : std::vector<Refusal>{
           {"nobody", "1", false, "plugin uninstall requires explicit confirmation"},
           {"nobody", "1", true, "plugin not installed: nobody"},
           {"acme", "1.0", true, "plugin version mismatch: expected 1.0, installed 1.0.0"},
           {"acme", "1.0.0", true, "provider_binding_revoke_required"},
       }) {
    EXPECT_EQ(refused_text(uninstall_installed_plugin(r.id, r.version, r.confirmed)), r.error);
  }
  // The whole record is compared, so a refusal that touched just a timestamp would be noticed.
  EXPECT_EQ(*stored("acme"), before);

  // Leaves a single revoked binding instead of an empty list, to show that revoked bindings do not
  // hold up an uninstall.
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    lockfile.plugins.at("acme")["providerBindings"] =
        bj::array{bj::object{{"availability", "revoked"}}};
    return ok();
  }));
  // The answer is a copy of the record in its final state; the lockfile itself no longer has an
  // entry for the id.
  auto removed = uninstall_installed_plugin("acme", "1.0.0", true);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->at("lifecycleState"), "uninstalled");
  // The removed copy holds no bindings and no activations.
  EXPECT_EQ(removed->at("providerBindings"), bj::array());
  EXPECT_EQ(removed->at("runtimeActivationRecords"), bj::array());
  EXPECT_FALSE(stored("acme"));
  // "plugin.disabled" stands twice because the repeated disable is audited as well. The refused
  // enable and the refused uninstalls left no event.
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"plugin.enabled", "plugin.disabled",
                                                       "plugin.disabled", "plugin.uninstalled"}));
}

// An audit log that cannot be written: the published enable stays and the audit's error is
// the answer; a refused enable whose blocked event cannot be written answers that error and
// saves nothing.
TEST_F(PluginLifecycleTest, AnAuditFailureAfterThePublishedEnableIsTheAnswer) {
  put(parsed(kApproved));
  // The second plugin differs from the first in its id and its pending review, which is enough for
  // the readiness check to refuse it.
  bj::object pending = parsed(kApproved);
  pending["pluginId"] = "pending";
  pending["review"] = bj::object{{"status", "pending"}};
  put(pending);
  // A file where the audit folder belongs.
  const auto folder = operations::operations_audit_log_path().parent_path();
  // The parent folder has to exist before a file can be written in the audit folder's place.
  std::filesystem::create_directories(folder.parent_path());
  testing::write_file(folder, "not a folder");

  // The record is saved before the event is written, so a caller that gets this error must not
  // conclude that the plugin is still disabled.
  const std::string enabled = refused_text(enable_installed_plugin("acme"));
  // The expected opening says that creating the operations audit directory failed. The rest of the
  // message is left open.
  EXPECT_TRUE(enabled.starts_with("创建 operations audit 目录失败: ")) << enabled;
  EXPECT_EQ(stored("acme")->at("lifecycleState"), "registered-enabled");

  const bj::object before = *stored("pending");
  // Here the blocked event is due before the refusal is answered, so the audit error takes the
  // place of the "plugin is not ready to enable" text.
  const std::string blocked = refused_text(enable_installed_plugin("pending"));
  EXPECT_TRUE(blocked.starts_with("创建 operations audit 目录失败: ")) << blocked;
  EXPECT_EQ(*stored("pending"), before);
}

TEST_F(PluginLifecycleTest, StatesThatRefuseEnableOrDisable) {
  struct Case {
    std::string state, trust, error_enable, error_disable;
  };
  // An enable looks at trust before state. "installed-disabled" could be enabled, but the trust
  // level "blocked" stops it, and "blocked-by-marketplace" gets the same trust message although
  // its trust level is "nuvra-reviewed". A disable answers by state in all three rows, whatever
  // the trust level.
  for (const Case& c : std::vector<Case>{
           {"needs-review", "community-unreviewed",
            "plugin cannot be enabled from lifecycle state NeedsReview",
            "plugin cannot be disabled from lifecycle state NeedsReview"},
           {"installed-disabled", "blocked", "plugin trust blocks enable: acme",
            "plugin cannot be disabled from lifecycle state InstalledDisabled"},
           {"blocked-by-marketplace", "nuvra-reviewed", "plugin trust blocks enable: acme",
            "plugin cannot be disabled from lifecycle state BlockedByMarketplace"},
       }) {
    bj::object r = parsed(kApproved);
    r["lifecycleState"] = c.state;
    r["trustLevel"] = c.trust;
    put(r);
    EXPECT_EQ(refused_text(enable_installed_plugin("acme")), c.error_enable) << c.state;
    EXPECT_EQ(refused_text(disable_installed_plugin("acme")), c.error_disable) << c.state;
    // The stored copy has had its missing keys filled in by the write, so it is compared with the
    // normalized form of the record and not with the short one built here.
    EXPECT_EQ(*stored("acme"), normalize_plugin_installed_record(r).value());
  }
  EXPECT_EQ(refused_text(enable_installed_plugin("nobody")), "plugin not installed: nobody");
  // These refusals come without a "plugin.blocked" event, unlike the refusals for missing
  // readiness in the next test.
  EXPECT_TRUE(audit_actions().empty());
}

// A code is repeated for each thing that raises it. Of the three high-risk permissions, "net" has
// approvalRequired false and "fs" leaves it out, so both are reported, while "ok" is not: the code
// appears twice. The last case shows the order across sources, with the review first, then the
// gate, then the connectors.
TEST_F(PluginLifecycleTest, EveryBlockingReasonRefusesTheEnableAfterTheBlockedEvent) {
  // Each change of the approved record and the codes it leads to; warnings block too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"review":{"status":"pending"}})", "needs_review"},
      {R"({"review":{"status":"rejected"}})", "review_rejected"},
      {R"({"permissions":[{"id":"net","kind":"network","displayName":"net","description":"Uses net","riskLevel":"high","approvalRequired":false},
                          {"id":"ok","kind":"network","displayName":"ok","description":"Uses ok","riskLevel":"high","approvalRequired":true},
                          {"id":"fs","kind":"network","displayName":"fs","description":"Uses fs","riskLevel":"high"}]})",
       "high_risk_permission_without_approval, high_risk_permission_without_approval"},
      {R"({"lifecycleGate":{"status":"quality_blocked"}})", "plugin_quality_blocked"},
      {R"({"lifecycleGate":{"status":"audit_failed"}})", "plugin_audit_failed"},
      {R"({"localConnectorProjections":[
           {"id":"a","readinessState":"health_check_failed"},
           {"id":"b","readinessState":"blocked_non_localhost",
            "resourceGrants":[{"id":"g1","required":true},{"id":"g2","required":true},
                              {"id":"g3","required":false}],
            "approvalPolicy":{"dataOutbound":true,"approvalRequired":false}}],
          "resourceGrants":[{"connectorId":"b","resourceGrantId":"g2","granted":true},
                            {"connectorId":"a","resourceGrantId":"g1","granted":true}]})",
       "health_failed, non_localhost_blocked, missing_resource_grant, missing_approval_policy"},
      {R"({"review":{"status":"pending"},"lifecycleGate":{"status":"audit_failed"},
          "localConnectorProjections":[{"id":"c","readinessState":"ready",
            "approvalPolicy":{"desktopControl":true}}]})",
       "needs_review, plugin_audit_failed, missing_approval_policy"},
  };
  std::size_t blocked_events = 0;
  // In the connector case, "a" gives health_failed and "b" gives the other three codes. Grants are
  // matched by connector and id together: g1 was granted to "a", so "b" still lacks it, g2 is
  // granted to "b", and g3 is not required. That leaves one missing_resource_grant. Sending data
  // out without required approval adds missing_approval_policy.
  for (const auto& [changes, codes] : cases) {
    bj::object r = parsed(kApproved);
    // Members are replaced whole, not merged, so a case that names "review" drops the approved one
    // entirely.
    for (const auto& entry : parsed(changes)) r[entry.key()] = entry.value();
    put(r);
    const auto before = stored("acme");
    EXPECT_EQ(refused_text(enable_installed_plugin("acme")),
              "plugin is not ready to enable: " + codes)
        << changes;
    EXPECT_EQ(stored("acme"), before) << changes;
    const auto events = operations::read_operations_audit_log();
    // The log is not cleared between cases, so the third case expects three events. The count
    // proves that each refusal wrote exactly one.
    ASSERT_EQ(events.size(), ++blocked_events) << changes;
    EXPECT_EQ(events.back().action, "plugin.blocked");
    EXPECT_EQ(events.back().payload_json->at("blockedReason"), codes.c_str());
    EXPECT_EQ(events.back().summary, "Plugin enable blocked: acme.");
  }
  // The verdict can be asked of a record that was never saved. This bare one raises another reason
  // first, so the grant's reason is at index 1. It carries the ids of the connector and the grant,
  // and its severity "warning" still places it among the blocking reasons.
  const PluginEnableReadiness verdict = plugin_enable_readiness(parsed(
      R"({"pluginId":"acme","localConnectorProjections":[{"id":"b",
          "resourceGrants":[{"id":"g","required":true}]}]})"));
  ASSERT_EQ(verdict.blocking_reasons.size(), 2u);
  EXPECT_EQ(verdict.blocking_reasons[1].connector_id, "b");
  EXPECT_EQ(verdict.blocking_reasons[1].resource_grant_id, "g");
  EXPECT_EQ(verdict.blocking_reasons[1].severity, "warning");
  EXPECT_EQ(verdict.blocking_reasons[1].message, "Resource grant 'g' is required.");

  // An enabled plugin is "registered_enabled" only while nothing is found; never enableable.
  bj::object enabled = parsed(kApproved);
  enabled["lifecycleState"] = "registered-enabled";
  EXPECT_EQ(plugin_enable_readiness(enabled).status, "registered_enabled");
  EXPECT_FALSE(plugin_enable_readiness(enabled).can_enable);
  // A finding outweighs the enabled state: the same record changes from "registered_enabled" to
  // "blocked" once its review is pending.
  enabled["review"] = bj::object{{"status", "pending"}};
  EXPECT_EQ(plugin_enable_readiness(enabled).status, "blocked");
  EXPECT_EQ(plugin_enable_readiness(parsed(kApproved)).status, "ready_to_enable");
  EXPECT_TRUE(plugin_enable_readiness(parsed(kApproved)).can_enable);
}

TEST_F(PluginLifecycleTest, AFrozenPluginIsDisabledButNotUninstalled) {
  bj::object r = parsed(kApproved);
  r["lifecycleState"] = "frozen-during-update";
  // Without bindings, the refusal below can come only from the frozen state, and the uninstall at
  // the end is not held up by an unrevoked binding.
  r["providerBindings"] = bj::array();
  put(r);
  EXPECT_EQ(refused_text(uninstall_installed_plugin("acme", "1.0.0", true)),
            "frozen plugin cannot be uninstalled while an existing run binding is preserved");
  // Disabling is the way out of the frozen state; after it, the same uninstall call goes through.
  ASSERT_TRUE(disable_installed_plugin("acme"));
  EXPECT_TRUE(uninstall_installed_plugin("acme", "1.0.0", true));
}

TEST_F(PluginLifecycleTest, ConcurrentDisablesOfDifferentPluginsAreAllKept) {
  // Each disable reads, changes and writes the whole lockfile: without the lock one thread's
  // write would drop another's change.
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    bj::object r = parsed(kApproved);
    ids.push_back("plugin-" + std::to_string(i));
    r["pluginId"] = ids.back();
    // Alternates the two states that a disable is shown to accept, so both are exercised under
    // contention.
    r["lifecycleState"] = i % 2 == 0 ? "registered-enabled" : "frozen-during-update";
    put(r);
  }
  // Sized before the threads start: each thread writes its own element and the vector does not
  // grow, so the outcomes need no lock.
  std::vector<std::string> outcomes(ids.size());
  {
    // The inner block matters, because a jthread joins when it is destroyed. At the closing brace
    // all the disables are finished and the outcomes can be read.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The index is copied because the loop goes on changing it; the vectors taken by reference
      // outlive the threads.
      workers.emplace_back([&, i] {
        auto disabled = disable_installed_plugin(ids[i]);
        outcomes[i] = disabled ? std::string(disabled->at("lifecycleState").as_string())
                               : disabled.error().text();
      });
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(outcomes[i], "disabled") << ids[i];
    // The outcomes alone could all say "disabled" while one write had overwritten another, so each
    // record is read back from the lockfile as well.
    auto kept = stored(ids[i]);
    ASSERT_TRUE(kept) << ids[i];
    EXPECT_EQ(kept->at("lifecycleState"), "disabled") << ids[i];
    EXPECT_TRUE(kept->at("runtimeActivationRecords").as_array().empty()) << ids[i];
  }
}

TEST_F(PluginLifecycleTest, ImportsAProjectionAndUpdatesItByTheForeignRules) {
  const PluginImportOrigin origin{"claude",
                                  "Claude",
                                  "claude-cache-projection",
                                  "claude-projection",
                                  "claude-bundle",
                                  "Imported from Claude plugin bundle as Nuvra-owned capability "
                                  "records."};
  // A "warning" report is good enough for an import; further down, "invalid" is refused.
  PluginValidationReport report;
  report.status = "warning";
  report.compatibility_projection =
      json::parse(
          R"({"sourceDialect":"claude_code_plugin","package":{"name":"tool","version":"1.0.0"},
          "skills":[{"id":"s","name":"S","relativePath":"skills/s/SKILL.md","digest":"d",
                     "projectedTarget":"skill","state":"projected"}]})")
          .value();
  // The id is put together from the origin and the reference: "tool@mk" from "claude" becomes
  // nuvra.claude.mk.tool, with the part after the @ ahead of the name. A first import waits for
  // review.
  auto imported = import_validated_plugin(origin, "tool@mk", "claude-plugin://tool@mk", report);
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(imported->record.at("pluginId"), "nuvra.claude.mk.tool");
  EXPECT_EQ(imported->record.at("lifecycleState"), "needs-review");
  EXPECT_EQ(imported->record.at("lifecycleGate").at("status"), "review_required");
  EXPECT_EQ(stored("nuvra.claude.mk.tool"), imported->record);
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"plugin.imported"});

  // Approved, then the same bundle again: no new surface, the review stays.
  ASSERT_TRUE(
      apply_plugin_review_decision({"nuvra.claude.mk.tool", true, {}, {}}, std::nullopt, true));
  auto again = import_validated_plugin(origin, "tool@mk", "claude-plugin://tool@mk", report);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->record.at("review").at("status"), "approved");
  EXPECT_EQ(again->record.at("lifecycleState"), "installed-disabled");
  EXPECT_EQ(again->record.at("updateDeltaReview").at("status"), "unchanged");
  EXPECT_EQ(again->record.at("trustLevel"), "nuvra-reviewed");

  // A decided grant of the stored record, then a bundle with one skill more: the review goes
  // back to pending with the foreign note, while the trust level and the grants carry over.
  const bj::array grants{bj::object{{"connectorId", "c"},
                                    {"resourceGrantId", "g"},
                                    {"granted", true},
                                    {"grantedAt", "2020-01-01T00:00:00+00:00"}}};
  ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
    lockfile.plugins.at("nuvra.claude.mk.tool")["resourceGrants"] = grants;
    return ok();
  }));
  // Read back instead of reusing the array above, since saving may complete the grant with keys it
  // lacks.
  const bj::array stored_grants = stored("nuvra.claude.mk.tool")->at("resourceGrants").as_array();
  // The added skill goes into a copy, so the report used by the later cases keeps its single
  // skill.
  PluginValidationReport wider = report;
  wider.compatibility_projection->as_object()["skills"].as_array().push_back(
      bj::object{{"id", "t"}, {"name", "T"}, {"relativePath", "skills/t/SKILL.md"},
                 {"digest", "d"}, {"projectedTarget", "skill"}, {"state", "projected"}});
  auto widened = import_validated_plugin(origin, "tool@mk", "claude-plugin://tool@mk", wider);
  ASSERT_TRUE(widened) << widened.error().text();
  const bj::object& w = widened->record;
  EXPECT_EQ(w.at("updateDeltaReview").at("status"), "requires-review");
  EXPECT_EQ(w.at("review").at("status"), "pending");
  EXPECT_EQ(w.at("review").at("notes"),
            "Foreign plugin update introduced new compatibility surface area.");
  EXPECT_EQ(w.at("lifecycleState"), "needs-review");
  EXPECT_EQ(w.at("trustLevel"), "nuvra-reviewed");
  EXPECT_EQ(w.at("resourceGrants"), stored_grants);
  // The replaced record is kept inside the new one with its own approved review, so the earlier
  // decision can still be seen after the review went back to pending.
  EXPECT_EQ(w.at("previousRecord").at("review").at("status"), "approved");
  // The replaced record had an updateDeltaReview with the status "unchanged", but the kept copy
  // has null there.
  EXPECT_TRUE(w.at("previousRecord").at("updateDeltaReview").is_null());
  EXPECT_EQ(stored("nuvra.claude.mk.tool"), w);

  // The projection is still present in this copy, so the status alone causes the refusal. The next
  // report is the opposite case: a valid status without a projection.
  PluginValidationReport invalid = report;
  invalid.status = "invalid";
  EXPECT_EQ(refused_text(import_validated_plugin(origin, "t", "s", invalid)),
            "Claude; plugin import refused because validation report is invalid");
  PluginValidationReport bare;
  bare.status = "valid";
  EXPECT_EQ(refused_text(import_validated_plugin(origin, "t", "s", bare)),
            "Claude plugin import requires a compatibility projection");
}

// A grant counts as declared in two ways here: a connector projection lists it, or a runtime
// capability has it as sourceId and names the connector in its metadata. The capability for
// "host-grant" names no connector and is accepted for "nuvra-plugin-host".
TEST(PluginGrantRules, ResourceGrantDeclared) {
  const bj::object base = parsed(R"({"review":{"status":"approved"},"trustLevel":"nuvra-reviewed",
    "localConnectorProjections":[{"id":"c","resourceGrants":[{"id":"g"}]}],
    "runtimeCapabilities":[{"sourceId":"g2","metadataJson":{"connectorId":"c2"}},
                           {"sourceId":"host-grant"}]})");
  struct Case {
    std::string connector, grant;
    bool declared;
    // Does nothing by default, so rows that test the base record can leave it out.
    std::function<void(bj::object&)> change = [](bj::object&) {};
  };
  // "g2" exists but belongs to "c2", so asking for it under "c" fails. The host's grant depends on
  // the record's standing as well: a pending review or blocked trust makes the same pair
  // undeclared.
  for (const Case& c : std::vector<Case>{
           {"c", "g", true},
           {"c", "g2", false},
           {"c2", "g2", true},
           {"nuvra-plugin-host", "host-grant", true},
           {"nuvra-plugin-host", "host-grant", false,
            [](bj::object& r) {
              r["review"] = bj::object{{"status", "pending"}};
            }},
           {"nuvra-plugin-host", "host-grant", false,
            [](bj::object& r) { r["trustLevel"] = "blocked"; }},
           {"nuvra-plugin-host", "other", false},
       }) {
    // A fresh copy for each row keeps one row's change from reaching the next.
    bj::object r = base;
    c.change(r);
    Status s = check_resource_grant_declared(r, c.connector, c.grant);
    EXPECT_EQ(s.has_value(), c.declared) << c.connector << "/" << c.grant;
    if (!s) {
      EXPECT_EQ(s.error().text(),
                "resource grant is not declared by plugin: " + c.connector + "/" + c.grant);
    }
  }
}

TEST(PluginGrantRules, FixtureBindingsRevoked) {
  bj::object r = parsed(R"({"providerBindings":[
    {"providerKind":"deterministic_fixture","connectorId":"c","resourceGrantId":"g","availability":"ready"},
    {"providerKind":"embedded_host","connectorId":"c","resourceGrantId":"g","availability":"revoked","revokedAt":"old"},
    {"providerKind":"codex","connectorId":"c","resourceGrantId":"g","availability":"ready"},
    {"providerKind":"embedded_host","connectorId":"c","resourceGrantId":"h","availability":"ready"}]})");
  // Changes the given record in place. The time is stored as the text passed in, which is why a
  // plain "now" will do.
  revoke_fixture_provider_bindings(r, "c", "g", "now");
  const bj::array& b = r.at("providerBindings").as_array();
  EXPECT_EQ(b[0].at("availability"), "revoked");
  EXPECT_EQ(b[0].at("revokedAt"), "now");
  EXPECT_EQ(b[0].at("updatedAt"), "now");
  // A binding that is already revoked keeps its first revocation time.
  EXPECT_EQ(b[1].at("revokedAt"), "old");
  // Connector and grant match here, but the kind "codex" is not one this rule revokes. The binding
  // after it has a matching kind but another grant, "h", and stays ready too.
  EXPECT_EQ(b[2].at("availability"), "ready");
  EXPECT_EQ(b[3].at("availability"), "ready");
}

}  // namespace
}  // namespace nuvra::domain::plugins
