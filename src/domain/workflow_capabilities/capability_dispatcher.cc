// The dispatcher's preamble, capability run record, route table and common recorders.
#include "domain/workflow_capabilities/capability_dispatcher.h"

#include <boost/json.hpp>

#include "domain/workflow/value_schema_check.h"
#include "domain/workflow/workflow_validation.h"
#include "domain/workflow_capabilities/http_request.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "domain/workflow_expressions/domain_packs.h"
#include "domain/workflow_expressions/request_assembly.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace json = boost::json;
namespace expr = workflow_expressions;

// Used for the run's error message, the error and reason fields in its records, and the step error
// returned to the caller, so the wording stays the same in all of them.
constexpr std::string_view kCodeRunMessage =
    "code.run is an advanced controlled capability and is blocked until an explicit sandbox, "
    "review, and resource policy are enabled.";

// Written into the blocked run's output, metadata, provenance and event, so that a reader of any
// one of them sees the policy.
json::value code_run_resource_policy() {
  return json::object{{"network", "blocked"},
                      {"shell", "blocked"},
                      {"secretAccess", "blocked"},
                      {"dependencyInstall", "blocked"},
                      {"fileSystem", "artifact_staging_only"}};
}

// Ten seconds of run time, 128 MB of memory and 5 MB of output (5 * 1024 * 1024 = 5242880 bytes).
json::value code_run_resource_limits() {
  return json::object{{"maxRuntimeMs", 10000}, {"maxMemoryMb", 128}, {"maxOutputBytes", 5242880}};
}

// Null when the metadata is not an object, the key is absent or its value is not an object, so
// callers can use the result as a plain yes or no. The pointer borrows from the node and must not
// outlive it.
const json::object* metadata_object(const workflow::WorkflowNode& node, std::string_view key) {
  const auto* m = node.metadata.if_object();
  const auto* v = m == nullptr ? nullptr : m->if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  return v ? trimmed_non_blank_owned(std::string_view(*v)) : std::nullopt;
}

// The effective input: the approval confirmation and write intent, then what the node's
// settings and the run's approvals add for research plans, browser recipes, transcription and
// speech synthesis.
json::value assemble_input(const workflow::WorkflowNode& node, const CapabilityDispatchRequest& r,
                           std::string_view capability_id, json::value input) {
  // High risk counts as needing approval even when the policy flag is off: risk_level "high" with
  // requires_approval false still gives true.
  const bool needs = node.policy.requires_approval || node.policy.risk_level == "high";
  // Each step takes the result of the one before it, so the later ones see the stamped input and
  // not the raw one.
  input = stamp_approved_write_intent(node, r.run.id, r.approvals, capability_id, input, needs);
  input = expr::attach_plan_approval(capability_id, approved_entry(r.approvals, node.id),
                                     std::move(input));
  input = expr::attach_browser_action_recipe(node, capability_id, std::move(input));
  input = expr::fill_transcription_request(node, capability_id, std::move(input));
  return expr::fill_speech_synthesis_request(node, capability_id, std::move(input));
}

// The promoted operation of that id among the catalogue's workflow operations.
const CapabilityWorkflowOperation* promoted_operation(const CapabilityCatalog& catalog,
                                                      std::string_view operation_id) {
  // Operation ids are searched across all entries and the first match wins. The pointer leads into
  // the catalogue, so it is valid only as long as the caller keeps that alive and unchanged.
  for (const auto& entry : catalog.capabilities)
    for (const auto& op : entry.workflow_operations)
      if (op.operation_id == operation_id) return &op;
  return nullptr;
}

