// What keeps a Work Pack run consistent with what was approved: one start of an instance at a
// time in this process, and the digest of the definition recorded at assignment, which a run
// start compares with the instance's current definition.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "utils/error.h"

namespace nuvra::commands::opc_templates {

// Holds an instance id in the process-wide set of starts in flight; leaving the scope frees it.
class WorkPackRunStartGuard {
 public:
  explicit WorkPackRunStartGuard(std::string instance_id) : instance_id_(std::move(instance_id)) {}
  WorkPackRunStartGuard(WorkPackRunStartGuard&& other) noexcept;
  WorkPackRunStartGuard& operator=(WorkPackRunStartGuard&&) = delete;
  WorkPackRunStartGuard(const WorkPackRunStartGuard&) = delete;
  WorkPackRunStartGuard& operator=(const WorkPackRunStartGuard&) = delete;
  ~WorkPackRunStartGuard();

 private:
  std::string instance_id_;
  bool held_ = true;
};

// "Work Pack already has a run starting; wait for it before starting another." while another
// start of the same instance holds its guard. Other programs keep their own set: across
// processes only the database's active-run check stands between two starts.
Result<WorkPackRunStartGuard> begin_work_pack_run_start(std::string_view instance_id);

// Lower-case hex SHA-256 of the compact JSON text, keys ascending at every depth.
std::string work_pack_definition_digest(const boost::json::value& document);

Status record_assigned_work_pack_definition(std::string_view instance_id,
                                            const boost::json::value& document);

// "Work Pack definition changed after assignment; assign the current flow before running." when
// the definition differs from the one assigned. Instances assigned before digests were kept
// fall back to the digest or the definition stamps in their runtime snapshot.
Status check_assigned_definition_unchanged(const domain::company::WorkPackInstance& instance);

}  // namespace nuvra::commands::opc_templates
