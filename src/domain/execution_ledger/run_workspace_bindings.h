// Run workspace bindings: per run id, the folder a run works in, who owns it, what may leave
// it and what happens to it afterwards; rows of `run_workspace_bindings` in app.db, with the
// manifest copy written into managed folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::execution_ledger {

// Stored as their texts; a text the reader does not know reads as the fallback named here.
enum class RunWorkspaceKind { kProjectRoot, kRunWorktree, kArtifactStaging, kExternalReference };
NUVRA_STRING_ENUM(RunWorkspaceKind, "RunWorkspaceKind",
                  value(RunWorkspaceKind::kProjectRoot, "project_root"),
                  value(RunWorkspaceKind::kRunWorktree, "run_worktree"),
                  value(RunWorkspaceKind::kArtifactStaging, "artifact_staging"),
                  value(RunWorkspaceKind::kExternalReference, "external_reference"));
enum class RunWorkspaceStorageMode { kNuvraManaged, kUserOwned, kExternalReference };
NUVRA_STRING_ENUM(RunWorkspaceStorageMode, "RunWorkspaceStorageMode",
                  value(RunWorkspaceStorageMode::kNuvraManaged, "nuvra_managed"),
                  value(RunWorkspaceStorageMode::kUserOwned, "user_owned"),
                  value(RunWorkspaceStorageMode::kExternalReference, "external_reference"));
enum class RunWorkspaceCleanupPolicy {
  kKeep,
  kReviewBeforeDelete,
  kTemporary,
  kUserOwnedDoNotDelete
};
NUVRA_STRING_ENUM(RunWorkspaceCleanupPolicy, "RunWorkspaceCleanupPolicy",
                  value(RunWorkspaceCleanupPolicy::kKeep, "keep"),
                  value(RunWorkspaceCleanupPolicy::kReviewBeforeDelete, "review_before_delete"),
                  value(RunWorkspaceCleanupPolicy::kTemporary, "temporary"),
                  value(RunWorkspaceCleanupPolicy::kUserOwnedDoNotDelete,
                        "user_owned_do_not_delete"));
enum class RunWorkspaceRedaction {
  kMetadataOnly,
  kRedactedSummary,
  kArtifactRefsOnly,
  kInternalNoExport
};
NUVRA_STRING_ENUM(RunWorkspaceRedaction, "RunWorkspaceRedaction",
                  value(RunWorkspaceRedaction::kMetadataOnly, "metadata_only"),
                  value(RunWorkspaceRedaction::kRedactedSummary, "redacted_summary"),
                  value(RunWorkspaceRedaction::kArtifactRefsOnly, "artifact_refs_only"),
                  value(RunWorkspaceRedaction::kInternalNoExport, "internal_no_export"));

struct RunWorkspaceBinding {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::optional<std::string> project_id;
  RunWorkspaceKind workspace_kind = RunWorkspaceKind::kRunWorktree;
  std::string path;
  RunWorkspaceStorageMode storage_mode = RunWorkspaceStorageMode::kNuvraManaged;
  RunWorkspaceCleanupPolicy cleanup_policy = RunWorkspaceCleanupPolicy::kReviewBeforeDelete;
  std::string created_by;
  RunWorkspaceRedaction redaction = RunWorkspaceRedaction::kMetadataOnly;
  std::optional<std::string> execution_workspace_profile_ref;
  std::optional<std::string> execution_workspace_profile_digest;
  std::vector<std::string> execution_workspace_policy_ids;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const RunWorkspaceBinding&, const RunWorkspaceBinding&) = default;
};
NUVRA_RECORD(RunWorkspaceBinding, "RunWorkspaceBinding", field("schemaVersion", &T::schema_version),
             field("runId", &T::run_id), field("projectId", &T::project_id),
             field("workspaceKind", &T::workspace_kind), field("path", &T::path),
             field("storageMode", &T::storage_mode), field("cleanupPolicy", &T::cleanup_policy),
             field("createdBy", &T::created_by), field("redaction", &T::redaction),
             field("executionWorkspaceProfileRef", &T::execution_workspace_profile_ref),
             field("executionWorkspaceProfileDigest", &T::execution_workspace_profile_digest),
             field("executionWorkspacePolicyIds", &T::execution_workspace_policy_ids),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at));

RunWorkspaceKind parse_run_workspace_kind(std::string_view text);
RunWorkspaceStorageMode parse_run_workspace_storage_mode(std::string_view text);
RunWorkspaceCleanupPolicy parse_run_workspace_cleanup_policy(std::string_view text);
RunWorkspaceRedaction parse_run_workspace_redaction(std::string_view text);

Status register_run_workspace_binding_migrations();