// A node naming a domain pack operation: the operation must be promoted and, when it asks,
// approved; its input is the effective input with the operation and its defaults, checked
// against the operation's input schema.
CapabilityStepResult check_domain_pack_operation(const workflow::WorkflowNode& node,
                                                 const CapabilityDispatchRequest& r,
                                                 std::string_view capability_id,
                                                 const CapabilityCatalog& catalog,
                                                 json::value& input) {
  const auto operation_id = workflow::node_domain_pack_operation_id(node);
  // Success with an empty outcome means "carry on": the caller looks only for an error. The input
  // is left as it was.
  if (!operation_id) return CapabilityStepOutcome{};
  const CapabilityWorkflowOperation* op = promoted_operation(catalog, *operation_id);
  if (op == nullptr)
    return step_error("domain_pack_operation_not_promoted",
                      "Domain Pack operation " + *operation_id +
                          " is not promoted by the current Nuvra executor registry");
  // This is the operation's own demand for approval, checked apart from the node's policy, so a
  // node whose policy asks for nothing can still be stopped here.
  if (op->approval_required && approved_entry(r.approvals, node.id) == nullptr)
    return step_error(
        "domain_pack_operation_approval_required",
        "Domain Pack operation " + *operation_id + " requires an approved Workflow node.");
  // Stamped a second time because the need for approval now comes from the operation instead of
  // the node. The work is done on a separate value, so the caller's input stays unchanged if a
  // later check fails.
  json::value confirmed = stamp_approved_write_intent(node, r.run.id, r.approvals, capability_id,
                                                      input, op->approval_required);
  // Anything other than an object is dropped and replaced by an empty object, since the operation
  // name and the patch need keys to be set on.
  json::object operation_input =
      confirmed.is_object() ? std::move(confirmed.get_object()) : json::object();
  operation_input["operation"] = *operation_id;
  // The patch wins over what the input already holds: an input of {"mode": "a"} with a patch of
  // {"mode": "b"} goes on with "b". It runs before the schema check, so patched values are checked
  // too.
  if (const auto* defaults = op->input_patch.if_object())
    for (const auto& [key, value] : *defaults) operation_input[key] = value;
  json::value checked(std::move(operation_input));
  // The checker appends its complaints here, and an empty list means the input fits the schema.
  std::vector<std::string> messages;
  workflow::check_value_against_schema(checked, op->input_schema, "$.domainPackOperationInput",
                                       messages);
  if (!messages.empty()) {
    std::string joined;
    // Puts the separator before every message but the first, so "a" and "b" become "a; b".
    for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
    return step_error("domain_pack_operation_input_invalid", std::move(joined));
  }
  // The caller's input is replaced only now, after all checks have passed; the capability run and
  // the route then both see the completed operation input.
  input = std::move(checked);
  return CapabilityStepOutcome{};
}

struct Frame {
  const CapabilityDispatchRequest& request;
  CapabilityCallContext ctx;
};

// Closes the capability run as failed and hands the same error back, so a caller can return the
// result directly. If the run cannot be moved, the transition error is returned in place of the
// original one.
CapabilityStepResult fail_node(const CapabilityCallContext& ctx, const CapabilityStepError& error) {
  // No run_id is given here: move_capability_run fills it in from the context, so the move cannot
  // land on another run.
  auto moved = move_capability_run(
      ctx, {.status = "failed",
            .error_message = error.message,
            .event_type = "workflow.node.failed",
            .event_message = "workflow capability " + ctx.capability_id + " failed",
            .output = json::object{{"capabilityId", ctx.capability_id},
                                   {"capabilityRunId", ctx.capability_run_id},
                                   {"status", "failed"},
                                   {"errorCode", error.code}},
            .metadata_patch =
                json::object{{"nodeId", ctx.node.id}, {"capabilityFamily", ctx.capability_family}},
            .provenance_patch =
                json::object{
                    {"source", "workflow"}, {"family", ctx.capability_family}, {"failed", true}},
            .event_payload = json::object{{"workflowRunId", ctx.run.id},
                                          {"nodeId", ctx.node.id},
                                          {"capabilityRunId", ctx.capability_run_id},
                                          {"capabilityId", ctx.capability_id},
                                          {"errorCode", error.code}}});
  if (!moved) return step_error("capability_run_transition_failed", moved.error().text());
  return std::unexpected(error);
}

