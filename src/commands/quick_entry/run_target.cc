#include "commands/quick_entry/run_target.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/quick_entry/quick_entry_snapshot.h"
#include "commands/workflow/workflow_run_commands.h"
#include "domain/workflow/run_operations.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::quick_entry {

namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;

std::string lowered(std::string_view s) { return ascii_lowercase(trim(s)); }

std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The run's entry for the node, the newest first.
const wf::WorkflowApprovalRecord* latest_entry(const wf::WorkflowRunDetail& detail,
                                               std::string_view node_id) {
  auto it = std::ranges::find_if(detail.approvals.rbegin(), detail.approvals.rend(),
                                 [&](const auto& a) { return a.node_id == node_id; });
  return it == detail.approvals.rend() ? nullptr : &*it;
}

}  // namespace

bool is_starter_id(std::string_view text) { return lowered(text).starts_with("starter-"); }

std::string run_target_kind(const std::optional<std::string>& target_id,
                            const std::optional<std::string>& query) {
  const bool starter = (target_id && is_starter_id(*target_id)) || (query && is_starter_id(*query));
  return starter ? "starter" : "workflow";
}

std::vector<RunTargetWorkflow> select_run_target_workflows(
    std::span<const RunTargetWorkflow> workflows, const std::optional<std::string>& target_id,
    const std::optional<std::string>& query) {
  std::vector<RunTargetWorkflow> active;
  for (const RunTargetWorkflow& w : workflows) {
    if (lowered(w.status) == "active") active.push_back(w);
  }
  const auto matching = [&](auto keep) {
    std::vector<RunTargetWorkflow> out;
    for (const RunTargetWorkflow& w : active) {
      if (keep(w)) out.push_back(w);
    }
    return out;
  };
  if (target_id) {
    const std::string id = lowered(*target_id);
    auto exact = matching([&](const auto& w) { return ascii_lowercase(w.id) == id; });
    if (!exact.empty()) return exact;
  }
  const std::optional<std::string>& wanted = query ? query : target_id;
  const std::string search = wanted ? lowered(*wanted) : std::string();
  if (search.empty()) return active;
  auto exact = matching([&](const auto& w) {
    return ascii_lowercase(w.id) == search || ascii_lowercase(w.name) == search;
  });
  if (!exact.empty()) return exact;
  auto containing = matching([&](const auto& w) {
    return ascii_lowercase(w.id).find(search) != std::string::npos ||
           ascii_lowercase(w.name).find(search) != std::string::npos;
  });
  if (containing.size() > 6) containing.resize(6);
  return containing;
}

QuickEntryInlineResult run_receipt_result(std::string kind, std::string content,
                                          std::optional<std::string> run_id,
                                          std::optional<std::string> status,
                                          const std::optional<std::string>& name,
                                          std::optional<std::string> project_id,
                                          std::vector<std::string> actions) {
  QuickEntryInlineResult r;
  r.kind = std::move(kind);
  r.content = std::move(content);
  r.run_id = std::move(run_id);
  r.status = std::move(status);
  r.title = name ? "Run target: " + *name : std::string("Run target");
  r.project_id = std::move(project_id);
  r.provider_id = "nuvra.quick_entry";
  r.provenance = bj::object{{"source", "quick_entry"},
                            {"capabilityId", "quick_entry.run_target"},
                            {"createdAt", now_rfc3339()}};
  r.actions = std::move(actions);
  return r;
}

QuickEntryActionResponse desktop_review_response(std::string message, const std::string& target,
                                                 const std::optional<std::string>& project_id) {
  QuickEntryActionResponse r;
  r.status = "requiresDesktopReview";
  r.message = std::move(message);
  r.inline_result =
      run_receipt_result("run_receipt", target + " needs Nuvra Desktop confirmation.", std::nullopt,
                         "requires_desktop_review", target, project_id, {"open_in_desktop"});
  r.wake_intent = bj::object{
      {"source", "quick-entry"},
      {"target", "workspace"},
      {"page", "workflows"},
      {"mode", "starter"},
      {"payload", bj::object{{"target", target}, {"projectId", text_or_null(project_id)}}},
      {"focus", true}};
  return r;
}

