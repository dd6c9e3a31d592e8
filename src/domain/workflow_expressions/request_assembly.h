// Pure builders the capability dispatcher applies around a node's request: audio request
// fillers, plan approval, browser recipes and run ids, the route decision, the workflow write
// context of a connection action, and artifact records of generated audio and transcripts.
// A builder that does not apply returns its input unchanged (or nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"

namespace nuvra::domain::workflow_expressions {

// `approved` is the node's approving record (the newest one, when it approves), or null.
boost::json::value attach_plan_approval(std::string_view capability_id,
                                        const workflow::WorkflowApprovalRecord* approved,
                                        boost::json::value request);
boost::json::value attach_browser_action_recipe(const workflow::WorkflowNode& node,
                                                std::string_view action_id,
                                                boost::json::value request);
boost::json::value fill_transcription_request(const workflow::WorkflowNode& node,
                                              std::string_view capability_id,
                                              boost::json::value request);
boost::json::value fill_speech_synthesis_request(const workflow::WorkflowNode& node,
                                                 std::string_view capability_id,
                                                 boost::json::value request);
boost::json::value attach_audio_project_id(std::string_view capability_id,
                                           boost::json::value request,
                                           std::optional<std::string_view> project_id);
boost::json::value attach_browser_workflow_run_id(boost::json::value request,
                                                  std::string_view action_id,
                                                  std::string_view run_id);
// {"routeKind", "routeRef", "reason", "locked": true, "fallbackAllowed": false}.
boost::json::value action_route_decision(std::string_view route_kind, std::string_view route_ref);

struct WorkflowWriteContext {
  std::string run_id;
  std::string node_id;
  std::optional<std::string> approval_reference;  // "workflow:{run}:{node}:{createdAt}"
  std::optional<std::string> idempotency_key;     // writes only: "workflow-write-" + sha256
  std::uint32_t attempt = 0;                      // passed through from the dispatcher
  std::optional<std::string> connection_ref;      // passed through from the dispatcher
};
WorkflowWriteContext workflow_write_context(std::string_view run_id, std::string_view node_id,
                                            const workflow::WorkflowApprovalRecord* approved,
                                            std::uint32_t attempt,
                                            std::optional<std::string> connection_ref,
                                            bool external_write);

std::optional<boost::json::value> audio_asset_reference(const boost::json::value& result,
                                                        const workflow::WorkflowNode& node);
std::optional<boost::json::value> generated_artifact_record(const boost::json::value& asset,
                                                            std::string_view kind,
                                                            std::string_view name);
std::optional<boost::json::value> audio_result_artifact(std::string_view capability_id,
                                                        const boost::json::value& result);

}  // namespace nuvra::domain::workflow_expressions
