// Small app.db lookups several features share.
#include "storage/neighbour_lookups.h"

#include <boost/json/object.hpp>

#include "storage/app_database.h"
#include "storage/rows.h"

namespace nuvra::storage {

// Answers small questions about tenants, threads and grants with single-row SELECTs that change
// nothing. The tenant and candidate lookups use the caller's connection, while the thread lookup
// opens its own. They differ in how failure comes out: the tenant fallback turns it into none, the
// candidate check into a refusal, and the other two return an error.
std::optional<std::string> local_default_tenant_fallback(
    const std::optional<std::string>& tenant_id, Connection& c) {
  if (tenant_id) return tenant_id;
  auto s = c.prepare("SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1");
  if (!s) return std::nullopt;
  auto r = s->step();
  if (!r || *r != StepResult::kRow) return std::nullopt;
  return optional_text(*s, 0);
}

// An empty table gives no row and so none, while a failing prepare or step is returned as the
// error.
Result<std::optional<std::string>> oldest_tenant_id(Connection& c) {
  NUVRA_TRY_LET(Statement s, c.prepare("SELECT id FROM tenants ORDER BY created_at ASC LIMIT 1"));
  NUVRA_TRY_LET(StepResult r, s.step());
  if (r != StepResult::kRow) return std::optional<std::string>();
  return optional_text(s, 0);
}

Result<std::optional<PersonalAgentThread>> read_personal_agent_thread(std::string_view thread_id) {
  NUVRA_TRY_LET(Connection c, open_app_database());
  // Gathers every failure of the read in one result, so that a single check below can replace them
  // all with one code. The opening error has already been returned by then.
  auto read = [&]() -> Result<std::optional<PersonalAgentThread>> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("SELECT t.project_id, EXISTS (SELECT 1 FROM chat_runs r WHERE "
                            "r.thread_id = t.thread_id) FROM chat_threads t WHERE t.thread_id = "
                            "?1 LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, thread_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<PersonalAgentThread>();
    PersonalAgentThread out;
    out.project_id = optional_text(s, 0);
    // EXISTS yields 0 or 1 and never NULL, so the column needs no null check.
    out.has_runs = s.column_int64(1) != 0;
    return std::optional<PersonalAgentThread>(std::move(out));
  };
  auto thread = read();
  if (!thread) return fail("personal_agent_session_unavailable");
  return thread;
}

bool personal_agent_candidate_usable(const PersonalAgentCandidate& candidate,
                                     Connection* connection) {
  if (candidate.kind == "memory_candidate") return true;
  // Metadata that is not an object gives a null pointer here and falls through to the grant rules.
  if (const boost::json::object* meta = candidate.metadata.if_object()) {
    const boost::json::value* management = meta->if_contains("management");
    if (management && management->is_string() &&
        management->get_string() == "explicit_user_managed") {
      return true;
    }
  }
  // Without a grant the instance alone decides: neither is usable, an instance such as "i1" with
  // no grant is not.
  if (!candidate.grant_id) return !candidate.instance_id;
  if (connection == nullptr) return false;
  auto s = connection->prepare(
      "SELECT status FROM app_connection_grants WHERE id = ?1 AND instance_id = ?2");
  if (!s || !s->bind_text(1, *candidate.grant_id)) return false;
  // A candidate without an instance binds NULL, which no grant row matches.
  if (candidate.instance_id ? !s->bind_text(2, *candidate.instance_id) : !s->bind_null(2)) {
    return false;
  }
  auto r = s->step();
  if (!r || *r != StepResult::kRow) return false;
  // The type is checked first, so a NULL status is refused without being read as text.
  return s->column_type(0) == ColumnType::kText && s->column_text(0) == "active";
}

}  // namespace nuvra::storage
