/*
 * Answers reads of media jobs for two callers: the command table gets typed records, and the value
 * functions wrap the same record functions and turn the results into JSON. The record functions
 * and the recovery lookup each open the app database for the one call and keep no connection or
 * other state between calls.
 */
#include "commands/workflow/media_job_commands.h"

#include <boost/json.hpp>

#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;

Result<std::vector<wc::MediaJobRecord>> list_media_job_records(
    const std::optional<wc::MediaJobListQuery>& query) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return wc::list_media_jobs(db, query.value_or(wc::MediaJobListQuery{}));
}

Result<std::optional<wc::MediaJobRecord>> get_media_job_record(std::string_view job_id) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return wc::get_media_job(db, job_id);
}

// Keeps the order of the records; an empty listing gives an empty array, not null.
Result<bj::value> list_media_job_values(const std::optional<wc::MediaJobListQuery>& query) {
  NUVRA_TRY_LET(auto jobs, list_media_job_records(query));
  bj::array out;
  for (const auto& job : jobs) out.push_back(wc::media_job_to_json(job));
  return bj::value(std::move(out));
}

// An unknown id is a successful answer of JSON null, unlike the recovery lookup, which fails for
// it.
Result<bj::value> get_media_job_value(std::string_view job_id) {
  NUVRA_TRY_LET(auto job, get_media_job_record(job_id));
  return job ? wc::media_job_to_json(*job) : bj::value(nullptr);
}

Result<MediaRecoveryDescription> get_media_job_recovery(std::string_view job_id) {
  // Declared outside the block so that the job outlives the connection, which is closed before the
  // recovery is described.
  std::optional<wc::MediaJobRecord> job;
  {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    // Only this lookup trims here: " job-1 " finds job-1, while get_media_job_record passes the id
    // on as given.
    NUVRA_TRY_LET(job, wc::get_media_job(db, trim(job_id)));
  }
  if (!job) return fail("media_job_missing");
  return describe_media_job_recovery(*job);
}

// The lambdas take the id as a std::string, the type json_arg reads from "jobId", and pass it on
// as a view that is used only during the call.
Status register_media_job_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(table, "list_media_jobs", "list_media_jobs",
                                         list_media_job_records,
                                         json_arg<std::optional<wc::MediaJobListQuery>>("query")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_media_job", "get_media_job",
      [](const std::string& id) { return get_media_job_record(id); },
      json_arg<std::string>("jobId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_media_job_recovery", "media_recovery_description",
      [](const std::string& id) { return get_media_job_recovery(id); },
      json_arg<std::string>("jobId")));
  return ok();
}

}  // namespace nuvra::commands::workflow
