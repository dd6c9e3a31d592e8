// Work Pack assignment operations and the assignment transaction.
#include "domain/company/work_pack_assignments.h"

#include <array>

#include "domain/company/text_binds.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;
using storage::Connection;

// Tracks the assignment of a work pack instance to a company role as an operation row, and carries
// the assignment out. An operation is first created or found again by tenant and idempotency key,
// its progress can then be recorded by updates, and the transactional assignment links a workflow
// binding and an agent assignment to the instance and marks the operation completed. The database
// tables are the shared state: each function that queries them opens its own connection, and
// writes are followed by a read so that callers get the stored row. The table below must exist
// before any operation is looked up or stored.
constexpr std::string_view kOperations = R"sql(
CREATE TABLE IF NOT EXISTS work_pack_assignment_operations (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  instance_id TEXT NOT NULL REFERENCES work_pack_instances(id) ON DELETE CASCADE,
  role_id TEXT NOT NULL REFERENCES company_roles(id) ON DELETE CASCADE,
  project_id TEXT,
  workflow_id TEXT NOT NULL,
  workflow_draft_digest TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  phase TEXT NOT NULL,
  status TEXT NOT NULL,
  workflow_binding_id TEXT,
  agent_assignment_id TEXT,
  request_json TEXT NOT NULL DEFAULT '{}',
  error_json TEXT,
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_work_pack_assignment_operations_key
  ON work_pack_assignment_operations(tenant_id, idempotency_key);
CREATE INDEX IF NOT EXISTS idx_work_pack_assignment_operations_instance
  ON work_pack_assignment_operations(instance_id, role_id, phase, updated_at DESC);
)sql";

// Each statement says IF NOT EXISTS, so a table that is already there stays as it is. Editing a
// column in the SQL above would not reach such a database; that takes a further migration.
constexpr std::array<storage::Migration, 1> kMigrations = {{
    {410, "0041_work_pack_assignment_operations_v1", kOperations, nullptr},
}};

constexpr std::string_view kReadOperation = "Failed to read work pack assignment operation: ";

// Reads the first row at most, so a query that can match several needs its own ORDER BY. No row is
// a success with an empty optional. Errors come back without a prefix, and the callers add theirs.
template <class Row>
Result<std::optional<Row>> query_optional(Connection& c, std::string_view sql,
                                          std::initializer_list<TextBind> binds,
                                          Result<Row> (*read)(const storage::Statement&)) {
  NUVRA_TRY_LET(storage::Statement s, c.prepare(sql));
  NUVRA_TRY(bind_texts(s, binds));
  NUVRA_TRY_LET(storage::StepResult step, s.step());
  if (step != storage::StepResult::kRow) return std::optional<Row>();
  NUVRA_TRY_LET(Row row, read(s));
  return std::optional<Row>(std::move(row));
}

// A missing row is an error ("Query returned no rows") with `failure` before it.
template <class Row>
Result<Row> query_row(Connection& c, std::string_view sql, std::initializer_list<TextBind> binds,
                      Result<Row> (*read)(const storage::Statement&), std::string_view failure) {
  auto row = query_optional<Row>(c, sql, binds, read);
  // Turns "no row" into an error first, so that the next line puts the same prefix before it as
  // before a failed query.
  if (row && !*row) row = fail(std::string(storage::kNoRows));
  if (!row) return fail(row.error().with_prefix(failure));
  return std::move(**row);
}

// Reads column 0, so a query handed to find_id must select the id first.
Result<std::string> read_id(const storage::Statement& s) { return s.column_text(0); }

// Three outcomes: an id, an empty optional when nothing matches, or an error with its prefix. The
// assignment below uses the empty one to choose between creating a row and reusing one.
Result<std::optional<std::string>> find_id(Connection& c, std::string_view sql,
                                           std::initializer_list<TextBind> binds,
                                           std::string_view failure) {
  auto id = query_optional<std::string>(c, sql, binds, &read_id);
  if (!id) return fail(id.error().with_prefix(failure));
  return id;
}

}  // namespace

// The operation functions below rely on the table this migration creates, so it has to be
// registered and applied before they are called.
Status register_work_pack_assignment_migrations() {
  return storage::register_app_migrations(kMigrations);
}

