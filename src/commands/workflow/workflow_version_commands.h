// Workflow versions and releases: list and read stored versions, publish a draft as the active
// version, roll back to an older one, list release records; and the video agent bridge's
// return path.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "domain/workflow/release_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

// First blank statement only, each tested trimmed.
Status check_release_snapshot(const domain::workflow::WorkflowReleaseSnapshotDraft& snapshot);

Result<std::vector<domain::workflow::WorkflowVersionSummary>> workflow_list_versions(
    const std::string& workflow_id);
Result<domain::workflow::WorkflowDefinition> workflow_get_version(const std::string& workflow_id,
                                                                  std::uint32_t version);
Result<std::vector<domain::workflow::WorkflowReleaseRecord>> workflow_list_release_records(
    const std::string& workflow_id);
Result<domain::workflow::WorkflowVersionSummary> workflow_publish(
    const std::string& workflow_id, const domain::workflow::WorkflowDefinitionDraft& payload,
    const domain::workflow::WorkflowReleaseSnapshotDraft& snapshot, std::uint32_t expected_version);
Result<domain::workflow::WorkflowVersionSummary> workflow_rollback_version(
    const std::string& workflow_id, std::uint32_t version,
    const domain::workflow::WorkflowReleaseSnapshotDraft& snapshot);

struct WorkflowVideoAgentBridgeCompletionInput {
  std::string request_id;
  boost::json::value result;
};
NUVRA_RECORD(WorkflowVideoAgentBridgeCompletionInput, "WorkflowVideoAgentBridgeCompletionInput",
             field("requestId", &T::request_id), field("result", &T::result));

// The waiting side of one bridge request: dropping it gives the request up, and a late answer
// then ends "workflow_video_agent_bridge_response_cancelled".
class VideoAgentBridgeWaiter {
 public:
  struct Slot {
    std::promise<boost::json::object> promise;
  };
  explicit VideoAgentBridgeWaiter(std::shared_ptr<Slot> slot)
      : slot_(std::move(slot)), future_(slot_->promise.get_future()) {}
  std::future<boost::json::object>& result() { return future_; }

 private:
  std::shared_ptr<Slot> slot_;
  std::future<boost::json::object> future_;
};

// Places a pending request under `request_id` (replacing an earlier one of that id).
VideoAgentBridgeWaiter register_video_agent_bridge_request(const std::string& request_id);
Status workflow_video_agent_bridge_complete(const WorkflowVideoAgentBridgeCompletionInput& input);

Status register_workflow_version_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::workflow
