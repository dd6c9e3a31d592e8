// The two window requests the app actions send to the work bar's driver: the running windows as
// an app inventory, and bringing an application's window to the front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/computer_use/work_bar_driver.h"
#include "utils/record.h"

namespace nuvra::commands::computer_use {

// One running process: name, "windows:pid:<pid>", no path, running, the pid.
struct ComputerUseAppListEntry {
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> path;
  bool running = true;
  std::optional<std::int32_t> pid;
  friend bool operator==(const ComputerUseAppListEntry&, const ComputerUseAppListEntry&) = default;
};
NUVRA_RECORD(ComputerUseAppListEntry, "ComputerUseAppListEntry", field("name", &T::name),
             field("bundleId", &T::bundle_id), field("path", &T::path),
             field("running", &T::running), field("pid", &T::pid))
// {"name","bundleId","path","running","pid"}
boost::json::object app_inventory_entry_json(const ComputerUseAppListEntry& entry);

// Windows in reply order, one entry per process; a reply without its window list is an error.
DriverResult<std::vector<ComputerUseAppListEntry>> list_work_bar_windows();
// The same over a reply already read.
DriverResult<std::vector<ComputerUseAppListEntry>> inventory_from_window_list(
    const boost::json::value& reply);

struct WorkBarWindowRequest {
  std::optional<std::string> app_name, bundle_id, path, reason;
};
// {"source":"nuvra-desktop"} plus "windowTitleHint", "targetPid" and "reason" when present.
boost::json::object build_window_activation_payload(const WorkBarWindowRequest& request);

struct WorkBarWindowActivation {
  std::string status;
  std::string strategy;
  std::optional<std::string> window_title, window_class, process_name;
  std::optional<std::int32_t> process_id;
  std::optional<JsonRect> window_rect;
  std::optional<std::string> app_name, app_bundle_id;
  std::optional<bool> target_matched, hit_test_passed, action_performed, verified;
  std::optional<std::string> blocker_code, target_summary;
};
// `label` replaces the reply's status (window recovery says "recovered").
WorkBarWindowActivation read_window_activation(const boost::json::value& reply,
                                               const WorkBarWindowRequest& request,
                                               const std::optional<std::string>& label);
// {"status","strategy","app","window","targetMatched",...,"targetSummary"}
boost::json::object window_activation_json(const WorkBarWindowActivation& activation);

DriverResult<WorkBarWindowActivation> activate_work_bar_window(const WorkBarWindowRequest& request);
DriverResult<WorkBarWindowActivation> recover_work_bar_window(const WorkBarWindowRequest& request);

}  // namespace nuvra::commands::computer_use
