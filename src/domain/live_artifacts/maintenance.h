// Maintenance and reports over one workspace's artifacts: reconcile (index and folders back
// into agreement), the refresh-trail clean-up, the quality report, the workspace index and
// the doctor. None takes the mutation lock; problems of single artifacts are report lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::live_artifacts {

// Declares five maintenance passes over a workspace's artifacts and the report that each one
// returns. A report is a plain struct of counters, lists and JSON summaries, and the record macro
// after it pairs its members with camelCase JSON names. The Result around a report carries
// failures of the whole call, such as a blank workspace id, while trouble with a single artifact
// goes into the report and the pass goes on. Counters start at zero, so a pass that finds nothing
// still returns a complete report.
struct LiveArtifactReconcileReport {
  std::string workspace_id;
  std::uint64_t scanned_rows = 0;
  std::uint64_t scanned_dirs = 0;
  std::uint64_t indexed_from_files = 0;
  std::uint64_t marked_missing_files = 0;
  std::vector<std::string> errors;
};
NUVRA_RECORD(LiveArtifactReconcileReport, "LiveArtifactReconcileReport",
             field("workspaceId", &T::workspace_id), field("scannedRows", &T::scanned_rows),
             field("scannedDirs", &T::scanned_dirs),
             field("indexedFromFiles", &T::indexed_from_files),
             field("markedMissingFiles", &T::marked_missing_files), field("errors", &T::errors))

struct LiveArtifactRefreshGcReport {
  std::string workspace_id;
  std::uint64_t scanned_artifacts = 0;
  std::uint64_t scanned_refreshes = 0;
  // A dry run counts the entries it would remove here and leaves their folders in place, so
  // dry_run must be read along with this number.
  std::uint64_t removed_refreshes = 0;
  std::uint64_t reclaimed_bytes = 0;
  bool dry_run = false;
  std::vector<std::string> errors;
};
NUVRA_RECORD(LiveArtifactRefreshGcReport, "LiveArtifactRefreshGcReport",
             field("workspaceId", &T::workspace_id),
             field("scannedArtifacts", &T::scanned_artifacts),
             field("scannedRefreshes", &T::scanned_refreshes),
             field("removedRefreshes", &T::removed_refreshes),
             field("reclaimedBytes", &T::reclaimed_bytes), field("dryRun", &T::dry_run),
             field("errors", &T::errors))

struct LiveArtifactQualityReport {
  // False once an alert such as refresh_slo_breach is raised; the call itself still succeeds.
  bool ok = true;
  std::string workspace_id;
  // The window in effect, not the one asked for: a query for 0 days is reported as 1.
  std::int64_t window_days = 7;
  std::uint64_t scanned_artifacts = 0;
  // Can exceed the sum of the three outcomes below, since a cancelled refresh has no counter of
  // its own.
  std::uint64_t refresh_total = 0;
  std::uint64_t refresh_succeeded = 0;
  std::uint64_t refresh_failed = 0;
  std::uint64_t refresh_blocked = 0;
  // An empty optional differs from a rate of 0.0, so test for a value before using any of the
  // three rates.
  std::optional<double> refresh_success_rate;
  std::optional<double> permission_blocked_rate;
  std::optional<double> preview_open_success_rate;
  // An array of objects, each alert naming its kind under "code".
  boost::json::value alerts;
  boost::json::value slo_json;
};
NUVRA_RECORD(LiveArtifactQualityReport, "LiveArtifactQualityReport", field("ok", &T::ok),
             field("workspaceId", &T::workspace_id), field("windowDays", &T::window_days),
             field("scannedArtifacts", &T::scanned_artifacts),
             field("refreshTotal", &T::refresh_total),
             field("refreshSucceeded", &T::refresh_succeeded),
             field("refreshFailed", &T::refresh_failed),
             field("refreshBlocked", &T::refresh_blocked),
             field("refreshSuccessRate", &T::refresh_success_rate),
             field("permissionBlockedRate", &T::permission_blocked_rate),
             field("previewOpenSuccessRate", &T::preview_open_success_rate),
             field("alerts", &T::alerts), field("sloJson", &T::slo_json))

struct LiveArtifactWorkspaceIndex {
  std::string workspace_id;
  // Stays empty when the query's project filter is blank, which means no filter.
  std::optional<std::string> project_id;
  std::uint64_t total = 0;
  // Counts artifact status "stale", while the next counter looks at refresh status "failed"; one
  // artifact can raise both.
  std::uint64_t stale_count = 0;
  std::uint64_t failed_refresh_count = 0;
  std::vector<LiveArtifactRecord> items;
};
NUVRA_RECORD(LiveArtifactWorkspaceIndex, "LiveArtifactWorkspaceIndex",
             field("workspaceId", &T::workspace_id), field("projectId", &T::project_id),
             field("total", &T::total), field("staleCount", &T::stale_count),
             field("failedRefreshCount", &T::failed_refresh_count), field("items", &T::items))

struct LiveArtifactDoctorReport {
  bool ok = true;
  std::string workspace_id;
  std::uint64_t scanned_artifacts = 0;
  // An array with artifactId, file and path per missing file; a file of a saved version also
  // carries scope and versionId.
  boost::json::value missing_files;
  boost::json::value version_summary;
  boost::json::value refresh_summary;
  // The counts in this object overlap: four sources can give three blocked and two read-auto, so
  // they must not be summed.
  boost::json::value connector_permission_summary;
  boost::json::value render_error_summary;
  std::vector<std::string> errors;
};
NUVRA_RECORD(LiveArtifactDoctorReport, "LiveArtifactDoctorReport", field("ok", &T::ok),
             field("workspaceId", &T::workspace_id),
             field("scannedArtifacts", &T::scanned_artifacts),
             field("missingFiles", &T::missing_files), field("versionSummary", &T::version_summary),
             field("refreshSummary", &T::refresh_summary),
             field("connectorPermissionSummary", &T::connector_permission_summary),
             field("renderErrorSummary", &T::render_error_summary), field("errors", &T::errors))

Result<LiveArtifactReconcileReport> reconcile_live_artifacts(
    const std::optional<std::string>& workspace_id);
// Applies the policy's count, age and size limits to refresh-trail folders. The newest entry of an
// artifact outlives even a keep_latest of 0.
Result<LiveArtifactRefreshGcReport> gc_live_artifact_refresh_trail(
    const LiveArtifactRefreshGcPolicy& policy);
Result<LiveArtifactQualityReport> build_live_artifact_quality_report(
    const LiveArtifactQualityReportQuery& query);
Result<LiveArtifactWorkspaceIndex> build_live_artifact_workspace_index(
    const LiveArtifactWorkspaceIndexQuery& query);
Result<LiveArtifactDoctorReport> run_live_artifact_doctor(const LiveArtifactDoctorQuery& query);

}  // namespace nuvra::domain::live_artifacts
