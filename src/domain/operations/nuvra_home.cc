/*
 * Describes the data directory as a manifest: fixed facts about each storage area joined with what
 * the file system says now. kAreas holds the fixed part, and get_nuvra_home_manifest walks it in
 * order, letting build_home_entry resolve each path and measure it with measure_path. The result
 * follows the table row for row, whether or not an area exists on disk. The data directory is read
 * once per call, so root_path and the entries share one base.
 */
#include "domain/operations/nuvra_home.h"

#include <string_view>

#include "domain/operations/migration_report.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

using G = NuvraHomeGroup;
using O = NuvraHomeOwner;
using L = NuvraHomeLifecycle;
using V = NuvraHomeVisibility;
using R = RunWorkspaceRedaction;

// One row of kAreas. The rows are filled by position, so changing the order of fields here means
// changing every row; the enum types would catch a swap, but the five texts and the two flags
// would not. The string views point at literals, which outlive any entry built from them.
struct NuvraHomeArea {
  std::string_view key;
  std::string_view label;
  // Must stay relative: joining an absolute path with operator/ would drop the data directory.
  std::string_view relative_path;
  std::string_view canonical_source;
  std::string_view cleanup_policy;
  O owner;
  G group;
  L lifecycle;
  V visibility;
  R redaction;
  // Set for the last three rows only. The "compatibility" area shares their owner, group and
  // lifecycle but is not marked legacy.
  bool is_legacy;
  // Set for worktrees, logs and diagnostics. Nothing here acts on it or on cleanup_policy; both
  // are only copied into the entry.
  bool can_clean;
};

// Row order is the order of the manifest's entries, and the tests index into it. The keys are what
// readers of the manifest see, so they need to stay unique and unchanged.
constexpr NuvraHomeArea kAreas[] = {
    {"system", "System", "system", "Nuvra system identity and config", "keep_until_uninstall",
     O::kSystem, G::kSystem, L::kUserManaged, V::kInternal, R::kInternalNoExport, false, false},
    {"runtime", "Runtime", "runtime", "Nuvra Runtime Layer", "keep_until_runtime_uninstall",
     O::kRuntimeLayer, G::kRuntime, L::kUserManaged, V::kInternal, R::kRedactedSummary, false,
     false},
    {"sessions", "Sessions", "sessions", "app.db plus session projections",
     "retain_index_prune_projection_later", O::kChat, G::kEvidence, L::kSessionScoped,
     V::kSupportExportSummary, R::kRedactedSummary, false, false},
    {"worktrees", "Worktrees", "worktrees", "RunWorkspaceBinding", "review_before_delete",
     O::kRuntimeLayer, G::kEvidence, L::kProjectScoped, V::kUserVisibleProjection,
     R::kMetadataOnly, false, true},
    {"skills", "Skills", "skills", "Nuvra skills registry", "user_managed",
     O::kCapabilityLibrary, G::kCapability, L::kUserManaged, V::kUserVisibleProjection,
     R::kRedactedSummary, false, false},
    {"plugins", "Plugins", "plugins", "Nuvra plugin registry", "plugin_lifecycle",
     O::kPluginRuntime, G::kCapability, L::kUserManaged, V::kSupportExportSummary,
     R::kRedactedSummary, false, false},
    {"context_memory", "Context memory", "state/context-memory", "NuvraContextMemoryRecord",
     "retention_policy", O::kContextMemory, G::kEvidence, L::kProjectScoped,
     V::kSupportExportSummary, R::kRedactedSummary, false, false},
    {"attachments", "Attachments", "attachments", "message attachment refs", "retention_policy",
     O::kAttachmentStore, G::kEvidence, L::kSessionScoped, V::kSupportExportSummary,
     R::kArtifactRefsOnly, false, false},
    {"logs", "Logs", "observability/logs", "Nuvra diagnostics logs", "safe_to_prune_after_export",
     O::kDiagnostics, G::kEvidence, L::kEphemeral, V::kSupportExportSummary, R::kRedactedSummary,
     false, true},
    {"diagnostics", "Diagnostics", "observability/diagnostics", "Vizu Razida and support export",
     "safe_to_prune_after_export", O::kDiagnostics, G::kEvidence, L::kEphemeral,
     V::kSupportExportSummary, R::kRedactedSummary, false, true},
    {"rules", "Rules", "rules", "project and role protocol files", "user_managed",
     O::kProjectProtocol, G::kCapability, L::kUserManaged, V::kUserVisibleProjection,
     R::kRedactedSummary, false, false},
    {"compatibility", "Compatibility", "compatibility", "legacy compatibility bridge",
     "migration_owned", O::kCompatibility, G::kCompatibility, L::kCompatibility,
     V::kCompatibilityOnly, R::kInternalNoExport, false, false},
    {"legacy_workspace", "Legacy workspace", "workspace", "legacy workspace compatibility",
     "do_not_expand", O::kCompatibility, G::kCompatibility, L::kCompatibility,
     V::kCompatibilityOnly, R::kInternalNoExport, true, false},
    {"legacy_workspaces", "Legacy workspaces", "workspaces",
     "legacy live artifact workspace compatibility", "do_not_expand", O::kCompatibility,
     G::kCompatibility, L::kCompatibility, V::kCompatibilityOnly, R::kInternalNoExport, true,
     false},
    {"openclaw_config", "OpenClaw config", "openclaw-config", "OpenClaw adapter compatibility",
     "do_not_expand", O::kCompatibility, G::kCompatibility, L::kCompatibility,
     V::kCompatibilityOnly, R::kInternalNoExport, true, false},
};

NuvraHomeEntry build_home_entry(const NuvraHomeArea& area, const std::filesystem::path& data) {
  // Joined as written, so "state/context-memory" keeps its forward slash.
  const std::filesystem::path path = data / std::filesystem::path(area.relative_path);
  // Walks the area's whole tree up to the scan limit, so the cost of a manifest grows with the
  // number of files in the areas.
  const PathFootprint footprint = measure_path(path);
  NuvraHomeEntry entry;
  entry.key = std::string(area.key);
  entry.label = std::string(area.label);
  entry.path = path.string();
  entry.group = area.group;
  entry.owner = area.owner;
  entry.visibility = area.visibility;
  entry.lifecycle = area.lifecycle;
  entry.redaction = area.redaction;
  entry.canonical_source = std::string(area.canonical_source);
  entry.cleanup_policy = std::string(area.cleanup_policy);
  // The measured values are copied together: when exists is false, the size and time are absent
  // and the truncated flag is false.
  entry.exists = footprint.exists;
  entry.is_legacy = area.is_legacy;
  entry.can_clean = area.can_clean;
  entry.size_bytes = footprint.size_bytes;
  entry.size_scan_truncated = footprint.size_scan_truncated;
  entry.last_modified_at = footprint.last_modified_at;
  return entry;
}

}  // namespace

NuvraHomeManifest get_nuvra_home_manifest() {
  const std::filesystem::path data = storage_plane::data_dir();
  NuvraHomeManifest manifest;
  manifest.root_path = data.string();
  manifest.user_projects_root = storage_plane::projects_dir().string();
  // Portable means just that a portable root is set; the root's path itself is not put into the
  // manifest.
  manifest.portable = storage_plane::portable_root().has_value();
  for (const NuvraHomeArea& area : kAreas) manifest.entries.push_back(build_home_entry(area, data));
  // Taken after the loop, so the stamp marks the end of measuring and not its start.
  manifest.generated_at = format_rfc3339(now());
  return manifest;
}

}  // namespace nuvra::domain::operations
