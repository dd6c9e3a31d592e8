// The public status words of workflow runs.
#include "domain/workflow/run_records.h"

#include <array>
#include <utility>

#include <random>

#include <fmt/format.h>

#include "domain/workflow/role_scheduler_state.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {

std::string parse_workflow_run_status(std::string_view status) {
  struct Word {
    std::string_view word;
    std::string_view public_word;
  };
  static constexpr std::array<Word, 20> kWords{{
      {"queued", "pending"},
      {"pending", "pending"},
      {"running", "running"},
      {"in_progress", "running"},
      {"analyzing", "running"},
      {"searching", "running"},
      {"executing", "running"},
      {"finalizing", "running"},
      // Taken by a worker that is about to start it: showing "failed" here would report a
      // failure that never happened.
      {"claimed", "running"},
      {"paused", "paused"},
      {"waiting_retry", "paused"},
      {"waiting_approval", "paused"},
      {"reconcile_required", "paused"},
      {"done", "completed"},
      {"success", "completed"},
      {"completed", "completed"},
      {"canceled", "cancelled"},
      {"cancelled", "cancelled"},
      {"failed", "failed"},
      {"error", "failed"},
  }};
  const std::string normalized = ascii_lowercase(trim(status));
  for (const auto& w : kWords) {
    if (w.word == normalized) return std::string(w.public_word);
  }
  return "failed";
}

WorkflowRun set_workflow_run_status_from_text(WorkflowRun run) {
  run.schema_version = 1;
  run.public_status = parse_workflow_run_status(run.status);
  return run;
}

bool is_terminal_workflow_run_status(std::string_view status) {
  return status == "success" || status == "failed" || status == "canceled" ||
         status == "partial_success";
}

bool workflow_status_matches(std::string_view status, std::string_view wanted) {
  return wanted == status || wanted == parse_workflow_run_status(status);
}

int random_id_suffix() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> suffix(1000, 9999);
  return suffix(engine);
}

std::string new_workflow_run_id() {
  return fmt::format("run_{}{}", now_epoch_millis(), random_id_suffix());
}

std::string stable_workflow_run_id(std::string_view idempotency_key,
                                   const WorkflowDefinition& definition,
                                   const boost::json::value& input) {
  std::string bytes("nuvra.scheduled.workflow.run.v1");
  bytes.push_back('\0');
  bytes += trim(idempotency_key);
  bytes.push_back('\0');
  bytes += workflow_definition_compact_text(definition);
  bytes.push_back('\0');
  bytes += json::write(input);
  return "workflow-run-" + sha256_hex_of_bytes(bytes).substr(0, 32);
}

bool workflow_run_matches_role(const WorkflowRun& run, std::string_view role_id,
                               std::string_view company_id,
                               const std::optional<std::string>& project_id) {
  return company::role_run_matches(role_run_of(run), role_id, company_id, project_id);
}

}  // namespace nuvra::domain::workflow
