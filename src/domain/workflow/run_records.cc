// The public status words of workflow runs.
#include "domain/workflow/run_records.h"

#include <array>
#include <utility>

#include "utils/text.h"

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

}  // namespace nuvra::domain::workflow
