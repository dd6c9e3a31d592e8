// Plugin and connection node verdicts against a catalogue and a connection projection the test
// fills in.
#include "domain/workflow/node_readiness.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/mcp/workflow_projection.h"
#include "domain/workflow/fake_validation_services.h"
#include "utils/json_reader.h"

namespace nuvra::domain::workflow {
namespace {

namespace js = boost::json;
using plugins::PluginWorkflowCapabilityProjection;

// A text that does not parse is recorded as a non-fatal failure showing that text, and the helper
// returns JSON null. The calling test then runs on, so later failures may only be consequences of
// this one.
js::value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(nullptr);
}

// The baseline reference entry: executable, visible and ready. Tests copy it and change a few
// fields, so a different verdict can be traced to those fields.
PluginWorkflowCapabilityProjection echo_entry() {
  PluginWorkflowCapabilityProjection e;
  e.projection_id = "plugin-workflow:nuvra.reference.local-echo:debug.echo";
  e.plugin_id = "nuvra.reference.local-echo";
  e.plugin_display_name = "Local Echo";
  e.plugin_version = "0.3.0";
  e.manifest_digest = "sha256:aa";
  e.source_capability_id = "debug.echo";
  e.source_capability_kind = "reference_connector";
  e.mapped_capability_id = "debug.echo";
  e.target_id = "plugin:local-echo";
  e.workflow_route = "debug.echo";
  e.availability = "ready";
  e.runtime_status = "ready";
  e.picker_visible = true;
  e.execution_allowed = true;
  return e;
}

// Unlike the echo entry, the plugin's own capability (acme.lookup) and the mapped one
// (data.lookup) differ here. A match that confused the two would therefore fail the exact case.
PluginWorkflowCapabilityProjection acme_entry() {
  PluginWorkflowCapabilityProjection e;
  e.projection_id = "plugin-workflow:acme:acme.lookup";
  e.plugin_id = "acme";
  e.plugin_version = "1.0.0";
  e.manifest_digest = "sha256:bb";
  e.source_capability_id = "acme.lookup";
  e.mapped_capability_id = "data.lookup";
  e.target_id = "plugin:acme";
  e.workflow_route = "plugin.capability";
  e.availability = "ready";
  e.runtime_status = "ready";
  e.execution_allowed = true;
  return e;
}

// Has to agree with acme_entry() field by field, or the "dynamic, exact" case stops matching. The
// digest is padded on purpose: " sha256:bb " must still equal the entry's "sha256:bb", which holds
// only if text is trimmed before comparison.
constexpr std::string_view kAcmeProjection =
    R"({"projectionId":"plugin-workflow:acme:acme.lookup","pluginId":"acme",)"
    R"("pluginVersion":"1.0.0","manifestDigest":" sha256:bb ","sourceCapabilityId":"acme.lookup",)"
    R"("mappedCapabilityId":"data.lookup","targetId":"plugin:acme",)"
    R"("workflowRoute":"plugin.capability"})";

// The metadata is an empty object without a plugin projection, so the node is judged by its
// debug.echo capability. An absent route is accepted and later filled from the entry; an absent
// target has a verdict of its own.
WorkflowNode reference_node(std::optional<std::string> target,
                            std::optional<std::string> route = std::nullopt) {
  WorkflowNode n;
  n.id = "n";
  n.type = "capability";
  n.capability_id = "debug.echo";
  n.target_id = std::move(target);
  n.route_id = std::move(route);
  n.metadata = js::object();
  return n;
}

// The node invokes the mapped capability, data.lookup, not the plugin's acme.lookup. Its own
// target and route repeat those of the projection because the match requires both to agree.
WorkflowNode dynamic_node(std::string_view projection) {
  WorkflowNode n;
  n.id = "n";
  n.type = "capability";
  n.capability_id = "data.lookup";
  n.target_id = "plugin:acme";
  n.route_id = "plugin.capability";
  n.metadata = js::object{{"pluginWorkflowProjection", parsed(projection)}};
  return n;
}

// Refers into `d`, so the definition has to outlive the result. It throws when there is no node or
// the metadata is not an object, so it also checks that the pass left an object behind.
const js::object& meta(const WorkflowDefinition& d) { return d.nodes.at(0).metadata.as_object(); }

// Runs each row as a one-node definition against its own catalogue, then compares the four runtime
// fields and the nested smoke record.
TEST(PluginNodeReadiness, VerdictsOfReferenceAndDynamicNodes) {
  struct Case {
    std::string name;
    WorkflowNode node;
    std::vector<PluginWorkflowCapabilityProjection> entries;
    std::string status;  // runtimeReadinessStatus
    // Checked in two places, as runtimeRunEligible and as executionAllowed in the smoke record;
    // the two must not disagree.
    bool eligible;
    std::string mode;
    // An empty string is a real expectation: the key must still be written when the entry gives no
    // blocking reason, as in the "not visible" row.
    std::string reason;
  };
  // execution_allowed stays true, so the refusal expected for this entry shows that permission to
  // execute is not enough for a reference node.
  auto hidden = echo_entry();
  hidden.picker_visible = false;
  hidden.availability = "hidden";
  // Two reasons, so the row also fixes how they are combined: in list order, separated by a comma
  // and a space.
  auto blocked = acme_entry();
  blocked.execution_allowed = false;
  blocked.availability = "blocked";
  blocked.blocking_reasons = {"plugin_review_not_approved", "plugin_trust_blocked"};
  // Only the version moves, from the node's saved 1.0.0 to 1.1.0. That already breaks the
  // identity, so the node is unavailable rather than blocked, although the newer entry may
  // execute.
  auto newer = acme_entry();
  newer.plugin_version = "1.1.0";
  const std::string enable_needed =
      "Local Echo reference plugin is not projected by the aggregate capability catalog.";
  // The rows mark the limits of target matching. " local-echo " passes because it is trimmed and
  // the form without "plugin:" is accepted, while "Local-Echo" is refused because case counts. A
  // foreign route such as "echo.v2" ends in the same verdict as an empty catalogue, since in both
  // no entry fits the node.
  const Case cases[] = {
      {"reference, executable and visible",
       reference_node("plugin:local-echo"),
       {echo_entry()},
       "plugin_reference_registered_enabled",
       true,
       "reference_plugin_execution",
       "P2p reference plugin execution allowed for local-echo/debug.echo only."},
      {"reference, padded target",
       reference_node(" local-echo ", " debug.echo "),
       {echo_entry()},
       "plugin_reference_registered_enabled",
       true,
       "reference_plugin_execution",
       "P2p reference plugin execution allowed for local-echo/debug.echo only."},
      {"reference, not visible",
       reference_node("plugin:local-echo"),
       {hidden},
       "plugin_reference_hidden",
       false,
       "workflow_readiness_smoke_only",
       ""},
      {"reference, target in another case",
       reference_node("Local-Echo"),
       {echo_entry()},
       "plugin_reference_invalid_target",
       false,
       "workflow_readiness_smoke_only",
       "debug.echo plugin reference target is not the local-echo reference connector."},
      {"reference, another route",
       reference_node("plugin:local-echo", "echo.v2"),
       {echo_entry()},
       "plugin_reference_needs_plugin_enable",
       false,
       "workflow_readiness_smoke_only",
       enable_needed},
      {"reference, nothing projected",
       reference_node("plugin:local-echo"),
       {},
       "plugin_reference_needs_plugin_enable",
       false,
       "workflow_readiness_smoke_only",
       enable_needed},
      {"dynamic, exact",
       dynamic_node(kAcmeProjection),
       {echo_entry(), acme_entry()},
       "plugin_dynamic_registered_enabled",
       true,
       "plugin_runtime_capability",
       "Nuvra Runtime plugin capability is ready for Workflow execution."},
      {"dynamic, not executable",
       dynamic_node(kAcmeProjection),
       {blocked},
       "plugin_dynamic_blocked",
       false,
       "plugin_portability_blocked",
       "plugin_review_not_approved, plugin_trust_blocked"},
      {"dynamic, plugin updated since",
       dynamic_node(kAcmeProjection),
       {newer},
       "plugin_dynamic_unavailable",
       false,
       "plugin_portability_blocked",
       "Plugin capability is no longer installed, enabled, or projected by the aggregate "
       "catalog."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no entry of an earlier row can satisfy a later node.
    testing::FakeValidationServices services;
    services.catalog.workflow_contribution_projections = c.entries;
    WorkflowDefinition d;
    d.nodes = {c.node};
    check_reference_plugin_execution(services, d);
    const js::object& m = meta(d);
    // `at` throws on a missing key, which also fails the test, so these lines prove that each key
    // was written as well as its value.
    EXPECT_EQ(m.at("runtimeReadinessStatus"), js::value(c.status));
    EXPECT_EQ(m.at("runtimeRunEligible"), c.eligible);
    EXPECT_EQ(m.at("runtimeRunMode"), js::value(c.mode));
    EXPECT_EQ(m.at("runtimeBlockReason"), js::value(c.reason));
    EXPECT_EQ(m.at("pluginReadinessSmoke").at("executionAllowed"), c.eligible);
  }
}

// An eligible verdict also rewrites the node: the padded target becomes the entry's exact one, the
// absent route is filled in, and the entry is stored as the node's plugin projection.
TEST(PluginNodeReadiness, AnEnabledReferenceNodeIsBoundToItsEntry) {
  testing::FakeValidationServices services;
  services.catalog.workflow_contribution_projections = {echo_entry()};
  WorkflowDefinition d;
  d.nodes = {reference_node(" plugin:local-echo ")};
  // The target is already listed before the check. The single element expected afterwards shows
  // that binding does not add it a second time.
  d.nodes[0].resource_refs = {"plugin:local-echo"};
  check_reference_plugin_execution(services, d);
  const WorkflowNode& n = d.nodes[0];
  EXPECT_EQ(n.capability_id, std::optional<std::string>("debug.echo"));
  EXPECT_EQ(n.target_id, std::optional<std::string>("plugin:local-echo"));
  EXPECT_EQ(n.route_id, std::optional<std::string>("debug.echo"));
  EXPECT_EQ(n.resource_refs, std::vector<std::string>{"plugin:local-echo"});
  const js::object& m = n.metadata.as_object();
  EXPECT_EQ(m.at("pluginWorkflowProjection").at("projectionId"),
            js::value(echo_entry().projection_id));
  EXPECT_EQ(m.at("pluginWorkflowProjection").at("manifestDigest"), "sha256:aa");
  // The phase differs by outcome: "p2p" for this enabled node, "p2h" for the node without a target
  // in the next test.
  EXPECT_EQ(m.at("pluginReadinessSmoke").at("phase"), "p2p");
  EXPECT_EQ(m.at("pluginReadinessSmoke").at("controlPlane"), "workflow-reference-plugin-execution");
  EXPECT_EQ(m.at("pluginReadinessSmoke").at("targetInstanceId"), "plugin:local-echo");
}

TEST(PluginNodeReadiness, WithoutATargetOrACatalogue) {
  testing::FakeValidationServices services;
  WorkflowDefinition d;
  d.nodes = {reference_node(std::nullopt), dynamic_node(kAcmeProjection),
             reference_node("plugin:local-echo")};
  // Metadata that is not an object must be replaced by one, not cause a throw; the as_object()
  // call below depends on it.
  d.nodes[0].metadata = js::array{1};
  // The failing catalogue must not stop the pass. All three nodes still get a verdict, and the
  // last one, with a valid target, gets the same one as when nothing is projected.
  services.catalog_error = "duplicate workflow capability projection identity";
  check_reference_plugin_execution(services, d);
  const js::object& missing = d.nodes[0].metadata.as_object();
  // The exact count shows that nothing else was written, so adding a metadata key to this verdict
  // means changing this number.
  EXPECT_EQ(missing.size(), 5u);
  EXPECT_EQ(missing.at("runtimeReadinessStatus"), "plugin_reference_missing_target");
  EXPECT_FALSE(missing.contains("pluginWorkflowProjection"));
  const js::value& smoke = missing.at("pluginReadinessSmoke");
  // Unknown values are present as null, and the reasons as an empty array, so a reader of the
  // record finds the same keys with or without a match.
  EXPECT_EQ(smoke.at("targetInstanceId"), nullptr);
  EXPECT_EQ(smoke.at("projectionId"), nullptr);
  EXPECT_EQ(smoke.at("blockingReasons"), js::array());
  EXPECT_EQ(smoke.at("phase"), "p2h");
  // No catalogue: nothing is projected.
  const js::object& dynamic = d.nodes[1].metadata.as_object();
  EXPECT_EQ(dynamic.at("runtimeReadinessStatus"), "plugin_dynamic_unavailable");
  // No entry exists to supply a runtime status, so "missing" stands in its place.
  EXPECT_EQ(dynamic.at("pluginReadinessSmoke").at("runtimeStatus"), "missing");
  EXPECT_EQ(d.nodes[2].metadata.at("runtimeReadinessStatus"),
            "plugin_reference_needs_plugin_enable");
}

// Agrees with the projection in connection_node() and sets no resource fields, as that projection
// has none. Each variant below departs from it in one field.
ConnectionProjectionEntry mail_entry() {
  ConnectionProjectionEntry e;
  e.source_kind = "app_connection";
  e.instance_id = "app:mail";
  e.source_capability_id = "mail.send";
  e.mapped_capability_id = "mail.send";
  e.target_id = "connection:app:mail";
  e.workflow_route = "connection.action";
  e.connector_id = "mail";
  e.grant_id = "g1";
  e.grant_scope_kind = "capability";
  e.grant_scope_id = "mail.send";
  e.runtime_status = "ready";
  e.execution_allowed = true;
  return e;
}

// The node's own target and route stay unset, so the verdict has to come from the stored
// projection. The mapped capability is padded and must be trimmed to match. Only the source kind
// varies, since it decides the run mode of an eligible node.
WorkflowNode connection_node(std::string_view source_kind = "app_connection") {
  WorkflowNode n;
  n.id = "n";
  n.type = "capability";
  n.capability_id = "mail.send";
  n.metadata =
      js::object{{"connectionWorkflowProjection", js::object{{"sourceKind", source_kind},
                                                             {"instanceId", "app:mail"},
                                                             {"sourceCapabilityId", "mail.send"},
                                                             {"mappedCapabilityId", " mail.send "},
                                                             {"targetId", "connection:app:mail"},
                                                             {"workflowRoute", "connection.action"},
                                                             {"connectorId", "mail"},
                                                             {"grantId", "g1"},
                                                             {"grantScopeKind", "capability"},
                                                             {"grantScopeId", "mail.send"}}}};
  return n;
}

// Each reason has the form "code: detail". The detail is a diagnostic that fits the node, or else
// the fallback sentence.
TEST(ConnectionNodeReadiness, VerdictsAgainstTheLiveProjection) {
  const std::string fallback =
      "The App Connection or Channel operation is no longer configured, granted, and ready.";
  auto regranted = mail_entry();
  regranted.grant_id = "g2";
  auto moved = mail_entry();
  moved.target_id = "connection:app:mail:2";
  // The node's projection names no resource, so a live entry that has gained one counts as a
  // different resource even though route and grant are the same.
  auto resource = mail_entry();
  resource.resource_kind = "mailbox";
  auto disabled = mail_entry();
  disabled.execution_allowed = false;
  auto channel = mail_entry();
  channel.source_kind = "channel_operation";
  // Names the node's own instance and capability, so its code and message become the detail, and
  // the leading code turns into action_grant_mismatch instead of action_route_unbound.
  const ConnectionProjectionDiagnostic scoped{"scope_missing", "No scope for mail.send", "app:mail",
                                              "mail.send"};
  // Same capability but another instance, app:other. In the "grant changed" row it must leave no
  // trace: the fallback sentence is expected there.
  const ConnectionProjectionDiagnostic other{"resource_gone", "Mailbox removed", "app:other",
                                             "mail.send"};
  struct Case {
    std::string name;
    WorkflowNode node;
    ConnectionCapabilityProjection live;
    bool eligible;
    std::string mode;
    std::string reason;
  };
  // With several candidates the reason is not simply that of the first: `moved` is listed before
  // `resource`, yet the resource mismatch is reported. A route that matches fully but may not
  // execute has no mismatch to name, so it is reported as action_route_unbound.
  const Case cases[] = {
      {"unchanged route",
       connection_node(),
       {{mail_entry()}, {}},
       true,
       "connection_action_runner",
       ""},
      {"unchanged channel operation",
       connection_node("channel_operation"),
       {{channel}, {}},
       true,
       "channel_runtime_operation",
       ""},
      {"grant changed",
       connection_node(),
       {{regranted}, {other}},
       false,
       "connection_portability_blocked",
       "action_grant_mismatch: " + fallback},
      {"route moved and resource changed",
       connection_node(),
       {{moved, resource}, {}},
       false,
       "connection_portability_blocked",
       "action_resource_mismatch: " + fallback},
      {"matched but not executable",
       connection_node(),
       {{disabled}, {}},
       false,
       "connection_portability_blocked",
       "action_route_unbound: " + fallback},
      {"no candidate, a scope diagnostic",
       connection_node(),
       {{}, {scoped}},
       false,
       "connection_portability_blocked",
       "action_grant_mismatch: scope_missing: No scope for mail.send"},
      {"nothing at all",
       connection_node(),
       {},
       false,
       "connection_portability_blocked",
       "action_route_unbound: " + fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeValidationServices services;
    services.connections = c.live;
    WorkflowDefinition d;
    d.nodes = {c.node};
    annotate_connection_node_readiness(services, d);
    const js::object& m = meta(d);
    EXPECT_EQ(m.at("runtimeRunEligible"), c.eligible);
    // The status has only two values; what went wrong can be read only from the block reason.
    EXPECT_EQ(
        m.at("runtimeReadinessStatus"),
        js::value(c.eligible ? "connection_dynamic_ready" : "connection_dynamic_unavailable"));
    EXPECT_EQ(m.at("runtimeRunMode"), js::value(c.mode));
    EXPECT_EQ(m.at("runtimeBlockReason"), js::value(c.reason));
    const js::value& readiness = m.at("connectionReadinessProjection");
    EXPECT_EQ(readiness.at("blockReason"), js::value(c.reason));
    // The matched entry's connector, also when it may not run.
    const bool matched = c.eligible || c.name == "matched but not executable";
    // `matched` compares the row's name with a literal, so renaming the "matched but not
    // executable" row changes what is expected here. Without a match the key is still present,
    // holding null.
    EXPECT_EQ(readiness.at("connectorId"), matched ? js::value("mail") : js::value(nullptr));
  }
}

// The loader is set to fail, so a needless load would show up in the counter, and a needed one
// shows how its error reaches the nodes.
TEST(ConnectionNodeReadiness, TheProjectionIsLoadedOnlyForConnectionNodes) {
  testing::FakeValidationServices services;
  services.connections_error = "connection store unreadable";
  WorkflowDefinition d;
  d.nodes = {reference_node("plugin:local-echo")};
  annotate_connection_node_readiness(services, d);
  EXPECT_EQ(services.connection_loads, 0);
  // A node without a connection projection is left exactly as it was; not even an ineligible
  // verdict is added.
  EXPECT_EQ(d.nodes[0].metadata, js::value(js::object()));

  d.nodes = {connection_node(), connection_node()};
  annotate_connection_node_readiness(services, d);
  // The counter runs on from the first half, where it stayed at 0. Two connection nodes raise it
  // to 1, so they share one load, and a failed load is not retried for the second node.
  EXPECT_EQ(services.connection_loads, 1);
  for (const auto& n : d.nodes) {
    EXPECT_EQ(n.metadata.at("runtimeBlockReason"),
              "action_route_unbound: connection store unreadable");
  }
}

// Keeps the order, so comparing its result checks which candidates were chosen, their order and
// their number at once.
std::vector<std::string> targets_of(const std::vector<PortabilityAlternative>& alternatives) {
  std::vector<std::string> out;
  for (const auto& a : alternatives) out.push_back(a.target_id);
  return out;
}

TEST(ReadinessReplacementCandidates, PluginEntriesOfTheSameCapabilityElsewhere) {
  // The defaults describe a full match; each rejected entry below overrides one argument, so one
  // condition alone must exclude it.
  auto entry = [](std::string target, std::string mapped = "m.x", std::string kind = "k",
                  std::string source = "c", bool allowed = true) {
    PluginWorkflowCapabilityProjection e;
    e.plugin_display_name = "Acme";
    e.display_name = "Cap";
    e.mapped_capability_id = std::move(mapped);
    e.source_capability_kind = std::move(kind);
    e.source_capability_id = std::move(source);
    e.target_id = std::move(target);
    e.runtime_status = "degraded";
    e.execution_allowed = allowed;
    return e;
  };
  // From the top: t0 is the current target in the first call, a differs in mapped capability, b in
  // the case of its kind, c in source capability, and e may not execute. Only t1 to t3 pass.
  const std::vector<PluginWorkflowCapabilityProjection> entries = {
      entry("t0"),
      entry("a", "m.y"),
      entry("b", "m.x", "K"),
      entry("c", "m.x", "k", "d"),
      entry("e", "m.x", "k", "c", false),
      entry("t1"),
      entry("t2"),
      entry("t3")};
  EXPECT_EQ(targets_of(readiness_replacement_candidates(entries, "m.x", "k", "c", "t0", 5)),
            (std::vector<std::string>{"t1", "t2", "t3"}));
  // No entry sits on t9, so t0 is now a candidate too, and the limit of 2 cuts the list after t1.
  const auto two = readiness_replacement_candidates(entries, "m.x", "k", "c", "t9", 2);
  EXPECT_EQ(targets_of(two), (std::vector<std::string>{"t0", "t1"}));
  // A "degraded" status does not exclude an entry and is passed on as it is. The source kind reads
  // "plugin", not the entry's own kind "k".
  EXPECT_EQ(to_json_text(two.at(0)),
            R"({"sourceKind":"plugin","targetId":"t0","displayName":"Acme / Cap",)"
            R"("mappedCapabilityId":"m.x","sourceCapabilityId":"c","runtimeStatus":"degraded"})");
  // A limit of zero yields an empty list even though three entries match.
  EXPECT_TRUE(readiness_replacement_candidates(entries, "m.x", "k", "c", "t0", 0).empty());
}

TEST(ReadinessReplacementCandidates, McpToolsOfTheSameNameOnOtherServers) {
  auto tool = [](std::string target, std::string name = "search", bool allowed = true) {
    mcp::McpWorkflowCapabilityProjection e;
    e.target_id = std::move(target);
    e.tool_name = std::move(name);
    // Reads e.target_id because `target` has already been moved from; this line has to stay below
    // that assignment.
    e.display_name = "Search on " + e.target_id;
    e.mapped_capability_id = "mcp.tool.call";
    e.runtime_status = "ready";
    e.execution_allowed = allowed;
    return e;
  };
  std::vector<mcp::McpWorkflowCapabilityProjection> entries = {tool("s0"), tool("s1", "Search"),
                                                               tool("s2", "search", false)};
  // Adds s3 to s9, seven matches for a limit of 5, so the result must stop at s7. Before them, s0
  // is the current target, s1 differs in case and s2 may not execute.
  for (int i = 3; i < 10; ++i) entries.push_back(tool("s" + std::to_string(i)));
  const auto found = readiness_replacement_candidates(entries, "search", "s0", 5);
  EXPECT_EQ(targets_of(found), (std::vector<std::string>{"s3", "s4", "s5", "s6", "s7"}));
  // The tool name is reported as the source capability, and the display name is the entry's own,
  // with no server prefix.
  EXPECT_EQ(to_json_text(found.at(0)),
            R"({"sourceKind":"mcp","targetId":"s3","displayName":"Search on s3",)"
            R"("mappedCapabilityId":"mcp.tool.call","sourceCapabilityId":"search",)"
            R"("runtimeStatus":"ready"})");
}

TEST(ReadinessReplacementCandidates, ConnectionOperationsOfTheSameKindAndCapability) {
  // The mapped capability is the same for every entry, so it cannot be what separates them; kind,
  // source capability, target and permission do.
  auto operation = [](std::string target, std::string kind = "app_connection",
                      std::string source = "mail.send", bool allowed = true) {
    ConnectionProjectionEntry e;
    e.source_kind = std::move(kind);
    e.source_capability_id = std::move(source);
    e.mapped_capability_id = "connection.action";
    e.target_id = std::move(target);
    e.instance_name = "Work mail";
    e.display_name = "Send";
    e.runtime_status = "ready";
    e.execution_allowed = allowed;
    return e;
  };
  const std::vector<ConnectionProjectionEntry> entries = {
      operation("c0"), operation("c1", "channel_operation"), operation("c2", "app_connection", "x"),
      operation("c3", "app_connection", "mail.send", false), operation("c4")};
  const auto found =
      readiness_replacement_candidates(entries, "app_connection", "mail.send", "c0", 5);
  // c0 is the current target, c1 has another kind, c2 another capability and c3 may not execute,
  // which leaves c4.
  EXPECT_EQ(targets_of(found), (std::vector<std::string>{"c4"}));
  EXPECT_EQ(to_json_text(found.at(0)),
            R"({"sourceKind":"app_connection","targetId":"c4","displayName":"Work mail / Send",)"
            R"("mappedCapabilityId":"connection.action","sourceCapabilityId":"mail.send",)"
            R"("runtimeStatus":"ready"})");
  // Asking for the other kind turns the result round: c1, rejected above, is now the only match.
  EXPECT_EQ(targets_of(readiness_replacement_candidates(entries, "channel_operation", "mail.send",
                                                        "c0", 5)),
            (std::vector<std::string>{"c1"}));
}

}  // namespace
}  // namespace nuvra::domain::workflow
