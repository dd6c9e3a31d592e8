// What the scheduled tasks read of Work Packs: the instance and its runs. The Work Pack store is
// not part of this build; until its tables exist no instance is found and no run is active.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::scheduled_tasks {

struct WorkPackRunRow {
  std::string id;
  std::string status;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> deliverable_id;
};

struct WorkPackInstanceRow {
  std::string id;
  std::string title;
  std::string status;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
  boost::json::value work_pack_json;
  std::string updated_at;
};

// The run with that id on a connection of its own; none when there is no such row (or table).
Result<std::optional<WorkPackRunRow>> get_work_pack_run(std::string_view run_id);
// "Work Pack instance run not found: <id>" when absent.
Result<WorkPackRunRow> get_work_pack_instance_run(std::string_view run_id);
// A missing instance is an error.
Result<WorkPackInstanceRow> get_work_pack_instance(std::string_view instance_id);

}  // namespace nuvra::domain::scheduled_tasks
