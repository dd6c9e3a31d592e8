// Reads of the Work Pack tables, when they exist.
#include "domain/scheduled_tasks/work_pack_runs.h"

#include <boost/json/object.hpp>

#include "storage/app_database.h"
#include "storage/rows.h"

namespace nuvra::domain::scheduled_tasks {

Result<std::optional<WorkPackRunRow>> get_work_pack_run(std::string_view run_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(bool present, storage::table_exists(c, "work_pack_instance_runs"));
  if (!present) return std::optional<WorkPackRunRow>();
  NUVRA_TRY_LET(storage::Statement st,
                c.prepare("SELECT * FROM work_pack_instance_runs WHERE id = ?1"));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY_LET(storage::StepResult step, st.step());
  if (step != storage::StepResult::kRow) return std::optional<WorkPackRunRow>();
  storage::RowReader r(st);
  WorkPackRunRow row;
  NUVRA_TRY_ASSIGN(row.id, r.text("id"));
  NUVRA_TRY_ASSIGN(row.status, r.text("status"));
  NUVRA_TRY_ASSIGN(row.inbox_task_id, r.optional_text("inbox_task_id"));
  NUVRA_TRY_ASSIGN(row.deliverable_id, r.optional_text("deliverable_id"));
  return std::optional<WorkPackRunRow>(std::move(row));
}

Result<WorkPackRunRow> get_work_pack_instance_run(std::string_view run_id) {
  NUVRA_TRY_LET(std::optional<WorkPackRunRow> run, get_work_pack_run(run_id));
  if (!run) return fail("Work Pack instance run not found: {}", run_id);
  return std::move(*run);
}

Result<WorkPackInstanceRow> get_work_pack_instance(storage::Connection& c,
                                                   std::string_view instance_id) {
  auto read = [&]() -> Result<WorkPackInstanceRow> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT * FROM work_pack_instances WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, instance_id));
    NUVRA_TRY(storage::step_to_row(st));
    storage::RowReader r(st);
    WorkPackInstanceRow row;
    NUVRA_TRY_ASSIGN(row.id, r.text("id"));
    NUVRA_TRY_ASSIGN(row.title, r.text("title"));
    NUVRA_TRY_ASSIGN(row.status, r.text("status"));
    NUVRA_TRY_ASSIGN(row.project_id, r.optional_text("project_id"));
    NUVRA_TRY_ASSIGN(row.role_id, r.optional_text("role_id"));
    NUVRA_TRY_ASSIGN(row.workflow_id, r.optional_text("workflow_id"));
    NUVRA_TRY_ASSIGN(row.work_pack_json, r.json_or_empty_object("work_pack_json"));
    NUVRA_TRY_ASSIGN(row.updated_at, r.text("updated_at"));
    NUVRA_TRY_ASSIGN(row.work_pack_id, r.text("work_pack_id"));
    NUVRA_TRY_ASSIGN(row.archived_at, r.optional_text("archived_at"));
    NUVRA_TRY_ASSIGN(row.runtime_snapshot, r.json_or_empty_object("runtime_snapshot_json"));
    return row;
  };
  auto row = read();
  if (!row) return fail("Failed to query work pack instance: {}", row.error());
  return row;
}

Result<WorkPackInstanceRow> get_work_pack_instance(std::string_view instance_id) {
  auto c = storage::open_app_database();
  if (!c) return fail("Failed to query work pack instance: {}", c.error());
  return get_work_pack_instance(*c, instance_id);
}

Result<std::optional<std::string>> work_pack_instance_of_workflow_run(
    storage::Connection& c, std::string_view workflow_run_id) {
  NUVRA_TRY_LET(bool present, storage::table_exists(c, "work_pack_instance_runs"));
  if (!present) return std::optional<std::string>();
  NUVRA_TRY_LET(storage::Statement st,
                c.prepare("SELECT instance_id FROM work_pack_instance_runs WHERE "
                          "workflow_run_id = ?1"));
  NUVRA_TRY(st.bind_text(1, workflow_run_id));
  NUVRA_TRY_LET(storage::StepResult step, st.step());
  if (step != storage::StepResult::kRow) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

boost::json::value build_work_pack_snapshot(const WorkPackInstanceRow& instance) {
  boost::json::value out = instance.work_pack_json;
  if (auto* o = out.if_object()) o->erase("importReport");
  return out;
}

}  // namespace nuvra::domain::scheduled_tasks
