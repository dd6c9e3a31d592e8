// Run workspaces as the operations area shows them: views of the stored bindings or, when none
// is stored, of the run worktrees found on disk; the policy-only clean-up dry run; the restore
// descriptor; and the manifest and evidence exports into the diagnostics folder. Nothing here
// changes or deletes a workspace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/execution_ledger/run_workspace_bindings.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

using execution_ledger::RunWorkspaceCleanupPolicy;
using execution_ledger::RunWorkspaceKind;
using execution_ledger::RunWorkspaceRedaction;
using execution_ledger::RunWorkspaceStorageMode;

// One run workspace binding with the facts read from the disk (the stored row is
// execution_ledger::RunWorkspaceBinding).
struct RunWorkspaceBindingView {
  // Written out as schemaVersion; the functions that build views leave it at 1.
  std::uint32_t schema_version = 1;
  std::string run_id;
  // Set to the project folder's name when the view comes from the disk scan.
  std::optional<std::string> project_id;
  RunWorkspaceKind workspace_kind = RunWorkspaceKind::kRunWorktree;
  std::string path;
  RunWorkspaceStorageMode storage_mode = RunWorkspaceStorageMode::kNuvraManaged;
  RunWorkspaceCleanupPolicy cleanup_policy = RunWorkspaceCleanupPolicy::kReviewBeforeDelete;
  // Copied from the stored row; a scanned worktree gets a fixed text, as the disk does not tell
  // who made it.
  std::string created_by;
  RunWorkspaceRedaction redaction = RunWorkspaceRedaction::kMetadataOnly;
  // A snapshot taken when the view was built; the functions that take a view rely on it and do not
  // look again.
  bool exists = false;
  // Absent is different from 0: it means there is no size to report.
  std::optional<std::uint64_t> size_bytes;
  // Qualifies size_bytes, so copy and show the two together.
  bool size_scan_truncated = false;
  // Kept as text and used as the sort key of the disk scan, where a missing value goes last.
  std::optional<std::string> last_modified_at;
  // Needs an existing folder and a storage mode other than external reference.
  bool restorable = false;
  // Follows restorable. The export functions do not test it, so a caller that wants to hold to it
  // must check first.
  bool exportable = false;
  // Compares the disk facts too, so two views of one stored row differ once its folder has
  // changed.
  friend bool operator==(const RunWorkspaceBindingView&, const RunWorkspaceBindingView&) = default;
};
// The names in quotes are the JSON keys, and their order here is the order in the output. A new
// member needs a field entry to appear there.
NUVRA_RECORD(RunWorkspaceBindingView, "RunWorkspaceBindingView",
             field("schemaVersion", &T::schema_version),
             field("runId", &T::run_id), field("projectId", &T::project_id),
             field("workspaceKind", &T::workspace_kind), field("path", &T::path),
             field("storageMode", &T::storage_mode), field("cleanupPolicy", &T::cleanup_policy),
             field("createdBy", &T::created_by), field("redaction", &T::redaction),
             field("exists", &T::exists), field("sizeBytes", &T::size_bytes),
             field("sizeScanTruncated", &T::size_scan_truncated),
             field("lastModifiedAt", &T::last_modified_at), field("restorable", &T::restorable),
             field("exportable", &T::exportable))

