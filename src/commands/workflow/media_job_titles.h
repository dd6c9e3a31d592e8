// Media jobs shown or delivered under their artifact's display title, the string `title` of
// their metadata replaced in place.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

// Jobs without `artifact_id` or without a string metadata `title` are left as they are.
Status apply_media_job_display_titles(
    std::vector<domain::workflow_capabilities::MediaJobRecord>& jobs);

// The trimmed id's job with its display title; nothing when there is no such job.
Result<std::optional<domain::workflow_capabilities::MediaJobRecord>> delivery_media_job_with_title(
    std::string_view job_id);

}  // namespace nuvra::commands::workflow
