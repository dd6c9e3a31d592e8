// Budget policies.
#include "domain/company/budget_policies.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/live_rows.h"
#include "storage/migrations.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace {

using storage::Connection;

// project_id belongs to a later step in the old numbering; no database has this table
// without it, so it is created with it.
constexpr std::string_view kBudgetPolicies = R"sql(
CREATE TABLE IF NOT EXISTS budget_policies (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  company_id TEXT NOT NULL REFERENCES companies(id),
  scope_kind TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  period_kind TEXT NOT NULL,
  currency TEXT NOT NULL,
  hard_limit_minor INTEGER NOT NULL,
  soft_limit_minor INTEGER,
  action_on_soft_limit TEXT NOT NULL,
  action_on_hard_limit TEXT NOT NULL,
  status TEXT NOT NULL,
  rules_json TEXT NOT NULL DEFAULT '{}',
  created_by TEXT NOT NULL REFERENCES users(id),
  updated_by TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  project_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_budget_policies_company_scope
  ON budget_policies(company_id, scope_kind, scope_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_budget_policies_company_project_updated
  ON budget_policies(company_id, project_id, updated_at DESC);
)sql";

// The script creates its table and indexes with IF NOT EXISTS, so running it where they already
// exist leaves them as they are. A column added to the CREATE TABLE text alone would therefore not
// reach an existing table.
constexpr std::array<storage::Migration, 1> kBudgetMigrations = {{
    {100, "0010_budget_policies_approval_records", kBudgetPolicies, nullptr},
}};

// One mapping from column names to members serves the insert, the single read and the list, so a
// new column needs an entry here as well as in the SQL and the struct. The table is built on the
// first call and lives until the program ends, which keeps the returned reference valid.
// rules_json has its own reader: stored text that is not JSON, such as 'x', comes back as an empty
// object instead of failing the row.
const storage::RowTable<BudgetPolicy>& policy_rows() {
  using R = BudgetPolicy;
  using storage::column;
  static const storage::RowTable<R> table(
      "budget_policies",
      {
          column<&R::id>("id"),
          column<&R::tenant_id>("tenant_id"),
          column<&R::company_id>("company_id"),
          column<&R::project_id>("project_id"),
          column<&R::scope_kind>("scope_kind"),
          column<&R::scope_id>("scope_id"),
          column<&R::period_kind>("period_kind"),
          column<&R::currency>("currency"),
          column<&R::hard_limit_minor>("hard_limit_minor"),
          column<&R::soft_limit_minor>("soft_limit_minor"),
          column<&R::action_on_soft_limit>("action_on_soft_limit"),
          column<&R::action_on_hard_limit>("action_on_hard_limit"),
          column<&R::status>("status"),
          storage::json_or_empty_object<&R::rules_json>("rules_json"),
          column<&R::created_by>("created_by"),
          column<&R::updated_by>("updated_by"),
          column<&R::created_at>("created_at"),
          column<&R::updated_at>("updated_at"),
          column<&R::archived_at>("archived_at"),
      });
  return table;
}

}  // namespace

Status register_budget_policy_migrations() {
  return storage::register_app_migrations(kBudgetMigrations);
}

Result<BudgetPolicy> get_budget_policy(Connection& connection, std::string_view id) {
  // The lambda catches the early returns of the NUVRA_TRY macros, so a failed prepare, bind, step
  // or decode gets the same prefix below. An id without a row fails in the step with "Query
  // returned no rows". The lookup is by id alone: it filters on neither tenant nor archive stamp,
  // so archived policies can be read too.
  auto policy = [&]() -> Result<BudgetPolicy> {
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT * FROM budget_policies WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(storage::step_to_row(s));
    // Columns are found by name, as SELECT * returns them in table order: project_id is last there
    // but fourth in the mapping.
    return policy_rows().read_named(s);
  }();
  if (!policy) return fail("Failed to read budget policy: {}", policy.error());
  return policy;
}

// The row is taken by value, so the id and stamps set here do not show in the caller's copy.
// Status, limits and scope are stored without a check of their own; a company that does not exist
// is refused by the foreign key.
Result<BudgetPolicy> create_budget_policy(Connection& connection, BudgetPolicy row) {
  row.id = new_uuid_v4();
  // One clock reading fills both fields, so a new row has equal stamps.
  row.created_at = row.updated_at = now_rfc3339();
  // Cleared whatever the status says. A row created with status "archived" has no stamp and still
  // appears in lists, which go by the stamp.
  row.archived_at.reset();
  NUVRA_TRY(insert_live_row(connection, policy_rows(), row, "Failed to create budget policy: "));
  // Reads the row back, so the caller gets what the database holds.
  return get_budget_policy(connection, row.id);
}

Result<std::vector<BudgetPolicy>> list_budget_policies(Connection& connection,
                                                       std::string_view tenant_id,
                                                       const BudgetPolicyListQuery& query) {
  // The filters point at the members of query, which must outlive this call. An absent or blank
  // filter does not narrow the list. Without a limit at most 50 rows come back, and a limit of 0
  // still gives 1.
  return list_live_rows(connection, policy_rows(), tenant_id,
                        {{"company_id", &query.company_id},
                         {"project_id", &query.project_id},
                         {"scope_kind", &query.scope_kind},
                         {"scope_id", &query.scope_id},
                         {"status", &query.status}},
                        query.limit, "budget policy");
}

