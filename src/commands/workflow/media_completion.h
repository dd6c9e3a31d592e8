// One media job per media node item: an attempt reattaches to the job an earlier attempt of
// the same node submitted (in this run or the run a retry replaces) through the
// "workflowMediaArtifact" receipt on its capability run, submits only when there is none, and
// waits until the artifact is ready, the run is cancelled or the node's time-out passes.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/capability_context.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "domain/workflow_capabilities/media_jobs.h"

namespace nuvra::commands::workflow {

// The wait's clock and pause; tests replace both.
struct MediaWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
const MediaWaitClock& real_media_wait_clock();

// The first run (newest first) whose input carries the same item index, or, with no index,
// the first whose input carries none.
std::optional<domain::workflow_capabilities::CapabilityRunRecord>
find_media_capability_run_for_item(
    std::vector<domain::workflow_capabilities::CapabilityRunRecord> runs,
    std::optional<std::uint64_t> item_index);

// The capability run of a media node moved to "succeeded" with the media output built from the
// artifact's JSON, plus `extra` members (in the output and the metadata patch).
std::expected<domain::workflow_capabilities::CapabilityRouteOutcome,
              domain::workflow_capabilities::CapabilityStepError>
finish_workflow_media_node(const domain::workflow_capabilities::CapabilityCallContext& ctx,
                           const boost::json::value& media, std::string_view message,
                           const boost::json::object& extra);

std::expected<domain::workflow_capabilities::MediaArtifactRecord, std::string>
complete_workflow_media_node(const domain::workflow_capabilities::CapabilityCallContext& ctx,
                             const domain::workflow_capabilities::MediaGenerationRequest& request,
                             const MediaWaitClock& clock = real_media_wait_clock());

// The dispatcher's route for the media family (image and video generation).
std::expected<domain::workflow_capabilities::CapabilityRouteOutcome,
              domain::workflow_capabilities::CapabilityStepError>
run_media_generation_route(const domain::workflow_capabilities::CapabilityCallContext& ctx);

}  // namespace nuvra::commands::workflow
