// Run-start preparation, run creation and the start and enqueue sequences.
#include "domain/workflow/run_start.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/company/company_service.h"
#include "domain/company/workspace_access.h"
#include "domain/inbox/inbox_store.h"
#include "domain/mcp/workflow_projection.h"
#include "domain/workflow/agent_steps.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/node_readiness.h"
#include "domain/workflow/one_node_workflows.h"
#include "domain/workflow/run_context.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/step_dispatcher.h"
#include "domain/workflow/value_schema_check.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_services.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

namespace js = boost::json;

// Replacement targets listed per blocked node.
constexpr std::size_t kAlternativeLimit = 5;

struct PortabilityIssue {
  std::string node_id;
  std::string node_name;
  std::string source_kind;
  std::string mapped_capability_id;
  std::string source_capability_id;
  std::string current_target_id;
  std::string reason_code;
  std::string reason;
  std::string degradation_state = "blocked";
  bool automatic_fallback_allowed = false;
  bool retry_after_repair = true;
  std::vector<PortabilityAlternative> alternatives;
};
NUVRA_RECORD(PortabilityIssue, "WorkflowPortabilityIssue", field("nodeId", &T::node_id),
             field("nodeName", &T::node_name), field("sourceKind", &T::source_kind),
             field("mappedCapabilityId", &T::mapped_capability_id),
             field("sourceCapabilityId", &T::source_capability_id),
             field("currentTargetId", &T::current_target_id), field("reasonCode", &T::reason_code),
             field("reason", &T::reason), field("degradationState", &T::degradation_state),
             field("automaticFallbackAllowed", &T::automatic_fallback_allowed),
             field("retryAfterRepair", &T::retry_after_repair),
             field("alternatives", &T::alternatives));

// The whole refusal as one record. Its JSON text serves both as the error of
// prepare_workflow_run_start and as the audit line, so a changed field shows up in both. The two
// counts and the state are filled in last, from the collected issues.
struct PortabilityReport {
  std::uint32_t schema_version = 1;
  std::string code = "workflow_portability_blocked";
  std::string message = "Workflow contains unavailable dynamic capabilities.";
  std::string workflow_id;
  std::string entrypoint;
  std::string state;
  std::uint32_t issue_count = 0;
  std::uint32_t replacement_available_count = 0;
  bool automatic_fallback_allowed = false;
  std::string safe_degradation = "blocked_no_silent_fallback";
  bool diagnostics_recorded = true;
  std::vector<PortabilityIssue> issues;
};
NUVRA_RECORD(PortabilityReport, "WorkflowPortabilityReport",
             field("schemaVersion", &T::schema_version), field("code", &T::code),
             field("message", &T::message), field("workflowId", &T::workflow_id),
             field("entrypoint", &T::entrypoint), field("state", &T::state),
             field("issueCount", &T::issue_count),
             field("replacementAvailableCount", &T::replacement_available_count),
             field("automaticFallbackAllowed", &T::automatic_fallback_allowed),
             field("safeDegradation", &T::safe_degradation),
             field("diagnosticsRecorded", &T::diagnostics_recorded), field("issues", &T::issues));

// Gives null when v is not an object, the key is missing or the member has another type. The
// pointer leads into v, so it holds only while v is left unchanged.
const js::object* object_member(const js::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto* m = v.get_object().if_contains(key);
  return m && m->is_object() ? &m->get_object() : nullptr;
}

// The fallback covers a missing key or a value that is not a string. An empty string that is
// present comes back empty and does not trigger the fallback.
std::string text_or(const js::object& o, std::string_view key, std::string_view fallback = "") {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string(fallback);
}

// Metadata of another kind, null included, is replaced by an empty object, so whatever it held is
// dropped.
js::object& metadata_object(WorkflowNode& node) {
  if (!node.metadata.is_object()) node.metadata = js::object();
  return node.metadata.get_object();
}

