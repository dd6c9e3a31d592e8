// Runtime effect reconciliation over real lockfiles: the actions and their order for receipts,
// activations, dependencies and bindings, plugin-owned MCP servers removed, the audit event of
// a repair only, refusals that leave the lockfile alone, and two processes reconciling one
// plugin at once.
#include "domain/plugins/runtime_effects.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/mcp/mcp_registry.h"
#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/runtime_dependencies.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

using Effect = PluginRuntimeEffect;

// Exercises plugin reconciliation and capability deactivation end to end. A test stores a plugin
// record written as JSON text, calls the entry point, then reads back the lockfile, the MCP
// registry or the audit log. These stores are the only link between set-up, call and checks, so a
// test has to fill them before the call. Action lists are compared whole and in order, because
// their order shows which check acted first. Two plain tests need no stored state: they hand the
// entry lookup and the receipt pruning their values directly.
class RuntimeEffectsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Comes after the base set-up, so anything the storage layer cached earlier in this process is
    // dropped once the new environment is in place.
    storage_plane::reset_caches_for_testing();
  }
  // Bad JSON is recorded as a non-fatal failure and gives an empty object, so the caller runs on
  // and its own checks fail as well. The fallback does not cover valid JSON that is not an object;
  // callers have to pass object text.
  static bj::object parse_object(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? parsed->as_object() : bj::object{};
  }
  // Stores `record` (an object text with at least pluginId) as the only plugin.
  void install(std::string_view record) {
    bj::object stored = parse_object(record);
    // A fatal assertion inside a helper returns from the helper only. If the update fails, the
    // test is marked failed but its body still goes on after install().
    ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
      const std::string id(text_member(stored, "pluginId").value_or(""));
      // Assignment by id replaces an earlier record of the same plugin and leaves other ids alone.
      // That is how a table test can reuse "acme" for each case, and how two plugins can be
      // installed side by side.
      lockfile.plugins[id] = stored;
      return ok();
    }));
  }
  // Loads the lockfile again on each call, so checks see what was persisted and not what a call
  // returned. at() throws for an id that is not in the lockfile. The record is returned by value
  // because the loaded lockfile ends with this function.
  bj::object stored(const std::string& id) {
    auto lockfile = load_strict_plugin_lockfile();
    EXPECT_TRUE(lockfile);
    return lockfile->plugins.at(id);
  }
  fs::path lockfile_path() const { return data_dir() / "state" / "plugins" / "lockfile.json"; }
  // Filters by action name, so events of other kinds in the same log do not disturb the count.
  static std::size_t reconciled_events() {
    auto events = operations::read_operations_audit_log();
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.action == "plugin.runtime_effects.reconciled";
    });
  }
  // Uses the entry point that takes the locks and writes the audit event, not the core function,
  // which expects its caller to hold the locks and leaves out the event.
  Result<PluginRuntimeEffectReconcileResult> reconcile(std::string id = "acme") {
    return reconcile_plugin_runtime_effects({std::move(id)});
  }
};

// Agrees with itself on each point that reconciliation checks: the active "hook" has a live
// receipt of its own kind, "doc" is not active and has no receipt, and the binding "b" names the
// granted pair c/g and carries the plugin's own package digest. Changing one of these values would
// make the converging test produce an action.
constexpr std::string_view kConsistent = R"({
  "pluginId":"acme","version":"1.2.0","packageDigest":"sha256:p","lifecycleState":"registered-enabled",
  "runtimeCapabilities":[
    {"capabilityId":"hook","capabilityKind":"lifecycle_hook","activationState":"active"},
    {"capabilityId":"doc","capabilityKind":"documentation","activationState":"ready"}],
  "runtimeActivationRecords":[{"capabilityId":"hook","capabilityKind":"lifecycle_hook","status":"active"}],
  "resourceGrants":[{"connectorId":"c","resourceGrantId":"g","granted":true}],
  "providerBindings":[{"bindingId":"b","connectorId":"c","resourceGrantId":"g",
                       "packageDigest":"sha256:p","availability":"ready"}]})";