QuickEntryActionResponse workflow_selection_response(std::string status, std::string message,
                                                     std::span<const RunTargetWorkflow> candidates,
                                                     const std::optional<std::string>& project_id) {
  std::string content;
  for (std::size_t i = 0; i < std::min<std::size_t>(4, candidates.size()); ++i) {
    if (i > 0) content += " · ";
    content += fmt::format("{} ({})", candidates[i].name, candidates[i].id);
  }
  if (candidates.empty()) content = message;
  QuickEntryActionResponse r;
  r.inline_result = run_receipt_result("run_receipt", std::move(content), std::nullopt, status,
                                       std::nullopt, project_id, {"open_in_desktop", "refine"});
  r.status = std::move(status);
  r.message = std::move(message);
  r.wake_intent = bj::object{{"source", "quick-entry"},
                             {"target", "workspace"},
                             {"page", "workflows"},
                             {"mode", "run"},
                             {"payload", bj::object{{"projectId", text_or_null(project_id)}}},
                             {"focus", true}};
  return r;
}

Result<bj::object> find_pending_approval(std::string_view approval_id) {
  const std::string_view id = trim(approval_id);
  if (id.empty()) return fail("approvalId is required");
  NUVRA_TRY_LET(auto approvals, collect_pending_approvals(200));
  for (bj::object& a : approvals) {
    if (text_member(a, "id") == id) return std::move(a);
  }
  return fail("pending approval not found");
}

Result<std::string> normalize_approval_decision(std::string_view decision) {
  const std::string d = lowered(decision);
  if (d == "approve" || d == "approved") return std::string("approved");
  if (d == "reject" || d == "rejected") return std::string("rejected");
  return fail("unsupported approval decision: " + d);
}

QuickEntryInlineResult image_asset_result(
    const domain::workflow_capabilities::MediaArtifactRecord& a, const std::string& prompt,
    const std::optional<std::string>& project_id) {
  QuickEntryInlineResult r;
  r.kind = "image_asset";
  r.artifact_id = a.id;
  r.preview_url = a.preview.uri ? a.preview.uri : a.preview.absolute_path;
  r.file_path =
      a.storage ? std::optional<std::string>(a.storage->absolute_path) : a.preview.absolute_path;
  r.run_id = a.provenance.run_id;
  r.status = a.status;
  r.title = a.preview.title;
  r.project_id = project_id;
  r.provider_id = a.provenance.provider_id;
  r.provenance = bj::object{{"source", "quick_entry"},
                            {"prompt", prompt},
                            {"provider", a.provenance.provider_id},
                            {"providerId", a.provenance.provider_id},
                            {"capabilityId", a.capability_id},
                            {"projectId", text_or_null(project_id)},
                            {"artifactId", a.id},
                            {"createdAt", now_rfc3339()}};
  r.actions = {"save_to_project", "open_in_desktop", "copy", "regenerate"};
  return r;
}

Result<QuickEntryActionResponse> quick_entry_run_target(const QuickEntryRunTargetInput& input) {
  const std::optional<std::string> target_id = trimmed_non_blank_owned(input.target_id);
  const std::optional<std::string> query = trimmed_non_blank_owned(input.query);
  const std::string given_kind = lowered(input.target_kind.value_or(""));
  const std::string kind = given_kind.empty() ? run_target_kind(target_id, query) : given_kind;
  if (kind == "starter" || (target_id && is_starter_id(*target_id))) {
    return desktop_review_response("starter_requires_desktop_confirmation",
                                   target_id.value_or(query.value_or("starter")), input.project_id);
  }
  if (kind != "workflow" && kind != "flow") {
    return desktop_review_response("unsupported_run_target",
                                   target_id.value_or(query.value_or("unknown")), input.project_id);
  }
  NUVRA_TRY_LET(auto workflows, workflow::workflow_list());
  const std::vector<RunTargetWorkflow> matches =
      select_run_target_workflows(workflows, target_id, query);
  if (matches.empty()) {
    return workflow_selection_response("requiresSelection", "No matching active workflow found.",
                                       select_run_target_workflows(workflows, {}, {}),
                                       input.project_id);
  }
  if (matches.size() > 1) {
    return workflow_selection_response(
        "requiresSelection", "Multiple workflows matched. Open Nuvra Desktop to choose one.",
        matches, input.project_id);
  }
  const RunTargetWorkflow& chosen = matches.front();
  QuickEntryActionResponse r;
  if (!input.confirmed.value_or(false)) {
    r.status = "requiresConfirmation";
    r.message = "run_requires_confirmation";
    r.inline_result = run_receipt_result("run_receipt", "Confirm to start " + chosen.name,
                                         std::nullopt, "requires_confirmation", chosen.id,
                                         input.project_id, {"confirm", "open_in_desktop"});
    r.wake_intent = run_confirmation_intent(chosen.id, input.project_id);
    return r;
  }
  const bj::value run_input =
      input.input && !input.input->is_null() ? *input.input : bj::value(bj::object{});
  NUVRA_TRY_LET(wf::WorkflowRunRef started, workflow::workflow_run_enqueue(chosen.id, run_input));
  r.status = "accepted";
  r.message = "workflow_run_queued";
  r.inline_result =
      run_receipt_result("run_receipt", "Started " + chosen.name, started.run_id, "queued",
                         chosen.id, input.project_id, {"open_in_desktop", "copy"});
  r.wake_intent = run_started_intent(started.run_id, chosen.id, input.project_id);
  return r;
}

