#include "aux_bins/tavrel/media_commands.h"

#include <boost/json.hpp>

#include "aux_bins/tavrel/command_bridge.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;

Result<bj::value> list_jobs(const bj::value& args) {
  NUVRA_TRY_LET(auto query, read_optional_argument<wc::MediaJobListQuery>(args, "query"));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(auto jobs, wc::list_media_jobs(db, query.value_or(wc::MediaJobListQuery{})));
  bj::array out;
  for (const auto& job : jobs) out.push_back(wc::media_job_to_json(job));
  return bj::value(std::move(out));
}

Result<bj::value> get_job(const bj::value& args) {
  NUVRA_TRY_LET(auto id, read_required_argument<std::string>(args, "jobId"));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(auto job, wc::get_media_job(db, id));
  return job ? wc::media_job_to_json(*job) : bj::value(nullptr);
}

// The recovery description is made by the media lifecycle, which this build does not have;
// the job is still looked up so that a wrong id is told apart.
Result<bj::value> get_recovery(const bj::value& args) {
  NUVRA_TRY_LET(auto id, read_required_argument<std::string>(args, "jobId"));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(auto job, wc::get_media_job(db, id));
  if (!job) return fail("media job not found: {}", id);
  return fail("media_recovery_unavailable: the media lifecycle cannot describe recovery yet");
}

}  // namespace

Result<bj::value> run_media_read_command(std::string_view command, const bj::value& args) {
  if (command == "list_media_jobs") return list_jobs(args);
  if (command == "get_media_job") return get_job(args);
  if (command == "get_media_job_recovery") return get_recovery(args);
  return fail("unknown_media_read_command");
}

}  // namespace nuvra::tavrel