// None when the run has no binding; "读取 run workspace binding 失败: <cause>" on a query error.
Result<std::optional<RunWorkspaceBinding>> load_run_workspace_binding(std::string_view run_id);
Result<std::optional<RunWorkspaceBinding>> load_run_workspace_binding(storage::Connection& c,
                                                                      std::string_view run_id);
// Up to 500 rows, latest `updated_at` first. Errors "准备 run workspace binding 查询失败: ",
// "查询 run workspace binding 失败: " or "读取 run workspace binding 失败: " and the cause.
Result<std::vector<RunWorkspaceBinding>> query_run_workspace_bindings();
// Inserts or replaces the run's row; the creation time of an existing row is kept.
Status upsert_run_workspace_binding_row(storage::Connection& c, const RunWorkspaceBinding& binding);

// What a run's workspace allows, bound into its binding.
struct ExecutionWorkspaceProfile {
  std::string ref;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::vector<std::string> allowed_capability_ids;
  std::vector<std::string> allowed_command_policy_ids;
  friend bool operator==(const ExecutionWorkspaceProfile&,
                         const ExecutionWorkspaceProfile&) = default;
};
NUVRA_RECORD(ExecutionWorkspaceProfile, "ExecutionWorkspaceProfile", field("ref", &T::ref),
             field("projectId", &T::project_id), field("roleId", &T::role_id),
             field("allowedCapabilityIds", &T::allowed_capability_ids),
             field("allowedCommandPolicyIds", &T::allowed_command_policy_ids));

struct RunWorkspaceBindingRequest {
  std::string run_id;
  std::optional<std::string> project_id;
  RunWorkspaceKind workspace_kind = RunWorkspaceKind::kRunWorktree;
  std::filesystem::path path;
  RunWorkspaceStorageMode storage_mode = RunWorkspaceStorageMode::kNuvraManaged;
  RunWorkspaceCleanupPolicy cleanup_policy = RunWorkspaceCleanupPolicy::kReviewBeforeDelete;
  RunWorkspaceRedaction redaction = RunWorkspaceRedaction::kMetadataOnly;
  std::string created_by;
};

// Stores the binding through ensure_run_workspace_binding with the profile's reference, digest
// and command policies. Refused with "workspace_profile_policy_conflict:binding_mismatch" when
// the profile is for another project.
Result<RunWorkspaceBinding> upsert_run_workspace_binding(const RunWorkspaceBindingRequest& request,
                                                         const ExecutionWorkspaceProfile& profile);

// What a compiled execution workspace profile leaves with a binding.
struct CompiledWorkspaceProfile {
  std::string ref;
  std::string digest;
  std::vector<std::string> policy_ids;
};

// The one writer of a binding: checked (blank run id or path, a ".." part, a managed folder
// outside the managed roots), then inserted or updated with its first creation time kept (the
// profile columns only when a profile is given), read back, and for a managed folder the
// manifest written. Run id and path are stored as given. Other name: register_run_workspace_binding.
Result<RunWorkspaceBinding> ensure_run_workspace_binding(
    storage::Connection& c, const RunWorkspaceBindingRequest& request,
    const std::optional<CompiledWorkspaceProfile>& profile);

// "run workspace path must not contain '..'" when any component is "..".
Status reject_parent_components(const std::filesystem::path& path);
// A managed folder is absolute and, normalised lexically, under <data>/worktrees or a project's
// "Code" folder under <work root>/Projects (any project folder, "Code" exactly).
Status validate_managed_run_workspace_path(const std::filesystem::path& path);
// "workspace.binding.json" in a managed binding's folder (the folder made first); nothing for
// other storage modes.
Status write_run_workspace_binding_manifest(const RunWorkspaceBinding& binding);

// <data>/worktrees/<project segment>/<run segment>. Other name: run_workspace_path.
std::filesystem::path default_run_workspace_path(std::string_view project_id,
                                                 std::string_view run_id);
// ASCII letters, digits, "-", "." and "_" kept, the rest "-", "-" trimmed at both ends; the
// fallback when nothing is left. Dots stay, so a ".." id is refused later by the ".." check.
// Other name: workspace_path_segment.
std::string sanitize_path_segment(std::string_view text, std::string_view fallback);

// Lexical: "." dropped, ".." takes back the last component; links are not resolved.
std::filesystem::path normalize_run_workspace_path(const std::filesystem::path& path);

// The "workspace.binding.json" text: two-space pretty, the table named as the source of truth.
std::string write_run_workspace_manifest_json(const RunWorkspaceBinding& binding,
                                              std::string_view generated_at);

}  // namespace nuvra::domain::execution_ledger
