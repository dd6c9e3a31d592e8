#include "aux_bins/tavrel/media_commands.h"

#include <boost/json.hpp>

#include "aux_bins/tavrel/command_bridge.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "utils/record.h"

namespace nuvra::tavrel {

// The bridge's form of the listing query: camelCase keys, each optional.
struct BridgeMediaJobQuery {
  std::optional<std::string> project_id, capability_id, run_id, kind, status;
  std::optional<std::int64_t> limit;
};
NUVRA_RECORD(BridgeMediaJobQuery, "MediaJobListQuery", field("projectId", &T::project_id),
             field("capabilityId", &T::capability_id), field("runId", &T::run_id),
             field("kind", &T::kind), field("status", &T::status), field("limit", &T::limit))

namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;

Result<bj::value> list_jobs(const bj::value& args) {
  NUVRA_TRY_LET(auto read, read_optional_argument<BridgeMediaJobQuery>(args, "query"));
  const BridgeMediaJobQuery q = read.value_or(BridgeMediaJobQuery{});
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(auto jobs, wc::list_media_jobs(db, {q.project_id, q.capability_id, q.run_id, q.kind,
                                                    q.status, q.limit}));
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