Result<WorkPackAssignmentOperation> read_work_pack_assignment_operation_row(
    const storage::Statement& row) {
  // Columns are fetched by name, so the SELECT * of the callers works in whatever column order,
  // but a renamed column has to be changed here as well.
  storage::RowReader r(row);
  WorkPackAssignmentOperation op;
  // A damaged request is read as null rather than hiding the operation.
  NUVRA_TRY_LET(std::string request, r.text("request_json"));
  auto parsed_request = json::parse(request);
  op.request = parsed_request ? std::move(*parsed_request) : bj::value(nullptr);
  NUVRA_TRY_ASSIGN(op.error, r.optional_json_or_null("error_json"));
  // The leniency shown to the request ends there: a failed read of this or a later column fails
  // the whole row.
  NUVRA_TRY_ASSIGN(op.schema_version, r.int64("schema_version"));
  NUVRA_TRY_ASSIGN(op.id, r.text("id"));
  NUVRA_TRY_ASSIGN(op.tenant_id, r.text("tenant_id"));
  NUVRA_TRY_ASSIGN(op.instance_id, r.text("instance_id"));
  NUVRA_TRY_ASSIGN(op.role_id, r.text("role_id"));
  NUVRA_TRY_ASSIGN(op.project_id, r.optional_text("project_id"));
  NUVRA_TRY_ASSIGN(op.workflow_id, r.text("workflow_id"));
  NUVRA_TRY_ASSIGN(op.workflow_draft_digest, r.text("workflow_draft_digest"));
  NUVRA_TRY_ASSIGN(op.idempotency_key, r.text("idempotency_key"));
  NUVRA_TRY_ASSIGN(op.phase, r.text("phase"));
  NUVRA_TRY_ASSIGN(op.status, r.text("status"));
  NUVRA_TRY_ASSIGN(op.workflow_binding_id, r.optional_text("workflow_binding_id"));
  NUVRA_TRY_ASSIGN(op.agent_assignment_id, r.optional_text("agent_assignment_id"));
  NUVRA_TRY_ASSIGN(op.created_by, r.text("created_by"));
  NUVRA_TRY_ASSIGN(op.updated_by, r.text("updated_by"));
  NUVRA_TRY_ASSIGN(op.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(op.updated_at, r.text("updated_at"));
  return op;
}

// The key is scoped by tenant, so the same key under two tenants means two operations. An unknown
// key is an empty optional, not an error.
Result<std::optional<WorkPackAssignmentOperation>> find_work_pack_assignment_operation(
    std::string_view tenant_id, std::string_view idempotency_key) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  auto found = query_optional<WorkPackAssignmentOperation>(
      c,
      "SELECT * FROM work_pack_assignment_operations WHERE tenant_id = ?1 AND "
      "idempotency_key = ?2",
      {tenant_id, idempotency_key}, &read_work_pack_assignment_operation_row);
  if (!found) return fail(found.error().with_prefix(kReadOperation));
  return found;
}

Result<WorkPackAssignmentOperation> create_work_pack_assignment_operation(
    const NewWorkPackAssignmentOperation& input) {
  NUVRA_TRY_LET(std::optional<WorkPackAssignmentOperation> stored,
                find_work_pack_assignment_operation(input.tenant_id, input.idempotency_key));
  // A repeated request gets the stored operation in whatever phase it has reached. The other input
  // fields are not compared with it, so a reused key returns the earlier operation even if the
  // role or workflow now differs.
  if (stored) return std::move(*stored);
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  const std::string now = now_rfc3339();
  // When a twin's row wins the insert, this id is not stored, which is why the read at the end
  // searches by tenant and key and not by id.
  const std::string id = "work-pack-assignment-operation-" + new_uuid_v4();
  // The conflict target needs the unique index on exactly these two columns. A clash there inserts
  // nothing and is no error, while other constraint failures are still reported. Binds are
  // positional: ?12 is one timestamp used for both created_at and updated_at, so adding a value in
  // the middle shifts the numbers after it.
  NUVRA_TRY(run_bound(
      c,
      "INSERT INTO work_pack_assignment_operations (id, schema_version, tenant_id, instance_id, "
      "role_id, project_id, workflow_id, workflow_draft_digest, idempotency_key, phase, status, "
      "workflow_binding_id, agent_assignment_id, request_json, error_json, created_by, "
      "updated_by, created_at, updated_at) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "'created', 'running', NULL, NULL, ?9, NULL, ?10, ?11, ?12, ?12) "
      "ON CONFLICT (tenant_id, idempotency_key) DO NOTHING",
      {id, input.tenant_id, input.instance_id, input.role_id, input.project_id, input.workflow_id,
       input.workflow_draft_digest, input.idempotency_key, input.request, input.created_by,
       input.updated_by, now},
      "Failed to create work pack assignment operation: "));
  // A twin request that inserted between the lookup and here owns the row: both share it.
  return query_row<WorkPackAssignmentOperation>(
      c,
      "SELECT * FROM work_pack_assignment_operations WHERE tenant_id = ?1 AND "
      "idempotency_key = ?2",
      {input.tenant_id, input.idempotency_key}, &read_work_pack_assignment_operation_row,
      kReadOperation);
}

