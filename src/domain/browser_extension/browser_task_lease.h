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
  std::optional<std::uint64_t> tab_id;
  bool active = true;
  friend bool operator==(const BrowserTaskLease&, const BrowserTaskLease&) = default;
};
// Six keys are required; the array form holds all eight values (null for no session or tab).
NUVRA_RECORD(BrowserTaskLease, "BrowserTaskLease", field("leaseId", &T::lease_id),
             field("taskId", &T::task_id), field("runId", &T::run_id),
             field("sessionId", &T::session_id), field("bridgeSessionId", &T::bridge_session_id),
             field("epoch", &T::epoch), field("tabId", &T::tab_id), field("active", &T::active))

}  // namespace nuvra::domain::browser_extension
