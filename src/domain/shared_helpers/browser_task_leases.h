// The leases of browser tasks in the browser extension's bridge state: a run's canonical
// identity bound to the current pairing and, optionally, to one tab, so that two runs never act
// in one tab and a task that outlived its pairing is recognised as stale. The caller holds the
// extension's state lock and loads and saves the state; nothing here touches files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/browser_extension/browser_task_lease.h"
#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

using browser_extension::BrowserTaskLease;

// The members of the bridge state these operations use.
struct BrowserExtensionBridgeState {
  std::vector<BrowserTaskLease> task_leases;
  std::optional<std::string> task_lease_epoch;
  std::optional<std::string> session_id;
};

inline constexpr std::size_t kMaxBrowserTaskLeases = 1000;

// "paired:" and the lower-case hexadecimal SHA-256 of the state's session id.
std::optional<std::string> paired_bridge_key(const BrowserExtensionBridgeState& state);
bool is_browser_task_lease_live(const BrowserExtensionBridgeState& state,
                                const BrowserTaskLease& lease);

struct BrowserTaskIdentity {
  std::string run_id;
  std::optional<std::string> session_id;
};
Result<BrowserTaskIdentity> browser_task_identity(const boost::json::value& payload);
// The compact JSON array [session id or null, run id].
std::string browser_task_id(const BrowserTaskIdentity& identity);
Result<BrowserTaskLease> register_browser_task_lease(BrowserExtensionBridgeState& state,
                                                     const boost::json::value& payload,
                                                     bool bind_to_tab, std::uint64_t tab_id);
void release_run_task_leases(BrowserExtensionBridgeState& state, std::string_view run_id);

}  // namespace nuvra::domain::shared_helpers
