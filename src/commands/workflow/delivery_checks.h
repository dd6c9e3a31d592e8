// What a delivery node may hand to the project: a live artifact proven by its manifest and
// preview page, or a media file that a successful node of the run produced. Both only read.
#pragma once

#include <cstdint>
#include <functional>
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

// Media jobs belong to the media pipeline, which installs these. Without them no job is
// found, so a pending media artifact is refused as "project_delivery_media_job_missing".
struct DeliveryMediaJobs {
  // The job with its display title; nothing when there is no such job.
  std::function<Result<std::optional<boost::json::value>>(std::string_view job_id)>
      load_job_with_title;
  // The artifact completed from its job, in memory only.
  std::function<Result<boost::json::value>(boost::json::value artifact,
                                           const boost::json::value& job)>
      complete_media_artifact;
};
void install_delivery_media_jobs(DeliveryMediaJobs jobs);

Result<DeliverySource> check_media_artifact_delivery(const domain::workflow::WorkflowRunDetail& run,
                                                     const boost::json::value& merged_input,
                                                     std::string_view artifact_id,
                                                     std::string_view project_id);

}  // namespace nuvra::commands::workflow