// Three answers: true or false is a verdict, nullopt means none was written. Callers compare with
// == true, which counts nullopt as not eligible, or ask has_value() to learn whether a verdict
// exists.
std::optional<bool> run_eligible(const WorkflowNode& node) {
  if (!node.metadata.is_object()) return std::nullopt;
  const auto* v = node.metadata.get_object().if_contains("runtimeRunEligible");
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// The MCP readiness of one node against the workflow projection of the admitted tools: ready
// when its tool is there, executable, schema-complete and healthy; else the first reason that
// applies (a refusal naming the tool, the projection's own error, the default sentence).
void annotate_mcp_workflow_node(WorkflowNode& node, const js::object& projection,
                                const Result<mcp::McpWorkflowCapabilityCatalog>& snapshot,
                                const std::string& checked_at) {
  // Both names are copied out first because projection lies inside node.metadata, and adding keys
  // to that object further down may move its storage. projection must not be read once those
  // writes begin.
  const std::string server = text_or(projection, "serverId");
  const std::string tool = text_or(projection, "toolName");
  const mcp::McpWorkflowCapabilityProjection* entry = nullptr;
  const mcp::McpFilteredTool* blocked = nullptr;
  if (snapshot) {
    for (const auto& e : snapshot->capabilities) {
      if (e.server_id == server && e.tool_name == tool) {
        entry = &e;
        break;
      }
    }
    // Diagnostics without a tool name concern no single tool and are passed over. A matching one
    // supplies the reason only when the node turns out not to be ready.
    for (const auto& d : snapshot->diagnostics) {
      if (d.server_id == server && d.tool_name && *d.tool_name == tool) {
        blocked = &d;
        break;
      }
    }
  }
  // All four conditions must hold: a healthy, executable tool whose schema_completeness is, say,
  // "partial" still makes the node unavailable.
  const bool ready = entry && entry->execution_allowed &&
                     entry->schema_completeness == "complete" && entry->health_status == "ready";
  std::string reason;
  if (!ready) {
    if (blocked) {
      reason = blocked->reason_code + ": " + blocked->message;
    } else if (!snapshot) {
      // Without a snapshot neither loop ran, so entry and blocked are both null and the listing
      // error is the one explanation left.
      reason = snapshot.error().text();
    } else {
      reason = "MCP tool is no longer healthy, schema-complete, enabled, or tested.";
    }
  }
  auto text_or_null = [&](const std::string* value) {
    return value ? js::value(*value) : js::value(nullptr);
  };
  // runtimeRunEligible and runtimeBlockReason are read back later, by run_eligible and
  // evaluate_workflow_portability. A ready node gets an empty block reason, which also overwrites
  // the reason left by an earlier check.
  auto& m = metadata_object(node);
  const std::string word = ready ? "ready" : "unavailable";
  m["runtimeReadinessStatus"] = "mcp_dynamic_" + word;
  m["runtimeRunEligible"] = ready;
  m["runtimeRunMode"] = ready ? "mcp_runtime_tool_call" : "mcp_portability_blocked";
  m["runtimeBlockReason"] = reason;
  // Fields taken from the catalogue entry become JSON null when the tool was not found, which
  // keeps "not listed" apart from an empty value. executionAllowed holds the combined verdict, not
  // the entry's own execution_allowed flag.
  m["mcpReadinessProjection"] = js::object{
      {"serverId", server},
      {"toolName", tool},
      {"readinessStatus", word},
      {"schemaCompleteness", text_or_null(entry ? &entry->schema_completeness : nullptr)},
      {"healthStatus", text_or_null(entry ? &entry->health_status : nullptr)},
      {"runtimeStatus", text_or_null(entry ? &entry->runtime_status : nullptr)},
      {"permissionCategory", text_or_null(entry ? &entry->permission_category : nullptr)},
      {"executionAllowed", ready},
      {"blockReason", reason},
      {"checkedAt", checked_at}};
}

}  // namespace