// Closes the run as succeeded and turns the route's output into the step outcome. The resolved
// capability id is recorded as executor route and adapter, and may differ from the id the node
// asked for, which the event keeps.
CapabilityStepResult finish_node(const CapabilityCallContext& ctx, json::value output,
                                 std::vector<json::value> artifacts,
                                 std::string_view resolved_capability_id) {
  // The event is linked to an artifact only if the output is an object whose artifactId is a
  // string; {"artifactId": 7} or an array leaves the link empty.
  std::optional<std::string> artifact_id;
  if (const auto* o = output.if_object())
    if (const auto* a = o->if_contains("artifactId"); a && a->is_string())
      artifact_id = std::string(a->get_string());
  auto moved = move_capability_run(
      ctx, {.status = "succeeded",
            .event_type = "workflow.node.succeeded",
            .event_artifact_id = artifact_id,
            .event_message = "workflow capability " + ctx.capability_id + " succeeded",
            .output = output,
            .metadata_patch = json::object{{"nodeId", ctx.node.id},
                                           {"capabilityFamily", ctx.capability_family},
                                           {"workflowExecutorRoute", resolved_capability_id}},
            .provenance_patch = json::object{{"source", "workflow"},
                                             {"family", ctx.capability_family},
                                             {"adapter", resolved_capability_id}},
            .event_payload = json::object{{"workflowRunId", ctx.run.id},
                                          {"nodeId", ctx.node.id},
                                          {"capabilityRunId", ctx.capability_run_id},
                                          {"capabilityId", ctx.capability_id}}});
  // The step counts as done only once its run is recorded as succeeded, so a failed move becomes
  // the step's error even though the route has answered.
  if (!moved) return step_error("capability_run_transition_failed", moved.error().text());
  // The output was copied into the record above, so it can be moved out here; moving it any
  // earlier would leave the record with an emptied value.
  return CapabilityStepOutcome{std::move(output),
                               {"workflow capability " + ctx.capability_id + " completed"},
                               std::move(artifacts)};
}

// Runs after the capability run was created and started, so a blocked attempt leaves a full record
// of why it was refused. The result of the move is ignored on purpose: the caller gets the blocked
// error whether or not the record could be written.
CapabilityStepResult code_run_blocked(const CapabilityCallContext& ctx) {
  const std::string message(kCodeRunMessage);
  (void)move_capability_run(
      ctx, {.status = "failed",
            .error_message = message,
            .event_type = "workflow.node.failed",
            .event_message = "workflow code.run node blocked pending controlled runner review",
            .output = json::object{{"capabilityId", ctx.capability_id},
                                   {"capabilityRunId", ctx.capability_run_id},
                                   {"status", "failed"},
                                   {"error", message},
                                   {"errorCode", "CODE_RUN_BLOCKED"},
                                   {"reviewRequired", true},
                                   {"suggestedReplacement", "data.transform"},
                                   {"resourcePolicy", code_run_resource_policy()},
                                   {"resourceLimits", code_run_resource_limits()}},
            .metadata_patch = json::object{{"nodeId", ctx.node.id},
                                           {"capabilityFamily", ctx.capability_family},
                                           {"reviewRequired", true},
                                           {"blockedCapability", "code.run"},
                                           {"resourcePolicy", code_run_resource_policy()},
                                           {"resourceLimits", code_run_resource_limits()}},
            .provenance_patch = json::object{{"source", "workflow"},
                                             {"family", ctx.capability_family},
                                             {"adapter", "code.blocked_review_required"},
                                             {"blocked", true},
                                             {"reason", message},
                                             {"resourcePolicy", code_run_resource_policy()},
                                             {"resourceLimits", code_run_resource_limits()}},
            .event_payload = json::object{{"workflowRunId", ctx.run.id},
                                          {"nodeId", ctx.node.id},
                                          {"capabilityRunId", ctx.capability_run_id},
                                          {"errorCode", "CODE_RUN_BLOCKED"},
                                          {"resourcePolicy", code_run_resource_policy()},
                                          {"resourceLimits", code_run_resource_limits()}}});
  // The step error uses the lower-case code, while the run's output and event carry
  // CODE_RUN_BLOCKED; readers of each must match the right spelling.
  return step_error("code_run_blocked", message);
}

// Routing row 12: a built-in executor serves the capability and promotes it to workflows.
bool is_promoted_domain_pack(std::string_view capability_id) {
  // Looks the executor up among those installed at the moment of the call, so the answer can
  // change when the installed set does.
  auto entry = workflow_expressions::find_domain_pack_executor(
      workflow_expressions::list_domain_pack_executors(), capability_id);
  // An id no executor serves gives false before the descriptor is touched.
  return entry && entry->executor->descriptor().promoted;
}