TEST(FindLiveEntryTest, AnUninstalledEntryIsPassedOverForALaterLiveOne) {
  auto entry = [](std::string id, std::string state, int n) {
    return bj::object{{"pluginId", id}, {"lifecycleState", state}, {"n", n}};
  };
  // For "p" the first entry is skipped as uninstalled and n=3 is returned; n=4 is also live but
  // comes later. The "P" and empty ids in the cases below show that the id must match exactly.
  const std::vector<bj::object> entries{entry("p", "uninstalled", 1), entry("q", "disabled", 2),
                                        entry("p", "disabled", 3), entry("p", "installed-disabled", 4)};
  const struct {
    std::string id;
    std::optional<int> n;
  } cases[] = {{"p", 3}, {"q", 2}, {"P", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    const auto found = find_live_entry_by_id(entries, c.id);
    // Comparing both has_value() results first, fatally, is what allows *c.n below: when an entry
    // was found, the case is known to hold a number too.
    ASSERT_EQ(found.has_value(), c.n.has_value()) << c.id;
    if (found) {
      EXPECT_EQ(found->at("n"), *c.n) << c.id;
    }
  }
  EXPECT_FALSE(find_live_entry_by_id({entry("p", "uninstalled", 1)}, "p"));
  // Only the exact word counts as uninstalled.
  EXPECT_TRUE(find_live_entry_by_id({entry("p", "Uninstalled", 1)}, "p"));
}

TEST_F(RuntimeEffectsTest, AConsistentPluginConvergesWithoutAnAuditEvent) {
  install(kConsistent);
  const auto written_before = fs::last_write_time(lockfile_path());
  auto result = reconcile();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status, "converged");
  EXPECT_FALSE(result->changed);
  EXPECT_TRUE(result->actions.empty());
  EXPECT_EQ(result->before_digest, result->after_digest);
  EXPECT_TRUE(result->before_digest.starts_with("sha256:"));
  EXPECT_EQ(reconciled_events(), 0u);
  EXPECT_GE(fs::last_write_time(lockfile_path()), written_before);
  // The 62 characters end inside the key "changed", so the check pins the member order and the
  // first three values while staying clear of the digests that follow.
  EXPECT_EQ(to_json_text(*result).substr(0, 62),
            R"({"schemaVersion":1,"pluginId":"acme","status":"converged","cha)");
  // The flags keep their default of false, and this checks that they are still written out instead
  // of being left off.
  EXPECT_NE(
      to_json_text(*result).find(
          R"("redaction":{"rawAdapterPayloadIncluded":false,"rawConnectorPayloadIncluded":false,)"
          R"("credentialValuesIncluded":false,"secretsIncluded":false})"),
      std::string::npos);
}

TEST_F(RuntimeEffectsTest, AnUnknownPluginIsRefusedAndTheLockfileIsUntouched) {
  install(kConsistent);
  // The whole text is kept, so even a rewrite that changed only formatting or a timestamp would
  // show up in the comparison.
  const std::string before = testing::read_file(lockfile_path());
  auto result = reconcile("nobody");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "plugin not installed: nobody");
  EXPECT_EQ(testing::read_file(lockfile_path()), before);

  // A record left behind as uninstalled is no installed plugin either: nothing is repaired.
  bj::object left = parse_object(kConsistent);
  // The id has to change before install(), which files the record under its "pluginId". With the
  // old id it would replace "acme", and the pass at the end would have no installed plugin to
  // visit.
  left["pluginId"] = "gone";
  left["lifecycleState"] = "uninstalled";
  install(bj::serialize(left));
  const std::string with_gone = testing::read_file(lockfile_path());
  auto gone = reconcile("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "plugin not installed: gone");
  EXPECT_EQ(testing::read_file(lockfile_path()), with_gone);
  EXPECT_EQ(reconciled_events(), 0u);
  // The start-up pass goes over it to the installed plugins.
  auto all = reconcile_all_plugin_runtime_effects();
  ASSERT_TRUE(all) << all.error().text();
  // Two records are stored but one result comes back. The uninstalled one is skipped, not tried:
  // trying it would give "plugin not installed: gone", and the first failure ends the pass.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at(0).plugin_id, "acme");
}

