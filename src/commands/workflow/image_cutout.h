// The image cut-out of workflow nodes ("image.cutout", "image.background_remove"): its settings,
// the offline edge-connected background removal into the workspace, the copy into a folder the
// user named, and the "workflowCutout" block every result carries. The AI image-edit path needs
// the media pipeline and a media job; the local path stands in when no image edit can be asked
// for and the node allows the fallback.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/workflow/workflow_records.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

inline constexpr std::string_view kLocalCutoutAdapter = "nuvra-local-edge-connected-cutout-v1";
inline constexpr std::string_view kAiCutoutAdapter = "ai-image-edit";
inline constexpr int kDefaultEdgeTolerance = 34;

std::string read_cutout_background_mode(const boost::json::value& input);
std::string read_cutout_adapter(const domain::workflow::WorkflowNode& node,
                                const boost::json::value& input);
bool is_local_cutout_adapter(std::string_view adapter);
bool cutout_local_fallback_allowed(const domain::workflow::WorkflowNode& node,
                                   const boost::json::value& input);
std::optional<std::string> resolve_cutout_source_path(const boost::json::value& input);
int read_cutout_edge_tolerance(const boost::json::value& input);

struct CutoutRequest {
  const domain::workflow::WorkflowNode& node;
  std::string run_id;
  std::string capability_id;
  const boost::json::value& input;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::filesystem::path workspace_root;
};

// The image edit request of "image.generate" that asks a model to cut the subject out; the
// media request's own error, or the text naming the missing source image.
std::expected<domain::workflow_capabilities::MediaGenerationRequest, std::string>
build_ai_cutout_request(const domain::workflow::WorkflowNode& node, std::string_view run_id,
                        std::string_view capability_id, const boost::json::value& input,
                        const std::optional<std::string>& role_id,
                        const std::optional<std::string>& project_id);

// Blocking file and image work; the media artifact record.
Result<boost::json::value> run_media_cutout(const CutoutRequest& request);
std::optional<boost::json::value> finish_media_cutout(const std::filesystem::path& written,
                                                      const std::optional<std::string>& directory,
                                                      const std::optional<std::string>& file_name);
void annotate_workflow_cutout(boost::json::value& record, std::string_view requested_capability,
                              std::string_view adapter, std::string_view background_mode,
                              const std::optional<std::string>& fallback_reason);

// The dispatcher's route for the two capabilities.
std::expected<domain::workflow_capabilities::CapabilityRouteOutcome,
              domain::workflow_capabilities::CapabilityStepError>
run_image_cutout_capability(const domain::workflow_capabilities::CapabilityCallContext& ctx);

}  // namespace nuvra::commands::workflow