void annotate_node_readiness(const WorkflowValidationServices& services,
                             WorkflowDefinition& definition) {
  check_reference_plugin_execution(services, definition);
  // One timestamp is taken before the loop, so the MCP nodes of a definition carry the same
  // checkedAt.
  const std::string checked_at = now_rfc3339();
  // Fetched once, when the first MCP node needs it.
  std::optional<Result<mcp::McpWorkflowCapabilityCatalog>> mcp_snapshot;
  for (auto& node : definition.nodes) {
    if (const js::object* projection = object_member(node.metadata, "mcpWorkflowProjection")) {
      // The outer optional says whether the listing was tried, the inner Result whether it worked.
      // A failed listing is kept too, so later MCP nodes report the same error instead of asking
      // again.
      if (!mcp_snapshot) mcp_snapshot = mcp::mcp_workflow_capability_projection();
      annotate_mcp_workflow_node(node, *projection, *mcp_snapshot, checked_at);
    }
  }
  annotate_connection_node_readiness(services, definition);
}

// Relies on the verdicts that annotate_node_readiness writes into the metadata, so it must run
// after it. Returns nullopt when no node is blocked; otherwise the report holds at most one issue
// per blocked node, in definition order.
std::optional<std::string> evaluate_workflow_portability(const WorkflowValidationServices& services,
                                                         std::string_view workflow_id,
                                                         std::string_view entrypoint,
                                                         const WorkflowDefinition& definition,
                                                         const CapabilityCatalog& catalog) {
  PortabilityReport report;
  report.workflow_id = std::string(workflow_id);
  report.entrypoint = std::string(entrypoint);
  // The MCP tools that may stand in for a blocked MCP node; none when they cannot be listed.
  std::optional<mcp::McpWorkflowCapabilityCatalog> mcp_tools;
  for (const auto& node : definition.nodes) {
    if (!object_member(node.metadata, "mcpWorkflowProjection")) continue;
    if (auto snapshot = mcp::mcp_workflow_capability_projection()) mcp_tools = std::move(*snapshot);
    // The break stands outside the inner if, so the listing is tried once at the first MCP node,
    // whether it succeeds or not.
    break;
  }
  // The connection operations that may stand in for a blocked connection node; none when the
  // projection cannot be loaded.
  std::optional<ConnectionCapabilityProjection> connections;
  for (const auto& node : definition.nodes) {
    if (!object_member(node.metadata, "connectionWorkflowProjection")) continue;
    if (auto live = services.connection_workflow_capability_projection()) {
      connections = std::move(*live);
    }
    break;
  }
  for (const auto& node : definition.nodes) {
    // First test: a node that maps to a platform capability is held against the catalogue's
    // routes, whatever its metadata verdict says.
    if (auto capability = services.node_capability_id(node)) {
      const WorkflowRouteEntry* match = nullptr;
      for (const auto& d : catalog.routes) {
        if (d.capability_id != *capability) continue;
        // A node without a target, or with a blank one, takes the first route of its capability,
        // as does "computer.gui.operate" with whatever target it names. Otherwise the trimmed
        // target must equal the route's. With routes t1 and t2 for one capability, a node naming "
        // t2 " gets t2 and a node naming nothing gets t1, so catalogue order matters.
        if (*capability == "computer.gui.operate" || !node.target_id || is_blank(*node.target_id) ||
            trim(*node.target_id) == d.target_id) {
          match = &d;
          break;
        }
      }
      // A missing route is not an issue in itself; such a node falls through to the metadata test
      // below, as does one whose route is ready.
      if (match && match->status != "ready") {
        PortabilityIssue issue;
        issue.node_id = node.id;
        issue.node_name = node.name;
        issue.source_kind = "platform_target";
        issue.mapped_capability_id = *capability;
        issue.source_capability_id = match->location;
        issue.current_target_id = match->target_id;
        issue.reason = match->unavailable_reason.value_or("platform_target_unavailable");
        issue.reason_code = issue.reason;
        report.issues.push_back(std::move(issue));
        // Skips the metadata test so that the node is not listed twice. Issues from this branch
        // carry no alternatives and stay "blocked".
        continue;
      }
    }
    // Only an explicit true lets the node pass. A node with a projection but no verdict goes on
    // and is reported as blocked.
    if (run_eligible(node) == true) continue;
    const js::object* plugin = object_member(node.metadata, "pluginWorkflowProjection");
    const js::object* mcp = object_member(node.metadata, "mcpWorkflowProjection");
    const js::object* connection = object_member(node.metadata, "connectionWorkflowProjection");
    // Nodes without one of the three projections are not judged here, even if their verdict is
    // false; prepare_workflow_run_start still counts that verdict in its runnable subset check.
    if (!plugin && !mcp && !connection) continue;
    PortabilityIssue issue;
    issue.node_id = node.id;
    issue.node_name = node.name;
    // If a node carries several projections, the first of plugin, MCP and connection decides the
    // source kind, the ids and where replacements are sought.
    if (plugin) {
      issue.source_kind = "plugin";
      issue.mapped_capability_id = text_or(*plugin, "mappedCapabilityId");
      issue.source_capability_id = text_or(*plugin, "sourceCapabilityId");
      issue.current_target_id = text_or(*plugin, "targetId");
      issue.alternatives = readiness_replacement_candidates(
          catalog.workflow_contribution_projections, issue.mapped_capability_id,
          text_or(*plugin, "sourceCapabilityKind", "plugin_capability"), issue.source_capability_id,
          issue.current_target_id, kAlternativeLimit);
    } else if (mcp) {
      issue.source_kind = "mcp";
      issue.mapped_capability_id = text_or(*mcp, "mappedCapabilityId", "mcp.tool.call");
      issue.source_capability_id = text_or(*mcp, "toolName");
      issue.current_target_id = text_or(*mcp, "targetId");
      // When the tools could not be listed the issue is still reported, just without alternatives,
      // so it stays "blocked".
      if (mcp_tools) {
        issue.alternatives =
            readiness_replacement_candidates(mcp_tools->capabilities, issue.source_capability_id,
                                             issue.current_target_id, kAlternativeLimit);
      }
    } else {
      issue.source_kind = text_or(*connection, "sourceKind", "app_connection");
      issue.mapped_capability_id = text_or(*connection, "mappedCapabilityId");
      issue.source_capability_id = text_or(*connection, "sourceCapabilityId");
      issue.current_target_id = text_or(*connection, "targetId");
      if (connections) {
        issue.alternatives = readiness_replacement_candidates(
            connections->entries, issue.source_kind, issue.source_capability_id,
            issue.current_target_id, kAlternativeLimit);
      }
    }
    // A blank or missing block reason gives way to a general sentence, so the report does not show
    // a node without an explanation.
    std::string reason;
    if (node.metadata.is_object()) {
      if (const auto* r = node.metadata.get_object().if_contains("runtimeBlockReason");
          r && r->is_string()) {
        reason = std::string(trim(r->get_string()));
      }
    }
    if (reason.empty()) reason = "node is outside the imported workflow executable subset";
    // The code is the part of the reason before the first colon or comma. "MCP tool is no longer
    // healthy, schema-complete, enabled, or tested." gives "MCP tool is no longer healthy"; a
    // reason with neither mark is used whole; one that starts with a colon leaves nothing and
    // takes the fallback code.
    std::string_view code = reason;
    if (std::size_t cut = code.find_first_of(":,"); cut != std::string_view::npos) {
      code = code.substr(0, cut);
    }
    issue.reason_code = std::string(trim(code));
    if (issue.reason_code.empty()) issue.reason_code = "dynamic_capability_unavailable";
    // code is a view into reason, so reason may be moved only after reason_code has been copied
    // from it.
    issue.reason = std::move(reason);
    if (!issue.alternatives.empty()) {
      issue.degradation_state = "replacement_available";
      ++report.replacement_available_count;
    }
    report.issues.push_back(std::move(issue));
  }
  if (report.issues.empty()) return std::nullopt;
  report.issue_count = static_cast<std::uint32_t>(report.issues.size());
  // One replaceable node is enough for this state. Three issues of which one has alternatives give
  // issueCount 3, replacementAvailableCount 1 and "replacement_available", although two nodes
  // remain blocked.
  report.state = report.replacement_available_count > 0 ? "replacement_available" : "blocked";
  return to_json_text(report);
}

