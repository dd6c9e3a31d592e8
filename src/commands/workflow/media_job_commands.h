// The media job reads the interface follows image and video generation with: the listing, one
// job, and what can be done to recover a job's output. tavrel's bridge runs the same bodies.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/workflow/media_recovery.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

// The job records; no query lists 80, newest first.
Result<std::vector<domain::workflow_capabilities::MediaJobRecord>> list_media_job_records(
    const std::optional<domain::workflow_capabilities::MediaJobListQuery>& query);
// The job record, or none when no job has the id.
Result<std::optional<domain::workflow_capabilities::MediaJobRecord>> get_media_job_record(
    std::string_view job_id);
// The same as free values, for tavrel's bridge.
Result<boost::json::value> list_media_job_values(
    const std::optional<domain::workflow_capabilities::MediaJobListQuery>& query);
Result<boost::json::value> get_media_job_value(std::string_view job_id);
// The job's recovery description; "media_job_missing" for an id (trimmed) that names no job.
// The desktop answers it in the record's key order.
Result<MediaRecoveryDescription> get_media_job_recovery(std::string_view job_id);

// list_media_jobs (query, optional), get_media_job (jobId), get_media_job_recovery (jobId).
Status register_media_job_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::workflow
