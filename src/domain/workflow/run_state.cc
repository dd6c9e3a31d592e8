// Status transitions of workflow runs and node runs.
#include "domain/workflow/run_state.h"

#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/workflow/workflow_validation.h"
#include "utils/listing_text.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

// Lists the step statuses a cancel may overwrite. Finished steps are left out, and so is
// "reconcile_required", so a cancel keeps the record that an outcome is still unclear.
bool is_unfinished_for_cancel(std::string_view status) {
  return status == "queued" || status == "waiting_approval" || status == "pending" ||
         status == "running";
}

}  // namespace

// Sets the internal and the public status together. An existing context object keeps its other
// entries; anything else is replaced by an empty object, because the next line needs one to write
// into.
void initial_workflow_run_state(WorkflowRun& run) {
  run.status = "queued";
  run.public_status = parse_workflow_run_status("queued");
  if (!run.context.is_object()) run.context = boost::json::object();
  run.context.get_object()["queuedBy"] = "workflow_run_enqueue";
}

// Changes the step alone; the run's own status follows when settle_workflow_run_status is called.
void mark_workflow_node_failed(WorkflowRunNode& node, std::string_view message) {
  node.status = "failed";
  node.error = std::string(message);
  node.finished_at = now_rfc3339();
  node.logs.push_back(fmt::format("node failed: {}", message));
}

// Clears any error, since a skip counts as a good outcome. The log line written here is what
// node_skipped_by_false_conditions later matches, so the two texts have to change together.
void mark_workflow_node_skipped(WorkflowRunNode& node, std::string_view reason) {
  node.status = "skipped";
  node.finished_at = now_rfc3339();
  node.logs.push_back(fmt::format("node skipped: {}", reason));
  node.error.reset();
}

// Resets the chosen step and everything reachable from it along the edges, leaving other steps and
// their outputs alone. With edges a-b, b-c and a-d, a retry of b resets b and c but keeps a and d.
void reset_workflow_run_for_node_retry(WorkflowRunDetail& detail, std::string_view node_id) {
  std::unordered_map<std::string, std::vector<std::string>> downstream;
  for (const auto& edge : detail.run.definition_snapshot.edges) {
    downstream[edge.from_node_id].push_back(edge.to_node_id);
  }
  std::unordered_set<std::string> visited;
  std::deque<std::string> queue{std::string(node_id)};
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    // Handles each node once, so a node reached by two paths is not repeated and a cycle cannot
    // loop forever.
    if (!visited.insert(id).second) continue;
    for (const auto& next : downstream[id]) queue.push_back(next);
  }
  for (auto& node : detail.node_runs) {
    if (!visited.contains(node.node_id)) continue;
    node.status = "pending";
    // Restarting at zero gives the step its full number of attempts again.
    node.attempt = 0;
    node.input_resolved = boost::json::object();
    node.output = boost::json::object();
    node.artifacts.clear();
    node.logs = {node.node_id == node_id ? "node retry requested"
                                         : "node reset after upstream retry"};
    node.started_at.reset();
    node.finished_at.reset();
    node.error.reset();
  }
  detail.run.status = "running";
  detail.run.finished_at.reset();
  detail.run.error.reset();
}

// Works out the run's status from its steps. Any step awaiting approval decides it first, even if
// others still run; next any unfinished step means "running"; only when all have ended is a final
// result chosen and finished_at set.
void settle_workflow_run_status(WorkflowRunDetail& detail) {
  WorkflowRun& run = detail.run;
  for (const auto& node : detail.node_runs) {
    if (node.status == "waiting_approval") {
      run.status = "waiting_approval";
      run.error = fmt::format("node {} requires approval", node.node_id);
      run.finished_at.reset();
      return;
    }
  }
  bool any_failed = false;
  bool any_succeeded = false;
  for (const auto& node : detail.node_runs) {
    if (!is_terminal_workflow_node_status(node.status)) {
      run.status = "running";
      run.error.reset();
      run.finished_at.reset();
      return;
    }
    // Skipped counts as succeeded, so one failed and one skipped step give "partial_success". A
    // run with no steps has no failure and ends as "success".
    any_failed = any_failed || node_status_failed_or_canceled(node.status);
    any_succeeded = any_succeeded || node_status_success_or_skipped(node.status);
  }
  if (any_failed && any_succeeded) {
    run.status = "partial_success";
    run.error = "workflow completed with partial failures";
  } else if (!any_failed) {
    run.status = "success";
    run.error.reset();
  } else {
    run.status = "failed";
    // Keeps a more specific error that was set earlier; the general text only fills a gap.
    if (!run.error) run.error = "workflow failed";
  }
  run.finished_at = now_rfc3339();
}

void mark_workflow_run_canceled(WorkflowRunDetail& detail) {
  // Taken once, so the run and every step canceled with it carry the same finish time.
  const std::string at = now_rfc3339();
  detail.run.status = "canceled";
  detail.run.public_status = parse_workflow_run_status("canceled");
  detail.run.finished_at = at;
  detail.run.error = "run canceled by user";
  for (auto& node : detail.node_runs) {
    if (!is_unfinished_for_cancel(node.status)) continue;
    node.status = "canceled";
    node.finished_at = at;
    node.logs.push_back("node canceled by run cancel");
  }
}