Result<PreparedWorkflowRun> prepare_workflow_run_start(const WorkflowValidationServices& services,
                                                       std::string_view workflow_id,
                                                       const js::value& input,
                                                       std::string_view entrypoint) {
  // Comes before a definition is looked up or built. Both the id and the productionIntent key must
  // match; the same workflow id with other input goes on as usual.
  if (workflow_id == "video.production.run" && input.is_object() &&
      input.get_object().contains("productionIntent")) {
    return fail(
        "video_director_retired: The Video Director has moved to Chat. Nothing was started; open "
        "a chat and describe the video to make it there.");
  }
  PreparedWorkflowRun prepared;
  prepared.input = input;
  // The order decides which source wins: an agent task, then a domain pack request, then the
  // stored definitions. The first two are built on the spot, so an id they recognise is not looked
  // up in the store.
  if (agent_run_capability_prompt(workflow_id)) {
    prepared.definition = build_agent_task_workflow(workflow_id, input);
  } else if (auto pack = services.domain_pack_workflow_request(workflow_id)) {
    prepared.definition = build_single_capability_workflow(*pack);
  } else {
    NUVRA_TRY_LET(auto found, find_workflow_definition(workflow_id));
    // A failed lookup has already returned its own error above; an empty result means that the
    // store answered and has no such workflow.
    if (!found) return fail("workflow 不存在: {}", workflow_id);
    prepared.definition = std::move(*found);
  }
  // A reference, so the plan approval and the readiness verdicts land in the definition that is
  // returned and that create_run turns into the run. The approval is applied first, so that
  // readiness is judged on the nodes as they will run.
  WorkflowDefinition& d = prepared.definition;
  apply_research_plan_approval(d, input);
  annotate_node_readiness(services, d);
  // Surrounding blanks are tolerated but case is not: " active " passes while "Active" is refused.
  if (trim(d.status) != "active") {
    return fail("workflow 当前状态为 {}，仅 active 工作流允许运行", d.status);
  }
  // If the catalogue cannot be built, the portability test is left out and the checks below decide
  // alone.
  if (auto catalog = services.build_capability_catalog()) {
    if (auto report =
            evaluate_workflow_portability(services, workflow_id, entrypoint, d, *catalog)) {
      // The audit line must be written before the text is moved into the error.
      storage::append_manager_audit_line("workflow.portability_blocked", *report);
      return fail(std::move(*report));
    }
  }
  // The first node with a verdict triggers one scan over the whole definition, then the loop ends.
  // Verdicts of none, false, false are refused; false, true passes, since one runnable node is
  // enough; a definition without verdicts passes as well.
  for (const auto& node : d.nodes) {
    if (!run_eligible(node).has_value()) continue;
    bool any = false;
    for (const auto& n : d.nodes) any = any || run_eligible(n) == true;
    if (!any) {
      return fail("workflow 暂无可执行子集：请先完成连接、审核或替换暂不支持节点后再运行");
    }
    break;
  }
  // The violations are gathered and returned together, so a caller can correct the input in one
  // go. They are joined with "; ", and the test on i keeps a separator from leading the text.
  std::vector<std::string> messages;
  check_value_against_schema(input, d.input_schema, "$.run.input", messages);
  if (!messages.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < messages.size(); ++i) joined += (i ? "; " : "") + messages[i];
    return fail("workflow 输入不符合 schema: {}", joined);
  }
  return prepared;
}