Result<QuickEntryActionResponse> quick_entry_approval_decision(
    const QuickEntryApprovalDecisionInput& input) {
  NUVRA_TRY_LET(bj::object approval, find_pending_approval(input.approval_id));
  const std::string approval_id = text_member(approval, "id").value_or("");
  QuickEntryActionResponse r;
  if (!is_pending_workflow_node_approval(approval)) {
    r.status = "requiresDesktopReview";
    r.message = "approval_requires_desktop_review";
    r.wake_intent = approval_desktop_intent(approval_id);
    r.approval = OrderedJson(bj::value(std::move(approval)));
    return r;
  }
  NUVRA_TRY_LET(std::string decision, normalize_approval_decision(input.status));
  std::optional<std::string> node_id;
  if (const bj::value* payload = approval.if_contains("payloadJson");
      payload && payload->is_object()) {
    node_id = text_member(payload->as_object(), "nodeId");
  }
  if (!node_id) return fail("workflow approval node is missing");
  const std::string run_id = text_member(approval, "scopeId").value_or("");
  NUVRA_TRY_LET(wf::WorkflowRunDetail before, wf::load_workflow_run_for_quick_entry(run_id));
  const wf::WorkflowApprovalRecord* entry = latest_entry(before, *node_id);
  if (!entry) return fail("pending workflow approval receipt is missing");
  // The node may have been decided elsewhere since the approval was read.
  const std::string expected_id = workflow_node_approval_id(*entry);
  if (approval_id != expected_id || entry->decision != "pending") {
    return fail("workflow approval has changed; refresh before deciding");
  }
  NUVRA_TRY(workflow::workflow_approval_submit(
      run_id, *node_id, decision == "approved" ? "approve" : "reject", input.decision_comment));
  NUVRA_TRY_LET(wf::WorkflowRunDetail after, wf::load_workflow_run_for_quick_entry(run_id));
  const wf::WorkflowApprovalRecord* decided = latest_entry(after, *node_id);
  if (!decided) return fail("decided workflow approval receipt is missing");
  bj::object record = workflow_node_approval_record(after.run, *decided);
  QuickEntryInlineResult receipt;
  receipt.kind = "run_receipt";
  receipt.content = "approval_decision_recorded";
  receipt.run_id = run_id;
  receipt.status = text_member(record, "status");
  receipt.title = text_member(record, "businessTitle");
  receipt.project_id = text_member(record, "projectId");
  receipt.provider_id = "nuvra.quick_entry";
  receipt.provenance =
      bj::object{{"source", "quick_entry"},   {"capabilityId", "quick_entry.approval_decision"},
                 {"approvalId", approval_id}, {"workflowRunId", run_id},
                 {"nodeId", *node_id},        {"createdAt", now_rfc3339()}};
  receipt.actions = {"open_in_desktop", "copy"};
  r.status = "accepted";
  r.message = "approval_decision_recorded";
  r.approval = OrderedJson(bj::value(std::move(record)));
  r.inline_result = std::move(receipt);
  return r;
}

}  // namespace nuvra::commands::quick_entry
