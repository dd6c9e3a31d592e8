// Dispatch of a chat run's plan: each stage of the routing preflight runs, in order, through
// the executor its contract names; stages that need approval wait for an exact step id; the
// outcome is written back into the run's transport metadata.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/runtime_layer/presentation_stage.h"
#include "domain/runtime_layer/skill_runner.h"
#include "domain/runtime_layer/stage_results.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::runtime_layer {

struct RuntimeLayerDispatchChatRunInput {
  std::string run_id;
  std::optional<std::vector<std::string>> approved_stage_ids;
};
NUVRA_RECORD(RuntimeLayerDispatchChatRunInput, "RuntimeLayerDispatchChatRunInput",
             field("runId", &T::run_id), field("approvedStageIds", &T::approved_stage_ids))

struct RuntimeLayerDispatchRecord {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::string status;
  std::uint32_t executed_count = 0;
  std::uint32_t blocked_count = 0;
  std::uint32_t skipped_count = 0;
  std::vector<RuntimeLayerStageResult> stages;
};
NUVRA_RECORD(RuntimeLayerDispatchRecord, "RuntimeLayerDispatchRecord",
             field("schemaVersion", &T::schema_version), field("runId", &T::run_id),
             field("status", &T::status), field("executedCount", &T::executed_count),
             field("blockedCount", &T::blocked_count), field("skippedCount", &T::skipped_count),
             field("stages", &T::stages))

inline constexpr std::string_view kPresentationContract = "nuvra.presentation.workflow.run";
inline constexpr std::string_view kSkillContract = "nuvra.skill.runner";
inline constexpr std::string_view kMcpToolCallContract = "nuvra.mcp.tool.call";
inline constexpr std::string_view kMcpResourceReadContract = "nuvra.mcp.resource.read";
inline constexpr std::string_view kWebSearchContract = "nuvra.capability.web_search";
inline constexpr std::string_view kPresentationStageLabel = "chat.presentation_workflow_stage";

using connectors::service::ConnectorActionResult;
using connectors::service::ExecuteConnectionCapabilityInput;

// What the dispatch reaches outside itself. Each member is required.
struct RuntimeLayerExecutors {
  SkillCatalog* skills = nullptr;
  LiveArtifactStore* artifacts = nullptr;
  // Runs off the command's own task; a throw becomes a "_worker_failed" stage.
  std::function<RuntimeLayerStageResult(PresentationStageInput)> presentation;
  std::function<Result<boost::json::value>(std::string_view server_id, std::string_view tool,
                                           const std::optional<boost::json::value>& arguments)>
      mcp_tool_call;
  std::function<Result<boost::json::value>(std::string_view server_id,
                                           const std::optional<std::string>& resource_uri)>
      mcp_resource_read;
  std::function<Result<ConnectorActionResult>(const ExecuteConnectionCapabilityInput&)>
      connection_action;
  // The stored run, or none.
  std::function<Result<std::optional<chat_store::ChatRunRecord>>(std::string_view run_id)> load_run;
  // The guarded write of the whole transport metadata; refused for active native owners.
  std::function<Status(std::string_view run_id, const boost::json::value& meta)>
      update_transport_meta;
};

// Writes the record under "nuvra"."runtimeLayerDispatch", replacing an earlier one.
Status store_runtime_layer_dispatch(boost::json::value& transport_meta,
                                    const RuntimeLayerDispatchRecord& record);

// Stage problems become stage results; only a plan that cannot be read or a record that
// cannot be stored fails the call, and then nothing is stored.
Result<RuntimeLayerDispatchRecord> dispatch_chat_run(const RuntimeLayerDispatchChatRunInput& input,
                                                     const RuntimeLayerExecutors& executors);

}  // namespace nuvra::domain::runtime_layer
