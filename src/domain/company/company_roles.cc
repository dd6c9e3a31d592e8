// Company roles store.
#include "domain/company/company_roles.h"

#include <algorithm>
#include <functional>

#include "domain/company/company_schema.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

using storage::Connection;
using storage::Statement;
using storage::StepResult;

namespace {

// One statement; the read-back follows on the same connection.
Status write_role(Connection& connection, std::string_view sql, std::string_view failure,
                  const std::function<Status(Statement&)>& bind) {
  // Stores and reads company roles on a connection that the caller supplies, and puts a prefix
  // naming the operation before storage errors. Each write goes through write_role and is then
  // read back with get_company_role, so callers receive the row as the table holds it. The listing
  // with binding counts builds on the plain listing and adds counting queries for each role. No
  // transaction is opened here, so a caller that needs several of these calls to succeed or fail
  // together has to open one itself.
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare(sql));
    NUVRA_TRY(bind(s));
    return s.run();
  };
  // Prepare, bind and run failures all get the same prefix, for example "Failed to create company
  // role: UNIQUE ..." when the slug is taken.
  if (Status s = run(); !s) return fail("{}{}", failure, s.error());
  return ok();
}

}  // namespace

// The id alone selects the row; tenant and company are not part of the condition, unlike in the
// listing. A missing row is an error rather than an empty result, and the updates below rely on
// that to notice an unknown id.
Result<CompanyRole> get_company_role(storage::Connection& connection, std::string_view role_id) {
  auto read = [&]() -> Result<CompanyRole> {
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT * FROM company_roles WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, role_id));
    NUVRA_TRY(storage::step_to_row(s));
    return map_company_role_row(s);
  };
  auto role = read();
  if (!role) return fail("Failed to read company role: {}", role.error());
  return role;
}

Result<std::vector<CompanyRole>> list_company_roles(storage::Connection& connection,
                                                    std::string_view tenant_id,
                                                    const CompanyRoleListQuery& query) {
  std::string sql = "SELECT * FROM company_roles WHERE tenant_id = ?1 AND archived_at IS NULL";
  // Holds pointers into the query's own strings, which stay valid because the query outlives the
  // binding below.
  std::vector<const std::string*> values;
  auto filter = [&](const std::optional<std::string>& value, std::string_view clause) {
    // Blank only decides whether a filter is dropped. A kept value is not trimmed, so " active" is
    // searched with its space and matches nothing.
    if (!value || is_blank(*value)) return;
    // ?1 is the tenant, so the first kept filter becomes ?2. With only company_id and status set,
    // the text gains "company_id = ?2" and "status = ?3", and the limit becomes ?4. The number is
    // taken before the value is pushed; swapping the two lines would shift every parameter by one.
    sql += fmt::format("{}{}", clause, values.size() + 2);
    values.push_back(&*value);
  };
  filter(query.role_template_id, " AND role_template_id = ?");
  filter(query.source_draft_id, " AND source_draft_id = ?");
  filter(query.company_id, " AND company_id = ?");
  filter(query.status, " AND status = ?");
  // Roles with an equal updated_at come in no fixed order.
  sql += fmt::format(" ORDER BY updated_at DESC LIMIT ?{}", values.size() + 2);
  // No limit means 50, zero is raised to 1, and there is no upper bound: 200 stays 200.
  const std::int64_t limit =
      query.limit ? std::max<std::uint32_t>(*query.limit, 1) : kDefaultCompanyRoleLimit;

  auto s = connection.prepare(sql);
  if (!s) return fail("Failed to prepare company role query: {}", s.error());
  auto bind = [&]() -> Status {
    NUVRA_TRY(s->bind_text(1, tenant_id));
    int n = 2;
    // The values are bound in the order in which their clauses were appended. After the loop n
    // equals values.size() + 2, the number given to LIMIT.
    for (const std::string* value : values) NUVRA_TRY(s->bind_text(n++, *value));
    return s->bind_int64(n, limit);
  };
  if (Status b = bind(); !b) return fail("Failed to query company role: {}", b.error());
  return storage::collect_rows(*s, map_company_role_row,
                               "Failed to query company role: ", "Failed to read company role: ");
}