Result<WorkPackAssignmentOperation> update_work_pack_assignment_operation(
    const WorkPackAssignmentOperationUpdate& update) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // Empty workflow, binding and assignment ids keep the stored values through COALESCE, so this
  // call can set them but not clear them. Phase, status and error are overwritten: an update
  // without an error removes the one stored earlier.
  NUVRA_TRY(run_bound(
      c,
      "UPDATE work_pack_assignment_operations SET workflow_id = COALESCE(?2, workflow_id), "
      "phase = ?3, status = ?4, workflow_binding_id = COALESCE(?5, workflow_binding_id), "
      "agent_assignment_id = COALESCE(?6, agent_assignment_id), error_json = ?7, updated_by = "
      "?8, updated_at = ?9 WHERE id = ?1",
      {update.id, update.workflow_id, update.phase, update.status, update.workflow_binding_id,
       update.agent_assignment_id, update.error, update.updated_by, now_rfc3339()},
      "Failed to update work pack assignment operation: "));
  // An UPDATE that matches no row succeeds in SQL, so an unknown id comes to light here as a
  // missing row.
  return query_row<WorkPackAssignmentOperation>(
      c, "SELECT * FROM work_pack_assignment_operations WHERE id = ?1", {update.id},
      &read_work_pack_assignment_operation_row, kReadOperation);
}

// Archived instances do not count as users of the workflow. The query has no tenant condition, and
// LIMIT 1 is enough because the answer is just whether one exists.
Result<bool> workflow_used_by_other_work_pack_instance(std::string_view workflow_id,
                                                       std::string_view instance_id) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  NUVRA_TRY_LET(std::optional<std::string> other,
                find_id(c,
                        "SELECT id FROM work_pack_instances WHERE workflow_id = ?1 AND id <> ?2 "
                        "AND archived_at IS NULL LIMIT 1",
                        {workflow_id, instance_id}, "Failed to check Work Pack workflow owners: "));
  return other.has_value();
}

