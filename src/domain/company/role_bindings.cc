// Role skill and workflow bindings.
#include "domain/company/role_bindings.h"

#include <algorithm>

#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "storage/row_table.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace {

using storage::Connection;

// Stores and lists which skills and workflows are bound to a role, over one table for each kind. A
// column map per table supplies the select list and the row reader, so both use the same names.
// Two templates carry the shared work: one runs a filtered query into a vector, the other checks
// the role's tenant, then clears and refills the list inside a transaction. The public replace
// functions add their own insert statement and read the list back after the commit. The get
// functions open the repository themselves and check the role against its tenant before listing.
const storage::RowTable<RoleSkillBinding>& skill_rows() {
  using R = RoleSkillBinding;
  using storage::column;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The tenant, company and time columns are not mapped: queries may filter or sort by
  // them, but they do not reach the record.
  static const storage::RowTable<R> table(
      "role_skill_bindings",
      {column<&R::id>("id"), column<&R::role_id>("role_id"), column<&R::skill_id>("skill_id"),
       column<&R::priority>("priority"), column<&R::created_by>("created_by"),
       column<&R::updated_by>("updated_by"), column<&R::archived_at>("archived_at")});
  return table;
}

// Differs from the skill map in having a trigger mode where that one has a priority. A new member
// needs an entry here to be selected and read.
const storage::RowTable<RoleWorkflowBinding>& workflow_rows() {
  using R = RoleWorkflowBinding;
  using storage::column;
  static const storage::RowTable<R> table(
      "role_workflow_bindings",
      {column<&R::id>("id"), column<&R::role_id>("role_id"),
       column<&R::workflow_id>("workflow_id"), column<&R::trigger_mode>("trigger_mode"),
       column<&R::created_by>("created_by"), column<&R::updated_by>("updated_by"),
       column<&R::archived_at>("archived_at")});
  return table;
}