Result<BudgetPolicy> write_budget_policy_status(Connection& connection, std::string_view id,
                                                std::string_view status,
                                                std::string_view acting_user_id) {
  // The status is written as given; change_budget_policy_status checks it before it calls this.
  Status written = [&]() -> Status {
    // ?4 is both the update time and the possible archive stamp, so a first archiving sets the two
    // equal. COALESCE keeps an earlier stamp: archived at 10:00:00 and again at 10:00:03,
    // archived_at stays at 10:00:00 while updated_at moves. Going back to "active" keeps the stamp
    // too, so the policy stays out of the live list.
    NUVRA_TRY_LET(auto s, connection.prepare(
                              "UPDATE budget_policies SET status = ?2, updated_by = ?3, "
                              "updated_at = ?4, archived_at = CASE WHEN ?2 = 'archived' THEN "
                              "COALESCE(archived_at, ?4) ELSE archived_at END WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, status));
    NUVRA_TRY(s.bind_text(3, acting_user_id));
    NUVRA_TRY(s.bind_text(4, now_rfc3339()));
    return s.run();
  }();
  if (!written) return fail("Failed to update budget policy status: {}", written.error());
  // An UPDATE that matches no row is not an error in SQLite, so an unknown id shows up only here,
  // with the "Failed to read" prefix.
  return get_budget_policy(connection, id);
}

Result<BudgetPolicy> write_budget_policy_content(Connection& connection, std::string_view id,
                                                 const BudgetPolicyContent& content,
                                                 std::string_view acting_user_id) {
  // This replaces the content as a whole and merges nothing: a field the caller leaves at its
  // default overwrites the stored value, so omitted rules become an empty object. Status and
  // archive stamp are not in the statement and stay as they were.
  Status written = [&]() -> Status {
    NUVRA_TRY_LET(
        auto s, connection.prepare("UPDATE budget_policies SET scope_kind = ?2, scope_id = ?3, "
                                   "period_kind = ?4, currency = ?5, hard_limit_minor = ?6, "
                                   "soft_limit_minor = ?7, action_on_soft_limit = ?8, "
                                   "action_on_hard_limit = ?9, rules_json = ?10, updated_by = ?11, "
                                   "updated_at = ?12 WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, content.scope_kind));
    NUVRA_TRY(s.bind_text(3, content.scope_id));
    NUVRA_TRY(s.bind_text(4, content.period_kind));
    NUVRA_TRY(s.bind_text(5, content.currency));
    NUVRA_TRY(s.bind_int64(6, content.hard_limit_minor));
    // Null is written on purpose, so that a limit from an earlier version of the policy is
    // removed.
    if (content.soft_limit_minor) {
      NUVRA_TRY(s.bind_int64(7, *content.soft_limit_minor));
    } else {
      NUVRA_TRY(s.bind_null(7));
    }
    NUVRA_TRY(s.bind_text(8, content.action_on_soft_limit));
    NUVRA_TRY(s.bind_text(9, content.action_on_hard_limit));
    NUVRA_TRY(s.bind_text(10, json::write(content.rules_json)));
    NUVRA_TRY(s.bind_text(11, acting_user_id));
    NUVRA_TRY(s.bind_text(12, now_rfc3339()));
    return s.run();
  }();
  if (!written) return fail("Failed to update budget policy content: {}", written.error());
  // As with the status write, an unknown id passes the UPDATE and fails in this read.
  return get_budget_policy(connection, id);
}

Result<std::vector<BudgetPolicy>> list_budget_policies_for_local_tenant(
    const std::optional<BudgetPolicyListQuery>& query) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // A copy, because the trimming below changes the strings in place and the caller's query is
  // const. No query at all means no filters and the default limit.
  BudgetPolicyListQuery trimmed = query.value_or(BudgetPolicyListQuery{});
  // keyword is missing here because the list does not filter on it.
  trim_list_filters({&trimmed.company_id, &trimmed.project_id, &trimmed.scope_kind,
                     &trimmed.scope_id, &trimmed.status});
  return list_budget_policies(repository.connection, repository.context.tenant_id, trimmed);
}

Result<BudgetPolicy> change_budget_policy_status(std::string_view id, std::string_view status) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // Checked before the id is looked up, so an unsupported status is reported even for a policy
  // that does not exist.
  NUVRA_TRY(validate_budget_policy_status(status));
  // The row itself is not needed; the read ends the call on an unknown id before anything is
  // written or audited.
  NUVRA_TRY(get_budget_policy(repository.connection, id));
  // The owner of the local tenant is recorded as the one who made the change.
  NUVRA_TRY_LET(BudgetPolicy policy, write_budget_policy_status(repository.connection, id, status,
                                                                repository.context.owner_user_id));
  // Built from the row as read back after the write. Setting the same status again is not filtered
  // out, so it adds another event.
  NUVRA_TRY(record_company_audit_event(
      repository.context, {.event_type = "budget_policy.status_changed",
                           .scope_kind = "budget_policy",
                           .scope_id = policy.id,
                           .company_id = policy.company_id,
                           .project_id = policy.project_id,
                           .details = boost::json::object{{"budgetPolicyId", policy.id},
                                                          {"companyId", policy.company_id},
                                                          {"status", policy.status}}}));
  return policy;
}

}  // namespace nuvra::domain::company