// Each step needs the one before it: the company is looked up by tenant, the project by tenant and
// company. The role stays unset and source keeps its default, "default_workspace".
Result<WorkflowRunScope> default_workflow_run_scope() {
  NUVRA_TRY_LET(auto tenant, company::resolve_local_tenant_context());
  NUVRA_TRY_LET(auto company,
                company::ensure_default_company(tenant.tenant_id, tenant.owner_user_id));
  NUVRA_TRY_LET(auto project, company::ensure_default_project(tenant.tenant_id, company.id,
                                                              tenant.owner_user_id));
  return WorkflowRunScope{company.id, project.id, std::nullopt};
}

namespace {

// Work runs only in a workspace the local user may enter.
Status check_run_workspace_access(const WorkflowRunScope& scope) {
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  // Access is decided by the scope's project id; the company and role ids take no part.
  return company::check_workspace_access(db, scope.project_id);
}

// Who a run is started for, when another run starts it.
struct RunOwner {
  WorkflowOwnerBinding binding;
  std::string parent_execution_run_id;
};

// The one place where the start and enqueue calls turn a prepared definition into a stored run. It
// does no read-only, workspace or readiness check itself, so callers must have done those first.
Result<CreatedWorkflowRun> create_run(
    const PreparedWorkflowRun& prepared, const WorkflowRunScope& scope,
    const std::optional<std::string>& idempotency_key, std::string_view bind_source,
    bool guarded_smoke, const std::optional<RunOwner>& owner = std::nullopt,
    const std::optional<std::string>& fixed_run_id = std::nullopt) {
  // A fixed id wins over the key, and without either the id is new. The key, the definition and
  // the input all enter the derived id, so the same key with other input names another run.
  std::string run_id =
      fixed_run_id ? *fixed_run_id
      : idempotency_key
          ? stable_workflow_run_id(*idempotency_key, prepared.definition, prepared.input)
          : new_workflow_run_id();
  // A lookup is made only for a key. A fixed id without a key goes straight to creation, with no
  // search here for an earlier run.
  if (idempotency_key) {
    NUVRA_TRY_LET(auto existing, load_workflow_run(run_id));
    if (existing) {
      const std::string& status = existing->detail.run.status;
      // A stored run that has not reached a terminal status is handed back with execute_now set,
      // so a start that was cut short is driven on. A finished one is returned without being run
      // again. Neither is written or bound anew.
      return CreatedWorkflowRun{run_id, true, !is_terminal_workflow_run_status(status)};
    }
  }
  std::optional<WorkflowOwnerBinding> binding;
  std::optional<std::string> parent;
  if (owner) {
    binding = owner->binding;
    parent = owner->parent_execution_run_id;
  }
  // run_id is moved away here, so the result below takes the id from detail. Of the scope, the
  // source, project and role go into the run; the company id is not passed on.
  WorkflowRunDetail detail = new_workflow_run_detail(
      prepared.definition, prepared.input, std::move(run_id), binding,
      WorkflowExecutionScope{scope.source, scope.project_id, scope.role_id});
  initial_workflow_run_state(detail.run);
  if (guarded_smoke) {
    // get_object converts nothing, so the context must already be an object by this point. The
    // guard keys have to be set before the run is stored, or the worker that loads it later would
    // not see them.
    js::object& context = detail.run.context.get_object();
    context["guardedSmoke"] = true;
    context["guardedMode"] = "stop_at_approval";
    context["guardedBoundary"] =
        "enqueue only; worker may advance to the first approval gate but must not pass it "
        "without approval";
  }
  // The run is stored before its workspace is bound; if storing fails, the call returns and
  // nothing is bound.
  NUVRA_TRY(create_workflow_run_execution(detail, parent));
  bind_run_workspace(detail, bind_source);
  return CreatedWorkflowRun{detail.run.id, false, true};
}

Result<WorkflowRunRef> start_run(const WorkflowEngine* engine, std::string_view workflow_id,
                                 const js::value& input, const WorkflowRunScope& scope,
                                 const std::optional<std::string>& idempotency_key,
                                 const std::optional<RunOwner>& owner) {
  // The read-only guard stands ahead of the preparation, which may already write an audit line
  // when it refuses.
  NUVRA_TRY(storage::guard_read_only_write("workflow.run.start"));
  NUVRA_TRY_LET(auto prepared, prepare_workflow_run_start(
                                   engine ? engine->node_services : current_validation_services(),
                                   workflow_id, input, "workflow_run_start"));
  // Tested after the preparation, so a caller without an engine still learns first of an unknown
  // workflow, a blocked node or bad input. It stays ahead of create_run, so no run is stored that
  // this call could not drive.
  if (engine == nullptr) return fail(std::string(kEngineUnavailable));
  NUVRA_TRY(check_run_workspace_access(scope));
  NUVRA_TRY_LET(auto created,
                create_run(prepared, scope, idempotency_key, "workflow_run_start", false, owner));
  if (created.execute_now) {
    // If the tick fails, its error is returned at once while the run remains stored; the Inbox
    // update and the audit line below are then not reached.
    NUVRA_TRY(run_workflow_worker_tick_inline(*engine, created.run_id));
    // The run is loaded again because the tick works from the id and created holds no status. A
    // failed or empty load merely skips the Inbox update.
    if (auto stored = load_workflow_run(created.run_id); stored && *stored) {
      sync_workflow_inbox_task((*stored)->detail.run);
    }
  }
  // A run found again by its key was logged when it was first created, so a repeated start adds no
  // second line.
  if (!created.reused) {
    storage::append_manager_audit_line(
        "workflow.run.start",
        fmt::format("workflow_id={}, run_id={}", workflow_id, created.run_id));
  }
  return WorkflowRunRef{1, created.run_id};
}

}  // namespace