Result<CompanyRole> create_company_role(storage::Connection& connection,
                                        const NewCompanyRole& input) {
  // The id is made before the insert so that the read-back can find the new row.
  const std::string id = new_uuid_v4();
  const auto& rows = company_role_rows();
  NUVRA_TRY(write_role(connection, rows.insert_sql(),
                       "Failed to create company role: ", [&](Statement& s) -> Status {
                         // One clock reading serves both timestamps, so a new role has equal
                         // created_at and updated_at.
                         const std::string now = now_rfc3339();
                         return rows.bind(
                             s, CompanyRole{.id = id,
                                            .tenant_id = input.tenant_id,
                                            .company_id = input.company_id,
                                            .reports_to_role_id = input.reports_to_role_id,
                                            .role_template_id = input.role_template_id,
                                            .source_draft_id = input.source_draft_id,
                                            .slug = input.slug,
                                            .title = input.title,
                                            .summary = input.summary,
                                            .mission_md = input.mission_md,
                                            .operating_rules_md = input.operating_rules_md,
                                            .success_metrics_md = input.success_metrics_md,
                                            .headcount_mode = input.headcount_mode,
                                            .status = input.status,
                                            .config_json = input.config_json,
                                            .created_by = input.created_by,
                                            .updated_by = input.updated_by,
                                            .created_at = now,
                                            .updated_at = now,
                                            .archived_at = std::nullopt});
                       }));
  return get_company_role(connection, id);
}

// The status is not validated here. Only the exact text "archived" sets the archive time; any
// other text, "Archived" included, clears it.
Result<CompanyRole> set_company_role_status(storage::Connection& connection,
                                            std::string_view role_id, std::string_view status,
                                            std::string_view acting_user_id) {
  // The right-hand sides see the row as it was before the update, so COALESCE finds an earlier
  // archive time and keeps it. Archived at 10:00:00 and again at 10:00:01, a role keeps 10:00:00
  // in archived_at while updated_at moves to 10:00:01.
  NUVRA_TRY(write_role(
      connection,
      "UPDATE company_roles SET status = ?2, updated_by = ?3, updated_at = ?4, archived_at = "
      "CASE WHEN ?2 = 'archived' THEN COALESCE(archived_at, ?4) ELSE NULL END WHERE id = ?1",
      "Failed to update company role status: ", [&](Statement& s) -> Status {
        NUVRA_TRY(s.bind_text(1, role_id));
        NUVRA_TRY(s.bind_text(2, status));
        NUVRA_TRY(s.bind_text(3, acting_user_id));
        return s.bind_text(4, now_rfc3339());
      }));
  // An UPDATE that matches no row still succeeds, so an unknown id is reported by this read and
  // carries the read's prefix, not the update's.
  return get_company_role(connection, role_id);
}

// Replaces all five texts together, so a caller changing one must pass the others' current values.
// The slug is left alone: a renamed role keeps the one it was created with. Lengths are not
// checked here.
Result<CompanyRole> update_company_role_content(
    storage::Connection& connection, std::string_view role_id, std::string_view title,
    std::string_view summary, std::string_view mission_md, std::string_view operating_rules_md,
    std::string_view success_metrics_md, std::string_view acting_user_id) {
  NUVRA_TRY(write_role(
      connection,
      "UPDATE company_roles SET title = ?2, summary = ?3, mission_md = ?4, operating_rules_md = "
      "?5, success_metrics_md = ?6, updated_by = ?7, updated_at = ?8 WHERE id = ?1",
      "Failed to update company role content: ", [&](Statement& s) -> Status {
        NUVRA_TRY(s.bind_text(1, role_id));
        NUVRA_TRY(s.bind_text(2, title));
        NUVRA_TRY(s.bind_text(3, summary));
        NUVRA_TRY(s.bind_text(4, mission_md));
        NUVRA_TRY(s.bind_text(5, operating_rules_md));
        NUVRA_TRY(s.bind_text(6, success_metrics_md));
        NUVRA_TRY(s.bind_text(7, acting_user_id));
        return s.bind_text(8, now_rfc3339());
      }));
  return get_company_role(connection, role_id);
}

