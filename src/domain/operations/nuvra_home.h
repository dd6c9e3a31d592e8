// The home manifest: the operations area's map of the data directory, a fixed table of storage
// areas (owner, group, lifetime, visibility, what may leave the machine, clean-up) completed
// at request time with whether each exists, its size and its last change. Changes no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/execution_ledger/run_workspace_bindings.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

using execution_ledger::RunWorkspaceRedaction;

// In the area table, evidence covers six areas (sessions, worktrees, context memory, attachments,
// logs, diagnostics), capability covers skills, plugins and rules, and compatibility covers its
// own area and the three legacy ones.
enum class NuvraHomeGroup { kSystem, kRuntime, kCapability, kEvidence, kCompatibility };
// The list repeats the enumerators by hand, so a new one has to be added in both places to have a
// text.
NUVRA_STRING_ENUM(NuvraHomeGroup, "NuvraHomeGroup", value(NuvraHomeGroup::kSystem, "system"),
                  value(NuvraHomeGroup::kRuntime, "runtime"),
                  value(NuvraHomeGroup::kCapability, "capability"),
                  value(NuvraHomeGroup::kEvidence, "evidence"),
                  value(NuvraHomeGroup::kCompatibility, "compatibility"))

enum class NuvraHomeOwner {
  kSystem,
  // Owns two areas that sit in different groups: runtime itself and worktrees, which counts as
  // evidence. Owner and group are therefore set separately.
  kRuntimeLayer,
  kChat,
  kCapabilityLibrary,
  kPluginRuntime,
  kContextMemory,
  kAttachmentStore,
  kDiagnostics,
  kProjectProtocol,
  // Owns the compatibility area and the three legacy folders.
  kCompatibility
};
NUVRA_STRING_ENUM(NuvraHomeOwner, "NuvraHomeOwner", value(NuvraHomeOwner::kSystem, "system"),
                  value(NuvraHomeOwner::kRuntimeLayer, "runtime_layer"),
                  value(NuvraHomeOwner::kChat, "chat"),
                  value(NuvraHomeOwner::kCapabilityLibrary, "capability_library"),
                  value(NuvraHomeOwner::kPluginRuntime, "plugin_runtime"),
                  value(NuvraHomeOwner::kContextMemory, "context_memory"),
                  value(NuvraHomeOwner::kAttachmentStore, "attachment_store"),
                  value(NuvraHomeOwner::kDiagnostics, "diagnostics"),
                  value(NuvraHomeOwner::kProjectProtocol, "project_protocol"),
                  value(NuvraHomeOwner::kCompatibility, "compatibility"))

enum class NuvraHomeLifecycle {
  // Used for logs and diagnostics, which are also marked can_clean. The flag does not follow from
  // the lifecycle, though: worktrees can be cleaned and are project scoped.
  kEphemeral,
  kSessionScoped,
  kProjectScoped,
  kUserManaged,
  kCompatibility
};
NUVRA_STRING_ENUM(NuvraHomeLifecycle, "NuvraHomeLifecycle",
                  value(NuvraHomeLifecycle::kEphemeral, "ephemeral"),
                  value(NuvraHomeLifecycle::kSessionScoped, "session_scoped"),
                  value(NuvraHomeLifecycle::kProjectScoped, "project_scoped"),
                  value(NuvraHomeLifecycle::kUserManaged, "user_managed"),
                  value(NuvraHomeLifecycle::kCompatibility, "compatibility"))

enum class NuvraHomeVisibility {
  // Says who may see the area, not what may be exported: system and runtime are both internal, yet
  // system is kInternalNoExport and runtime is kRedactedSummary.
  kInternal,
  kSupportExportSummary,
  kUserVisibleProjection,
  // Every area with this visibility also has kInternalNoExport as its redaction.
  kCompatibilityOnly
};
NUVRA_STRING_ENUM(NuvraHomeVisibility, "NuvraHomeVisibility",
                  value(NuvraHomeVisibility::kInternal, "internal"),
                  value(NuvraHomeVisibility::kSupportExportSummary, "support_export_summary"),
                  value(NuvraHomeVisibility::kUserVisibleProjection, "user_visible_projection"),
                  value(NuvraHomeVisibility::kCompatibilityOnly, "compatibility_only"))

struct NuvraHomeEntry {
  // Names the area within this manifest. The migration report calls the same openclaw-config
  // folder "legacy_openclaw_config", while here it is "openclaw_config", so the two cannot be
  // matched by key there.
  std::string key;
  std::string label;
  std::string path;
  // The enum defaults are starting values; build_home_entry overwrites all five from the area
  // table.
  NuvraHomeGroup group = NuvraHomeGroup::kSystem;
  NuvraHomeOwner owner = NuvraHomeOwner::kSystem;
  NuvraHomeVisibility visibility = NuvraHomeVisibility::kInternal;
  NuvraHomeLifecycle lifecycle = NuvraHomeLifecycle::kUserManaged;
  RunWorkspaceRedaction redaction = RunWorkspaceRedaction::kInternalNoExport;
  std::string canonical_source;
  std::string cleanup_policy;
  bool exists = false;
  bool is_legacy = false;
  bool can_clean = false;
  // Absent when the area does not exist; an empty folder gives 0.
  std::optional<std::uint64_t> size_bytes;
  // When true, size_bytes is the sum of the entries met before the scan limit and so may be less
  // than the real size.
  bool size_scan_truncated = false;
  std::optional<std::string> last_modified_at;
};
// The JSON keys come out in the order listed here, which a test compares as text for the first
// three.
NUVRA_RECORD(NuvraHomeEntry, "NuvraHomeEntry", field("key", &T::key), field("label", &T::label),
             field("path", &T::path), field("group", &T::group), field("owner", &T::owner),
             field("visibility", &T::visibility), field("lifecycle", &T::lifecycle),
             field("redaction", &T::redaction), field("canonicalSource", &T::canonical_source),
             field("cleanupPolicy", &T::cleanup_policy), field("exists", &T::exists),
             field("isLegacy", &T::is_legacy), field("canClean", &T::can_clean),
             field("sizeBytes", &T::size_bytes),
             field("sizeScanTruncated", &T::size_scan_truncated),
             field("lastModifiedAt", &T::last_modified_at))

struct NuvraHomeManifest {
  // get_nuvra_home_manifest does not set this, so the default is the version that goes out.
  std::uint32_t schema_version = 1;
  std::string root_path;
  // Given as a path only; it is not measured and has no entry of its own.
  std::string user_projects_root;
  bool portable = false;
  std::string generated_at;
  std::vector<NuvraHomeEntry> entries;
};
NUVRA_RECORD(NuvraHomeManifest, "NuvraHomeManifest", field("schemaVersion", &T::schema_version),
             field("rootPath", &T::root_path), field("userProjectsRoot", &T::user_projects_root),
             field("portable", &T::portable), field("generatedAt", &T::generated_at),
             field("entries", &T::entries))

// The fifteen areas in their fixed order, measured now. Never fails.
NuvraHomeManifest get_nuvra_home_manifest();

}  // namespace nuvra::domain::operations