// Parks a step whose outside effect may or may not have happened. Clearing finished_at keeps step
// and run open, and the status is not a terminal one. The index must be valid, since at() throws
// otherwise; node_id is used only in the run's error text.
void mark_workflow_node_reconcile_required(WorkflowRunDetail& detail, std::size_t index,
                                           std::string_view node_id, std::string_view code,
                                           std::string_view message, std::uint32_t attempt) {
  WorkflowRunNode& node = detail.node_runs.at(index);
  node.status = "reconcile_required";
  node.error = fmt::format("{}: {}", code, message);
  node.finished_at.reset();
  node.logs.push_back(fmt::format("attempt {} requires reconciliation: {}", attempt, code));
  detail.run.status = "reconcile_required";
  detail.run.public_status = "paused";
  detail.run.error = fmt::format("node {} external effect outcome requires review", node_id);
  detail.run.finished_at.reset();
}

// Allows retries only for a fixed list of local capabilities. A node that is bound to any target,
// provider or route, or that comes from a plugin, MCP or connection projection, is refused, even
// if its capability is on the list.
bool node_is_retryable_local_capability(const WorkflowValidationServices& services,
                                        const WorkflowNode& node) {
  if (node.type != "capability" || !node.config.retry) return false;
  if (node.target_id || node.provider_id || node.binding_id || node.execution_target_id ||
      node.route_id) {
    return false;
  }
  if (services.plugin_workflow_projection_of_node(node) != nullptr ||
      mcp_workflow_projection_of_node(node) != nullptr ||
      connection_workflow_projection_of_node(node) != nullptr) {
    return false;
  }
  auto capability = services.node_capability_id(node);
  if (!capability) return false;
  static constexpr std::string_view kLocal[] = {"data.batch",     "data.filter",
                                                "http.respond",   "data.aggregate",
                                                "data.transform", "document.transform"};
  for (auto c : kLocal) {
    if (*capability == c) return true;
  }
  return false;
}

bool node_retry_allowed(const WorkflowValidationServices& services, const WorkflowNode& node,
                        std::string_view error_code, std::uint32_t attempt) {
  if (!node_is_retryable_local_capability(services, node)) return false;
  // Dereferencing is valid only because the check above has already refused nodes without a retry
  // policy.
  const WorkflowRetryPolicy& policy = *node.config.retry;
  const std::uint32_t max_attempts = policy.max_attempts == 0 ? 1 : policy.max_attempts;
  // attempt counts the tries already made: with max_attempts 3, attempts 1 and 2 may be retried
  // and 3 may not. A maximum of 0 acts as 1, which means no retry.
  if (attempt >= max_attempts) return false;
  if (policy.retry_on.empty()) return true;
  for (const auto& code : policy.retry_on) {
    if (equals_ignoring_ascii_case(code, error_code)) return true;
  }
  return false;
}

// Exponential delay doubles from the second attempt: a backoff of 500 gives 500, 1000 and 2000 for
// attempts 1 to 3. Other strategies stay at the base. The policy's own limit applies next, then
// the global one.
std::uint64_t node_retry_delay_ms(const WorkflowRetryPolicy& policy, std::uint32_t attempt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t delay = policy.backoff_ms == 0 ? 1 : policy.backoff_ms;
  if (policy.strategy == "exponential" && attempt >= 2) {
    // From attempt 65 the shift would be 64 bits or more, which is undefined for a 64-bit value,
    // so the delay goes straight to the maximum.
    if (attempt >= 65) {
      delay = kMax;
    } else {
      const std::uint64_t factor = std::uint64_t{1} << (attempt - 1);
      // Dividing first detects an overflow before it happens, since an unsigned product would wrap
      // round to a short delay.
      delay = delay > kMax / factor ? kMax : delay * factor;
    }
  }
  if (policy.max_backoff_ms && *policy.max_backoff_ms < delay) delay = *policy.max_backoff_ms;
  return std::min(delay, kMaxRetryDelayMs);
}

bool error_code_leaves_outcome_unverified(std::string_view code) {
  // 22 is the length of "browser_postcondition_", the shortest text tested below, so anything
  // shorter cannot match.
  if (code.size() < 22) return false;
  return code == "action_completion_pending" || code == "action_completion_mismatch" ||
         code == "action_completion_uncertain" || code == "action_completion_contract_missing" ||
         code == "post_action_verification_error" ||
         code == "post_action_target_verification_failed" ||
         code.starts_with("browser_postcondition_");
}

// True when the action may have taken effect although an error came back. Known codes decide
// first; otherwise code and message are searched together in lower case, so "Request Timed Out"
// matches "timed out".
bool action_outcome_is_unknown(std::string_view code, std::string_view message) {
  if (error_code_leaves_outcome_unverified(code)) return true;
  const std::string text = ascii_lowercase(fmt::format("{} {}", code, message));
  for (std::string_view needle : {"[connection_action_outcome_unknown]", "timeout", "timed out",
                                  "connection reset", "response lost", "unknown outcome"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool is_terminal_workflow_node_status(std::string_view status) {
  return status == "failed" || status == "canceled" || status == "success" || status == "skipped";
}
bool node_status_failed_or_canceled(std::string_view status) {
  return status == "canceled" || status == "failed";
}
bool node_status_success_or_skipped(std::string_view status) {
  return status == "success" || status == "skipped";
}

// Looks only at the last log line, so any line added after the skip makes this false.
bool node_skipped_by_false_conditions(const WorkflowRunNode& node) {
  return node.status == "skipped" && !node.logs.empty() &&
         node.logs.back() == "node skipped: all inbound conditions evaluated to false";
}

}  // namespace nuvra::domain::workflow