Result<CreatedWorkflowRun> create_workflow_run(const PreparedWorkflowRun& prepared,
                                               const WorkflowRunScope& scope,
                                               const std::optional<std::string>& idempotency_key) {
  return create_run(prepared, scope, idempotency_key, "workflow_run_start", false);
}

Result<WorkflowRunRef> start_workflow_run(const WorkflowEngine* engine,
                                          std::string_view workflow_id, const js::value& input,
                                          const WorkflowRunScope& scope) {
  // Without a key each call makes a new run, even for the same workflow and input.
  return start_run(engine, workflow_id, input, scope, std::nullopt, std::nullopt);
}

Result<WorkflowRunRef> start_owned_workflow_run(const WorkflowEngine* engine,
                                                std::string_view workflow_id,
                                                const js::value& input,
                                                const WorkflowRunScope& scope,
                                                const WorkflowOwnerBinding& owner,
                                                std::string_view request_key) {
  // The request key becomes the idempotency key, so a repeat with the same definition and input
  // reaches the stored run. The owner's run id is also handed over as the parent execution run.
  return start_run(engine, workflow_id, input, scope, std::string(request_key),
                   RunOwner{owner, owner.owner_run_id});
}

Result<WorkflowRunRef> enqueue_workflow_run_in_scope(const WorkflowValidationServices& services,
                                                     std::string_view workflow_id,
                                                     const js::value& input,
                                                     const WorkflowRunScope& scope) {
  // Unlike a start, this takes only the validation services and makes no tick, so it works in a
  // process without an engine and returns with the run still queued.
  NUVRA_TRY(storage::guard_read_only_write("workflow.run.enqueue"));
  NUVRA_TRY_LET(auto prepared,
                prepare_workflow_run_start(services, workflow_id, input, "workflow_run_enqueue"));
  NUVRA_TRY(check_run_workspace_access(scope));
  NUVRA_TRY_LET(auto created,
                create_run(prepared, scope, std::nullopt, "workflow_run_enqueue", false));
  storage::append_manager_audit_line(
      "workflow.run.enqueue",
      fmt::format("workflow_id={}, run_id={}", workflow_id, created.run_id));
  return WorkflowRunRef{1, created.run_id};
}