struct RunWorkspaceCleanupCandidate {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::optional<std::string> project_id;
  std::string path;
  RunWorkspaceKind workspace_kind = RunWorkspaceKind::kRunWorktree;
  RunWorkspaceStorageMode storage_mode = RunWorkspaceStorageMode::kNuvraManaged;
  RunWorkspaceCleanupPolicy cleanup_policy = RunWorkspaceCleanupPolicy::kReviewBeforeDelete;
  // True only for an existing, Nuvra-managed workspace whose policy is neither keep nor
  // user-owned.
  bool eligible = false;
  // One of "protected", "low" or "missing"; only "low" goes with eligible.
  std::string risk;
  // A fixed sentence for each risk value, meant for display.
  std::string reason;
  std::optional<std::uint64_t> size_bytes;
  bool size_scan_truncated = false;
  std::optional<std::string> last_modified_at;
  bool restorable = false;
  bool exportable = false;
};
// Here path comes before workspaceKind, unlike in the view's record; each record sets its own key
// order.
NUVRA_RECORD(RunWorkspaceCleanupCandidate, "RunWorkspaceCleanupCandidate",
             field("schemaVersion", &T::schema_version), field("runId", &T::run_id),
             field("projectId", &T::project_id), field("path", &T::path),
             field("workspaceKind", &T::workspace_kind), field("storageMode", &T::storage_mode),
             field("cleanupPolicy", &T::cleanup_policy), field("eligible", &T::eligible),
             field("risk", &T::risk), field("reason", &T::reason),
             field("sizeBytes", &T::size_bytes),
             field("sizeScanTruncated", &T::size_scan_truncated),
             field("lastModifiedAt", &T::last_modified_at), field("restorable", &T::restorable),
             field("exportable", &T::exportable))

struct RunWorkspaceRestoreDescriptor {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::optional<std::string> project_id;
  std::string path;
  // Taken over from the view, whereas manifest_exists is read from the disk when the descriptor is
  // made.
  bool exists = false;
  bool restorable = false;
  bool exportable = false;
  // Filled in even when no file is there, to show where the manifest was looked for.
  std::string manifest_path;
  // Can be true while manifest_json is absent, for example when the file holds broken JSON.
  bool manifest_exists = false;
  // A JSON null in the file is a manifest too; absent means it could not be read or parsed.
  std::optional<boost::json::value> manifest_json;
  // Names of the actions on offer, in a fixed order; "reveal_workspace" is left out when the
  // folder does not exist.
  std::vector<std::string> actions;
  RunWorkspaceRedaction redaction = RunWorkspaceRedaction::kMetadataOnly;
};
NUVRA_RECORD(RunWorkspaceRestoreDescriptor, "RunWorkspaceRestoreDescriptor",
             field("schemaVersion", &T::schema_version), field("runId", &T::run_id),
             field("projectId", &T::project_id), field("path", &T::path),
             field("exists", &T::exists), field("restorable", &T::restorable),
             field("exportable", &T::exportable), field("manifestPath", &T::manifest_path),
             field("manifestExists", &T::manifest_exists),
             field("manifestJson", &T::manifest_json), field("actions", &T::actions),
             field("redaction", &T::redaction))

struct RunWorkspaceManifestExport {
  std::uint32_t schema_version = 1;
  std::string run_id;
  // Also the source of the export folder's name, where characters such as ":" are replaced.
  std::string generated_at;
  std::string export_path;
  // Length of the written file in bytes, or 0 if it could not be read back.
  std::uint64_t size_bytes = 0;
  // Free text naming what the export leaves out, not the enum used by the view.
  std::string redaction;
  // The same value that was written to export_path: the workspace's own manifest, or one built
  // from the binding.
  boost::json::value manifest_json;
};
NUVRA_RECORD(RunWorkspaceManifestExport, "RunWorkspaceManifestExport",
             field("schemaVersion", &T::schema_version), field("runId", &T::run_id),
             field("generatedAt", &T::generated_at), field("exportPath", &T::export_path),
             field("sizeBytes", &T::size_bytes), field("redaction", &T::redaction),
             field("manifestJson", &T::manifest_json))

