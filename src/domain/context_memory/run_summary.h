// The summary a finished workflow run leaves in the context memory: one "run_summary" record
// per run, replaced when the same run is summarised again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/context_memory/memory_records.h"
#include "utils/error.h"

namespace nuvra::domain::context_memory {

struct RunSummaryNode {
  std::string node_id;
  std::string status;
  std::vector<std::string> artifact_ids;
};

struct RunSummaryInput {
  std::string run_id;
  std::string workflow_id;
  std::string workflow_name;
  std::uint32_t workflow_version = 0;
  std::string status;
  std::string public_status;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> error;
  std::vector<RunSummaryNode> nodes;
};

Result<NuvraContextMemoryRecord> remember_workflow_run_summary(const ContextMemoryStore& store,
                                                               const RunSummaryInput& input);

}  // namespace nuvra::domain::context_memory