// The end of the line for a capability that passed the readiness check but for which no handler
// was found. It closes the running record as failed, so the run does not stay open.
CapabilityStepResult route_not_implemented(const CapabilityCallContext& ctx,
                                           const std::optional<std::string>& route) {
  // A missing route reads as "unknown" in this message, while the records below hold a JSON null,
  // so programs can tell it from a route of that name.
  const std::string message = "Workflow executor route '" + route.value_or("unknown") +
                              "' is declared ready but has no implementation for capability '" +
                              ctx.capability_id + "'.";
  const json::value workflow_route = route ? json::value(*route) : json::value(nullptr);
  (void)move_capability_run(
      ctx, {.status = "failed",
            .error_message = message,
            .event_type = "workflow.node.failed",
            .event_message = message,
            .output = json::object{{"capabilityId", ctx.capability_id},
                                   {"capabilityRunId", ctx.capability_run_id},
                                   {"status", "failed"},
                                   {"error", message},
                                   {"errorCode", "WORKFLOW_CAPABILITY_ROUTE_NOT_IMPLEMENTED"},
                                   {"capabilityFamily", ctx.capability_family},
                                   {"workflowRoute", workflow_route}},
            .provenance_patch = json::object{{"source", "workflow"},
                                             {"family", ctx.capability_family},
                                             {"adapter", "workflow.route.unimplemented"},
                                             {"blocked", true}},
            .event_payload = json::object{{"workflowRunId", ctx.run.id},
                                          {"nodeId", ctx.node.id},
                                          {"capabilityFamily", ctx.capability_family},
                                          {"workflowRoute", workflow_route}}});
  return step_error("workflow_capability_route_not_implemented", message);
}

// A failure the route returned without recording it: the capability run would otherwise stay
// "running" for ever, so it is closed as failed with the route's own code and message.
CapabilityStepResult close_unrecorded_failure(const CapabilityCallContext& ctx,
                                              CapabilityStepError error) {
  // The stored status is read back because a route may already have closed the run itself, and the
  // error alone does not tell.
  auto stored = get_capability_run(ctx.db, ctx.capability_run_id);
  // Writes only if the read succeeded, the run exists and it is not finished; otherwise a second
  // closing move would be tried on a run that already has its end.
  if (stored && *stored && !is_finished_capability_run_status((*stored)->status))
    (void)fail_node(ctx, error);
  // The route's own error goes back in every case, even when the closing move failed, so the cause
  // is not hidden by a storage problem.
  return std::unexpected(std::move(error));
}

// "{prefix}{ms}" with the clock's millisecond, or one past the newest id of the same prefix
// when that is not earlier: for-each items of one attempt share the prefix and may start in
// the same millisecond, so each takes the next free one and the ids stay in start order.
Result<std::string> next_capability_run_id(storage::Connection& db, std::string_view prefix,
                                           std::int64_t now_ms) {
  // Comparing the leading substring with the prefix matches it literally; with LIKE, a '_' or '%'
  // inside a run or node id would act as a wildcard.
  NUVRA_TRY_LET(auto st, db.prepare("SELECT substr(id, ?1) FROM capability_runs "
                                    "WHERE substr(id, 1, ?2) = ?3"));
  // SQLite's substr counts from 1, so the part after the prefix starts at its length plus one: for
  // "cap-run-r-n-1-", 14 characters long, that is position 15.
  NUVRA_TRY(st.bind_int64(1, static_cast<std::int64_t>(prefix.size()) + 1));
  NUVRA_TRY(st.bind_int64(2, static_cast<std::int64_t>(prefix.size())));
  NUVRA_TRY(st.bind_text(3, prefix));
  // Starts from the clock and only ever grows. With the clock at 1000 and stored ids ending in
  // 1000 and 1001, it goes to 1001, then 1002, and the new id ends in 1002.
  std::int64_t ms = now_ms;
  // The query sets no order, so every row is read and the maximum kept instead of trusting the
  // last one.
  while (true) {
    NUVRA_TRY_LET(auto row, st.step());
    if (row == storage::StepResult::kDone) break;
    const std::string rest = st.column_text(0);
    // Another node's id can share the prefix ("n" attempt 1 vs "n-1"): digits only count.
    if (rest.empty() || rest.size() > 18 ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // At most 18 digits get this far, which fits a 64-bit integer with room for the added one, so
    // stoll cannot throw for range here.
    ms = std::max<std::int64_t>(ms, std::stoll(rest) + 1);
  }
  return fmt::format("{}{}", prefix, ms);
}

// Exact, case-sensitive comparison, like the single-id checks in the dispatcher.
bool one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
  for (auto i : ids)
    if (i == id) return true;
  return false;
}

}  // namespace

