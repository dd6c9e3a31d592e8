// Page snapshots the extension pushes or returns for an invocation: stored with their
// capability run, projected as a live artifact where that is possible, and bound to their tab;
// and the full-read routes that give stored snapshots and runs back.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "aux_bins/tavrel/http_request.h"
#include "aux_bins/tavrel/http_responses.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/page_snapshots.h"

namespace nuvra::tavrel {

inline constexpr std::size_t kSnapshotBodyBudget = 262144;

// What became of a stored snapshot beyond its own files.
struct SnapshotProjection {
  std::string status;  // "live_artifact_stored" or "sidecar_only"
  std::optional<std::string> error;
  std::optional<domain::browser_extension::BrowserCapabilityRunRecord> run;
  std::optional<domain::browser_extension::BrowserTabBinding> tab_binding;
};
SnapshotProjection project_stored_snapshot(const domain::browser_extension::SnapshotRecord& record);

Result<domain::browser_extension::BrowserTabBinding> bind_snapshot_tab(
    const domain::browser_extension::SnapshotRecord& record,
    const std::optional<domain::browser_extension::BrowserCapabilityRunRecord>& run);

std::string push_extension_snapshot(const HttpRequest& request, const Headers& cors);
std::string latest_extension_snapshot_route(const HttpRequest& request, const Headers& cors);
std::string list_extension_runs_route(const HttpRequest& request, const Headers& cors);
std::string latest_extension_run_route(const HttpRequest& request, const Headers& cors);
std::string list_extension_snapshots_route(const HttpRequest& request, const Headers& cors);
// The tab the extension works in, recorded as a binding, with the grants active for its host.
std::string bind_current_extension_tab(const HttpRequest& request, const Headers& cors);
std::string list_extension_tab_bindings(const HttpRequest& request, const Headers& cors);

}  // namespace nuvra::tavrel
