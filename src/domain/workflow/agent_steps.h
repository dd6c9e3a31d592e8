// Agent steps: which nodes are handed to the assistant, the row stored for one attempt (scope,
// input, files, instruction), its cancellation and start-up recovery, and the reading of a
// finished row back into the node's outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow/agent_step_store.h"
#include "domain/workflow/node_predicates.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/runtime_services.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_services.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

struct WorkflowStepError {
  std::string code;
  std::string message;
  friend bool operator==(const WorkflowStepError&, const WorkflowStepError&) = default;
};

struct WorkflowStepOutput {
  std::vector<std::string> logs;
  std::vector<boost::json::value> artifacts;
  boost::json::object output;
};

template <class T>
using StepResult = std::expected<T, WorkflowStepError>;

// The fixed instruction of the four agent-run capabilities; exact match only.
std::optional<std::string_view> agent_run_capability_prompt(std::string_view capability_id);

// Input context.
std::optional<std::string> render_value_as_step_text(const boost::json::value& value);
boost::json::value apply_intake_task_to_input(const WorkflowNode& node,
                                              const WorkflowRunDetail& detail,
                                              boost::json::value input);
boost::json::object gather_upstream_step_context(const WorkflowNode& node,
                                                 const WorkflowRunDetail& detail,
                                                 const boost::json::value& input);

// The prefix as given, "-" and the 64 lower-case hex digits of the SHA-256 of the input with
// its Unicode white space trimmed at both ends: the folder names of a run ("run") and of a node
// in it ("node").
std::string prefixed_sha256_id(std::string_view prefix, std::string_view input);

// One file an agent step produced, as its result lists it.
struct AgentStepFileEntry {
  std::string path;
  std::string name;
  std::uint64_t size_bytes = 0;
};
NUVRA_RECORD(AgentStepFileEntry, "AgentStepFileEntry", field("path", &T::path),
             field("name", &T::name), field("sizeBytes", &T::size_bytes))

// Files.
struct SpilledInput {
  boost::json::value input;
  std::vector<boost::json::value> files;
};
SpilledInput spill_long_step_inputs_to_files(boost::json::value input,
                                             const std::filesystem::path& workspace,
                                             std::string_view run_id, std::string_view node_id,
                                             std::size_t limit,
                                             const std::vector<std::string_view>& kept_keys);
std::vector<boost::json::value> collect_agent_step_intake_files(const WorkflowRunDetail& detail);

// The one message the assistant receives; "agent_step_instruction_required" without a task.
Result<std::string> build_agent_step_instruction(const WorkflowValidationServices& services,
                                                 const WorkflowNode& node,
                                                 std::string_view work_pack_title,
                                                 const boost::json::value& input,
                                                 bool schedule_flag);
std::string agent_step_output_instruction(const boost::json::object& schema);

// A skill as the skill node check finds it in the store.
struct AgentStepSkillState {
  bool enabled = false;
  // Its SKILL.md is there, not empty, and opens with front matter.
  bool package_valid = false;
};

// What the skill node check asks of the skill store.
class AgentStepSkillServices {
 public:
  virtual ~AgentStepSkillServices() = default;
  // The skill ids a project and role may use at run time.
  virtual Result<std::vector<std::string>> resolve_runtime_skill_scope(
      const std::optional<std::string>& project_id,
      const std::optional<std::string>& role_id) const = 0;
  // The loader normalises the id itself; a skill it cannot find is the error.
  virtual Result<AgentStepSkillState> inspect_skill_package(std::string_view skill_id) const = 0;
};

// The node's trimmed `skillId` when it is a skill node, else nothing.
std::optional<std::string> agent_step_skill_id(const WorkflowNode& node);
std::optional<WorkflowStepError> check_agent_step_skill_visibility(
    const AgentStepSkillServices& skills, const WorkflowNode& node,
    const WorkflowRunDetail& detail);

// Stores the attempt's row (or returns the one stored before under the same key).
StepResult<WorkflowAgentStep> start_workflow_agent_step(const WorkflowValidationServices& services,
                                                        const AgentStepSkillServices& skills,
                                                        const WorkflowNode& node,
                                                        const WorkflowRunDetail& detail,
                                                        const boost::json::value& input,
                                                        std::uint32_t attempt);
// Sets a queued or claimed step "cancelled" with the code; a failure is logged.
void cancel_workflow_agent_step(std::string_view step_id, std::string_view code);
// The step of an attempt key, when still queued or claimed, is cancelled with
// "workflow_run_cancelled"; no such step is no error.
Status cancel_agent_step_of_canceled_run(std::string_view idempotency_key);
// Start-up: releases the claims the previous process left; never fails start-up.
void recover_workflow_agent_steps();

// Result of a finished row.
StepResult<WorkflowStepOutput> read_agent_step_result(const WorkflowAgentStep& step,
                                                      const std::optional<std::string>& contract_id,
                                                      const boost::json::object* schema);
StepResult<boost::json::value> validate_agent_step_output(std::string_view answer,
                                                          const boost::json::object& schema);
std::optional<std::string> check_json_against_schema(const boost::json::value& value,
                                                     const boost::json::value& schema,
                                                     const std::string& path);
bool has_failing_delivery_check(const boost::json::value* checks);
// The small schema subset's type words; an unknown word accepts every value.
bool json_value_has_schema_type(const boost::json::value& value, std::string_view type);

// The store as the dispatcher's agent-step cycle reaches it.
class WorkflowAgentStepStore final : public WorkflowAgentStepServices {
 public:
  WorkflowAgentStepStore(const WorkflowValidationServices& node_services,
                         const AgentStepSkillServices& skills)
      : node_services_(node_services), skills_(skills) {}
  Result<std::variant<WorkflowAgentStepState, NodeFailure>> enqueue_workflow_agent_step(
      const NodeAttempt& attempt) const override;
  Result<std::optional<WorkflowAgentStepState>> load_workflow_agent_step(
      std::string_view step_id) const override;
  void cancel_workflow_agent_step(std::string_view step_id, std::string_view code) const override;
  Status cancel_agent_step_of_canceled_run(std::string_view idempotency_key) const override;
  NodeOutcome read_agent_step_result(
      const WorkflowAgentStepState& step, const std::optional<std::string>& artifact_contract_id,
      const boost::json::value* assistant_output_schema) const override;

 private:
  const WorkflowValidationServices& node_services_;
  const AgentStepSkillServices& skills_;
};

// Whether the newest attempt of an agent-step node left nothing behind outside.
Result<bool> is_agent_step_retry_safe(storage::Connection& c, std::string_view run_id,
                                      std::string_view node_id);

}  // namespace nuvra::domain::workflow