// Steps 1 to 9 return plain errors, as no run exists yet. Once step 11 has marked the run as
// running, each way out has to close it, through finish_node, a failure recorder or the route
// itself. The order matters: the input must be final before it is stored, and the run must be
// started before a route may move it.
CapabilityStepResult dispatch_workflow_capability(storage::Connection& db,
                                                  const CapabilityDispatchServices& services,
                                                  const CapabilityDispatchRequest& request) {
  const workflow::WorkflowNode& node = request.node;
  const workflow::WorkflowRun& run = request.run;

  // 1. capability id
  const auto capability = node_capability_id(node);
  if (!capability)
    return step_error("capability_id_required",
                      "capability node " + node.id + " 缺少 capabilityId");
  // Refers into the local optional, which lives until the function returns.
  const std::string& capability_id = *capability;
  // 2. a personal brief, when its subsystem prepares one for the node
  std::optional<PreparedPersonalBrief> brief_plan;
  // The hook is optional, and so is its answer: an empty value means the node is an ordinary one,
  // while an error ends the dispatch before any run is created.
  if (services.prepare_personal_brief) {
    auto prepared = services.prepare_personal_brief(node, run);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    brief_plan = std::move(*prepared);
  }
  // A prepared brief changes three things below: it replaces the request's input, skips the
  // readiness check and is routed before everything else.
  const bool brief = brief_plan.has_value();
  // 3. input assembly
  json::value input = assemble_input(
      node, request, capability_id,
      brief ? json::value(json::object{
                  {"goal", "gmail_morning_brief"},
                  {"projectId", brief_plan->project_id ? json::value(*brief_plan->project_id)
                                                       : json::value(nullptr)},
                  {"roleId",
                   brief_plan->role_id ? json::value(*brief_plan->role_id) : json::value(nullptr)}})
            : request.input);
  // 4, 5. catalogue and entry
  auto catalog = services.build_catalog
                     ? services.build_catalog()
                     : Result<CapabilityCatalog>(build_builtin_capability_catalog());
  if (!catalog) return step_error("capability_catalog_unavailable", catalog.error().text());
  // The entry points into the local catalogue, which has to stay in place to the end because the
  // routing below still reads the entry's family and route.
  const CapabilityCatalogEntry* entry = catalog->find(capability_id);
  if (entry == nullptr)
    return step_error("capability_unknown", "未知 capability: " + capability_id);
  // Set when the node's target is a local_static one for this very capability. Such a target lets
  // the node past the readiness check even if the capability as a whole is not ready.
  bool local_static = false;
  if (const auto target = trimmed(node.target_id)) {
    for (const auto& t : catalog->target_constraints)
      local_static = local_static || (t.target_id == *target && t.capability_id == capability_id &&
                                      t.target_kind == "local_static");
  }
  // 6. domain pack operation
  if (auto checked = check_domain_pack_operation(node, request, capability_id, *catalog, input);
      !checked)
    return std::unexpected(std::move(checked.error()));
  // 7. readiness
  if (capability_id != "code.run" && !brief && entry->workflow_readiness.status != "ready" &&
      !local_static) {
    // Three kinds of node do not end here. code.run is let through so that its refusal is recorded
    // on a run, a brief has its own route, and a local_static target was matched above.
    return step_error("workflow_capability_not_ready",
                      entry->workflow_readiness.reason.value_or("workflow_executor_unbound"));
  }
  // 8. scope
  const json::value& in = input;
  // Both spellings of the key are accepted, for the role here and for the project below.
  std::optional<std::string> role_id = first_string_field(in, {"roleId", "role_id"});
  std::optional<std::string> project_id = first_string_field(in, {"projectId", "project_id"});
  // The input's project takes precedence; the run's is used only when the input names none.
  if (!project_id) project_id = run.project_id;
  if (project_id)
    input = expr::attach_audio_project_id(capability_id, std::move(input), *project_id);
  // 9. resource references, route hints, run id
  std::vector<std::string> refs;
  // Trims, skips blanks and keeps the first of equal references, so " a " and "b" on the node
  // followed by "a" in the input give a, b. Each kept reference is copied, so the list does not
  // depend on the node or input.
  auto add_ref = [&](std::string_view r) {
    r = trim(r);
    if (!r.empty() && std::find(refs.begin(), refs.end(), r) == refs.end()) refs.emplace_back(r);
  };
  for (const auto& r : node.resource_refs) add_ref(r);
  if (const auto* o = input.if_object()) {
    const auto* list = o->if_contains("resourceRefs");
    // The snake_case key is read only if the camelCase one is absent; a resourceRefs that is
    // present but not an array adds nothing and does not fall back.
    if (list == nullptr) list = o->if_contains("resource_refs");
    if (list != nullptr && list->is_array())
      for (const auto& r : list->get_array())
        if (r.is_string()) add_ref(r.get_string());
  }
  json::object hints;
  // Absent values leave no key at all, so the stored hints list only what the node really names.
  auto hint = [&](std::string_view key, const std::optional<std::string>& v) {
    if (auto t = trimmed(v)) hints[key] = *t;
  };
  hint("targetId", node.target_id);
  hint("providerId", node.provider_id);
  hint("bindingId", node.binding_id);
  hint("executionTargetId", node.execution_target_id);
  hint("routeId", node.route_id);
  // The attempt number is part of the prefix, so a retry of the same node starts its own series of
  // ids. A clock supplied by the services takes the place of the system one.
  auto next_id = next_capability_run_id(
      db, fmt::format("cap-run-{}-{}-{}-", run.id, node.id, request.attempt),
      services.now_millis ? services.now_millis() : static_cast<std::int64_t>(now_epoch_millis()));
  if (!next_id) return step_error("capability_run_create_failed", next_id.error().text());
  const std::string run_id = std::move(*next_id);
  // 10. the capability run
  CreateCapabilityRunInput create;
  create.id = run_id;
  create.capability_id = capability_id;
  create.target_id = node.target_id;
  create.provider_id = node.provider_id;
  create.binding_id = node.binding_id;
  create.execution_target_id = node.execution_target_id;
  create.route_id = node.route_id;
  create.role_id = role_id;
  create.project_id = project_id;
  create.source_kind = "workflow";
  create.source_id = run.id;
  create.resource_refs = refs;
  // Copied after the operation patch and the project id have gone in, so the stored input is the
  // one the route receives.
  create.input = input;
  create.metadata =
      json::object{{"workflowId", run.workflow_id}, {"workflowVersion", run.workflow_version},
                   {"workflowRunId", run.id},       {"nodeId", node.id},
                   {"nodeName", node.name},         {"attempt", request.attempt},
                   {"routeHints", std::move(hints)}};
  // Keeps the node's config and policy as they were at dispatch, so the record still explains the
  // run after the workflow has been edited.
  create.provenance = json::object{{"source", "workflow"},
                                   {"workflowId", run.workflow_id},
                                   {"workflowRunId", run.id},
                                   {"nodeId", node.id},
                                   {"nodeType", node.type},
                                   {"nodeConfig", to_json_value(node.config)},
                                   {"nodePolicy", to_json_value(node.policy)}};
  if (auto created = create_capability_run(db, create); !created)
    return step_error("capability_run_create_failed", created.error().text());
  // 11. running
  if (auto started = transition_capability_run(
          db, {.run_id = run_id,
               .status = "running",
               .event_type = "workflow.node.started",
               .event_message = "workflow node " + node.id + " started",
               .event_payload = json::object{{"workflowRunId", run.id},
                                             {"nodeId", node.id},
                                             {"attempt", request.attempt}}});
      !started)
    return step_error("capability_run_transition_failed", started.error().text());

  // Filled by position, so the order must follow the fields of the struct. Node, run, approvals
  // and input are held by reference: from here on the input must be neither changed nor moved
  // from, since routes read it through the context.
  const CapabilityCallContext ctx{
      node,  run, request.approvals, capability_id,  entry->family, run_id,
      input, db,  request.stop,      request.attempt};
  const auto& family = entry->family;

  // A family route of another subsystem, or "route not implemented" while none is installed.
  auto settle = [&](CapabilityRouteOutcome outcome) -> CapabilityStepResult {
    // A route that sets recorded has already closed the run, so the outcome is passed on without a
    // second move; only a default log line is added if it gave none.
    if (outcome.recorded)
      return CapabilityStepOutcome{
          std::move(outcome.output),
          {outcome.log.value_or("workflow capability " + capability_id + " completed")},
          std::move(outcome.artifacts)};
    return finish_node(ctx, std::move(outcome.output), std::move(outcome.artifacts),
                       outcome.resolved_capability_id);
  };
  auto family_route = [&](std::string_view key) -> CapabilityStepResult {
    auto it = services.routes.find(key);
    // A route that is not installed fails the run with a clear error instead of falling through to
    // a later rule that might fit the node by chance.
    if (it == services.routes.end())
      return route_not_implemented(ctx, entry->workflow_readiness.route);
    auto outcome = it->second(ctx);
    if (!outcome) return close_unrecorded_failure(ctx, std::move(outcome.error()));
    return settle(std::move(*outcome));
  };

  // From here the first match wins. Ids and node projections are tested before families, so moving
  // a family check up would take nodes away from their more specific routes.
  if (brief) return family_route(route_key::kPersonalBrief);
  if (capability_id == "image.vector_cover.render") return family_route(route_key::kVectorCover);
  // Stays ahead of the projection checks, so metadata on the node cannot lead code.run to another
  // handler.
  if (capability_id == "code.run") return code_run_blocked(ctx);
  if (metadata_object(node, "pluginWorkflowProjection")) {
    // Does not use family_route, because this handler may also decline the node, which
    // family_route would treat as a finished result.
    auto it = services.routes.find(route_key::kPlugin);
    if (it == services.routes.end())
      return route_not_implemented(ctx, entry->workflow_readiness.route);
    auto outcome = it->second(ctx);
    if (!outcome) return close_unrecorded_failure(ctx, std::move(outcome.error()));
    // With continue_routing set, the outcome is dropped and the node goes on to the rules below as
    // if it had no plugin projection.
    if (!outcome->continue_routing) return settle(std::move(*outcome));
  }
  // A vouching reference-connector binding carries neither of these (its route checks that).
  if (metadata_object(node, "mcpWorkflowProjection")) return family_route(route_key::kMcp);
  if (metadata_object(node, "connectionWorkflowProjection"))
    return family_route(route_key::kConnection);
  if (capability_id == "vision.ocr.extract") return family_route(route_key::kVisionOcr);
  if (capability_id == "computer.gui.operate") return family_route(route_key::kComputerGui);
  if (capability_id == "office.document.create") return family_route(route_key::kOfficeDocument);
  if (one_of(capability_id, {"computer.system.inspect", "computer.system.cleanup",
                             "computer.command.run_controlled"}))
    return family_route(route_key::kCommandRunner);
  if (capability_id == "project.delivery.create") return family_route(route_key::kProjectDelivery);
  // Taken only if a handler is installed and the executor is promoted. Otherwise the id falls
  // through to the spreadsheet, family and other rules instead of failing here.
  if (services.routes.contains(route_key::kDomainPack) && is_promoted_domain_pack(capability_id))
    return family_route(route_key::kDomainPack);
  if (one_of(capability_id,
             {"spreadsheet.edit", "spreadsheet.export", "spreadsheet.create", "spreadsheet.inspect",
              "spreadsheet.validate", "spreadsheet.chart.add"}))
    return family_route(route_key::kSpreadsheet);
  if (is_local_passthrough_capability(capability_id)) {
    // The engine is dereferenced without a check, so the services must supply one before such a
    // capability is dispatched. No finish_node follows: closing a successful run is left to the
    // called function.
    auto done = run_controlled_javascript(ctx, *services.transform_engine);
    if (!done) return close_unrecorded_failure(ctx, std::move(done.error()));
    return CapabilityStepOutcome{
        std::move(done->output), {done->summary}, std::move(done->artifacts)};
  }
  if (one_of(capability_id, {"image.background_remove", "image.cutout"}))
    return family_route(route_key::kImageCutout);
  if (capability_id == "http.request") {
    // Works like the transform above: the HTTP client must be set, success is recorded by the
    // called function, and only a failure is checked for a run left open.
    auto done = run_http_request_capability(ctx, *services.http);
    if (!done) return close_unrecorded_failure(ctx, std::move(done.error()));
    return CapabilityStepOutcome{std::move(done->output), {done->summary}, {}};
  }
  if (one_of(family, {"source", "runtime", "delivery"}))
    return family_route(route_key::kAppCapsule);
  if (family == "knowledge") return family_route(route_key::kKnowledge);
  if (family == "browser" || family == "connection")
    return family_route(route_key::kConnectionRoute);
  if (family == "media") return family_route(route_key::kMedia);
  // Reached by a ready capability that no id, projection or family rule takes, so the gap shows up
  // as a recorded failure.
  return route_not_implemented(ctx, entry->workflow_readiness.route);
}

