// App capsule folders in the projects' workspaces: where they live, finding and listing
// them, creating drafts, the local static preview and the publish automation setting. Every
// command that rewrites a capsule's files holds that capsule's lock from its read to its last
// write, so two commands on one capsule never lose each other's changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/app_capsules/records.h"
#include "storage/file_lock.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::app_capsules {

struct AppCapsuleCreateDraftInput {
  std::optional<std::string> workspace_id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_workspace_mode;
  std::string title;  // required; blank is "Untitled App Capsule"
  std::optional<std::string> capsule_kind;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> source_path;
  std::optional<std::string> source_html;
  std::optional<boost::json::value> provenance_json;
  std::optional<boost::json::value> metadata_json;
};
NUVRA_RECORD(AppCapsuleCreateDraftInput, "AppCapsuleCreateDraftInput",
             field("workspaceId", &T::workspace_id), field("projectId", &T::project_id),
             field("projectWorkspaceMode", &T::project_workspace_mode), field("title", &T::title),
             field("capsuleKind", &T::capsule_kind), field("sourceKind", &T::source_kind),
             field("sourceArtifactId", &T::source_artifact_id),
             field("sourcePath", &T::source_path), field("sourceHtml", &T::source_html),
             field("provenanceJson", &T::provenance_json), field("metadataJson", &T::metadata_json))

struct AppCapsuleListQuery {
  std::optional<std::string> workspace_id;
  std::optional<std::string> project_id;
  std::optional<std::string> source_artifact_id;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(AppCapsuleListQuery, "AppCapsuleListQuery", field("workspaceId", &T::workspace_id),
             field("projectId", &T::project_id), field("sourceArtifactId", &T::source_artifact_id),
             field("limit", &T::limit))

struct AppCapsulePublishAutomationSettingsInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  bool auto_publish_on_source_change = false;
};
NUVRA_RECORD(AppCapsulePublishAutomationSettingsInput, "AppCapsulePublishAutomationSettingsInput",
             field("workspaceId", &T::workspace_id), field("capsuleId", &T::capsule_id),
             field("autoPublishOnSourceChange", &T::auto_publish_on_source_change))

// "<project workspace root>/Artifacts/app-capsules" with the project's id; no project is the
// default project, made when missing.
struct ProjectCapsuleRoot {
  std::string project_id;
  std::filesystem::path root;
};
Result<ProjectCapsuleRoot> project_app_capsule_root(const std::optional<std::string>& project_id);
Result<ProjectCapsuleRoot> app_capsule_folder(const std::optional<std::string>& project_id,
                                              std::string_view capsule_id);
// One project's root for a non-blank id, else the roots of all active projects, newest first.
Result<std::vector<std::filesystem::path>> app_capsule_roots(
    const std::optional<std::string>& project_id);

Result<std::filesystem::path> app_capsule_dir_of_manifest(const AppCapsuleManifest& manifest);
// Under the source root (whole components): the same rest under the target root.
std::optional<std::string> rebase_path(const std::optional<std::string>& path,
                                       const std::filesystem::path& from,
                                       const std::filesystem::path& to);
std::string path_text(const std::filesystem::path& path);
std::string render_runtime_placeholder_page(const AppCapsuleManifest& manifest);

// The cross-process lock of one capsule id, held by the commands that rewrite its files.
Result<storage::FileLock> lock_app_capsule(std::string_view capsule_id);

Result<std::optional<AppCapsuleRecord>> find_app_capsule(
    const std::optional<std::string>& workspace_id, std::string_view capsule_id);
Result<std::vector<AppCapsuleRecord>> list_app_capsules(const AppCapsuleListQuery& query);
Result<AppCapsuleRecord> create_app_capsule_draft(const AppCapsuleCreateDraftInput& input);

struct AppCapsuleBindProjectInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  std::string project_id;
  std::optional<std::string> project_workspace_mode;
};
NUVRA_RECORD(AppCapsuleBindProjectInput, "AppCapsuleBindProjectInput",
             field("workspaceId", &T::workspace_id), field("capsuleId", &T::capsule_id),
             field("projectId", &T::project_id),
             field("projectWorkspaceMode", &T::project_workspace_mode))

// Moves the capsule's folder into the project's capsule root (rename, else copy and remove)
// and works its route, ownership and signals out again. None when the capsule does not exist.
Result<std::optional<AppCapsuleRecord>> bind_app_capsule_project(
    const AppCapsuleBindProjectInput& input);

// Both files of a capsule, manifest first.
Status write_app_capsule(const AppCapsuleRecord& capsule);

Result<std::optional<AppCapsuleRecord>> prepare_app_capsule_static_preview(
    const std::optional<std::string>& workspace_id, std::string_view capsule_id);
Result<std::optional<AppCapsuleRecord>> save_app_capsule_publish_automation(
    const AppCapsulePublishAutomationSettingsInput& input);

}  // namespace nuvra::domain::app_capsules