TEST_F(RuntimeEffectsTest, ADisabledPluginLosesItsActivationsAndReceiptsInOrder) {
  install(R"({"pluginId":"acme","version":"1.0.0","lifecycleState":"disabled",
    "runtimeCapabilities":[
      {"capabilityId":"a","capabilityKind":"mcp_server","activationState":"active",
       "metadataJson":{"nuvraActivation":{"at":"x"},"kept":1}},
      {"capabilityId":"b","capabilityKind":"app_dependency","activationState":"active"}],
    "runtimeActivationRecords":[
      {"capabilityId":"gone","capabilityKind":"command","status":"active"},
      {"capabilityId":"a","capabilityKind":"mcp_server","status":"active"},
      {"capabilityId":"b","capabilityKind":"app_dependency","status":"active"}]})");
  auto result = reconcile();
  ASSERT_TRUE(result) << result.error().text();
  // The order follows the stages. Receipts are validated first, which drops "gone" because no
  // capability has that id. Then the capabilities are deactivated in record order, and last the
  // receipts that passed validation are removed. Those carry the lifecycle reason here, not
  // "activation_state_not_active" as in an enabled plugin.
  const std::vector<Effect> expected = {
      {"runtime_activation", "gone", "remove_receipt", "activation_receipt_orphaned"},
      {"runtime_activation", "a", "deactivate", "plugin_lifecycle_not_enabled"},
      {"runtime_activation", "b", "deactivate", "plugin_lifecycle_not_enabled"},
      {"runtime_activation", "a", "remove_receipt", "plugin_lifecycle_not_enabled"},
      {"runtime_activation", "b", "remove_receipt", "plugin_lifecycle_not_enabled"},
  };
  EXPECT_EQ(result->actions, expected);
  EXPECT_EQ(result->status, "repaired");
  EXPECT_TRUE(result->changed);
  EXPECT_NE(result->before_digest, result->after_digest);
  const bj::object record = stored("acme");
  EXPECT_TRUE(record.at("runtimeActivationRecords").as_array().empty());
  const bj::array& capabilities = record.at("runtimeCapabilities").as_array();
  // The state a capability falls back to depends on its kind: "mcp_server" returns to
  // needs_runtime_activation, "app_dependency" to needs_connection_activation.
  EXPECT_EQ(capabilities[0].at("activationState"), "needs_runtime_activation");
  // Only the "nuvraActivation" member is taken out of the metadata; members that do not belong to
  // the activation have to survive.
  EXPECT_EQ(capabilities[0].at("metadataJson"), (bj::object{{"kept", 1}}));
  EXPECT_EQ(capabilities[1].at("activationState"), "needs_connection_activation");
  // The installed text has no "updatedAt", so its presence shows that the repair stamped the
  // record.
  EXPECT_TRUE(record.contains("updatedAt"));

  auto events = operations::read_operations_audit_log();
  // Fatal, because back() on an empty list is undefined. The event read there is the newest one in
  // the log.
  ASSERT_EQ(reconciled_events(), 1u);
  const auto& event = events.back();
  EXPECT_TRUE(event.id.starts_with("audit-"));
  EXPECT_EQ(event.summary, "Plugin lifecycle changed: acme 1.0.0 is Disabled.");
  EXPECT_EQ(event.detail, "acme / version=1.0.0 / lifecycle=Disabled");
  // The event describes the record after the repair: two capabilities were active before it, none
  // is now.
  EXPECT_EQ(event.payload_json->at("activationCount"), 0);

  // A second run finds nothing left to do.
  auto again = reconcile();
  // Reconciling has to be idempotent. If a repaired record still gave an action, each start-up
  // would rewrite the lockfile and add another audit event.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "converged");
  EXPECT_EQ(reconciled_events(), 1u);
}

TEST_F(RuntimeEffectsTest, ReceiptChecksInAnEnabledPlugin) {
  install(R"({"pluginId":"acme","lifecycleState":"registered-enabled",
    "runtimeCapabilities":[
      {"capabilityId":"dup","capabilityKind":"command","activationState":"active"},
      {"capabilityId":"bad","capabilityKind":"command","activationState":"active"},
      {"capabilityId":"kind","capabilityKind":"command","activationState":"active"},
      {"capabilityId":"idle","capabilityKind":"tool","activationState":"ready"}],
    "runtimeActivationRecords":[
      {"capabilityId":"dup","capabilityKind":"command","status":"active"},
      {"capabilityId":"dup","capabilityKind":"command","status":"active"},
      {"capabilityId":"bad","capabilityKind":"command","status":"failed"},
      {"capabilityId":"kind","capabilityKind":"mcp_server","status":"active"},
      {"capabilityId":"idle","capabilityKind":"tool","status":"active"}]})");
  auto result = reconcile();
  ASSERT_TRUE(result) << result.error().text();
  // Validation drops the second "dup", the failed "bad" and the "kind" receipt whose kind is not
  // its capability's. "bad" and "kind" are then active without a receipt and are deactivated. The
  // receipt of "idle" passes validation, since its kind and status are fine, and falls only in the
  // last stage because its capability is "ready". "dup" keeps its first receipt and stays active.
  const std::vector<Effect> expected = {
      {"runtime_activation", "dup", "remove_receipt", "activation_receipt_duplicate"},
      {"runtime_activation", "bad", "remove_receipt", "activation_receipt_not_live"},
      {"runtime_activation", "kind", "remove_receipt", "activation_receipt_kind_mismatch"},
      {"runtime_activation", "bad", "deactivate", "activation_receipt_missing"},
      {"runtime_activation", "kind", "deactivate", "activation_receipt_missing"},
      {"runtime_activation", "idle", "remove_receipt", "activation_state_not_active"},
  };
  EXPECT_EQ(result->actions, expected);
  const bj::object record = stored("acme");
  const bj::array& receipts = record.at("runtimeActivationRecords").as_array();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].at("capabilityId"), "dup");
}

