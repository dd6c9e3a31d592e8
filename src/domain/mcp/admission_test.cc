// Admission over registries built in the test: the server checks in their order, the tool
// checks, tokens and scores, the limit and its deferred entry, the risk table, the descriptor,
// plugin-owned servers, and the workflow projection built from it.
#include "domain/mcp/admission.h"

#include <gtest/gtest.h>

#include "domain/mcp/mcp_test_support.h"
#include "domain/mcp/workflow_projection.h"

namespace nuvra::domain::mcp {
namespace {

using test_support::McpTest;
namespace bj = boost::json;

// Runs admission on registries that exist only in memory and compares the admitted descriptors and
// the filtered entries with fixed expectations. tool() and tested() build the records, admit()
// wraps them in a registry, and codes() reduces the rejections to their reason codes in order. The
// risk and descriptor tests call the descriptor builder directly, while the projection tests feed
// an admission result into the workflow step. The plugin test also installs a lockfile reader that
// admission consults, and takes it away again before it ends.
McpToolInfo tool(std::string name, std::string completeness = "complete",
                 std::optional<std::string> description = std::nullopt) {
  McpToolInfo t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.schema_completeness = completeness;
  // The completeness label is set by hand, not derived from the schema, so the two are kept in
  // step here: "missing" goes with an empty object, any other label with a minimal object schema.
  t.input_schema = completeness == "missing" ? bj::value(bj::object())
                                             : bj::value(bj::object{{"type", "object"}});
  // Two days earlier than the tested_at of tested(), so a test can tell which of the two times a
  // descriptor carries.
  t.last_validated_at = "2026-02-01T00:00:00+00:00";
  return t;
}

// The id doubles as the name, so a query or pin can match through either. The enabled flag keeps
// its default, which the tests that expect admitted tools rely on.
McpServer tested(std::string id, std::vector<McpToolInfo> tools, bool success = true,
                 McpTransport transport = McpTransport::kStdio) {
  McpServer s;
  s.id = id;
  s.name = id;
  s.transport = transport;
  s.command = "c";
  s.added_at = "t";
  McpTestResult r;
  r.success = success;
  r.tools = std::move(tools);
  r.tested_at = "2026-02-03T04:05:06+00:00";
  // A failed run keeps the tools it was given, as a server known from an earlier run would. The
  // code returns later inside the readiness message.
  if (!success) r.error_code = "timeout";
  s.last_test_result = r;
  return s;
}

// Servers keep the order given here, which decides ties. Without an input the default limit
// applies and there is no query or pin.
McpRuntimeToolCatalog admit(const std::vector<McpServer>& servers,
                            std::optional<McpRuntimeToolCatalogInput> input = std::nullopt) {
  McpRegistry registry;
  registry.servers = servers;
  return admit_mcp_tools_in_registry(registry, input);
}

// Keeps the order of the filtered entries, so comparing with a vector checks the sequence of
// rejections as well as the reasons.
std::vector<std::string> codes(const McpRuntimeToolCatalog& c) {
  std::vector<std::string> out;
  for (const auto& f : c.filtered) out.push_back(f.reason_code);
  return out;
}

class McpAdmissionTest : public McpTest {};

TEST_F(McpAdmissionTest, EmptyRegistry) {
  const McpRuntimeToolCatalog c = admit({});
  EXPECT_EQ(c.server_count, 0u);
  EXPECT_TRUE(c.tools.empty() && c.filtered.empty());
  EXPECT_FALSE(c.generated_at.empty());
}

TEST_F(McpAdmissionTest, ServerChecksInOrder) {
  // This server is both disabled and untested. Getting "disabled" for it proves that the enabled
  // check comes first.
  McpServer disabled_untested;
  disabled_untested.id = "d";
  disabled_untested.name = "d";
  disabled_untested.enabled = false;
  // Copied and then enabled, so the absent test result is the one thing left to reject.
  McpServer untested = disabled_untested;
  untested.id = untested.name = "u";
  untested.enabled = true;
  // The empty tool list matters: a failed server that still lists tools is admitted as degraded,
  // as SchemaMissingAndDegradedTools shows.
  const McpServer failed = tested("f", {}, false);
  const McpServer sse = tested("s", {tool("x")}, true, McpTransport::kSse);
  // The test result is good and the transport is supported, so only the plugin ownership check can
  // reject this one. No lockfile reader is installed here.
  const McpServer plugin = tested("plugin:p1:cap", {tool("x")});
  const McpRuntimeToolCatalog c = admit({disabled_untested, untested, failed, sse, plugin});
  EXPECT_EQ(codes(c),
            (std::vector<std::string>{"disabled", "untested", "test_failed",
                                      "unsupported_runtime_transport", "plugin_not_admitted"}));
  EXPECT_EQ(c.filtered[0].message, "MCP server is disabled.");
  EXPECT_EQ(c.filtered[3].message,
            "SSE MCP servers are visible but not executable in Nuvra Runtime.");
  EXPECT_EQ(c.filtered[3].transport, "sse");
  // A rejection of a whole server names no tool; a rejected tool has its name in the entry.
  EXPECT_FALSE(c.filtered[0].tool_name.has_value());
  // Rejected servers count too.
  EXPECT_EQ(c.server_count, 5u);
}

TEST_F(McpAdmissionTest, LimitAndDeferredEntry) {
  std::vector<McpToolInfo> tools;
  // One tool more than the default limit of 12, so 12 are admitted and the thirteenth is reported
  // in a single summary entry.
  for (int i = 0; i < 13; ++i) tools.push_back(tool("t" + std::to_string(i)));
  const McpRuntimeToolCatalog c = admit({tested("a", tools)});
  EXPECT_EQ(c.tools.size(), 12u);
  ASSERT_EQ(c.filtered.size(), 1u);
  // The summary can cover tools of several servers, so it carries a wildcard id and a "mixed"
  // transport instead of those of server "a".
  EXPECT_EQ(c.filtered[0].server_id, "*");
  EXPECT_EQ(c.filtered[0].server_name, "MCP Runtime Catalog");
  EXPECT_EQ(c.filtered[0].transport, "mixed");
  EXPECT_EQ(c.filtered[0].message, "1 MCP tools were deferred by the per-turn catalog limit.");
  McpRuntimeToolCatalogInput zero;
  // A limit of zero is raised to one rather than read as "no tools" or "no limit".
  zero.max_tools = 0;
  EXPECT_EQ(admit({tested("a", tools)}, zero).tools.size(), 1u);
  std::vector<McpToolInfo> many;
  // 45 tools with a requested limit of 100 end at 40, the upper bound for a turn.
  for (int i = 0; i < 45; ++i) many.push_back(tool("m" + std::to_string(i)));
  McpRuntimeToolCatalogInput hundred;
  hundred.max_tools = 100;
  EXPECT_EQ(admit({tested("a", many)}, hundred).tools.size(), 40u);
}

TEST_F(McpAdmissionTest, QueryTokensScoresAndPins) {
  // Text is lower-cased and split at spaces and punctuation. The single letters a and b are
  // dropped.
  EXPECT_EQ(tokenize_mcp_turn_query(std::string("GitHub issues, a b!")),
            (std::vector<std::string>{"github", "issues"}));
  EXPECT_TRUE(tokenize_mcp_turn_query(std::string("a . b ? c")).empty());
  // A lone Chinese character survives where a lone Latin letter does not, since it can be a whole
  // word.
  EXPECT_EQ(tokenize_mcp_turn_query(std::string("查 x")), (std::vector<std::string>{"查"}));
  McpRuntimeToolCatalogInput input;
  input.query = "GitHub issues";
  // The query gives the tokens "github" and "issues". The tool zzz can match only through its
  // server's name and gets 10; list_issues also matches "issues" and gets 20.
  const McpServer github = tested("GitHub", {tool("list_issues"), tool("zzz")});
  // Name, description and server share no token with the query, so this tool is filtered out
  // instead of being ranked last.
  const McpServer other = tested("Other", {tool("nothing", "complete", "unrelated")});
  const McpRuntimeToolCatalog c = admit({github, other}, input);
  ASSERT_EQ(c.tools.size(), 2u);
  EXPECT_EQ(c.tools[0].tool_name, "list_issues");  // 20 before 10
  EXPECT_EQ(score_mcp_tool_for_turn(github, tool("list_issues"),
                                    tokenize_mcp_turn_query(input.query), {}),
            20u);
  EXPECT_EQ(codes(c), (std::vector<std::string>{"not_semantic_match"}));
  EXPECT_EQ(c.filtered[0].tool_name, std::optional<std::string>("nothing"));
  McpRuntimeToolCatalogInput pinned;
  // Pins are trimmed and compared without case, so " OTHER " finds "Other", and the blank entry
  // does no harm. GitHub comes first both in the registry and by name, so only the pin can put
  // Other in front.
  pinned.pinned_server_ids = {" OTHER ", ""};
  const McpRuntimeToolCatalog p = admit({github, other}, pinned);
  EXPECT_EQ(p.tools[0].server_id, "Other");
  // With no query tokens, a tool of a pinned server scores 101, far above the 20 that list_issues
  // earned from the query.
  EXPECT_EQ(score_mcp_tool_for_turn(other, tool("nothing"), {}, {"other"}), 101u);
}

TEST_F(McpAdmissionTest, SchemaMissingAndDegradedTools) {
  // The test failed but tools are known, so the server is not rejected as a whole. Each tool is
  // then judged by its schema: "missing" is filtered, "partial" passes.
  const McpServer s = tested("s", {tool("gone", "missing"), tool("half", "partial")}, false);
  const McpRuntimeToolCatalog c = admit({s});
  EXPECT_EQ(codes(c), (std::vector<std::string>{"schema_missing"}));
  ASSERT_EQ(c.tools.size(), 1u);
  const McpRuntimeToolDescriptor& d = c.tools[0];
  EXPECT_EQ(d.health_status, "degraded");
  EXPECT_EQ(d.recoverable_diagnostics, (std::vector<std::string>{"mcp_last_test_failed"}));
  // The message is put together from the error code and the date part of tested_at.
  EXPECT_EQ(d.readiness_message,
            std::optional<std::string>("The server's last connection test failed (timeout) on "
                                       "2026-02-03; calls may fail until it works again."));
  EXPECT_EQ(d.quality_level, "minimal");
  // A partial schema is enough for the runtime catalog but not for a workflow. Admission's own
  // rejections come first in the diagnostics, so the new one is at the back.
  const McpWorkflowCapabilityCatalog w = project_mcp_workflow_capabilities(c);
  EXPECT_EQ(w.ready_count, 0u);
  EXPECT_EQ(w.diagnostics.back().reason_code, "schema_incomplete_for_workflow");
}

TEST_F(McpAdmissionTest, RiskTable) {
  struct Case {
    // An empty hint means the server said nothing, which is a different case from false.
    std::optional<bool> read_only, destructive, open_world;
    std::string completeness;
    McpTransport transport;
    std::string category, risk;
    bool read_only_out, destructive_out;
  };
  // A destructive hint, or read_only set to false, makes a write. No hints at all, or good hints
  // with a partial schema, give "unknown", which counts as destructive. A plain read needs a
  // complete schema, both safety hints, open_world set to false and stdio; an absent open_world
  // hint or an HTTP transport turns it into an external network read.
  const std::vector<Case> cases = {
      {std::nullopt, true, std::nullopt, "complete", McpTransport::kStdio, "mcp_write_or_mutate",
       "write_or_mutate", false, true},
      {false, false, std::nullopt, "complete", McpTransport::kStdio, "mcp_write_or_mutate",
       "write_or_mutate", false, false},
      {std::nullopt, std::nullopt, std::nullopt, "complete", McpTransport::kStdio, "mcp_tool_call",
       "unknown", false, true},
      {true, false, std::nullopt, "partial", McpTransport::kStdio, "mcp_tool_call", "unknown",
       false, true},
      {true, false, false, "complete", McpTransport::kStdio, "mcp_resource_read", "read", true,
       false},
      {true, false, std::nullopt, "complete", McpTransport::kStdio, "mcp_external_network",
       "external_network_read", true, false},
      {true, false, false, "complete", McpTransport::kStreamableHttp, "mcp_external_network",
       "external_network_read", true, false},
  };
  for (const Case& c : cases) {
    McpToolInfo t = tool("t", c.completeness);
    t.read_only_hint = c.read_only;
    t.destructive_hint = c.destructive;
    t.open_world_hint = c.open_world;
    // Built without admission, so no filter or limit can hide a row.
    const McpRuntimeToolDescriptor d =
        build_mcp_runtime_tool_descriptor(tested("s", {t}, true, c.transport), t);
    EXPECT_EQ(d.permission_category, c.category) << c.category;
    EXPECT_EQ(d.permission_risk, c.risk) << c.category;
    EXPECT_EQ(d.read_only, c.read_only_out) << c.category;
    EXPECT_EQ(d.destructive, c.destructive_out) << c.category;
  }
}

TEST_F(McpAdmissionTest, DescriptorFieldsAndIds) {
  // A dot and a space both become an underscore, so different server ids can end in the same slug.
  EXPECT_EQ(slugify_mcp_id_part("a.b"), "a_b");
  EXPECT_EQ(slugify_mcp_id_part("a b"), "a_b");
  // Letters are lower-cased, é turns into a single underscore, the hyphen stays, and underscores
  // at both ends are trimmed.
  EXPECT_EQ(slugify_mcp_id_part("__Xé-1__"), "x_-1");
  // Nothing is left of the dots after trimming, so a fixed word keeps the id part from being
  // empty.
  EXPECT_EQ(slugify_mcp_id_part("..."), "unknown");
  McpServer s = tested("srv.1", {});
  s.last_test_result->instructions = "Read first.";
  McpToolInfo t = tool("get", "missing");
  t.input_schema = bj::object();
  const McpRuntimeToolDescriptor d = build_mcp_runtime_tool_descriptor(s, t);
  EXPECT_EQ(d.id, "mcp.srv_1.get");
  EXPECT_EQ(d.title, "srv.1 / get");
  // The builder itself does not refuse a missing schema; it puts in an object schema without
  // properties. Rejecting such tools is left to admission.
  EXPECT_EQ(d.input_schema,
            (bj::value(bj::object{{"type", "object"}, {"properties", bj::object()}})));
  // The reference uses the server id as registered, not its slug, plus the time of the test that
  // delivered the instructions.
  EXPECT_EQ(d.instructions_evidence_ref,
            std::optional<std::string>("mcp-instructions:srv.1:2026-02-03T04:05:06+00:00"));
  EXPECT_EQ(d.source_label, "srv.1 MCP");
  EXPECT_EQ(d.last_health_check_at, "2026-02-03T04:05:06+00:00");
  const bj::value written = to_json_value(d);
  // Pins the size of the written form, so a field added to or removed from the descriptor's JSON
  // must be matched here.
  EXPECT_EQ(written.as_object().size(), 34u);
  // Equal slugs keep the registry's order.
  const McpRuntimeToolCatalog c = admit({tested("a.b", {tool("x")}), tested("a b", {tool("x")})});
  // Both tools get the id mcp.a_b.x, yet neither is dropped as a duplicate.
  ASSERT_EQ(c.tools.size(), 2u);
  EXPECT_EQ(c.tools[0].server_id, "a.b");
  EXPECT_EQ(c.tools[1].server_id, "a b");
}

TEST_F(McpAdmissionTest, PluginOwnedServersNeedTheirPluginActive) {
  // Only plugin:p1:cap has both an enabled plugin and an active capability. "off" is merely ready,
  // and p2 is disabled although its capability is active.
  McpPluginState state = std::map<std::string, McpPluginRecord>{
      {"p1", McpPluginRecord{"p1", "registered-enabled", {{"cap", "active"}, {"off", "ready"}}}},
      {"p2", McpPluginRecord{"p2", "disabled", {{"cap", "active"}}}}};
  EXPECT_TRUE(matches_plugin_owner_prefix(state, "plugin:p1:cap"));
  EXPECT_FALSE(matches_plugin_owner_prefix(state, "plugin:p1:off"));
  EXPECT_FALSE(matches_plugin_owner_prefix(state, "plugin:p2:cap"));
  // The prefix without a capability part names no owner that could be active.
  EXPECT_FALSE(matches_plugin_owner_prefix(state, "plugin:p1"));
  EXPECT_FALSE(matches_plugin_owner_prefix(std::nullopt, "plugin:p1:cap"));
  // Without the colon this is an ordinary id, and ordinary ids pass even when there is no plugin
  // state.
  EXPECT_TRUE(matches_plugin_owner_prefix(std::nullopt, "plugin"));
  EXPECT_TRUE(matches_plugin_owner_prefix(std::nullopt, "ordinary"));
  // The lambda holds its own copy of the state, so it does not depend on the local variable.
  install_plugin_lockfile_reader([state] { return *state; });
  EXPECT_TRUE(admit({tested("plugin:p1:cap", {tool("x")})}).filtered.empty());
  // Removing the reader keeps it from reaching later tests, and the same server must now be
  // refused.
  install_plugin_lockfile_reader(nullptr);
  EXPECT_EQ(codes(admit({tested("plugin:p1:cap", {tool("x")})})),
            (std::vector<std::string>{"plugin_not_admitted"}));
}

TEST_F(McpAdmissionTest, WorkflowProjection) {
  McpToolInfo ready = tool("ready");
  ready.read_only_hint = true;
  ready.destructive_hint = false;
  McpRegistry registry;
  registry.servers = {tested("s", {ready, tool("half", "partial")})};
  std::vector<McpToolInfo> many;
  // With the two tools of "s" this makes 43, three over the limit of 40, hence the three deferred
  // below.
  for (int i = 0; i < 41; ++i) many.push_back(tool("m" + std::to_string(i)));
  registry.servers.push_back(tested("zz", many));
  McpRuntimeToolCatalogInput input;
  input.max_tools = kMaxTurnToolLimit;
  const McpWorkflowCapabilityCatalog w =
      project_mcp_workflow_capabilities(admit_mcp_tools_in_registry(registry, input));
  EXPECT_EQ(w.ready_count, w.capabilities.size());
  EXPECT_EQ(w.diagnostic_count, w.diagnostics.size());
  ASSERT_FALSE(w.diagnostics.empty());
  // The deferred entry comes ahead of the diagnostics for single tools.
  EXPECT_EQ(w.diagnostics.front().reason_code, "catalog_limit");
  EXPECT_EQ(w.diagnostics.front().message,
            "3 MCP tools were deferred by the per-turn catalog limit.");
  // Points into w.capabilities, so w must stay unchanged while it is used.
  const McpWorkflowCapabilityProjection* found = nullptr;
  for (const auto& p : w.capabilities) {
    if (p.tool_name == "ready") found = &p;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->projection_id, "mcp-workflow:s:ready");
  EXPECT_EQ(found->target_id, "mcp-runtime:s:ready");
  EXPECT_EQ(found->evidence_ref, "mcp-catalog:s:ready");
  EXPECT_EQ(found->mapped_capability_id, "mcp.tool.call");
  EXPECT_EQ(found->workflow_route, "nuvra.workflow.mcp.tool.call");
  // Approval is required even though the tool is marked read-only and not destructive.
  EXPECT_TRUE(found->approval_required);
  EXPECT_EQ(to_json_value(*found).as_object().size(), 24u);
}

}  // namespace
}  // namespace nuvra::domain::mcp