// The clause passed in must use ?1 for the tenant and ?2 for the role, as those are bound here.
// The label is used for error texts alone. No matching row gives an empty vector, not an error.
template <class Row>
Result<std::vector<Row>> read_bindings(Connection& connection,
                                       const storage::RowTable<Row>& rows,
                                       std::string_view where_order, std::string_view tenant_id,
                                       std::string_view role_id, std::string_view what) {
  auto s = connection.prepare("SELECT " + rows.select_list() + " FROM " +
                              std::string(rows.table()) + " " + std::string(where_order));
  if (!s) return fail("Failed to prepare {} query: {}", what, s.error());
  NUVRA_TRY(s->bind_text(1, tenant_id));
  NUVRA_TRY(s->bind_text(2, role_id));
  std::vector<Row> out;
  while (true) {
    auto step = s->step();
    if (!step) return fail("Failed to query {}: {}", what, step.error());
    if (*step != storage::StepResult::kRow) break;
    // One unreadable row fails the whole call and drops the rows collected so far, so a caller
    // never gets a partial list.
    auto row = rows.read_named(*s);
    if (!row) return fail("Failed to read {}: {}", what, row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// Deletes the role's list and inserts one row per id through `insert`, in one transaction.
template <class Insert>
Status replace_bindings(Connection& connection, std::string_view tenant_id,
                        std::string_view role_id, const std::vector<std::string>& ids,
                        std::string_view table, std::string_view what, Insert insert) {
  // Loaded before anything is changed: the tenant check needs it, and the insert callbacks take
  // the company id from it.
  NUVRA_TRY_LET(CompanyRole role, get_company_role(connection, role_id));
  // Must stay ahead of the delete. The delete filters by tenant too, but without this check the
  // inserts would still add rows for a role of another tenant.
  if (role.tenant_id != tenant_id) return fail("Role does not belong to current tenant");
  auto tx = storage::Transaction::begin(connection);
  if (!tx) return fail("Failed to begin {} transaction: {}", what, tx.error());
  // Wrapped in a lambda so that a failure to prepare, bind or run ends up in one status, which
  // then gets a common error prefix.
  Status cleared = [&]() -> Status {
    // The table name is formatted into the text because SQL cannot bind identifiers; both callers
    // pass a literal. With no condition on the archive time, archived bindings are deleted as
    // well.
    NUVRA_TRY_LET(auto s, connection.prepare(fmt::format(
                              "DELETE FROM {} WHERE tenant_id = ?1 AND role_id = ?2", table)));
    NUVRA_TRY(s.bind_text(1, tenant_id));
    NUVRA_TRY(s.bind_text(2, role_id));
    return s.run();
  }();
  if (!cleared) return fail("Failed to clear {}: {}", what, cleared.error());
  // Taken once, so all rows of one replacement carry the same time.
  const std::string now = now_rfc3339();
  for (std::size_t n = 0; n < ids.size(); ++n) {
    // Position becomes priority in steps of 100: the first id gets 100, the second 200, the third
    // 300. With no ids the loop is skipped and the emptied list is committed. Repeated ids are not
    // merged here.
    Status written = insert(role, ids[n], static_cast<std::int64_t>(n + 1) * 100, now);
    if (!written) return fail("Failed to write {}: {}", what, written.error());
  }
  // Each earlier return leaves without reaching this commit, so the delete and the inserts take
  // effect together.
  if (Status committed = tx->commit(); !committed) {
    return fail("Failed to commit {} transaction: {}", what, committed.error());
  }
  return ok();
}

// Guards the reads that take no tenant argument, by comparing the role's tenant with the one in
// the opened repository's context.
Result<CompanyRole> tenant_role(CompanyRepository& repository, std::string_view role_id) {
  NUVRA_TRY_LET(CompanyRole role, get_company_role(repository.connection, role_id));
  if (role.tenant_id != repository.context.tenant_id) return fail("角色不属于当前租户");
  return role;
}

}  // namespace

// Lets queries written elsewhere use the private column map. Columns are matched by name, so their
// order is free but an alias must equal the mapped name.
Result<RoleSkillBinding> read_role_skill_binding_row(const storage::Statement& row) {
  return skill_rows().read_named(row);
}

Result<RoleWorkflowBinding> read_role_workflow_binding_row(const storage::Statement& row) {
  return workflow_rows().read_named(row);
}

// After a replacement the priorities are distinct, so the result follows the order of the ids
// given; the update time matters for rows sharing a priority.
Result<std::vector<RoleSkillBinding>> list_role_skill_bindings(Connection& connection,
                                                               std::string_view tenant_id,
                                                               std::string_view role_id) {
  return read_bindings(connection, skill_rows(),
                       "WHERE tenant_id = ?1 AND role_id = ?2 AND archived_at IS NULL "
                       "ORDER BY priority ASC, updated_at DESC",
                       tenant_id, role_id, "role skill binding");
}

// Unlike the skill list, this one has no archive filter, so a caller wanting live bindings must
// look at the archive time of each.
Result<std::vector<RoleWorkflowBinding>> list_role_workflow_bindings(Connection& connection,
                                                                     std::string_view tenant_id,
                                                                     std::string_view role_id) {
  return read_bindings(connection, workflow_rows(),
                       "WHERE tenant_id = ?1 AND role_id = ?2 ORDER BY updated_at DESC",
                       tenant_id, role_id, "role workflow binding");
}

Result<std::vector<RoleSkillBinding>> replace_role_skill_bindings(
    Connection& connection, std::string_view tenant_id, std::string_view role_id,
    const std::vector<std::string>& ids, std::string_view acting_user_id) {
  // The callback runs inside the helper's transaction and is done before the helper returns, so
  // capturing the arguments by reference is sound.
  NUVRA_TRY(replace_bindings(
      connection, tenant_id, role_id, ids, "role_skill_bindings", "role skill binding",
      [&](const CompanyRole& role, const std::string& id, std::int64_t priority,
          const std::string& now) -> Status {
        // Parameters 7 and 8 are each used twice: a new row has the same user as creator and
        // updater, and the same creation and update time.
        NUVRA_TRY_LET(auto s, connection.prepare(
                                  "INSERT INTO role_skill_bindings (id, tenant_id, company_id, "
                                  "role_id, skill_id, priority, created_by, updated_by, "
                                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                                  "?7, ?8, ?8)"));
        // Each row gets a fresh id, even for a skill that was already bound, so binding ids do not
        // survive a replacement.
        NUVRA_TRY(s.bind_text(1, new_uuid_v4()));
        NUVRA_TRY(s.bind_text(2, tenant_id));
        NUVRA_TRY(s.bind_text(3, role.company_id));
        NUVRA_TRY(s.bind_text(4, role_id));
        NUVRA_TRY(s.bind_text(5, id));
        NUVRA_TRY(s.bind_int64(6, priority));
        NUVRA_TRY(s.bind_text(7, acting_user_id));
        NUVRA_TRY(s.bind_text(8, now));
        return s.run();
      }));
  // Read from the table after the commit. An error from this line therefore does not mean that the
  // old list is still in place.
  return list_role_skill_bindings(connection, tenant_id, role_id);
}

Result<std::vector<RoleWorkflowBinding>> replace_role_workflow_bindings(
    Connection& connection, std::string_view tenant_id, std::string_view role_id,
    const std::vector<std::string>& ids, std::string_view acting_user_id) {
  NUVRA_TRY(replace_bindings(
      connection, tenant_id, role_id, ids, "role_workflow_bindings", "role workflow binding",
      [&](const CompanyRole& role, const std::string& id, std::int64_t,
          const std::string& now) -> Status {
        // The trigger mode is a literal in the statement, so the user is parameter 6 and the time
        // 7, one lower than in the skill insert.
        NUVRA_TRY_LET(auto s, connection.prepare(
                                  "INSERT INTO role_workflow_bindings (id, tenant_id, "
                                  "company_id, role_id, workflow_id, trigger_mode, created_by, "
                                  "updated_by, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
                                  "?5, 'manual', ?6, ?6, ?7, ?7)"));
        NUVRA_TRY(s.bind_text(1, new_uuid_v4()));
        NUVRA_TRY(s.bind_text(2, tenant_id));
        NUVRA_TRY(s.bind_text(3, role.company_id));
        NUVRA_TRY(s.bind_text(4, role_id));
        NUVRA_TRY(s.bind_text(5, id));
        NUVRA_TRY(s.bind_text(6, acting_user_id));
        NUVRA_TRY(s.bind_text(7, now));
        return s.run();
      }));
  return list_role_workflow_bindings(connection, tenant_id, role_id);
}

Result<std::vector<RoleSkillBinding>> get_role_skill_bindings(std::string_view role_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // The role check comes first so that another tenant's role gives an error; the tenant filter in
  // the query alone would not tell it from a role without bindings.
  NUVRA_TRY_LET(CompanyRole role, tenant_role(repository, role_id));
  return list_role_skill_bindings(repository.connection, repository.context.tenant_id, role.id);
}

Result<std::vector<RoleWorkflowBinding>> get_role_workflow_bindings(std::string_view role_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(CompanyRole role, tenant_role(repository, role_id));
  return list_role_workflow_bindings(repository.connection, repository.context.tenant_id,
                                     role.id);
}

std::vector<std::string> sorted_unique_ids(std::vector<std::string> ids) {
  // Sorting has to come first, since std::unique drops only neighbouring equals: b, a, b becomes
  // a, b, b and then a, b. The caller's order is lost, and a later replacement numbers priorities
  // by the sorted one.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace nuvra::domain::company
