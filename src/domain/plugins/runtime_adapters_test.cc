// Runtime adapters over a real lockfile: value shapes, the authorization order, activation plans
// per kind and state, executions that project or describe (never run), the one audit trace of a
// command shortcut, and the refusals.
#include "domain/plugins/runtime_adapters.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Returns a copy, so each test can change its own record without touching the others.
bj::object record_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().text();
  return v->as_object();
}

// The tests pick capabilities by position, 0 for "doc" up to 5 for "cat", so a new one belongs at
// the end. Several entries are odd on purpose: "srv" has metadata that is a string, "app" names a
// connector that differs from its sourceId, "agent" is ready but not active, and "cat" is a
// catalog-only server. The one grant is recorded under "github", which is the connector "app"
// names.
constexpr std::string_view kPlugin = R"({"pluginId":"acme","displayName":"Acme","version":"1.0.0",
  "manifestDigest":"sha256:m","trustLevel":"nuvra-reviewed","lifecycleState":"registered-enabled",
  "review":{"status":"approved"},
  "resourceGrants":[{"connectorId":"github","resourceGrantId":"g","granted":true}],
  "runtimeCapabilities":[
    {"capabilityId":"doc","capabilityKind":"documentation","sourceId":"readme","displayName":"Readme",
     "runtimeTarget":"nuvra_runtime_documentation","activationState":"ready","grantRequired":false,
     "riskLevel":"low","metadataJson":{"state":"projected"}},
    {"capabilityId":"cmd","capabilityKind":"command","sourceId":"go","displayName":"Go",
     "runtimeTarget":"nuvra_runtime_command","activationState":"active","grantRequired":false,
     "riskLevel":"medium","metadataJson":{}},
    {"capabilityId":"srv","capabilityKind":"mcp_server","sourceId":"files","displayName":"files",
     "runtimeTarget":"nuvra_runtime_mcp_server","activationState":"active","grantRequired":false,
     "riskLevel":"high","metadataJson":"not an object"},
    {"capabilityId":"app","capabilityKind":"app_dependency","sourceId":"gh","displayName":"gh",
     "runtimeTarget":"nuvra_app_connection","activationState":"active","grantRequired":true,
     "riskLevel":"medium","metadataJson":{"connectorId":"github","required":true}},
    {"capabilityId":"agent","capabilityKind":"agent","sourceId":"a","displayName":"A",
     "runtimeTarget":"nuvra_runtime_agent_profile","activationState":"ready","grantRequired":false,
     "riskLevel":"medium","metadataJson":{}},
    {"capabilityId":"cat","capabilityKind":"mcp_server","sourceId":"c","displayName":"c",
     "activationState":"catalog_only","grantRequired":false,"riskLevel":"high"}]})";

class RuntimeAdaptersTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Runs after the base set-up so that a test begins with its own storage and not with what an
    // earlier test left in the caches.
    storage_plane::reset_caches_for_testing();
  }
  static void put(bj::object record) {
    // Stores the record under its own pluginId and replaces an earlier one with the same id. The
    // execution test relies on this when it stores "acme" again as disabled and then as blocked.
    ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
      lockfile.plugins[std::string(record.at("pluginId").as_string())] = record;
      return ok();
    }));
  }
  // Reads the log afresh on each call, so calls before and after an execution show what that
  // execution added.
  static std::vector<operations::OperationsAuditEvent> events() {
    return operations::read_operations_audit_log();
  }
};

TEST(RuntimeAdapterShapes, DescribeJsonValueShape) {
  struct Case {
    std::string_view json, shape;
  };
  // The cases that matter most are "héllo", counted as 5 characters and not as 6 bytes, the object
  // whose keys come out sorted although "b" is written first, and the empty object, which keeps
  // the bare prefix.
  for (const Case& c : std::vector<Case>{{"null", "null"},
                                         {"true", "boolean"},
                                         {"1.5", "number"},
                                         {R"("héllo")", "string len=5"},
                                         {"[1,2]", "array len=2"},
                                         {R"({"b":1,"a":2})", "object keys=a,b"},
                                         {"{}", "object keys="}}) {
    EXPECT_EQ(describe_json_value_shape(json::parse(c.json).value()), c.shape) << c.json;
  }
}

