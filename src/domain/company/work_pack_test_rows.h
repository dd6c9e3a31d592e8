// Test support: Work Pack instances and runs written straight into app.db, each run with the
// execution run its link must name, in the instance's scope.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company::testing {

// Turns a value into literal text for a SQL statement. An absent value becomes the bare keyword
// NULL; anything else is wrapped in single quotes with inner quotes doubled, so O'Brien becomes
// 'O''Brien'. An empty string becomes '' and is not NULL.
inline std::string sql_text(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string quoted = "'";
  for (char ch : *v) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  return quoted + "'";
}

// The defaults describe an assigned, unarchived pack without project, role or workflow, which are
// stored as NULL. tenant_id starts empty, so a test sets it before inserting.
struct TestWorkPackInstance {
  std::string id = "wpi-1";
  std::string tenant_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
  std::string work_pack_id = "pack-a";
  std::string title = "Pack";
  std::string status = "assigned";
  std::string updated_at = "2026-01-01T00:00:00Z";
  std::optional<std::string> archived_at;
};

// The tenant must exist (foreign key).
inline Status insert_test_work_pack_instance(storage::Connection& c,
                                             const TestWorkPackInstance& w) {
  // The doubled braces are fmt's escape for a literal {}, so work_pack_json holds an empty object.
  // updated_at also fills created_at. company_id is not in the column list and takes the table's
  // default, which the execution run copies later.
  return c.exec(fmt::format(
      "INSERT INTO work_pack_instances (id, schema_version, tenant_id, project_id, role_id, "
      "workflow_id, work_pack_id, title, status, work_pack_json, created_by, updated_by, "
      "created_at, updated_at, archived_at) VALUES ({}, 1, {}, {}, {}, {}, {}, {}, {}, '{{}}', "
      "'u', 'u', {}, {}, {})",
      sql_text(w.id), sql_text(w.tenant_id), sql_text(w.project_id), sql_text(w.role_id),
      sql_text(w.workflow_id), sql_text(w.work_pack_id), sql_text(w.title), sql_text(w.status),
      sql_text(w.updated_at), sql_text(w.updated_at), sql_text(w.archived_at)));
}

// The default instance_id equals the default id of TestWorkPackInstance, so the two link without
// further setup; the run's own id must be given.
struct TestWorkPackRun {
  std::string id;
  std::string instance_id = "wpi-1";
  std::optional<std::string> workflow_run_id;  // "wf-" + id when absent
  std::string status = "running";
  // The execution run's state; the status when absent.
  std::optional<std::string> ledger_state;
  std::string updated_at = "2026-01-01T00:00:00Z";
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> deliverable_id;
};

// "wpe-" + the run id, then the run linked to it.
inline Status insert_linked_work_pack_run(storage::Connection& c, const TestWorkPackRun& r) {
  const std::string execution = "wpe-" + r.id;
  // The scope columns are selected from the instance row, so the instance must be inserted first:
  // without a match the SELECT yields no row and nothing is inserted, which SQL does not treat as
  // an error. The run is its own root, so its id also fills root_run_id.
  Status made = c.exec(fmt::format(
      "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, tenant_id, "
      "company_id, project_id, role_id, workflow_id, state, created_at, updated_at) SELECT {}, "
      "'work_pack', 'work_pack_instance_run', {}, {}, tenant_id, company_id, project_id, "
      "role_id, workflow_id, {}, {}, {} FROM work_pack_instances WHERE id = {}",
      sql_text(execution), sql_text(r.id), sql_text(execution),
      sql_text(r.ledger_state.value_or(r.status)), sql_text(r.updated_at), sql_text(r.updated_at),
      sql_text(r.instance_id)));
  if (!made) return made;
  // For id "r1" with no workflow run given, the row names workflow run "wf-r1" and execution run
  // "wpe-r1".
  return c.exec(fmt::format(
      "INSERT INTO work_pack_instance_runs (id, schema_version, instance_id, workflow_run_id, "
      "status, inbox_task_id, deliverable_id, created_at, updated_at, execution_run_id) VALUES "
      "({}, 1, {}, {}, {}, {}, {}, {}, {}, {})",
      sql_text(r.id), sql_text(r.instance_id), sql_text(r.workflow_run_id.value_or("wf-" + r.id)),
      sql_text(r.status), sql_text(r.inbox_task_id), sql_text(r.deliverable_id),
      sql_text(r.updated_at), sql_text(r.updated_at), sql_text(execution)));
}

}  // namespace nuvra::domain::company::testing
