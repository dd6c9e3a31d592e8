// The small project services of the company domain and the role templates: reading and
// checking a work directory's project manifest, refusing to put a new project where one lives,
// choosing the project a role works in, and writing template files only where none exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/records.h"
#include "utils/error.h"

namespace nuvra::domain::company {

struct ProbedManifest {
  std::string project_id;
  std::string company_id;
};
enum class ManifestProbeState { kAbsent, kInvalid, kManifest };
struct ManifestProbe {
  ManifestProbeState state = ManifestProbeState::kAbsent;
  std::optional<ProbedManifest> manifest;
};
ManifestProbe probe_project_manifest(const std::filesystem::path& work_dir);

// Fails with "workspace_project_manifest_conflict" (a valid manifest is there) or
// "workspace_project_manifest_invalid" (an unusable one is).
Status ensure_no_project_manifest(const std::filesystem::path& work_dir);

struct StrictProjectManifest {
  std::string project_id;
  std::string tenant_id;
  std::string company_id;
  std::string workspace_mode;
  std::string slug;
  std::string name;
  friend bool operator==(const StrictProjectManifest&, const StrictProjectManifest&) = default;
};
// Fails with "workspace_project_manifest_invalid" or "workspace_project_manifest_root_conflict".
Result<StrictProjectManifest> read_project_manifest_strict(const std::filesystem::path& work_dir,
                                                           std::string_view expected_root);

struct RoleAssignment {
  std::string kind;
  std::string status;
  std::optional<std::string> project_id;
};
// A workflow binding of the role as the project choice reads it.
struct WorkflowBindingScope {
  std::string status;
  std::optional<std::string> project_id;
};
struct RoleProjectChoice {
  // "requested_project", "assignment_project", "binding_project", "sole_company_project" or
  // "none".
  std::string source;
  std::optional<Project> project;
};
// Fails with "project 不存在: " and the requested id when the company has no such project.
Result<RoleProjectChoice> resolve_role_project(const std::optional<std::string>& requested,
                                               const std::vector<Project>& projects,
                                               const std::vector<WorkflowBindingScope>& bindings,
                                               const std::vector<RoleAssignment>& assignments);

bool project_ids_compatible(const std::optional<std::string>& record_project,
                            const std::optional<std::string>& expected_project);

// Writes the file unless a plain file is already there; the path goes to `written` or `kept`.
Status write_file_if_absent(const std::filesystem::path& path, std::string_view content,
                            std::vector<std::filesystem::path>& written,
                            std::vector<std::filesystem::path>& kept);

}  // namespace nuvra::domain::company