TEST(RuntimeAdapterShapes, MetadataDefaultsAndCopies) {
  // The metadata is a string here, so every lookup has to fall back: an unknown transport, a null
  // command, no arguments and the current directory.
  const bj::object capability =
      record_of(R"({"capabilityId":"srv","sourceId":"files","metadataJson":"x"})");
  const bj::object detail = build_runtime_activation_detail(capability, "nuvra_mcp_supervisor");
  EXPECT_EQ(detail.at("transportKind"), "unknown");
  EXPECT_TRUE(detail.at("command").is_null());
  EXPECT_EQ(detail.at("args"), bj::array());
  EXPECT_EQ(detail.at("cwd"), ".");
  EXPECT_TRUE(detail.at("sourcePath").is_null());
  EXPECT_EQ(detail.at("secrets").at("envValuesReturned"), false);
  // A key that is present is copied without regard to its type: the text "a b" stays text and is
  // neither split into a list nor replaced by the empty array. The plugin record is empty, which
  // the output builder accepts.
  const bj::object stringy = record_of(R"({"capabilityId":"srv","metadataJson":{"args":"a b"}})");
  EXPECT_EQ(
      build_runtime_adapter_output({}, stringy, "nuvra_mcp_supervisor").at("mcpServer").at("args"),
      "a b");
  // The same capability gives two candidate ids. The activation detail knows no plugin and ends in
  // the surface name, while the execution output starts with the plugin id.
  const bj::object app = record_of(
      R"({"capabilityId":"app","sourceId":"gh","metadataJson":{"connectorId":"github"}})");
  EXPECT_EQ(build_runtime_activation_detail(app, "nuvra_app_connection_grant")
                .at("grantCandidate")
                .at("candidateId"),
            "plugin:app:gh:app_connections");
  EXPECT_EQ(build_runtime_adapter_output(record_of(R"({"pluginId":"acme"})"), app,
                                         "nuvra_app_connection_grant")
                .at("appConnectionGrant")
                .at("grantCandidate")
                .at("candidateId"),
            "plugin:acme:app:gh");
  // An agent profile has no branch of its own in the detail builder and gets the plain status at
  // its end, without anything from the capability.
  EXPECT_EQ(build_runtime_activation_detail(app, "nuvra_agent_profile"),
            (bj::object{{"status", "active"}}));
}

TEST_F(RuntimeAdaptersTest, PlansPerKindAndState) {
  const bj::object plugin = record_of(kPlugin);
  struct Case {
    std::size_t index;
    std::string status, mode;
    bool can;
  };
  // The agent at 4 is ready, but its kind is not one that can be projected, so it waits for
  // activation. The server at 5 waits too, as its state is not active. The server at 2 is left to
  // the execution test below.
  for (const Case& c :
       std::vector<Case>{{0, "active", "projection", true},
                         {1, "active", "nuvra_runtime_adapter", true},
                         {3, "active", "nuvra_runtime_adapter", true},
                         {4, "needs_runtime_activation", "activation_required", false},
                         {5, "needs_runtime_activation", "activation_required", false}}) {
    const auto& capability = plugin.at("runtimeCapabilities").at(c.index).as_object();
    auto plan = plan_runtime_capability_activation(plugin, capability);
    EXPECT_EQ(plan.activation_status, c.status) << c.index;
    EXPECT_EQ(plan.execution_mode, c.mode) << c.index;
    EXPECT_EQ(plan.can_execute, c.can) << c.index;
  }
  // A copy of the command, changed in two members: "ready" takes it off the adapter path, and the
  // required grant then turns the status from runtime activation into connection activation,
  // although it is no app dependency.
  bj::object needs_grant = plugin.at("runtimeCapabilities").at(1).as_object();
  needs_grant["activationState"] = "ready";
  needs_grant["grantRequired"] = true;
  EXPECT_EQ(plan_runtime_capability_activation(plugin, needs_grant).activation_status,
            "needs_connection_activation");
  // Two different refusals: a catalog-only server is of a kind that has an adapter but may not use
  // it, while documentation is of a kind that has none.
  EXPECT_EQ(
      runtime_adapter_kind_for(plugin.at("runtimeCapabilities").at(5).as_object()).error().text(),
      "runtime capability cat does not support runtime activation");
  EXPECT_EQ(
      runtime_adapter_kind_for(plugin.at("runtimeCapabilities").at(0).as_object()).error().text(),
      "runtime capability doc does not require activation");
}

