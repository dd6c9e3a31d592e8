// What the scheduled tasks and the personal brief read of Work Packs: the instance and its runs,
// through the Work Pack store (a run as its execution run shows it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::scheduled_tasks {

struct WorkPackRunRow {
  std::string id;
  std::string status;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> deliverable_id;
  std::string instance_id;
  std::string workflow_run_id;
  std::optional<boost::json::value> artifact_manifest;
};

struct WorkPackInstanceRow {
  std::string id;
  std::string tenant_id;
  std::optional<std::string> company_id;
  std::string title;
  std::string status;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
  boost::json::value work_pack_json;
  std::string updated_at;
  std::string work_pack_id;
  std::optional<std::string> archived_at;
  boost::json::value runtime_snapshot;
  // Its stored text when that names a key twice (company::WorkPackInstance).
  std::optional<std::string> runtime_snapshot_text;
};

// The run with that id read as current; none when there is no such row.
Result<std::optional<WorkPackRunRow>> get_work_pack_run(std::string_view run_id);
// "Work Pack instance run not found: <id>" when absent.
Result<WorkPackRunRow> get_work_pack_instance_run(std::string_view run_id);
// A missing instance is an error.
Result<WorkPackInstanceRow> get_work_pack_instance(std::string_view instance_id);
Result<WorkPackInstanceRow> get_work_pack_instance(storage::Connection& c,
                                                   std::string_view instance_id);

// The instance id of the Work Pack run a workflow run belongs to; none without such a run (or
// without the table).
Result<std::optional<std::string>> work_pack_instance_of_workflow_run(
    storage::Connection& c, std::string_view workflow_run_id);

// The instance's copy of its work pack document as a run sees it: without "importReport" (a
// document that is no object is copied unchanged).
boost::json::value build_work_pack_snapshot(const WorkPackInstanceRow& instance);

}  // namespace nuvra::domain::scheduled_tasks
