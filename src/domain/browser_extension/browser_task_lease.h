// A browser task lease as the bridge state stores it in "taskLeases": a run's canonical
// identity bound to the current pairing and, optionally, to one tab.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/record.h"

namespace nuvra::domain::browser_extension {

struct BrowserTaskLease {
  std::string lease_id;
  std::string task_id;
  std::string run_id;
  std::optional<std::string> session_id;
  std::string bridge_session_id;
  std::string epoch;
  std::optional<std::int64_t> tab_id;
  bool active = true;
};
// Members missing from an older state file read as their defaults rather than losing the file.
NUVRA_RECORD(BrowserTaskLease, "BrowserTaskLease", field("leaseId", &T::lease_id).defaulted(),
             field("taskId", &T::task_id).defaulted(), field("runId", &T::run_id).defaulted(),
             field("sessionId", &T::session_id).defaulted(),
             field("bridgeSessionId", &T::bridge_session_id).defaulted(),
             field("epoch", &T::epoch).defaulted(), field("tabId", &T::tab_id).defaulted(),
             field("active", &T::active).defaulted())

}  // namespace nuvra::domain::browser_extension