// The steps share one store and one audit log, so their order counts. The log has to be empty
// until the shortcut runs, and the changed records come last because they replace the plugin the
// earlier steps need.
TEST_F(RuntimeAdaptersTest, ExecutionsDescribeAndOnlyAShortcutLeavesATrace) {
  put(record_of(kPlugin));
  auto doc = execute_plugin_capability_action({"acme", "doc", std::nullopt});
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->adapter_kind, "projection");
  EXPECT_EQ(doc->effect_state, "projection-ready");
  EXPECT_EQ(doc->output_json.at("projection").at("metadata"), (bj::object{{"state", "projected"}}));
  EXPECT_EQ(doc->detail_json.at("inputAccepted"), false);
  EXPECT_TRUE(events().empty());

  // An empty object is an input, so inputAccepted turns true, unlike in the runs that pass none.
  // The run is allowed because the grant for "github" matches the connector in the metadata; the
  // sourceId "gh" alone would find no grant.
  auto app = execute_plugin_capability_action({"acme", "app", bj::value(bj::object{})});
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(app->effect_state, "needs-connection");
  EXPECT_EQ(app->detail_json.at("inputAccepted"), true);
  // The label speaks of a recorded grant, yet the audit log is still empty a few lines below: it
  // is a name in the result and not a trace.
  EXPECT_EQ(app->detail_json.at("sideEffect"), "nuvra_app_connection_grant_recorded");
  auto srv = execute_plugin_capability_action({"acme", "srv", std::nullopt});
  ASSERT_TRUE(srv) << srv.error().text();
  EXPECT_EQ(srv->output_json.at("mcpServer").at("transportKind"), "unknown");
  EXPECT_EQ(srv->detail_json.at("scriptExecuted"), false);
  EXPECT_TRUE(events().empty());

  // Two runs of the same shortcut show that each leaves its own event and that the ids of the
  // event and of the request are new every time.
  for (int i = 0; i < 2; ++i) {
    auto cmd = execute_plugin_capability_action({"acme", "cmd", std::nullopt});
    ASSERT_TRUE(cmd) << cmd.error().text();
    EXPECT_EQ(cmd->output_json.at("shortcut").at("commandId"), "go");
  }
  const auto trace = events();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].action, "plugin.runtime_capability.registered");
  EXPECT_EQ(trace[0].summary, "Nuvra command shortcut registered: Go");
  const bj::value& payload = *trace[0].payload_json;
  // No input was given, and the event describes that in the same way as an input of JSON null.
  EXPECT_EQ(payload.at("inputSummary"), "null");
  // Only the adapter kind and the outer key of the output are recorded; the label and the command
  // id inside the shortcut do not show up here.
  EXPECT_EQ(payload.at("outputSummary"), "nuvra_command_shortcut; object keys=shortcut");
  EXPECT_EQ(payload.at("retryPolicy").at("reason"), "Action succeeded.");
  EXPECT_NE(trace[0].id, trace[1].id);
  EXPECT_NE(payload.at("requestId"), trace[1].payload_json->at("requestId"));

  struct Refusal {
    std::string plugin, capability, error;
  };
  // One refusal for each stage of the execution: the plugin lookup, the capability lookup and the
  // plan. The last one passes authorization and fails only because the agent has not been
  // activated.
  for (const Refusal& r : std::vector<Refusal>{
           {"nobody", "doc", "plugin not installed: nobody"},
           {"acme", "nope", "runtime capability not found: nope"},
           {"acme", "agent",
            "runtime capability agent requires Nuvra Runtime activation before "
            "execution"},
       }) {
    auto refused = execute_plugin_capability_action({r.plugin, r.capability, std::nullopt});
    ASSERT_FALSE(refused) << r.error;
    EXPECT_EQ(refused.error().text(), r.error);
  }

  // A disabled plugin still projects its ready documentation but runs no adapter.
  bj::object disabled = record_of(kPlugin);
  // Only the state changes, and the review is still approved, so the refusal of the command comes
  // from the state check alone. Projection is decided before that check and still works.
  disabled["lifecycleState"] = "disabled";
  put(disabled);
  EXPECT_TRUE(execute_plugin_capability_action({"acme", "doc", std::nullopt}));
  EXPECT_EQ(execute_plugin_capability_action({"acme", "cmd", std::nullopt}).error().text(),
            "plugin_runtime_not_enabled: plugin acme is Disabled; registered-enabled is required");
  // Starts again from the constant, so the state is registered-enabled once more and the trust
  // level is the only obstacle. It stops even the projection that the disabled plugin was allowed.
  bj::object blocked = record_of(kPlugin);
  blocked["trustLevel"] = "blocked";
  put(blocked);
  EXPECT_EQ(execute_plugin_capability_action({"acme", "doc", std::nullopt}).error().text(),
            "plugin_runtime_trust_blocked: plugin acme cannot perform ProjectContext");
}

