// Personal-agent roles from the company store, their settings, and the job queue.
#include "commands/skills/practices/personal_agents.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"

namespace nuvra::commands::skills::practices {

namespace bj = boost::json;
namespace pa = domain::personal_agents;

namespace {

// The personal-agent purpose of a role row, or null when config_json is not JSON.
constexpr std::string_view kPurposeSql =
    "CASE WHEN json_valid(r.config_json) THEN json_extract(r.config_json, "
    "'$.personalAgent.purpose') END";

// The personal agents' one job queue.
class QueuedPersonalAgentJobs final : public PersonalAgentJobs {
 public:
  bool available() const override { return true; }
  Status enqueue_personal_agent_job(const PersonalAgentJobRequest& request) const override {
    // The job the queue gives back is dropped, because the interface promises only a Status; a
    // failure to queue is returned by the macro. The request carries no inbox task, so that field
    // is set to none.
    NUVRA_TRY_LET(auto job, pa::enqueue_personal_agent_job(pa::PersonalAgentJobRequest{
                                .role_id = request.role_id,
                                .source = request.source,
                                .source_ref = request.source_ref,
                                .idempotency_key = request.idempotency_key,
                                .request_text = request.request_text,
                                .inbox_task_id = std::nullopt}));
    (void)job;
    return ok();
  }
};

}  // namespace

Result<std::vector<PersonalAgentRole>> list_personal_agent_roles(storage::Connection& db) {
  // json_extract raises an error on malformed JSON, which would fail the whole listing. The
  // json_valid guard in kPurposeSql turns such a row's purpose into NULL, which IN does not match,
  // so only that row drops out.
  auto statement = db.prepare(fmt::format(
      "SELECT r.id, r.config_json FROM company_roles r JOIN tenants t ON t.id = r.tenant_id "
      "WHERE t.slug = 'local-default' AND r.status = 'active' AND r.archived_at IS NULL AND "
      "{} IN ('personal_assistant', 'resident', 'group')",
      kPurposeSql));
  if (!statement) return fail("resident_role_unavailable");
  std::vector<PersonalAgentRole> out;
  for (;;) {
    auto step = statement->step();
    // An error partway discards the roles gathered so far, so a caller never takes a partial list
    // for the full one.
    if (!step) return fail("resident_role_unavailable");
    if (*step != storage::StepResult::kRow) break;
    PersonalAgentRole role;
    role.id = statement->column_text(0);
    auto config = json::parse(statement->column_text(1));
    // SQLite's json_valid and this parser are separate judges. A row that passes the first and
    // fails the second is still listed, with a null config.
    role.config = config ? std::move(*config) : bj::value(nullptr);
    out.push_back(std::move(role));
  }
  return out;
}

bool practice_review_enabled(const bj::value& config) {
  return pa::practice_review_enabled(config);
}

bool project_practice_review_enabled(const bj::value& config) {
  return pa::practice_review_projects_enabled(config);
}

bool is_personal_agent_paused(const bj::value& config) {
  return pa::is_personal_agent_paused(config);
}

std::string personal_agent_purpose(const bj::value& config) {
  // Each step tolerates absence: no agent object, no purpose key or a purpose that is not a string
  // all end in the empty string.
  const bj::object* agent = pa::personal_agent_object(config);
  const bj::value* purpose = agent ? agent->if_contains("purpose") : nullptr;
  return purpose && purpose->is_string() ? std::string(purpose->get_string()) : std::string();
}

Result<PersonalAgentRole> resolve_personal_agent_role(const std::optional<std::string>& role_id) {
  NUVRA_TRY_LET(pa::PersonalAgentScope scope, pa::resolve_personal_agent_role(role_id));
  // Only the role's id and configuration are kept; they are moved out because scope is a local
  // that ends here.
  return PersonalAgentRole{std::move(scope.role.id), std::move(scope.role.config_json)};
}

Result<PersonalAgentRole> load_personal_assistant_role() {
  NUVRA_TRY_LET(pa::PersonalAgentScope scope, pa::ensure_default_personal_assistant());
  return PersonalAgentRole{std::move(scope.role.id), std::move(scope.role.config_json)};
}

const PersonalAgentJobs& personal_agent_jobs() {
  // Allocated once on first use and never deleted, so the returned reference stays valid even
  // while other static objects are being destroyed at exit.
  static auto& standin = *new QueuedPersonalAgentJobs();
  return platform::current_or<PersonalAgentJobs>(standin);
}

}  // namespace nuvra::commands::skills::practices