Result<WorkflowRunRef> enqueue_owned_workflow_run(const WorkflowValidationServices& services,
                                                  std::string_view workflow_id, std::string run_id,
                                                  const js::value& input,
                                                  const WorkflowRunScope& scope,
                                                  const WorkflowOwnerBinding& owner) {
  NUVRA_TRY(storage::guard_read_only_write("workflow.run.enqueue"));
  NUVRA_TRY_LET(auto prepared,
                prepare_workflow_run_start(services, workflow_id, input, "workflow_run_enqueue"));
  NUVRA_TRY(check_run_workspace_access(scope));
  NUVRA_TRY_LET(auto created,
                create_run(prepared, scope, std::nullopt, "workflow_run_enqueue", false,
                           RunOwner{owner, owner.owner_run_id}, std::move(run_id)));
  storage::append_manager_audit_line(
      "workflow.run.enqueue",
      fmt::format("workflow_id={}, run_id={}", workflow_id, created.run_id));
  return WorkflowRunRef{1, created.run_id};
}

// Without a runtime only the high-risk test counts, so a definition may have a stop with an engine
// and none without. An empty definition has no stop.
bool workflow_has_approval_stop(const WorkflowDefinition& definition,
                                const WorkflowRuntimeServices* runtime) {
  return std::any_of(definition.nodes.begin(), definition.nodes.end(), [&](const auto& node) {
    return node_is_high_risk(node) ||
           (runtime != nullptr && runtime->capability_node_requires_approval(node));
  });
}

