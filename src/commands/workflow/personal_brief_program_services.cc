#include "commands/workflow/personal_brief_program_services.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

#include "domain/company/personal_agent_scope.h"
#include "domain/scheduled_tasks/work_pack_runs.h"
#include "utils/json_reader.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wp = domain::scheduled_tasks;

constexpr std::string_view kProjectionUnavailable =
    "personal_brief_conversation_projection_unavailable";

Result<bj::value> read_json_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec)
    return fail(std::string(kProjectionUnavailable));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return fail(std::string(kProjectionUnavailable));
  auto parsed = json::parse(text.str());
  if (!parsed) return fail(std::string(kProjectionUnavailable));
  return std::move(*parsed);
}

const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bj::value copied_or_null(const bj::value* v) { return v ? *v : bj::value(nullptr); }

}  // namespace

Status ProgramPersonalAgentServices::check_personal_agent_role_scope(
    storage::Connection& c, const std::optional<std::string>& project_id,
    const std::optional<std::string>& role_id, bool) const {
  return domain::company::check_personal_agent_role_scope(
      c, project_id.value_or(""), role_id.value_or(""),
      domain::company::MemberAction::kStartExecution);
}

Result<std::string> ProgramPersonalAgentServices::get_personal_agent_session(
    std::string_view project_id, std::string_view role_id) const {
  return domain::company::get_personal_agent_session(project_id, role_id);
}

// The brief's facts live beside its manifest: the manifest's own "coverage", "observedAt" and
// "messageCount" when it carries them, else the brief record in its data file; the items are
// the data file's.
Result<bj::object> ProgramPersonalAgentServices::read_personal_brief_projection_summary(
    const fs::path& manifest_path) const {
  NUVRA_TRY_LET(bj::value manifest, read_json_file(manifest_path));
  std::string data_name = "data.json";
  const bj::value* document = member(manifest, "document");
  const bj::value* data_path = document ? member(*document, "dataPath") : nullptr;
  if (data_path && data_path->is_string()) data_name = std::string(data_path->get_string());
  const fs::path data_file = manifest_path.parent_path() / data_name;
  if (fs::path(data_name).is_absolute() || data_name.find("..") != std::string::npos)
    return fail(std::string(kProjectionUnavailable));
  NUVRA_TRY_LET(bj::value data, read_json_file(data_file));
  const bj::value* items = member(data, "items");
  const bj::value* facts = member(data, "brief");
  const bj::value& source = member(manifest, "coverage") ? manifest : facts ? *facts : manifest;
  const bj::value* coverage = member(source, "coverage");
  if (!coverage || !coverage->is_string() || !items || !items->is_array())
    return fail(std::string(kProjectionUnavailable));
  return bj::object{{"coverage", *coverage},
                    {"observedAt", copied_or_null(member(source, "observedAt"))},
                    {"messageCount", copied_or_null(member(source, "messageCount"))},
                    {"itemCount", items->get_array().size()}};
}

const PersonalAgentServices& program_personal_agent_services() {
  static const ProgramPersonalAgentServices services;
  return services;
}

Result<std::optional<BriefWorkPackInstance>>
ProgramBriefWorkPackServices::work_pack_instance_for_run(storage::Connection& c,
                                                         std::string_view workflow_run_id) const {
  using Found = std::optional<BriefWorkPackInstance>;
  NUVRA_TRY_LET(std::optional<std::string> instance_id,
                wp::work_pack_instance_of_workflow_run(c, workflow_run_id));
  if (!instance_id) return Found();
  NUVRA_TRY_LET(wp::WorkPackInstanceRow row, wp::get_work_pack_instance(c, *instance_id));
  BriefWorkPackInstance out;
  out.id = row.id;
  out.work_pack_id = row.work_pack_id;
  out.project_id = row.project_id.value_or("");
  out.role_id = row.role_id.value_or("");
  out.workflow_id = row.workflow_id.value_or("");
  out.status = row.status;
  out.archived_at = row.archived_at;
  out.runtime_snapshot = row.runtime_snapshot;
  out.work_pack_snapshot = wp::build_work_pack_snapshot(row);
  return Found(std::move(out));
}

const BriefWorkPackServices& program_brief_work_pack_services() {
  static const ProgramBriefWorkPackServices services;
  return services;
}

BriefExecutionServices program_brief_execution_services() {
  return BriefExecutionServices{&program_brief_work_pack_services(),
                                &program_personal_agent_services()};
}

}  // namespace nuvra::commands::workflow