Result<WorkPackAssignmentResult> assign_work_pack_instance_transactionally(
    const WorkPackAssignment& a) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // An immediate transaction takes SQLite's write lock at the start, before the lookups. Otherwise
  // two assignments running together could both find no binding and each insert one. An error
  // return below leaves before the commit, so none of the steps is committed. Being declared after
  // the connection, tx is destroyed before it.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("Failed to start work pack assignment transaction: {}", tx.error());
  // One timestamp serves all writes of the transaction, so the rows touched together carry the
  // same updated_at.
  const std::string now = now_rfc3339();
  WorkPackAssignmentResult result;

  // "project_id IS ?5" also matches NULL with NULL, which "=" would not. With "=", a binding
  // without a project would not be found again and each repeat would insert another. When several
  // match, the most recently updated one is taken.
  NUVRA_TRY_LET(std::optional<std::string> binding_id,
                find_id(c,
                        "SELECT id FROM workflow_bindings WHERE tenant_id = ?1 AND company_id = "
                        "?2 AND company_role_id = ?3 AND workflow_id = ?4 AND project_id IS ?5 "
                        "AND archived_at IS NULL ORDER BY updated_at DESC LIMIT 1",
                        {a.tenant_id, a.company_id, a.role_id, a.workflow_id, a.project_id},
                        "Failed to query work pack workflow binding: "));
  // Has to be read before the branch below, which fills binding_id for a new binding and would
  // make this true in both cases.
  result.reused_binding = binding_id.has_value();
  if (binding_id) {
    // Reuse changes the status and the update columns alone. The input template and guard stay as
    // they were, so the guard still names the operation that created the binding.
    NUVRA_TRY(run_bound(c,
                        "UPDATE workflow_bindings SET status = 'active', updated_by = ?2, "
                        "updated_at = ?3 WHERE id = ?1",
                        {*binding_id, a.actor, now},
                        "Failed to activate work pack workflow binding: "));
  } else {
    binding_id = "workflow-binding-" + new_uuid_v4();
    const bj::value input_template = bj::object{{"task", a.title}};
    // Stores the operation id in the new row, which lets the binding be traced back to the request
    // that made it.
    const bj::value guard =
        bj::object{{"source", "work-pack-assignment-operation"}, {"operationId", a.operation_id}};
    NUVRA_TRY(run_bound(
        c,
        "INSERT INTO workflow_bindings (id, tenant_id, company_id, project_id, goal_id, "
        "company_role_id, workflow_id, binding_kind, trigger_mode, input_template_json, "
        "guard_policy_json, status, created_by, updated_by, created_at, updated_at, archived_at) "
        "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, 'role_capability', 'manual', ?7, ?8, 'active', "
        "?9, ?9, ?10, ?10, NULL)",
        {*binding_id, a.tenant_id, a.company_id, a.project_id, a.role_id, a.workflow_id,
         input_template, guard, a.actor, now},
        "Failed to create work pack workflow binding: "));
  }
  // Reads the row back in both branches, so the result holds what the table holds, including
  // columns a reused binding had from before.
  NUVRA_TRY_ASSIGN(result.binding,
                   query_row<WorkflowBinding>(c, "SELECT * FROM workflow_bindings WHERE id = ?1",
                                              {*binding_id}, &read_workflow_binding_row,
                                              "Failed to read work pack workflow binding: "));

  // A role without a policy is allowed: the empty optional is bound as NULL in the statements
  // below.
  NUVRA_TRY_LET(std::optional<std::string> policy_id,
                find_id(c,
                        "SELECT id FROM execution_policies WHERE tenant_id = ?1 AND company_id = "
                        "?2 AND company_role_id = ?3 ORDER BY updated_at DESC LIMIT 1",
                        {a.tenant_id, a.company_id, a.role_id},
                        "Failed to query work pack execution policy: "));

  // The conditions mirror the insert further down, where target_ref receives the workflow id and
  // assignment_kind is 'workflow'. Change one side alone and a repeated assignment no longer finds
  // its own row.
  NUVRA_TRY_LET(std::optional<std::string> assignment_id,
                find_id(c,
                        "SELECT id FROM agent_assignments WHERE tenant_id = ?1 AND company_id = "
                        "?2 AND company_role_id = ?3 AND assignment_kind = 'workflow' AND "
                        "target_ref = ?4 AND project_id IS ?5 AND archived_at IS NULL ORDER BY "
                        "updated_at DESC LIMIT 1",
                        {a.tenant_id, a.company_id, a.role_id, a.workflow_id, a.project_id},
                        "Failed to query work pack agent assignment: "));
  result.reused_agent_assignment = assignment_id.has_value();
  if (assignment_id) {
    // COALESCE keeps a policy the assignment already has and fills an empty one. A stored "p1"
    // stays "p1" even if the lookup found "p2", while a stored NULL becomes "p2".
    NUVRA_TRY(run_bound(c,
                        "UPDATE agent_assignments SET status = 'active', policy_id = "
                        "COALESCE(policy_id, ?2), updated_by = ?3, updated_at = ?4 WHERE id = ?1",
                        {*assignment_id, policy_id, a.actor, now},
                        "Failed to activate work pack agent assignment: "));
  } else {
    assignment_id = "agent-assignment-" + new_uuid_v4();
    const bj::value config = bj::object{{"contextMode", "isolated"},
                                        {"toolScope", "role_scoped"},
                                        {"delegationMode", "explicit_only"},
                                        {"targetKind", "workflow"},
                                        {"source", "work_pack_assignment_operation"},
                                        {"operationId", a.operation_id}};
    // Eleven binds for sixteen columns: ?10 fills both actor columns, ?11 both timestamps, and the
    // remaining values are literals in the SQL. The title goes to target_name as a label, whereas
    // the lookup above matches on the workflow id.
    NUVRA_TRY(run_bound(
        c,
        "INSERT INTO agent_assignments (id, tenant_id, company_id, project_id, company_role_id, "
        "policy_id, assignment_kind, target_ref, target_name, config_json, status, created_by, "
        "updated_by, created_at, updated_at, archived_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "'workflow', ?7, ?8, ?9, 'active', ?10, ?10, ?11, ?11, NULL)",
        {*assignment_id, a.tenant_id, a.company_id, a.project_id, a.role_id, policy_id,
         a.workflow_id, a.title, config, a.actor, now},
        "Failed to create work pack agent assignment: "));
  }
  NUVRA_TRY_ASSIGN(result.agent_assignment,
                   query_row<AgentAssignment>(c, "SELECT * FROM agent_assignments WHERE id = ?1",
                                              {*assignment_id}, &read_agent_assignment_row,
                                              "Failed to read work pack agent assignment: "));

  // Works on a copy because the input is const and the two ids are known only at this point. Keys
  // of the same name are overwritten. A review that is not an object is stored unchanged, without
  // the ids.
  bj::value review = a.review;
  if (bj::object* o = review.if_object()) {
    (*o)["workflowBindingId"] = *binding_id;
    (*o)["agentAssignmentId"] = *assignment_id;
  }
  // An empty selection is stored as the JSON text "[]", not as NULL.
  bj::array capability_ids;
  for (const std::string& id : a.selected_capability_ids) capability_ids.emplace_back(id);
  // Unlike the operation update above, there is no COALESCE here: an assignment without a project
  // sets project_id to NULL and so replaces whatever the instance had. The list of binds must keep
  // the order of ?1 to ?11.
  NUVRA_TRY(run_bound(
      c,
      "UPDATE work_pack_instances SET company_id = ?2, project_id = ?3, role_id = ?4, "
      "workflow_id = ?5, agent_assignment_id = ?6, selected_capability_ids_json = ?7, "
      "runtime_snapshot_json = ?8, review_json = ?9, status = 'assigned', updated_by = ?10, "
      "updated_at = ?11 WHERE id = ?1 AND archived_at IS NULL",
      {a.instance_id, a.company_id, a.project_id, a.role_id, a.workflow_id, *assignment_id,
       bj::value(std::move(capability_ids)), a.runtime_snapshot, review, a.actor, now},
      "Failed to assign work pack instance transactionally: "));
  // Marked completed inside the same transaction, so a reader cannot see a completed operation
  // whose instance is still unassigned. An error left by an earlier attempt is cleared.
  NUVRA_TRY(run_bound(
      c,
      "UPDATE work_pack_assignment_operations SET workflow_id = ?2, phase = 'instance_assigned', "
      "status = 'completed', workflow_binding_id = ?3, agent_assignment_id = ?4, error_json = "
      "NULL, updated_by = ?5, updated_at = ?6 WHERE id = ?1",
      {a.operation_id, a.workflow_id, *binding_id, *assignment_id, a.actor, now},
      "Failed to complete work pack assignment operation: "));
  // Also the check that the operation exists: for an unknown id the UPDATE above changes nothing,
  // this read fails, and the binding and assignment written before it are not committed.
  NUVRA_TRY_ASSIGN(result.operation,
                   query_row<WorkPackAssignmentOperation>(
                       c, "SELECT * FROM work_pack_assignment_operations WHERE id = ?1",
                       {a.operation_id}, &read_work_pack_assignment_operation_row,
                       "Failed to read completed assignment operation: "));
  // An archived or missing instance was not updated above and so is refused here.
  NUVRA_TRY_ASSIGN(result.instance,
                   query_row<WorkPackInstance>(
                       c, "SELECT * FROM work_pack_instances WHERE id = ?1 AND archived_at IS NULL",
                       {a.instance_id}, &map_work_pack_instance_row,
                       "Failed to read transactionally assigned work pack: "));
  // Comes after the reads on purpose, because they are what refuses a missing operation or
  // instance. Committing earlier would keep a half-finished assignment. If the commit itself
  // fails, the collected result is dropped and the caller gets the error.
  if (Status s = tx->commit(); !s) {
    return fail("Failed to commit work pack assignment transaction: {}", s.error());
  }
  return result;
}

}  // namespace nuvra::domain::company
