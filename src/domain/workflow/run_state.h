// How runs and node runs move through their status words: failure, skip, automatic retry with
// backoff for effect-free local steps, reset for a manual retry, cancel, settling, and the
// review pause when an external effect's outcome is unverified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_services.h"

namespace nuvra::domain::workflow {

// A delay this long is already a stalled run; beyond it the next-eligible time could not be
// written at all, so longer policies are held to it.
inline constexpr std::uint64_t kMaxRetryDelayMs = 24ull * 60 * 60 * 1000;

void initial_workflow_run_state(WorkflowRun& run);
void mark_workflow_node_failed(WorkflowRunNode& node, std::string_view message);
void mark_workflow_node_skipped(WorkflowRunNode& node, std::string_view reason);
void reset_workflow_run_for_node_retry(WorkflowRunDetail& detail, std::string_view node_id);
void settle_workflow_run_status(WorkflowRunDetail& detail);
void mark_workflow_run_canceled(WorkflowRunDetail& detail);
void mark_workflow_node_reconcile_required(WorkflowRunDetail& detail, std::size_t index,
                                           std::string_view node_id, std::string_view code,
                                           std::string_view message, std::uint32_t attempt);

bool node_is_retryable_local_capability(const WorkflowValidationServices& services,
                                        const WorkflowNode& node);
bool node_retry_allowed(const WorkflowValidationServices& services, const WorkflowNode& node,
                        std::string_view error_code, std::uint32_t attempt);
std::uint64_t node_retry_delay_ms(const WorkflowRetryPolicy& policy, std::uint32_t attempt);
bool error_code_leaves_outcome_unverified(std::string_view code);
bool action_outcome_is_unknown(std::string_view code, std::string_view message);

bool is_terminal_workflow_node_status(std::string_view status);
bool node_status_failed_or_canceled(std::string_view status);
bool node_status_success_or_skipped(std::string_view status);
bool node_skipped_by_false_conditions(const WorkflowRunNode& node);

}  // namespace nuvra::domain::workflow
