// The work bar's acting commands: start a workflow from one line (or hand a starter to the
// desktop) and decide a pending approval; the image result of a generated picture.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/quick_entry/quick_entry_response.h"
#include "commands/workflow/workflow_commands.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow_capabilities {
struct MediaArtifactRecord;
}

namespace nuvra::commands::quick_entry {

struct QuickEntryRunTargetInput {
  std::optional<std::string> target_kind, target_id, query;
  std::optional<bool> confirmed;
  std::optional<std::string> project_id;
  std::optional<boost::json::value> input;
};
NUVRA_RECORD(QuickEntryRunTargetInput, "QuickEntryRunTargetInput",
             field("targetKind", &T::target_kind), field("targetId", &T::target_id),
             field("query", &T::query), field("confirmed", &T::confirmed),
             field("projectId", &T::project_id), field("input", &T::input))

struct QuickEntryApprovalDecisionInput {
  std::string approval_id;
  std::string status;
  std::optional<std::string> decision_comment;
};
NUVRA_RECORD(QuickEntryApprovalDecisionInput, "QuickEntryApprovalDecisionInput",
             field("approvalId", &T::approval_id), field("status", &T::status),
             field("decisionComment", &T::decision_comment))

using RunTargetWorkflow = workflow::WorkflowSummaryView;

// Trimmed and ASCII lower-cased, it starts with "starter-".
bool is_starter_id(std::string_view text);
// "starter" when the target id or the query is a starter id, else "workflow".
std::string run_target_kind(const std::optional<std::string>& target_id,
                            const std::optional<std::string>& query);
// The active workflows that match, in list order: an exact id match on the target id first,
// then an exact id or name match on the query (or the target id), then at most six that contain
// it; every active one when there is nothing to search for.
std::vector<RunTargetWorkflow> select_run_target_workflows(
    std::span<const RunTargetWorkflow> workflows, const std::optional<std::string>& target_id,
    const std::optional<std::string>& query);

QuickEntryInlineResult run_receipt_result(std::string kind, std::string content,
                                          std::optional<std::string> run_id,
                                          std::optional<std::string> status,
                                          const std::optional<std::string>& name,
                                          std::optional<std::string> project_id,
                                          std::vector<std::string> actions);
QuickEntryActionResponse desktop_review_response(std::string message, const std::string& target,
                                                 const std::optional<std::string>& project_id);
QuickEntryActionResponse workflow_selection_response(std::string status, std::string message,
                                                     std::span<const RunTargetWorkflow> candidates,
                                                     const std::optional<std::string>& project_id);

// "approvalId is required", "pending approval not found", or the collection's own error.
Result<boost::json::object> find_pending_approval(std::string_view approval_id);
// "approved" or "rejected"; else "unsupported approval decision: " and the lowered decision.
Result<std::string> normalize_approval_decision(std::string_view decision);

QuickEntryInlineResult image_asset_result(
    const domain::workflow_capabilities::MediaArtifactRecord& artifact, const std::string& prompt,
    const std::optional<std::string>& project_id);

// The command bodies. Blocking: they read the workflow store and may start or decide a run.
Result<QuickEntryActionResponse> quick_entry_run_target(const QuickEntryRunTargetInput& input);
Result<QuickEntryActionResponse> quick_entry_approval_decision(
    const QuickEntryApprovalDecisionInput& input);

}  // namespace nuvra::commands::quick_entry
