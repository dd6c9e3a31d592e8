// Company goals.
#include "domain/company/goals.h"

#include <array>

#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/live_rows.h"
#include "storage/migrations.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace {

using storage::Connection;

// project_id and its indexes belong to a later step in the old numbering; no database has
// these tables without them, so they are created together.
constexpr std::string_view kGoalsWorkflowBindings = R"sql(
CREATE TABLE IF NOT EXISTS goals (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  company_id TEXT NOT NULL REFERENCES companies(id),
  parent_goal_id TEXT REFERENCES goals(id),
  owner_role_id TEXT REFERENCES company_roles(id),
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  priority TEXT NOT NULL,
  start_date TEXT,
  target_date TEXT,
  success_criteria_json TEXT NOT NULL DEFAULT '{}',
  kpi_snapshot_json TEXT NOT NULL DEFAULT '{}',
  created_by TEXT NOT NULL REFERENCES users(id),
  updated_by TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  project_id TEXT,
  UNIQUE (company_id, slug)
);
CREATE INDEX IF NOT EXISTS idx_goals_company_status ON goals(company_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_goals_owner ON goals(owner_role_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_goals_company_project_updated
  ON goals(company_id, project_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS workflow_bindings (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  company_id TEXT NOT NULL REFERENCES companies(id),
  goal_id TEXT REFERENCES goals(id),
  company_role_id TEXT REFERENCES company_roles(id),
  workflow_id TEXT NOT NULL,
  binding_kind TEXT NOT NULL,
  trigger_mode TEXT NOT NULL,
  input_template_json TEXT NOT NULL DEFAULT '{}',
  guard_policy_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL,
  created_by TEXT NOT NULL REFERENCES users(id),
  updated_by TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  project_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_workflow_bindings_goal
  ON workflow_bindings(goal_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_bindings_role
  ON workflow_bindings(company_role_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_bindings_company_project_updated
  ON workflow_bindings(company_id, project_id, updated_at DESC);
)sql";

// The statements all use IF NOT EXISTS, so they also run on a database that already has the
// tables. Such a table is left as it is: a column added to this text would not reach it and needs
// a migration of its own.
constexpr std::array<storage::Migration, 1> kGoalMigrations = {{
    {80, "0008_goals_workflow_bindings", kGoalsWorkflowBindings, nullptr},
}};

// Inserts and reads share this one mapping, so a column's name and member are paired in a single
// place. Names must match the CREATE TABLE text. Rows are read by name, which is why project_id
// may stand fourth here although it is the last column of the table.
const storage::RowTable<Goal>& goal_rows() {
  using R = Goal;
  using storage::column;
  // A local static is built once, on the first call, and C++ makes that start-up safe between
  // threads. The returned reference stays valid for the rest of the program.
  static const storage::RowTable<R> table(
      "goals",
      {
          column<&R::id>("id"),
          column<&R::tenant_id>("tenant_id"),
          column<&R::company_id>("company_id"),
          column<&R::project_id>("project_id"),
          column<&R::parent_goal_id>("parent_goal_id"),
          column<&R::owner_role_id>("owner_role_id"),
          column<&R::slug>("slug"),
          column<&R::title>("title"),
          column<&R::description>("description"),
          column<&R::status>("status"),
          column<&R::priority>("priority"),
          column<&R::start_date>("start_date"),
          column<&R::target_date>("target_date"),
          storage::json_or_empty_object<&R::success_criteria_json>("success_criteria_json"),
          storage::json_or_empty_object<&R::kpi_snapshot_json>("kpi_snapshot_json"),
          column<&R::created_by>("created_by"),
          column<&R::updated_by>("updated_by"),
          column<&R::created_at>("created_at"),
          column<&R::updated_at>("updated_at"),
          column<&R::archived_at>("archived_at"),
      });
  return table;
}

// This does for workflow_bindings what goal_rows() does for goals. The template and guard columns
// are the two JSON ones and use the mapping with an empty object as fallback, in line with the
// '{}' defaults in the table.
const storage::RowTable<WorkflowBinding>& binding_rows() {
  using R = WorkflowBinding;
  using storage::column;
  static const storage::RowTable<R> table(
      "workflow_bindings",
      {
          column<&R::id>("id"),
          column<&R::tenant_id>("tenant_id"),
          column<&R::company_id>("company_id"),
          column<&R::project_id>("project_id"),
          column<&R::goal_id>("goal_id"),
          column<&R::company_role_id>("company_role_id"),
          column<&R::workflow_id>("workflow_id"),
          column<&R::binding_kind>("binding_kind"),
          column<&R::trigger_mode>("trigger_mode"),
          storage::json_or_empty_object<&R::input_template_json>("input_template_json"),
          storage::json_or_empty_object<&R::guard_policy_json>("guard_policy_json"),
          column<&R::status>("status"),
          column<&R::created_by>("created_by"),
          column<&R::updated_by>("updated_by"),
          column<&R::created_at>("created_at"),
          column<&R::updated_at>("updated_at"),
          column<&R::archived_at>("archived_at"),
      });
  return table;
}

}  // namespace

// Callers with their own query can turn its current row into a binding here. The statement has to
// stand on a row and offer the columns under the names used in binding_rows().
Result<WorkflowBinding> read_workflow_binding_row(const storage::Statement& row) {
  return binding_rows().read_named(row);
}

Result<std::vector<WorkflowBinding>> list_workflow_bindings(Connection& connection,
                                                            std::string_view tenant_id,
                                                            const WorkflowBindingListQuery& query) {
  // The filters are passed as pointers into the query, so it has to outlive the call, which the
  // reference parameter ensures. The tenant is a separate argument and cannot be left out the way
  // a filter can.
  return list_live_rows(connection, binding_rows(), tenant_id,
                        {{"company_id", &query.company_id},
                         {"project_id", &query.project_id},
                         {"goal_id", &query.goal_id},
                         {"company_role_id", &query.company_role_id},
                         {"status", &query.status}},
                        query.limit, "workflow binding");
}

Result<std::vector<WorkflowBinding>> list_workflow_bindings_for_local_tenant(
    const std::optional<WorkflowBindingListQuery>& query) {
  // A failure to open the repository returns from here, before any listing is tried. The tenant
  // then comes from the opened context and not from the caller.
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  return list_workflow_bindings(repository.connection, repository.context.tenant_id,
                                query.value_or(WorkflowBindingListQuery{}));
}

Status register_goal_migrations() { return storage::register_app_migrations(kGoalMigrations); }

// The lookup uses the id alone and has no condition on archived_at, so an archived goal is
// returned too. create_goal and set_goal_status both use it to hand back the stored row.
Result<Goal> get_goal(Connection& connection, std::string_view goal_id) {
  // The steps sit in a lambda so that each one can return early while the failures still leave
  // through one place, where they get the same message prefix.
  auto goal = [&]() -> Result<Goal> {
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT * FROM goals WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, goal_id));
    NUVRA_TRY(storage::step_to_row(s));
    return goal_rows().read_named(s);
  }();
  if (!goal) return fail("Failed to read goal: {}", goal.error());
  return goal;
}

// The row is taken by value because id, times and archive mark are replaced before the insert;
// whatever the caller put there is ignored. The other fields are stored as given. A slug already
// used in the same company breaks the table's UNIQUE rule and the insert error is returned.
Result<Goal> create_goal(Connection& connection, Goal row) {
  row.id = new_uuid_v4();
  // One clock reading fills both columns, so a new goal has equal times. Two separate calls could
  // differ.
  row.created_at = row.updated_at = now_rfc3339();
  row.archived_at.reset();
  NUVRA_TRY(insert_live_row(connection, goal_rows(), row, "Failed to create goal: "));
  // The goal is read back instead of returning the local row, so the caller sees what the database
  // holds.
  return get_goal(connection, row.id);
}

// Works like create_goal, but the table has no UNIQUE rule beyond the id. The same workflow can
// therefore be bound to the same goal more than once, each time under a new id.
Result<WorkflowBinding> create_workflow_binding(Connection& connection, WorkflowBinding row) {
  row.id = new_uuid_v4();
  row.created_at = row.updated_at = now_rfc3339();
  row.archived_at.reset();
  NUVRA_TRY(
      insert_live_row(connection, binding_rows(), row, "Failed to create workflow binding: "));
  return read_live_row_by_id(connection, binding_rows(), row.id,
                             "Failed to read workflow binding: ");
}

Result<std::vector<Goal>> list_goals(Connection& connection, std::string_view tenant_id,
                                     const GoalListQuery& query) {
  return list_live_rows(connection, goal_rows(), tenant_id,
                        {{"company_id", &query.company_id},
                         {"project_id", &query.project_id},
                         {"owner_role_id", &query.owner_role_id},
                         {"status", &query.status}},
                        query.limit, "goal");
}

// The status text is written as it comes; change_goal_status checks it before calling. Other
// callers have to do the same.
Result<Goal> set_goal_status(Connection& connection, std::string_view goal_id,
                             std::string_view status, std::string_view acting_user_id) {
  Status written = [&]() -> Status {
    // The parameters are numbered, so the id is bound as 1 although it stands last in the
    // statement. Renumbering the text means changing the bindings below as well.
    NUVRA_TRY_LET(auto s, connection.prepare("UPDATE goals SET status = ?2, updated_by = ?3, "
                                             "updated_at = ?4 WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, goal_id));
    NUVRA_TRY(s.bind_text(2, status));
    NUVRA_TRY(s.bind_text(3, acting_user_id));
    NUVRA_TRY(s.bind_text(4, now_rfc3339()));
    // An UPDATE that matches no row is not an error in SQL. For an unknown id it is the read
    // through get_goal afterwards that finds nothing to return.
    return s.run();
  }();
  if (!written) return fail("Failed to update goal status: {}", written.error());
  return get_goal(connection, goal_id);
}

Result<std::vector<Goal>> list_goals_for_local_tenant(const std::optional<GoalListQuery>& query) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // Trimming changes the strings in place and the caller's query is const, so it works on a copy.
  // A missing query becomes the default one.
  GoalListQuery trimmed = query.value_or(GoalListQuery{});
  trim_list_filters(
      {&trimmed.company_id, &trimmed.project_id, &trimmed.owner_role_id, &trimmed.status});
  return list_goals(repository.connection, repository.context.tenant_id, trimmed);
}

// The order matters: the status is validated before the write, so a refused one leaves the goal
// untouched, and the audit event comes after it, so it describes a change that was stored.
Result<Goal> change_goal_status(std::string_view goal_id, std::string_view status) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY(validate_governance_status(status));
  NUVRA_TRY_LET(Goal goal, set_goal_status(repository.connection, goal_id, status,
                                           repository.context.owner_user_id));
  // The caller gives just an id, so company and project for the event are taken from the goal read
  // back after the update. The status in the details comes from that row as well. If recording
  // fails, the caller gets that error in place of the goal.
  NUVRA_TRY(record_company_audit_event(
      repository.context,
      {.event_type = "goal.status_changed",
       .scope_kind = "goal",
       .scope_id = goal.id,
       .company_id = goal.company_id,
       .project_id = goal.project_id,
       .details = boost::json::object{{"goalId", goal.id}, {"status", goal.status}}}));
  return goal;
}

}  // namespace nuvra::domain::company