// "frozen-during-update" counts as enabled, so the reasons expected here come from receipts and
// dependencies, not from the lifecycle.
TEST_F(RuntimeEffectsTest, ALostProviderDeactivatesItsDependentsPassByPass) {
  // c needs s2 from b, b needs s1 from a; a has no receipt.
  install(R"({"pluginId":"acme","lifecycleState":"frozen-during-update",
    "runtimeCapabilities":[
      {"capabilityId":"c","capabilityKind":"command","activationState":"active",
       "metadataJson":{"serviceContract":{"requires":["s2"]}}},
      {"capabilityId":"b","capabilityKind":"command","activationState":"active",
       "metadataJson":{"serviceContract":{"provides":["s2"],"requires":["s1"]}}},
      {"capabilityId":"a","capabilityKind":"command","activationState":"active",
       "metadataJson":{"serviceContract":{"provides":["s1"]}}}],
    "runtimeActivationRecords":[
      {"capabilityId":"c","capabilityKind":"command","status":"active"},
      {"capabilityId":"b","capabilityKind":"command","status":"active"}]})");
  auto result = reconcile();
  ASSERT_TRUE(result) << result.error().text();
  // "a" goes first for want of a receipt. That takes away s1 and stops "b", which takes away s2
  // and stops "c". As "c" stands first in the record, one forward walk would meet it while "b" was
  // still active, so the check has to repeat until nothing changes. The receipts then go in
  // receipt order, "c" before "b"; "a" had none.
  const std::vector<Effect> expected = {
      {"runtime_activation", "a", "deactivate", "activation_receipt_missing"},
      {"runtime_activation", "b", "deactivate", "runtime_dependency_unavailable"},
      {"runtime_activation", "c", "deactivate", "runtime_dependency_unavailable"},
      {"runtime_activation", "c", "remove_receipt", "activation_state_not_active"},
      {"runtime_activation", "b", "remove_receipt", "activation_state_not_active"},
  };
  EXPECT_EQ(result->actions, expected);
}