struct RunWorkspaceEvidenceBundle {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::string generated_at;
  std::string export_path;
  // Still 0 while the file is first written, then set from that file's length before the second
  // write.
  std::uint64_t size_bytes = 0;
  std::string redaction;
  // The view that the candidate, the descriptor and the summary are all derived from, so the parts
  // of a bundle agree on exists and the policy.
  RunWorkspaceBindingView binding;
  RunWorkspaceCleanupCandidate cleanup_candidate;
  RunWorkspaceRestoreDescriptor restore_descriptor;
  std::vector<boost::json::value> run_evidence_records;
  std::vector<std::string> artifact_refs;
  std::vector<std::string> dossier_refs;
  // A flat object repeating the main findings of the other parts, so a reader need not open them.
  boost::json::value diagnostic_summary;
};
// The whole record is the content of bundle.json, so renaming a key changes the exported file.
NUVRA_RECORD(RunWorkspaceEvidenceBundle, "RunWorkspaceEvidenceBundle",
             field("schemaVersion", &T::schema_version), field("runId", &T::run_id),
             field("generatedAt", &T::generated_at), field("exportPath", &T::export_path),
             field("sizeBytes", &T::size_bytes), field("redaction", &T::redaction),
             field("binding", &T::binding), field("cleanupCandidate", &T::cleanup_candidate),
             field("restoreDescriptor", &T::restore_descriptor),
             field("runEvidenceRecords", &T::run_evidence_records),
             field("artifactRefs", &T::artifact_refs), field("dossierRefs", &T::dossier_refs),
             field("diagnosticSummary", &T::diagnostic_summary))

RunWorkspaceBindingView run_workspace_binding_view(
    const execution_ledger::RunWorkspaceBinding& row);
// <data>/worktrees/<project>/<run> folders, latest change first.
std::vector<RunWorkspaceBindingView> scan_run_worktrees();
// Success means that path, with links resolved, is the root or lies below it; a path that does not
// exist fails.
Status validate_run_workspace_path(const std::filesystem::path& root,
                                   const std::filesystem::path& path);
// Does not touch the disk: it judges by the view's exists, policy and storage mode.
RunWorkspaceCleanupCandidate run_workspace_cleanup_candidate(const RunWorkspaceBindingView& view);
// Reads the manifest from the disk on each call. An unreadable one is no error, since the result
// has no way to report failure other than an absent manifest_json.
RunWorkspaceRestoreDescriptor run_workspace_restore_descriptor(
    const RunWorkspaceBindingView& view);

// ASCII letters, digits, "-", "." and "_" stay, others become "-", outer "-" go; the fallback
// when nothing is left.
std::string safe_path_segment(std::string_view text, std::string_view fallback);
// Creates the folder if needed; both ids are cleaned first, with "run" and "export" as fallbacks.
Result<std::filesystem::path> run_workspace_export_dir(std::string_view run_id,
                                                       std::string_view export_id);
// Takes a view already resolved; export_run_workspace_manifest is the same step starting from a
// run id.
Result<RunWorkspaceManifestExport> build_run_workspace_manifest_export(
    const RunWorkspaceBindingView& binding);
// Writes bundle.json twice, and a failure of either write is returned instead of the bundle.
Result<RunWorkspaceEvidenceBundle> build_run_workspace_evidence_bundle(
    const RunWorkspaceBindingView& binding);

// The stored rows' views, or the worktrees on disk when no row is stored.
Result<std::vector<RunWorkspaceBindingView>> list_run_workspace_bindings();
// Spaces around the id are trimmed and a blank id is an error. A stored row wins over a folder on
// disk.
Result<RunWorkspaceBindingView> resolve_run_workspace_binding(std::string_view run_id);
// Uses the same source as list_run_workspace_bindings, so an error in reading the rows is passed
// on.
Result<std::vector<RunWorkspaceCleanupCandidate>> list_run_workspace_cleanup_candidates();
Result<RunWorkspaceManifestExport> export_run_workspace_manifest(std::string_view run_id);
// Unlike the manifest export, the file also carries the cleanup verdict and the restore
// descriptor.
Result<RunWorkspaceEvidenceBundle> export_run_workspace_evidence_bundle(std::string_view run_id);
// Writes nothing; an unknown run id is an error, while a known run with a missing folder still
// gets a descriptor.
Result<RunWorkspaceRestoreDescriptor> get_run_workspace_restore_descriptor(std::string_view run_id);

}  // namespace nuvra::domain::operations
