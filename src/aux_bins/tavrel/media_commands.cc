/*
 * Answers three media job reads by name: the matching branch takes its arguments from the JSON
 * call, asks the workflow commands for the job data and returns ordered JSON. A failed argument
 * read returns before the workflow command is called, and nothing is kept between calls.
 */
#include "aux_bins/tavrel/media_commands.h"

#include <boost/json.hpp>

#include "aux_bins/tavrel/command_bridge.h"
#include "commands/workflow/media_job_commands.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;
namespace cw = commands::workflow;

// The bridge reads the arguments by its own rules, then runs the desktop's bodies.
Result<bj::value> list_jobs(const bj::value& args, const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto query, read_optional_argument<wc::MediaJobListQuery>(args, "query", doubled));
  return cw::list_media_job_values(query);
}

Result<bj::value> get_job(const bj::value& args) {
  NUVRA_TRY_LET(auto id, read_required_argument<std::string>(args, "jobId"));
  return cw::get_media_job_value(id);
}

// Returns ordered JSON itself, where the other two readers return a plain value that the
// dispatcher still has to convert with as_ordered.
Result<OrderedJson> get_recovery(const bj::value& args) {
  NUVRA_TRY_LET(auto id, read_required_argument<std::string>(args, "jobId"));
  return as_ordered(cw::get_media_job_recovery(id));
}

}  // namespace

Result<OrderedJson> run_media_read_command(std::string_view command, const bj::value& args,
                                           const DoubledKeyText& doubled) {
  if (command == "list_media_jobs") return as_ordered(list_jobs(args, doubled));
  if (command == "get_media_job") return as_ordered(get_job(args));
  if (command == "get_media_job_recovery") return get_recovery(args);
  return fail("unknown_media_read_command");
}

}  // namespace nuvra::tavrel
