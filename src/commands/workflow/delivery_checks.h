// What a delivery node may hand to the project: a live artifact proven by its manifest and
// preview page, or a media file that a successful node of the run produced. Both only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

inline constexpr std::uintmax_t kDeliveryManifestMaxBytes = 2097152;

struct DeliverySource {
  std::string preview_path;
  std::string document_format;
  std::optional<std::string> manifest_path;
  std::optional<std::string> artifact_path;  // the delivered file
  std::optional<std::string> mime_type;
};

// "html_template_v1" is what a "single_html" preview is stored as.
bool document_format_matches(std::string_view format, std::string_view primary_preview);

Result<DeliverySource> check_live_artifact_delivery(const boost::json::value& merged_input,
                                                    std::string_view artifact_id,
                                                    std::string_view project_id,
                                                    std::string_view run_id);

// The first artifact with that `id` among the successful node runs, in order.
std::optional<boost::json::value> find_run_artifact(const domain::workflow::WorkflowRunDetail& run,
                                                    std::string_view artifact_id);

// A pending media artifact is completed, in memory, from its media job first: delivered once the
// job is ready, refused while it still runs.
Result<DeliverySource> check_media_artifact_delivery(const domain::workflow::WorkflowRunDetail& run,
                                                     const boost::json::value& merged_input,
                                                     std::string_view artifact_id,
                                                     std::string_view project_id);

}  // namespace nuvra::commands::workflow