// Changes only the link; nothing is copied from the template here. An empty optional removes the
// link.
Result<CompanyRole> set_company_role_template(storage::Connection& connection,
                                              std::string_view role_id,
                                              const std::optional<std::string>& role_template_id,
                                              std::string_view acting_user_id) {
  NUVRA_TRY(write_role(connection,
                       "UPDATE company_roles SET role_template_id = ?2, updated_by = ?3, "
                       "updated_at = ?4 WHERE id = ?1",
                       "Failed to update company role template: ", [&](Statement& s) -> Status {
                         NUVRA_TRY(s.bind_text(1, role_id));
                         NUVRA_TRY(storage::bind_optional_text(s, 2, role_template_id));
                         NUVRA_TRY(s.bind_text(3, acting_user_id));
                         return s.bind_text(4, now_rfc3339());
                       }));
  return get_company_role(connection, role_id);
}

// Stores the superior as given, without looking for self-reporting or cycles, so callers must have
// ruled those out. An empty optional detaches the role.
Result<CompanyRole> set_company_role_reporting(storage::Connection& connection,
                                               std::string_view role_id,
                                               const std::optional<std::string>& reports_to_role_id,
                                               std::string_view acting_user_id) {
  NUVRA_TRY(write_role(connection,
                       "UPDATE company_roles SET reports_to_role_id = ?2, updated_by = ?3, "
                       "updated_at = ?4 WHERE id = ?1",
                       "Failed to update company role reporting: ", [&](Statement& s) -> Status {
                         NUVRA_TRY(s.bind_text(1, role_id));
                         NUVRA_TRY(storage::bind_optional_text(s, 2, reports_to_role_id));
                         NUVRA_TRY(s.bind_text(3, acting_user_id));
                         return s.bind_text(4, now_rfc3339());
                       }));
  return get_company_role(connection, role_id);
}

namespace {

// Expects a COUNT query whose only parameter is the role id. Such a query yields one row even when
// nothing matches, so no bindings gives 0 rather than the error for a missing row.
Result<std::uint32_t> count_bindings(storage::Connection& connection, std::string_view sql,
                                     std::string_view role_id, std::string_view failure) {
  auto counted = [&]() -> Result<std::uint32_t> {
    NUVRA_TRY_LET(auto s, connection.prepare(sql));
    NUVRA_TRY(s.bind_text(1, role_id));
    NUVRA_TRY(storage::step_to_row(s));
    const std::int64_t n = s.column_int64(0);
    // Guards the conversion to unsigned, where -1 would turn into 4294967295.
    return n < 0 ? 0u : static_cast<std::uint32_t>(n);
  };
  auto n = counted();
  if (!n) return fail("{}{}", failure, n.error());
  return n;
}

}  // namespace

Result<std::vector<CompanyRoleListItem>> list_company_roles_with_binding_counts(
    storage::Connection& connection, std::string_view tenant_id, std::string_view company_id,
    CompanyRoleListQuery query) {
  // Must come before the listing, as it overrides whatever company the query named. The id must
  // not be blank: list_company_roles ignores blank filters and would return roles of the tenant's
  // other companies too.
  query.company_id = std::string(company_id);
  NUVRA_TRY_LET(std::vector<CompanyRole> roles, list_company_roles(connection, tenant_id, query));
  std::vector<CompanyRoleListItem> out;
  if (roles.empty()) return out;
  // Preparing a SELECT on a missing table fails, so both tables are looked up once before the
  // loop. Without its table a count keeps its initial 0.
  NUVRA_TRY_LET(bool skills, storage::table_exists(connection, "role_skill_bindings"));
  NUVRA_TRY_LET(bool workflows, storage::table_exists(connection, "role_workflow_bindings"));
  for (CompanyRole& role : roles) {
    // The role is moved into the entry, so from here on its id must be read from entry.role.
    CompanyRoleListItem entry{std::move(role)};
    if (skills) {
      // A failed count ends the whole listing with an error instead of leaving a 0 that looks
      // real. With the default limit of 50 roles the loop runs up to 100 counting queries.
      NUVRA_TRY_ASSIGN(entry.skills_count,
                       count_bindings(connection,
                                      "SELECT COUNT(1) FROM role_skill_bindings WHERE role_id = "
                                      "?1 AND archived_at IS NULL",
                                      entry.role.id, "Failed to count role skill binding: "));
    }
    if (workflows) {
      NUVRA_TRY_ASSIGN(
          entry.workflows_count,
          count_bindings(connection,
                         "SELECT COUNT(1) FROM role_workflow_bindings WHERE role_id = ?1",
                         entry.role.id, "Failed to count role workflow binding: "));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace nuvra::domain::company