// Authorization works on the records alone, so this test needs neither the fixture nor a stored
// lockfile.
TEST(RuntimeAuthorization, GrantsAndReviews) {
  bj::object plugin = record_of(kPlugin);
  const bj::object app = plugin.at("runtimeCapabilities").at(3).as_object();
  EXPECT_TRUE(authorize_plugin_runtime_operation(plugin, app, PluginRuntimeOperation::kExecute));
  // Without any grants execution is refused, while activation just below still passes, because
  // activation never looks at grants.
  plugin["resourceGrants"] = bj::array();
  EXPECT_EQ(authorize_plugin_runtime_operation(plugin, app, PluginRuntimeOperation::kExecute)
                .error()
                .text(),
            "plugin_runtime_grant_required: plugin acme capability app has no active grant");
  EXPECT_TRUE(authorize_plugin_runtime_operation(plugin, app, PluginRuntimeOperation::kActivate));
  // The grants are still empty at this point, but activation ignores them, so the refusal can only
  // come from the review.
  plugin["review"] = bj::object{{"status", "pending"}};
  EXPECT_EQ(authorize_plugin_runtime_operation(plugin, app, PluginRuntimeOperation::kActivate)
                .error()
                .text(),
            "plugin_runtime_review_required: plugin acme review status is pending");
}

}  // namespace
}  // namespace nuvra::domain::plugins

namespace nuvra::domain::plugins {
namespace {

// Stores whole records from their text, so that each case can spell out its own service contracts
// instead of sharing the plugin above.
class ActivationPlanTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  static void store(const std::string& text) {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The updater refers to the parsed value by reference, which works because it is used during
    // this call while the value is still alive.
    ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) {
      const boost::json::object& record = parsed->as_object();
      lockfile.plugins[std::string(text_member(record, "pluginId").value_or(""))] = record;
      return ok();
    }));
  }
};