Result<WorkflowRunRef> enqueue_guarded_smoke_workflow_run(const WorkflowEngine* engine,
                                                          std::string_view workflow_id,
                                                          const js::value& input) {
  NUVRA_TRY(storage::guard_read_only_write("workflow.run.enqueue_guarded_smoke"));
  NUVRA_TRY_LET(auto prepared, prepare_workflow_run_start(
                                   engine ? engine->node_services : current_validation_services(),
                                   workflow_id, input, "workflow_run_enqueue_guarded_smoke"));
  // Decided on the prepared definition, since preparation may have changed its nodes. It also
  // comes before default_workflow_run_scope, so a refusal does not reach the calls that ensure a
  // default company and project.
  if (!workflow_has_approval_stop(prepared.definition, engine ? &engine->runtime : nullptr))
    return fail("guarded workflow smoke 需要至少一个审批停靠点，避免误执行外部写入动作");
  NUVRA_TRY_LET(auto scope, default_workflow_run_scope());
  NUVRA_TRY(check_run_workspace_access(scope));
  // The true sets the guard keys in the run's context. No tick is made here, which is why a null
  // engine is accepted.
  NUVRA_TRY_LET(auto created, create_run(prepared, scope, std::nullopt,
                                         "workflow_run_enqueue_guarded_smoke", true));
  storage::append_manager_audit_line(
      "workflow.run.enqueue_guarded_smoke",
      fmt::format("workflow_id={}, run_id={}", workflow_id, created.run_id));
  return WorkflowRunRef{1, created.run_id};
}

std::string inbox_task_status_of_run(std::string_view run_status) {
  // Case and surrounding blanks are ignored, so " Completed " gives "done". A status not named
  // here, such as "queued", counts as in progress.
  const std::string status = ascii_lowercase(trim(run_status));
  if (status == "failed") return "failed";
  if (status == "success" || status == "completed") return "done";
  if (status == "canceled" || status == "cancelled") return "canceled";
  if (status == "waiting_approval") return "waiting_approval";
  return "in_progress";
}

void sync_workflow_inbox_task(const WorkflowRun& run) {
  // Best effort: the Inbox only mirrors the run, so no failure here may reach the run.
  auto local = company::resolve_local_tenant_context();
  // The owner's user id is needed as the acting user of the updates, so without a tenant there is
  // nothing to do.
  if (!local) return;
  auto tasks = inbox::list_inbox_tasks({.status = std::nullopt, .limit = 500});
  if (!tasks) return;
  const std::string status = inbox_task_status_of_run(run.status);
  for (const inbox::InboxTask& task : *tasks) {
    // The loop does not stop at the first match, because several tasks may be linked to one run.
    // Each update's result is dropped, so a failed one does not keep the others from being tried.
    if (task.workflow_run_id != run.id) continue;
    (void)inbox::update_inbox_task(
        {.task_id = task.id, .acting_user = local->owner_user_id, .status = status});
  }
}

}  // namespace nuvra::domain::workflow
