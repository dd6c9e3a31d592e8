// What run preparation and the end of a run need from the skill registry, context memory,
// trigger triage and the Inbox. Those subsystems implement this interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// The skills a run may use in its scope, and the work scope that comes with them.
struct GovernedSkillScope {
  std::uint32_t schema_version = 1;
  std::vector<std::string> selected_revision_refs;
  std::vector<std::string> selected_skill_ids;
  std::vector<std::string> required_capability_refs;
  std::map<std::string, std::vector<std::string>> required_capability_refs_by_skill;
  std::vector<std::string> shadowed_revision_refs;
  std::vector<boost::json::value> omissions;
  boost::json::value work_scope;  // the resolved work scope in its JSON form
};

// One context memory record as the admission counts it.
struct WorkflowMemoryEntry {
  std::string id;
  std::string kind;
  std::string scope;
  std::string selection_reason;
  std::string freshness;
  // Which source references the record carries ("run", "workflow", ..., "source_url").
  std::vector<std::string> source_ref_kinds;
  std::uint64_t conflict_count = 0;
  std::uint64_t text_redactions = 0;
  std::uint64_t blocked_sensitive_count = 0;
};

// The current user's context memory as read for one admission. Only the services that read it
// look inside; the admission hands it back to their selection.
class WorkflowMemoryRecords {
 public:
  virtual ~WorkflowMemoryRecords() = default;
};

struct WorkflowMemoryQuery {
  std::optional<std::string> primary_scope;
  std::vector<std::string> additional_scopes;
  std::vector<std::string> kinds;
  std::optional<std::size_t> limit;
};

struct WorkflowMemorySelection {
  std::vector<WorkflowMemoryEntry> used;
  std::uint64_t omitted_count = 0;
};

struct WorkflowRunSummaryNode {
  std::string node_id;
  std::string status;
  std::optional<std::string> error;
  std::vector<std::string> artifact_ids;
};

struct WorkflowRunSummaryInput {
  std::string run_id;
  std::string workflow_id;
  std::string workflow_name;
  std::uint32_t workflow_version = 0;
  std::string status;
  std::string public_status;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> inbox_task_id;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> error;
  std::vector<WorkflowRunSummaryNode> nodes;
};

// The trigger event of a finished run, as trigger triage reads it.
struct WorkflowTriggerEvent {
  std::string envelope_id;
  std::string source_kind;
  std::string source_id;
  std::string event_type;
  std::string occurred_at;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::string workflow_id;
  std::string run_id;
  boost::json::value metadata;
};

class WorkflowRunContextServices {
 public:
  virtual ~WorkflowRunContextServices() = default;
  virtual Result<GovernedSkillScope> resolve_governed_skill_scope(
      const std::optional<std::string>& project_id,
      const std::optional<std::string>& role_id) const = 0;
  virtual Result<std::shared_ptr<const WorkflowMemoryRecords>> context_memory_for_account()
      const = 0;
  virtual Result<WorkflowMemorySelection> select_context_memory(
      const WorkflowMemoryQuery& query, const WorkflowMemoryRecords& records) const = 0;
  virtual Status remember_workflow_run_summary(const WorkflowRunSummaryInput& summary) const = 0;
  // The id of the triage record the event produced.
  virtual Result<std::string> triage_trigger_envelope(const WorkflowTriggerEvent& event) const = 0;
  virtual Status apply_inbox_automation(std::string_view triage_id) const = 0;
  // Both log their own failures.
  virtual void sync_workflow_inbox_task(const WorkflowRunDetail& detail) const = 0;
  virtual void apply_workflow_default_event_rules(std::string_view run_id) const = 0;
  // What a run holds outside app.db (browser task leases and the invocations that carry them)
  // is let go once its written status is terminal; logs its own failures.
  virtual void cleanup_execution_resources(std::string_view run_id,
                                           std::string_view status) const = 0;
};

}  // namespace nuvra::domain::workflow
