// Run detail creation and the runtime context document.
#include "domain/workflow/run_context.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/execution_ledger/run_workspace_bindings.h"
#include "domain/workflow/command_policies.h"
#include "storage/manager_audit_log.h"

#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::workflow {
namespace {

// Anything but a non-blank string under the key reads as absent: an input that is no object, a
// missing key, a number or blank text. " p1 " gives "p1" and 7 gives nothing.
std::optional<std::string> trimmed_input_text(const boost::json::value& input,
                                              std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const auto* v = input.get_object().if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

}  // namespace

// Builds the detail in memory and stores nothing. The project and company are settled first
// because the context document repeats them.
WorkflowRunDetail new_workflow_run_detail(const WorkflowDefinition& definition,
                                          const boost::json::value& input, std::string run_id,
                                          const std::optional<WorkflowOwnerBinding>& owner,
                                          const std::optional<WorkflowExecutionScope>& scope) {
  WorkflowRunDetail detail;
  WorkflowRun& run = detail.run;
  run.started_at = now_rfc3339();
  // A scope without a project falls back to the input instead of clearing the project. The scope's
  // value is taken as it stands; the input's is trimmed.
  run.project_id =
      scope && scope->project_id ? scope->project_id : trimmed_input_text(input, "projectId");
  run.company_id = trimmed_input_text(input, "companyId");
  boost::json::object context{{"companyId", text_or_null(run.company_id)},
                              {"projectId", text_or_null(run.project_id)}};
  if (owner) {
    context["ownerBinding"] = boost::json::object{
        {"kind", owner->kind}, {"ownerId", owner->owner_id}, {"ownerRunId", owner->owner_run_id}};
  }
  // Records the scope as it was given, so its projectId can be null while the context's own
  // projectId is "p1", taken from the input. bind_run_workspace later reads roleId back from here.
  if (scope) {
    context["executionScope"] = boost::json::object{{"source", scope->source},
                                                    {"projectId", text_or_null(scope->project_id)},
                                                    {"roleId", text_or_null(scope->role_id)}};
  }
  run.schema_version = 1;
  // `run_id` is moved from here, so the node runs below must take the id from `run.id`.
  run.id = std::move(run_id);
  run.workflow_id = definition.id;
  run.workflow_version = definition.version;
  // The run carries its own copy of the definition, so a later edit of the definition does not
  // reach it.
  run.definition_snapshot = definition;
  run.status = "running";
  // Parsed from the same word as the status above; the two must be changed together.
  run.public_status = parse_workflow_run_status("running");
  run.input = input;
  run.context = std::move(context);
  for (const auto& node : definition.nodes) {
    WorkflowRunNode n;
    n.run_id = run.id;
    n.node_id = node.id;
    n.status = "pending";
    // An empty object rather than null, so the runtime context shows {} as the input of a node
    // that has not started.
    n.input_resolved = boost::json::object();
    detail.node_runs.push_back(std::move(n));
  }
  return detail;
}

void bind_run_workspace(const WorkflowRunDetail& detail, std::string_view source) {
  namespace el = execution_ledger;
  const WorkflowRun& run = detail.run;
  // Without a project there is nothing to bind to, and the path computed below relies on the
  // project being present.
  if (!run.project_id || is_blank(*run.project_id)) return;
  // The role comes from the run's context, as new_workflow_run_detail wrote it. A missing scope or
  // a null or blank roleId leaves the profile without a role; the binding still goes ahead.
  std::optional<std::string> role_id;
  if (run.context.is_object()) {
    const auto* scope = run.context.get_object().if_contains("executionScope");
    if (scope != nullptr && scope->is_object()) {
      const auto* role = scope->get_object().if_contains("roleId");
      if (role != nullptr && role->is_string() && !is_blank(role->get_string())) {
        role_id = std::string(trim(role->get_string()));
      }
    }
  }
  el::ExecutionWorkspaceProfile profile;
  // Names the exact definition version: workflow "wf" at version 3 gives "workflow:wf@3".
  profile.ref = fmt::format("workflow:{}@{}", run.workflow_id, run.workflow_version);
  profile.project_id = run.project_id;
  profile.role_id = role_id;
  // A node adds its own capability, those its policy lists, and the command policies that follow
  // from its capability and target. Nodes often share entries, so duplicates are expected at this
  // point.
  for (const auto& node : run.definition_snapshot.nodes) {
    if (node.capability_id) profile.allowed_capability_ids.push_back(*node.capability_id);
    for (const auto& c : node.policy.capabilities) profile.allowed_capability_ids.push_back(c);
    for (auto& p : allowed_command_policies(node.capability_id, node.target_id)) {
      profile.allowed_command_policy_ids.push_back(std::move(p));
    }
  }
  // Sorting has to come first because std::unique drops only neighbouring duplicates: [b, a, b]
  // becomes [a, b, b] and then [a, b].
  for (auto* ids : {&profile.allowed_capability_ids, &profile.allowed_command_policy_ids}) {
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  el::RunWorkspaceBindingRequest request;
  request.run_id = run.id;
  request.project_id = run.project_id;
  request.workspace_kind = el::RunWorkspaceKind::kRunWorktree;
  request.path = el::default_run_workspace_path(*run.project_id, run.id);
  request.storage_mode = el::RunWorkspaceStorageMode::kNuvraManaged;
  request.cleanup_policy = el::RunWorkspaceCleanupPolicy::kReviewBeforeDelete;
  request.redaction = el::RunWorkspaceRedaction::kMetadataOnly;
  request.created_by = std::string(source);
  // A failed binding ends here as one audit line holding the run id and the error; the function
  // returns normally either way.
  if (auto bound = el::upsert_run_workspace_binding(request, profile); !bound) {
    storage::append_manager_audit_line(
        "run_workspace.binding.error",
        fmt::format("run_id={}, error={}", run.id, bound.error().text()));
  }
}

// Works on copies of the run's values, so the detail stays unchanged and the document does not
// follow later changes to the run.
boost::json::value build_workflow_runtime_context(const WorkflowRunDetail& detail) {
  const WorkflowRun& run = detail.run;
  // Stays null when the input is no object or has no such key. A snapshot of another type is still
  // passed on at the top level but not merged into the input.
  boost::json::value snapshot = nullptr;
  if (run.input.is_object()) {
    if (const auto* s = run.input.get_object().if_contains("runtimeSnapshot")) snapshot = *s;
  }
  boost::json::value merged = run.input;
  if (merged.is_object() && snapshot.is_object()) {
    auto& m = merged.get_object();
    for (const auto& member : snapshot.get_object()) {
      // The input wins over the snapshot. Input {"a":1,"runtimeSnapshot":{"a":2,"b":3}} keeps a =
      // 1, gains b = 3 and still holds its runtimeSnapshot member.
      if (!m.contains(member.key())) m.emplace(member.key(), member.value());
    }
  }
  boost::json::object nodes;
  for (const auto& n : detail.node_runs) {
    boost::json::array artifacts(n.artifacts.begin(), n.artifacts.end());
    // Nodes are keyed by id, so if two node runs shared one, the later would replace the earlier.
    nodes[n.node_id] = boost::json::object{{"status", n.status},
                                           {"attempt", n.attempt},
                                           {"input", n.input_resolved},
                                           {"output", n.output},
                                           {"error", text_or_null(n.error)},
                                           {"artifacts", std::move(artifacts)}};
  }
  // The snapshot and the merged input are moved into the result, so the merge above must be
  // finished by now.
  return boost::json::object{
      {"run", boost::json::object{{"id", run.id},
                                  {"status", run.status},
                                  {"startedAt", run.started_at},
                                  {"workflowId", run.workflow_id},
                                  {"workflowName", run.definition_snapshot.name},
                                  {"input", std::move(merged)},
                                  {"context", run.context},
                                  {"error", text_or_null(run.error)}}},
      {"runtimeSnapshot", std::move(snapshot)},
      {"nodes", std::move(nodes)}};
}

}  // namespace nuvra::domain::workflow