TEST_F(RuntimeEffectsTest, ProviderBindings) {
  // One plugin with one binding per case: the first fields shape the record, "actions" is what
  // reconciling must report, and "after" is the availability it must store.
  struct Case {
    std::string name;
    std::string state;
    std::string grants;
    std::string availability;
    std::string digest;
    std::vector<Effect> actions;
    std::string after;
  };
  const std::string live = R"([{"connectorId":"c","resourceGrantId":"g","granted":true}])";
  // A case usually breaks a single condition, so its reason code points to one check. A grant with
  // "revokedAt" is not live even though "granted" is still true. A binding that is already revoked
  // gives no action although its grant is missing, which keeps repeated runs quiet.
  const std::vector<Case> cases = {
      {"no grants at all",
       "registered-enabled",
       "[]",
       "ready",
       "sha256:p",
       {{"provider_binding", "b", "revoke", "resource_grant_not_live"}},
       "revoked"},
      {"a revoked grant",
       "registered-enabled",
       R"([{"connectorId":"c","resourceGrantId":"g","granted":true,"revokedAt":"t"}])",
       "ready",
       "sha256:p",
       {{"provider_binding", "b", "revoke", "resource_grant_not_live"}},
       "revoked"},
      {"already revoked", "registered-enabled", "[]", "revoked", "sha256:p", {}, "revoked"},
      {"another package",
       "registered-enabled",
       live,
       "ready",
       "sha256:old",
       {{"provider_binding", "b", "make_unavailable", "package_digest_mismatch"}},
       "unavailable"},
      {"the same package", "registered-enabled", live, "ready", "sha256:p", {}, "ready"},
      {"frozen review of a disabled plugin",
       "disabled",
       live,
       "frozen_pending_review",
       "sha256:p",
       {{"provider_binding", "b", "make_unavailable", "plugin_lifecycle_not_enabled"}},
       "unavailable"},
  };
  for (const Case& c : cases) {
    // The grants go in as raw JSON, while the state, digest and availability get their quotes from
    // the surrounding literals. A new case has to supply its values in the same form.
    install(R"({"pluginId":"acme","packageDigest":"sha256:p","lifecycleState":")" + c.state +
            R"(","resourceGrants":)" + c.grants +
            R"(,"providerBindings":[{"bindingId":"b","connectorId":"c","resourceGrantId":"g",)"
            R"("packageDigest":")" +
            c.digest + R"(","availability":")" + c.availability + R"("}]})");
    auto result = reconcile();
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(result->actions, c.actions) << c.name;
    // Copied into a local object because the record returned by stored() is a temporary that ends
    // with this statement; a reference into it would dangle.
    const bj::object binding = stored("acme").at("providerBindings").as_array()[0].as_object();
    EXPECT_EQ(binding.at("availability"), c.after.c_str()) << c.name;
    // Only a binding revoked in this run gets the time stamps. The "already revoked" case was
    // installed without "revokedAt", and at() would throw there.
    if (c.after == "revoked" && !c.actions.empty()) {
      EXPECT_EQ(binding.at("revokedAt"), binding.at("updatedAt")) << c.name;
    }
  }
}

TEST_F(RuntimeEffectsTest, OnlyCapabilitiesLeftWithoutAReceiptLoseTheirMcpServers) {
  mcp::McpRegistry registry;
  // Besides the two servers of this plugin's capabilities, there is one of another plugin with the
  // same capability id and one outside the "plugin:" naming. A removal that matched on less than
  // the full id would take one of them too.
  for (const char* id : {"plugin:acme:dup", "plugin:acme:gone", "plugin:other:gone", "own"}) {
    mcp::McpServer server;
    server.id = id;
    server.name = id;
    registry.servers.push_back(server);
  }
  ASSERT_TRUE(mcp::save_mcp_registry(registry));
  install(R"({"pluginId":"acme","lifecycleState":"registered-enabled",
    "runtimeCapabilities":[
      {"capabilityId":"dup","capabilityKind":"mcp_server","activationState":"active"},
      {"capabilityId":"gone","capabilityKind":"mcp_server","activationState":"active"}],
    "runtimeActivationRecords":[
      {"capabilityId":"dup","capabilityKind":"mcp_server","status":"active"},
      {"capabilityId":"dup","capabilityKind":"mcp_server","status":"active"}]})");
  auto result = reconcile();
  ASSERT_TRUE(result) << result.error().text();
  auto after = mcp::load_mcp_registry();
  ASSERT_TRUE(after);
  std::vector<std::string> ids;
  for (const auto& server : after->servers) ids.push_back(server.id);
  // "dup" lost a duplicate receipt but still has a live one, so its server stays. Only "gone",
  // active with no receipt at all, loses its server, and the others keep their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"plugin:acme:dup", "plugin:other:gone", "own"}));
}

