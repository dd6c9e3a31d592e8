// The artifact sources of personal agents.
#include "domain/personal_agents/artifact_sources.h"

#include <boost/json.hpp>

#include "domain/company/local_tenant.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;

namespace {

std::unexpected<Error> unavailable() { return fail("resident_role_unavailable"); }

// A role id with "_" or "%" must not match other roles' sessions.
std::string like_prefix(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // The backslash is escaped too, because it is the escape character of the query. The id part
    // "a_b" becomes "a\_b".
    if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
    out.push_back(ch);
  }
  // Added after the loop, so this is the one "%" that acts as a wildcard.
  return out + "%";
}

}  // namespace

Result<bj::value> assistant_artifact_sources() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  struct Row {
    std::string id;
    std::string project;
  };
  // Roles are collected first, and the inner block ends their statement before the session queries
  // run on the same connection.
  std::vector<Row> rows;
  {
    auto s = c.prepare(
        "SELECT id, json_extract(config_json, '$.personalAgent.projectId') FROM company_roles "
        "WHERE tenant_id = ?1 AND status = 'active' AND archived_at IS NULL AND "
        "json_valid(config_json) AND json_extract(config_json, '$.personalAgent.purpose') IN "
        "('personal_assistant', 'resident', 'group')");
    if (!s || !s->bind_text(1, ctx.tenant_id)) return unavailable();
    for (;;) {
      auto step = s->step();
      if (!step) return unavailable();
      if (*step != storage::StepResult::kRow) break;
      const storage::ColumnType type = s->column_type(1);
      // No project id in the config just skips the role, whereas a value that is not text, such as
      // a number, fails the whole call below.
      if (type == storage::ColumnType::kNull) continue;
      if (type != storage::ColumnType::kText) return unavailable();
      const std::string project = s->column_text(1);
      if (is_blank(project)) continue;
      rows.push_back({s->column_text(0), project});
    }
  }
  bj::array out;
  for (const Row& row : rows) {
    // The id of the role's default session; its other conversations add ":c:" and a suffix to it.
    const std::string exact = "personal-agent:" + row.id;
    // A thread without a last message is ranked by when it was updated.
    auto s = c.prepare(
        "SELECT thread_id FROM chat_threads WHERE thread_id = ?1 OR thread_id LIKE ?2 ESCAPE '\\' "
        "ORDER BY COALESCE(last_message_at, updated_at) DESC LIMIT ?3");
    // The ":c:" is part of the prefix, so role "a" does not pick up the sessions of role "ab".
    if (!s || !s->bind_text(1, exact) || !s->bind_text(2, like_prefix(exact + ":c:")) ||
        !s->bind_int64(3, 8)) {
      return unavailable();
    }
    bj::array sessions;
    for (;;) {
      auto step = s->step();
      if (!step) return unavailable();
      if (*step != storage::StepResult::kRow) break;
      sessions.emplace_back(s->column_text(0));
    }
    // The id is returned even when no such thread is stored, so the list is never empty.
    if (sessions.empty()) sessions.emplace_back(exact);
    out.push_back(bj::object{
        {"roleId", row.id}, {"projectId", row.project}, {"sessionIds", std::move(sessions)}});
  }
  return bj::value(std::move(out));
}

}  // namespace nuvra::domain::personal_agents