// Providers come first, the plan's digest is over its canonical form, and a cycle blocks the
// capabilities caught in it.
TEST_F(ActivationPlanTest, OrderDigestAndDiagnostics) {
  // "b" is listed first but requires the service that "a" provides, so an order taken from the
  // list would fail the test. The plugin is disabled and its capabilities carry no activation
  // state: the plan is still made, and its dependency status is "ready" whether or not a
  // capability could execute.
  store(R"({"pluginId":"acme.p","displayName":"P","lifecycleState":"installed-disabled",)"
        R"("packageDigest":"sha256:ab","runtimeCapabilities":[)"
        R"({"capabilityId":"b","capabilityKind":"skill","displayName":"B",)"
        R"("metadataJson":{"serviceContract":{"requires":["svc"]}}},)"
        R"({"capabilityId":"a","capabilityKind":"skill","displayName":"A",)"
        R"("metadataJson":{"serviceContract":{"provides":["svc"]}}}]})");
  auto plan = runtime_capability_activation_plan("acme.p");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->activation_order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(plan->dependency_status, "ready");
  EXPECT_EQ(plan->adapter_count, 2u);
  EXPECT_EQ(plan->adapters.size(), 2u);
  EXPECT_EQ(plan->lifecycle_state, "installed-disabled");
  // The exact text the digest is taken over: sorted keys, no blanks, and contract lists that were
  // left out written as empty. A new member or another key order changes every digest. Display
  // names are not part of it, so renaming a capability leaves the digest as it is.
  const std::string canonical =
      R"({"activationOrder":["a","b"],"contracts":{"a":{"optional":[],"provides":["svc"],)"
      R"("requires":[],"scope":"plugin"},"b":{"optional":[],"provides":[],"requires":["svc"],)"
      R"("scope":"plugin"}},"dependencyDiagnostics":[],"dependencyStatus":"ready",)"
      R"("packageDigest":"sha256:ab","pluginId":"acme.p","schemaVersion":1})";
  EXPECT_EQ(plan->activation_plan_digest, "sha256:" + sha256_hex_of_bytes(canonical));
  EXPECT_EQ(plan->notes.size(), 2u);

  // "x" waits for "s2" from "y", and "y" waits for "s1" from "x", so neither can come first.
  store(R"({"pluginId":"acme.c","runtimeCapabilities":[)"
        R"({"capabilityId":"x","metadataJson":{"serviceContract":{"provides":["s1"],"requires":["s2"]}}},)"
        R"({"capabilityId":"y","metadataJson":{"serviceContract":{"provides":["s2"],"requires":["s1"]}}}]})");
  auto cycle = runtime_capability_activation_plan("acme.c");
  // A cycle does not make the call fail: the plan is returned with a blocked status, an empty
  // order and one diagnostic for each of the two capabilities.
  ASSERT_TRUE(cycle) << cycle.error().text();
  EXPECT_EQ(cycle->dependency_status, "blocked");
  EXPECT_TRUE(cycle->activation_order.empty());
  ASSERT_EQ(cycle->dependency_diagnostics.size(), 2u);
  EXPECT_EQ(cycle->dependency_diagnostics[0].reason_code, "plugin_runtime_dependency_cycle");
  // The service named is the one the capability waits for, not the one it provides: "x" is
  // reported with "s2".
  EXPECT_EQ(cycle->dependency_diagnostics[0].service_id, "s2");
  // Written as part of the plan: three texts a diagnostic, in this order.
  const std::string written = to_json_text(*cycle);
  // The closing brace right after the reason code shows that a diagnostic has no further members,
  // and the comma that the second one follows.
  EXPECT_NE(written.find(R"("dependencyDiagnostics":[{"capabilityId":"x","serviceId":"s2",)"
                         R"("reasonCode":"plugin_runtime_dependency_cycle"},)"),
            std::string::npos)
      << written;
  EXPECT_EQ(runtime_capability_activation_plan("acme.none").error().text(),
            "plugin not installed: acme.none");
}

}  // namespace
}  // namespace nuvra::domain::plugins