// Through the lockfile lock's own entry point, which the store fills: the capability back in
// its initial state, its receipts and supervised servers gone, the next reconciliation finds
// nothing to repair, and one audit event; refusals write nothing.
TEST_F(RuntimeEffectsTest, DeactivatingARuntimeCapability) {
  // Has to come before the deactivation calls below, which reach the store through the entry point
  // filled in here.
  install_plugin_store_readers();
  mcp::McpRegistry registry;
  for (const char* id : {"plugin:acme:srv", "plugin:acme:other"}) {
    mcp::McpServer server;
    server.id = id;
    server.name = id;
    registry.servers.push_back(server);
  }
  ASSERT_TRUE(mcp::save_mcp_registry(registry));
  install(R"({"pluginId":"acme","version":"1.0.0","lifecycleState":"registered-enabled",
    "updatedAt":"2020-01-01T00:00:00Z",
    "runtimeCapabilities":[
      {"capabilityId":"srv","capabilityKind":"mcp_server","activationState":"active",
       "metadataJson":{"nuvraActivation":{"status":"registered"},"keep":1}},
      {"capabilityId":"other","capabilityKind":"mcp_server","activationState":"active"}],
    "runtimeActivationRecords":[
      {"capabilityId":"srv","capabilityKind":"mcp_server","status":"registered"},
      {"capabilityId":"other","capabilityKind":"mcp_server","status":"registered"}]})");
  const std::string before = testing::read_file(lockfile_path());

  struct Refusal {
    std::string plugin;
    std::string capability;
    std::string error;
  };
  // Neither refusal may leave a trace: the lockfile is compared with its earlier text below, and
  // the audit count at the end has room only for the one successful call.
  for (const Refusal& r :
       std::vector<Refusal>{{"nobody", "srv", "plugin not installed: nobody"},
                            {"acme", "missing", "runtime capability not found: missing"}}) {
    auto refused =
        runtime::nuvra_runtime::plugin_deactivate_runtime_capability(r.plugin, r.capability);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), r.error);
  }
  EXPECT_EQ(testing::read_file(lockfile_path()), before);

  auto text = runtime::nuvra_runtime::plugin_deactivate_runtime_capability("acme", "srv");
  ASSERT_TRUE(text) << text.error().text();
  const bj::object answered = parse_object(*text);
  // The answer must be the record as saved, including the new "updatedAt", not a copy taken before
  // the last change.
  EXPECT_EQ(answered, stored("acme"));
  const bj::array& capabilities = answered.at("runtimeCapabilities").as_array();
  EXPECT_EQ(capabilities[0].at("activationState"), "needs_runtime_activation");
  EXPECT_EQ(capabilities[0].at("metadataJson"), (bj::object{{"keep", 1}}));
  EXPECT_EQ(capabilities[1].at("activationState"), "active");
  const bj::array& receipts = answered.at("runtimeActivationRecords").as_array();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].at("capabilityId"), "other");
  // The record was installed with a fixed time in the past, so any fresh stamp differs from it
  // without the test depending on the clock.
  EXPECT_NE(answered.at("updatedAt"), "2020-01-01T00:00:00Z");
  auto servers = mcp::load_mcp_registry();
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->servers.size(), 1u);
  EXPECT_EQ(servers->servers[0].id, "plugin:acme:other");

  auto events = operations::read_operations_audit_log();
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(),
                    [](const auto& e) { return e.action == "plugin.capability.deactivated"; }),
      1);
  auto reconciled = reconcile();
  ASSERT_TRUE(reconciled) << reconciled.error().text();
  // Deactivation must leave capabilities and receipts in agreement, or the next reconciliation
  // would repair them and report a second change. It also shows that a receipt with status
  // "registered" counts as live, since "other" keeps its activation.
  EXPECT_FALSE(reconciled->changed);
}

