// Execution policies and agent assignments.
#include "domain/company/execution_policies.h"

#include <array>

#include "domain/company/company_audit.h"
#include "domain/company/live_rows.h"
#include "domain/company/text_binds.h"
#include "storage/migrations.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

using storage::Connection;

// project_id of assignments came with a later step in the old numbering; no database has the
// table without it, so it is created with it.
constexpr std::string_view kPoliciesAssignments = R"sql(
CREATE TABLE IF NOT EXISTS execution_policies (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  company_id TEXT NOT NULL REFERENCES companies(id),
  company_role_id TEXT NOT NULL REFERENCES company_roles(id),
  policy_name TEXT NOT NULL,
  context_policy_json TEXT NOT NULL DEFAULT '{}',
  tool_policy_json TEXT NOT NULL DEFAULT '{}',
  delegation_policy_json TEXT NOT NULL DEFAULT '{}',
  execution_profile_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL,
  created_by TEXT NOT NULL REFERENCES users(id),
  updated_by TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_execution_policies_role
  ON execution_policies(company_role_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS agent_assignments (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  company_id TEXT NOT NULL REFERENCES companies(id),
  company_role_id TEXT NOT NULL REFERENCES company_roles(id),
  policy_id TEXT REFERENCES execution_policies(id),
  assignment_kind TEXT NOT NULL,
  target_ref TEXT NOT NULL,
  target_name TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL,
  created_by TEXT NOT NULL REFERENCES users(id),
  updated_by TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  project_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_agent_assignments_role
  ON agent_assignments(company_role_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_assignments_policy
  ON agent_assignments(policy_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_assignments_company_project_updated
  ON agent_assignments(company_id, project_id, updated_at DESC);
)sql";

// Tables and indexes are created with IF NOT EXISTS, so this step changes nothing where they are
// already present. For the same reason a column added to that SQL would not reach such a database;
// it needs a step of its own.
constexpr std::array<storage::Migration, 1> kMigrations = {{
    {90, "0009_execution_policies_assignments", kPoliciesAssignments, nullptr},
}};

// The single map between ExecutionPolicy and its table, used for the insert as well as for
// reading. A new column has to be added to the schema, to this list and to the row built in
// create_execution_policy, or it is not carried through.
const storage::RowTable<ExecutionPolicy>& policy_rows() {
  using R = ExecutionPolicy;
  using storage::column;
  using storage::json_or_empty_object;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ makes this first construction thread-safe.
  static const storage::RowTable<R> table(
      "execution_policies",
      {
          column<&R::id>("id"),
          column<&R::tenant_id>("tenant_id"),
          column<&R::company_id>("company_id"),
          column<&R::company_role_id>("company_role_id"),
          column<&R::policy_name>("policy_name"),
          json_or_empty_object<&R::context_policy_json>("context_policy_json"),
          json_or_empty_object<&R::tool_policy_json>("tool_policy_json"),
          json_or_empty_object<&R::delegation_policy_json>("delegation_policy_json"),
          json_or_empty_object<&R::execution_profile_json>("execution_profile_json"),
          column<&R::status>("status"),
          column<&R::created_by>("created_by"),
          column<&R::updated_by>("updated_by"),
          column<&R::created_at>("created_at"),
          column<&R::updated_at>("updated_at"),
          column<&R::archived_at>("archived_at"),
      });
  return table;
}

// Here project_id stands fourth although the table has it last. Rows are read by column name, so
// the order of this list need not follow the schema.
const storage::RowTable<AgentAssignment>& assignment_rows() {
  using R = AgentAssignment;
  using storage::column;
  static const storage::RowTable<R> table(
      "agent_assignments", {
                               column<&R::id>("id"),
                               column<&R::tenant_id>("tenant_id"),
                               column<&R::company_id>("company_id"),
                               column<&R::project_id>("project_id"),
                               column<&R::company_role_id>("company_role_id"),
                               column<&R::policy_id>("policy_id"),
                               column<&R::assignment_kind>("assignment_kind"),
                               column<&R::target_ref>("target_ref"),
                               column<&R::target_name>("target_name"),
                               storage::json_or_empty_object<&R::config_json>("config_json"),
                               column<&R::status>("status"),
                               column<&R::created_by>("created_by"),
                               column<&R::updated_by>("updated_by"),
                               column<&R::created_at>("created_at"),
                               column<&R::updated_at>("updated_at"),
                               column<&R::archived_at>("archived_at"),
                           });
  return table;
}

// Shared by both getters. The query tests the id alone: archived_at and tenant_id play no part in
// it, so an archived row is found as well.
template <class Row>
Result<Row> read_by_id(Connection& c, const storage::RowTable<Row>& rows, std::string_view id,
                       std::string_view failure) {
  // The steps run inside a lambda so that an early return from any of them ends up in row. The
  // prefix is then added in one place for prepare, bind, step and read alike.
  auto row = [&]() -> Result<Row> {
    // A table name cannot be bound as a parameter, so it is formatted in from the row map. The id
    // comes from the caller and is bound.
    NUVRA_TRY_LET(auto s, c.prepare(fmt::format("SELECT * FROM {} WHERE id = ?1", rows.table())));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(storage::step_to_row(s));
    return rows.read_named(s);
  }();
  if (!row) return fail(row.error().with_prefix(failure));
  return row;
}

// Both end in a colon and a space because the underlying error follows directly.
constexpr std::string_view kReadPolicy = "Failed to read execution policy: ";
constexpr std::string_view kReadAssignment = "Failed to read agent assignment: ";

}  // namespace

// This only hands the list to the storage layer, so it has to be called before a database that
// needs these tables is opened.
Status register_execution_policy_migrations() {
  return storage::register_app_migrations(kMigrations);
}

// For callers that run a query of their own. The statement must already stand on a row, and its
// columns must keep the table's names, since the fields are looked up by name.
Result<ExecutionPolicy> read_execution_policy_row(const storage::Statement& row) {
  return policy_rows().read_named(row);
}

// The same contract as for policies: a statement already on a row, with the column names of
// agent_assignments.
Result<AgentAssignment> read_agent_assignment_row(const storage::Statement& row) {
  return assignment_rows().read_named(row);
}

// Also the last step of each policy write below. If a write succeeds and this read then fails, the
// message starts with "Failed to read execution policy: " although the change is stored.
Result<ExecutionPolicy> get_execution_policy(Connection& c, std::string_view id) {
  return read_by_id(c, policy_rows(), id, kReadPolicy);
}

// The tenant is a parameter of its own and not one of the optional filters, so a query cannot
// leave it out. Filter texts are passed on as given; trimming is left to
// list_execution_policies_for_local_tenant.
Result<std::vector<ExecutionPolicy>> list_execution_policies(
    Connection& c, std::string_view tenant_id, const ExecutionPolicyListQuery& query) {
  // The filters are passed as pointers into query, which the caller keeps alive for the whole
  // call. Each column name has to stand beside its own field, as the compiler cannot notice a
  // swapped pair.
  return list_live_rows(c, policy_rows(), tenant_id,
                        {{"company_id", &query.company_id},
                         {"company_role_id", &query.company_role_id},
                         {"status", &query.status}},
                        query.limit, "execution policy");
}

// Builds the full row, inserts it and returns what the database then holds. The id and the times
// are made here, so a caller cannot choose them, and calling twice with one input makes two
// policies.
Result<ExecutionPolicy> create_execution_policy(Connection& c,
                                                const CreateExecutionPolicyInput& input) {
  // The clock is read once, so created_at and updated_at are equal on a new row. Two reads could
  // differ and make it look edited.
  const std::string now = now_rfc3339();
  // Designated initializers must follow the order in which the struct declares its fields. One
  // that is left out takes its default without an error, so a new field needs a line here.
  ExecutionPolicy row{.id = new_uuid_v4(),
                      .tenant_id = input.tenant_id,
                      .company_id = input.company_id,
                      .company_role_id = input.company_role_id,
                      .policy_name = input.policy_name,
                      .context_policy_json = input.context_policy,
                      .tool_policy_json = input.tool_policy,
                      .delegation_policy_json = input.delegation_policy,
                      .execution_profile_json = input.execution_profile,
                      .status = input.status,
                      .created_by = input.created_by,
                      .updated_by = input.updated_by,
                      .created_at = now,
                      .updated_at = now,
                      .archived_at = std::nullopt};
  // The lambda collects a failure from prepare, bind or run, so that all three get the same prefix
  // below.
  Status inserted = [&]() -> Status {
    // The SQL and the binding come from the same row map, which keeps the placeholders and values
    // in step when a column is added.
    NUVRA_TRY_LET(auto s, c.prepare(policy_rows().insert_sql()));
    NUVRA_TRY(policy_rows().bind(s, row));
    return s.run();
  }();
  if (!inserted) return fail(inserted.error().with_prefix("Failed to create execution policy: "));
  return get_execution_policy(c, row.id);
}

// Changes the status and the record of who changed it and when; the policy's content and its
// creation fields stay as they are. An UPDATE that matches no row is not an SQL error, so it is
// the read afterwards that looks for the id.
Result<ExecutionPolicy> update_execution_policy_status(Connection& c, std::string_view id,
                                                       std::string_view status,
                                                       std::string_view updated_by) {
  // Values are bound by position: id is ?1 although it stands last in the SQL, and the time is ?4.
  // The temporary time string lives until the call has returned.
  NUVRA_TRY(run_bound(
      c,
      "UPDATE execution_policies SET status = ?2, updated_by = ?3, updated_at = ?4 WHERE id = ?1",
      {id, status, updated_by, now_rfc3339()}, "Failed to update execution policy status: "));
  return get_execution_policy(c, id);
}

// The name and all four JSON parts are overwritten together, so a caller that wants to change one
// must pass the present values of the others. The status is not touched here.
Result<ExecutionPolicy> update_execution_policy_content(Connection& c,
                                                        const ExecutionPolicyContentInput& input) {
  // The list has to follow the numbers in the SQL: for example the execution profile is sixth for
  // ?6, updated_by is ?7 and the time is ?8.
  NUVRA_TRY(
      run_bound(c,
                "UPDATE execution_policies SET policy_name = ?2, context_policy_json = ?3, "
                "tool_policy_json = ?4, delegation_policy_json = ?5, "
                "execution_profile_json = ?6, updated_by = ?7, updated_at = ?8 WHERE id = ?1",
                {input.id, input.policy_name, input.context_policy, input.tool_policy,
                 input.delegation_policy, input.execution_profile, input.updated_by, now_rfc3339()},
                "Failed to update execution policy content: "));
  return get_execution_policy(c, input.id);
}

// Each assignment write below ends here, so its return value is the stored row and not a copy of
// the input.
Result<AgentAssignment> get_agent_assignment(Connection& c, std::string_view id) {
  return read_by_id(c, assignment_rows(), id, kReadAssignment);
}

// Takes two filters more than the policy list, project_id and policy_id. As there, the tenant is
// required and the filter texts go through unchanged.
Result<std::vector<AgentAssignment>> list_agent_assignments(Connection& c,
                                                            std::string_view tenant_id,
                                                            const AgentAssignmentListQuery& query) {
  return list_live_rows(c, assignment_rows(), tenant_id,
                        {{"company_id", &query.company_id},
                         {"project_id", &query.project_id},
                         {"company_role_id", &query.company_role_id},
                         {"policy_id", &query.policy_id},
                         {"status", &query.status}},
                        query.limit, "agent assignment");
}

// Follows the same path as create_execution_policy: build, insert, read back. The schema ties
// company, role, policy and users to their tables, while project_id has no REFERENCES clause, so
// the schema does not check it.
Result<AgentAssignment> create_agent_assignment(Connection& c,
                                                const CreateAgentAssignmentInput& input) {
  const std::string now = now_rfc3339();
  // The order again follows the struct. A new assignment starts without an archive mark.
  AgentAssignment row{.id = new_uuid_v4(),
                      .tenant_id = input.tenant_id,
                      .company_id = input.company_id,
                      .project_id = input.project_id,
                      .company_role_id = input.company_role_id,
                      .policy_id = input.policy_id,
                      .assignment_kind = input.assignment_kind,
                      .target_ref = input.target_ref,
                      .target_name = input.target_name,
                      .config_json = input.config,
                      .status = input.status,
                      .created_by = input.created_by,
                      .updated_by = input.updated_by,
                      .created_at = now,
                      .updated_at = now,
                      .archived_at = std::nullopt};
  // As with policies, one lambda gathers the failures of the three steps for a common prefix.
  Status inserted = [&]() -> Status {
    NUVRA_TRY_LET(auto s, c.prepare(assignment_rows().insert_sql()));
    NUVRA_TRY(assignment_rows().bind(s, row));
    return s.run();
  }();
  if (!inserted) return fail(inserted.error().with_prefix("Failed to create agent assignment: "));
  return get_agent_assignment(c, row.id);
}

// Leaves the target, policy and config alone, so a status change cannot overwrite an edit of the
// content made in between.
Result<AgentAssignment> update_agent_assignment_status(Connection& c, std::string_view id,
                                                       std::string_view status,
                                                       std::string_view updated_by) {
  NUVRA_TRY(run_bound(
      c, "UPDATE agent_assignments SET status = ?2, updated_by = ?3, updated_at = ?4 WHERE id = ?1",
      {id, status, updated_by, now_rfc3339()}, "Failed to update agent assignment status: "));
  return get_agent_assignment(c, id);
}

// Company, project and role are not in the statement, so an assignment cannot be moved with this
// call. The policy is written each time, so a caller has to pass the present one to keep it.
Result<AgentAssignment> update_agent_assignment_content(Connection& c,
                                                        const AgentAssignmentContentInput& input) {
  // Eight values for eight placeholders, again with the id first for ?1 and the time last for ?8.
  NUVRA_TRY(run_bound(c,
                      "UPDATE agent_assignments SET policy_id = ?2, assignment_kind = ?3, "
                      "target_ref = ?4, target_name = ?5, config_json = ?6, updated_by = ?7, "
                      "updated_at = ?8 WHERE id = ?1",
                      {input.id, input.policy_id, input.assignment_kind, input.target_ref,
                       input.target_name, input.config, input.updated_by, now_rfc3339()},
                      "Failed to update agent assignment content: "));
  return get_agent_assignment(c, input.id);
}

// Takes the tenant from the opened repository and not from the caller. No query at all is treated
// as a default one.
Result<std::vector<ExecutionPolicy>> list_execution_policies_for_local_tenant(
    const std::optional<ExecutionPolicyListQuery>& query) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // The input is const, so a copy is made for the trimming to work on.
  ExecutionPolicyListQuery trimmed = query.value_or(ExecutionPolicyListQuery{});
  // Gets pointers to the copy's fields and changes them in place, so this has to come before the
  // list call.
  trim_list_filters({&trimmed.company_id, &trimmed.company_role_id, &trimmed.status});
  // The connection belongs to repository, which stays in scope until the rows have been read into
  // the returned vector.
  return list_execution_policies(repository.connection, repository.context.tenant_id, trimmed);
}

// Opens the repository in the same way as the policy version, but passes the filters on as they
// were given.
Result<std::vector<AgentAssignment>> list_agent_assignments_for_local_tenant(
    const std::optional<AgentAssignmentListQuery>& query) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // The default query is a temporary that lives until the whole return expression is done, so the
  // pointers the list call takes to its fields stay valid while it runs.
  return list_agent_assignments(repository.connection, repository.context.tenant_id,
                                query.value_or(AgentAssignmentListQuery{}));
}

}  // namespace nuvra::domain::company