// Tells whether a node needs approval without running it. A projection on the node decides alone;
// otherwise the catalogue's target policies do. Where the answer cannot be read, it is yes.
bool capability_node_requires_approval(const CapabilityDispatchServices& services,
                                       const workflow::WorkflowNode& node) {
  if (node.type != "delivery" && node.type != "capability") return false;
  const std::optional<std::string> capability = node_capability_id(node);
  if (!capability) return false;
  for (std::string_view key :
       {"pluginWorkflowProjection", "mcpWorkflowProjection", "connectionWorkflowProjection"}) {
    if (const json::object* projection = metadata_object(node, key)) {
      const json::value* flag = projection->if_contains("approvalRequired");
      // Only an explicit false waives approval: {} and {"approvalRequired": "no"} both give true,
      // {"approvalRequired": false} gives false.
      return flag == nullptr || !flag->is_bool() || flag->as_bool();
    }
  }
  // Constant data: built once, not on every approval check of every tick.
  static const CapabilityCatalog builtin = build_builtin_capability_catalog();
  // Result needs a value to start with. This one is not read: either the builder overwrites it or
  // the built-in catalogue is used.
  Result<CapabilityCatalog> custom = fail("unused");
  if (services.build_catalog) {
    custom = services.build_catalog();
    // Without a catalogue the policy is unknown, so the node waits for approval rather than
    // running unchecked.
    if (!custom) return true;
  }
  // A reference to whichever catalogue applies, so the large built-in one is not copied on each
  // check.
  const CapabilityCatalog& catalog = services.build_catalog ? *custom : builtin;
  // An empty target means the node has not chosen one, and then every target of the capability
  // counts.
  const std::string target = node.target_id ? std::string(trim(*node.target_id)) : "";
  for (const CapabilityTargetConstraint& entry : catalog.target_constraints) {
    if (entry.capability_id != *capability) continue;
    if (!target.empty() && entry.target_id != target) continue;
    // One strict target is enough. If a capability has targets x with approval and y without, a
    // node naming y gives false, while a node naming neither gives true.
    if (entry.policy.approval_required) return true;
  }
  return false;
}

// Adapts the dispatcher to the workflow runner. Each call opens a connection of its own, which
// stays open until the dispatch returns because the call context refers to it.
workflow::NodeOutcome execute_capability_node(const CapabilityDispatchServices& services,
                                              const workflow::NodeAttempt& attempt) {
  auto db = storage::open_app_database();
  if (!db)
    return {std::nullopt, workflow::NodeFailure{"capability_run_create_failed", db.error().text()}};
  // The request is filled by position: node, run, approvals, input and attempt number.
  auto result = dispatch_workflow_capability(
      *db, services,
      {attempt.node, attempt.detail.run, attempt.detail.approvals, attempt.input, attempt.attempt});
  if (!result)
    return {std::nullopt, workflow::NodeFailure{result.error().code, result.error().message}};
  // On success the failure slot stays empty, and on failure the output slot does, so exactly one
  // of the two is set.
  return {std::move(result->output), std::nullopt, std::move(result->logs),
          std::move(result->artifacts)};
}

}  // namespace nuvra::domain::workflow_capabilities