// Stopping a provider stops what needs it, directly or through another capability; the
// capabilities that need nothing of it keep running, and so do their servers.
TEST_F(RuntimeEffectsTest, DeactivatingAProviderStopsEveryCapabilityThatNeedsIt) {
  install_plugin_store_readers();
  mcp::McpRegistry registry;
  // "plugin:acme-two:base" shares both the start of the plugin id and the capability id with a
  // server to be removed. It has to remain, so the match must be on the full id.
  for (const char* id : {"plugin:acme:base", "plugin:acme:mid", "plugin:acme:top",
                         "plugin:acme:free", "plugin:acme-two:base"}) {
    mcp::McpServer server;
    server.id = id;
    server.name = id;
    registry.servers.push_back(server);
  }
  ASSERT_TRUE(mcp::save_mcp_registry(registry));
  install(R"({"pluginId":"acme","version":"2.0.0","lifecycleState":"registered-enabled",
    "runtimeCapabilities":[
      {"capabilityId":"top","capabilityKind":"command","activationState":"active",
       "metadataJson":{"serviceContract":{"requires":["mid.api"]}}},
      {"capabilityId":"mid","capabilityKind":"mcp_server","activationState":"active",
       "metadataJson":{"serviceContract":{"provides":["mid.api"],"requires":["base.api"]}}},
      {"capabilityId":"base","capabilityKind":"mcp_server","activationState":"active",
       "metadataJson":{"serviceContract":{"provides":["base.api"]}}},
      {"capabilityId":"free","capabilityKind":"mcp_server","activationState":"active",
       "metadataJson":{"serviceContract":{"optional":["base.api"]}}}],
    "runtimeActivationRecords":[
      {"capabilityId":"base","capabilityKind":"mcp_server","status":"registered"},
      {"capabilityId":"mid","capabilityKind":"mcp_server","status":"registered"},
      {"capabilityId":"top","capabilityKind":"command","status":"registered"},
      {"capabilityId":"free","capabilityKind":"mcp_server","status":"registered"}]})");
  // The list includes the capability asked about, so the caller can stop everything in it without
  // adding the provider itself. "top" is reached only through "mid": base.api is needed by "mid",
  // whose mid.api is needed by "top". "free" names base.api as optional and is left out.
  EXPECT_EQ(dependent_capabilities(stored("acme"), "base"),
            (std::vector<std::string>{"base", "mid", "top"}));
  EXPECT_EQ(dependent_capabilities(stored("acme"), "top"), std::vector<std::string>{"top"});

  auto text = runtime::nuvra_runtime::plugin_deactivate_runtime_capability("acme", "base");
  ASSERT_TRUE(text) << text.error().text();
  const bj::object answered = parse_object(*text);
  std::vector<std::string> states;
  for (const bj::value& c : answered.at("runtimeCapabilities").as_array()) {
    states.emplace_back(c.at("activationState").as_string());
  }
  // In record order: top, mid, base, free.
  EXPECT_EQ(states,
            (std::vector<std::string>{"needs_runtime_activation", "needs_runtime_activation",
                                      "needs_runtime_activation", "active"}));
  const bj::array& receipts = answered.at("runtimeActivationRecords").as_array();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].at("capabilityId"), "free");
  auto servers = mcp::load_mcp_registry();
  ASSERT_TRUE(servers);
  std::vector<std::string> left;
  for (const auto& server : servers->servers) left.push_back(server.id);
  // "top" never had a server in the registry, and the deactivation succeeds all the same.
  EXPECT_EQ(left, (std::vector<std::string>{"plugin:acme:free", "plugin:acme-two:base"}));

  const auto events = operations::read_operations_audit_log();
  ASSERT_FALSE(events.empty());
  const auto& event = events.back();
  EXPECT_EQ(event.action, "plugin.capability.deactivated");
  EXPECT_EQ(event.summary, "Plugin lifecycle changed: acme 2.0.0 is RegisteredEnabled.");
  EXPECT_EQ(event.detail, "acme / version=2.0.0 / lifecycle=RegisteredEnabled");
  EXPECT_EQ(event.related_resource_id, "acme");
  // Counted after the change: of four activations, only that of "free" is left.
  EXPECT_EQ(event.payload_json->at("activationCount"), 1);
  EXPECT_EQ(event.payload_json->at("lifecycleState"), "registered-enabled");

  // An uninstalled plugin has nothing left to stop.
  install(R"({"pluginId":"acme","version":"2.0.0","lifecycleState":"uninstalled",
    "runtimeCapabilities":[{"capabilityId":"base","capabilityKind":"mcp_server",
      "activationState":"active"}]})");
  const std::string before = testing::read_file(lockfile_path());
  auto refused = runtime::nuvra_runtime::plugin_deactivate_runtime_capability("acme", "base");
  ASSERT_FALSE(refused);
  // The capability exists and is marked active in this record, so the refusal can only come from
  // the plugin's lifecycle state.
  EXPECT_EQ(refused.error().text(), "plugin is uninstalled: acme");
  EXPECT_EQ(testing::read_file(lockfile_path()), before);
}

TEST_F(RuntimeEffectsTest, TheStartUpPassVisitsEveryPluginInIdOrder) {
  install(R"({"pluginId":"zeta","lifecycleState":"disabled",
    "runtimeActivationRecords":[{"capabilityId":"x","capabilityKind":"command","status":"active"}]})");
  // Installed after "zeta" but expected first, so the result order cannot be that of installation.
  // The record has no capability, receipt or binding lists at all, which must count as converged
  // and not as an error.
  install(R"({"pluginId":"alpha","lifecycleState":"registered-enabled"})");
  auto results = reconcile_all_plugin_runtime_effects();
  ASSERT_TRUE(results) << results.error().text();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].plugin_id, "alpha");
  EXPECT_FALSE((*results)[0].changed);
  EXPECT_EQ((*results)[1].plugin_id, "zeta");
  // The receipt of "x" has no capability behind it, which alone is enough for a repair.
  EXPECT_TRUE((*results)[1].changed);

  // Written straight to the file, past the store's update function. There is no plugin in it, so
  // the error has to come from loading the lockfile, and the pass must hand it on instead of
  // answering an empty list.
  testing::write_file(lockfile_path(), R"({"schemaVersion":7,"plugins":{}})");
  auto refused = reconcile_all_plugin_runtime_effects();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "plugin_lockfile_schema_version_invalid");
}

// Both processes reconcile the same drifted plugin at once: one repairs it, the other finds it
// converged, the lockfile is whole and one audit event was written.
TEST_F(RuntimeEffectsTest, TwoProcessesReconcileOnePlugin) {
  install(R"({"pluginId":"acme","version":"2.0.0","lifecycleState":"disabled",
    "runtimeCapabilities":[{"capabilityId":"a","capabilityKind":"command","activationState":"active"}],
    "runtimeActivationRecords":[{"capabilityId":"a","capabilityKind":"command","status":"active"}]})");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit code: 2 for an error, 10 for a repair, 11 for converged.
    // It ends with _exit so that it does not run the exit handlers and test teardown it shares
    // with the parent.
    auto result = reconcile_plugin_runtime_effects({"acme"});
    ::_exit(!result ? 2 : result->changed ? 10 : 11);
  }
  // Runs before waitpid so that the two processes can overlap; waiting for the child first would
  // turn this into two runs in a row.
  auto mine = reconcile();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked only after waitpid, so the child is collected even when the parent's own run failed.
  ASSERT_TRUE(mine) << mine.error().text();
  ASSERT_TRUE(WIFEXITED(status));
  const int theirs = WEXITSTATUS(status);
  ASSERT_NE(theirs, 2);
  // Holds only when the two differ. If both repaired, it compares true with true and fails; if
  // neither did, false with false fails too.
  EXPECT_NE(mine->changed, theirs == 10) << "exactly one process repairs";
  EXPECT_EQ(reconciled_events(), 1u);
  const bj::object record = stored("acme");
  EXPECT_TRUE(record.at("runtimeActivationRecords").as_array().empty());
  EXPECT_EQ(record.at("runtimeCapabilities").as_array()[0].at("activationState"),
            "needs_runtime_activation");
}

TEST(PruneInactiveActivationReceiptsTest, KeepsActiveReceiptsInOrderAndReportsTheRest) {
  struct Case {
    std::string name;
    std::vector<std::string> receipts;
    std::set<std::string> active;
    std::vector<std::string> kept;
    std::vector<std::string> removed;
  };
  // "X" is active but has no receipt: the set may name such capabilities, and pruning neither adds
  // a receipt nor reports an action for them.
  const std::vector<Case> cases = {
      {"one of three active", {"A", "B", "C"}, {"B"}, {"B"}, {"A", "C"}},
      {"all active", {"A", "B"}, {"A", "B", "X"}, {"A", "B"}, {}},
      {"none active", {"A", "B"}, {}, {}, {"A", "B"}},
      {"no receipts", {}, {"A"}, {}, {}},
  };
  for (const Case& c : cases) {
    bj::array receipts;
    for (const std::string& id : c.receipts) {
      receipts.emplace_back(bj::object{{"capabilityId", id}, {"status", "active"}});
    }
    // Stands for an action recorded by an earlier stage. Pruning must append to the list; clearing
    // it or inserting in front would break the comparison below.
    const PluginRuntimeEffect earlier{"provider_binding", "b-1", "revoke", "x"};
    std::vector<PluginRuntimeEffect> actions{earlier};
    prune_inactive_activation_receipts(receipts, c.active, actions);
    std::vector<std::string> kept;
    for (const bj::value& r : receipts) {
      kept.emplace_back(r.at("capabilityId").as_string());
      EXPECT_EQ(r.at("status"), "active") << c.name;  // kept whole
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    std::vector<PluginRuntimeEffect> expected{earlier};
    for (const std::string& id : c.removed) {
      expected.push_back({"runtime_activation", id, "remove_receipt", "activation_state_not_active"});
    }
    EXPECT_EQ(actions, expected) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::domain::plugins
