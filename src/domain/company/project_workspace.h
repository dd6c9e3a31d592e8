// A project's workspace folder as the stores that place files in projects need it: the
// stored root, else the managed path for a managed project, resolved for a named project or
// for the local default project (made when missing).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

struct ProjectWorkspaceEntry {
  std::string project_id;
  // The folder that holds the project's files.
  std::filesystem::path workspace_root;
  bool managed = false;
  // For a project whose workspace lies outside the work root: that root, the folder then
  // being one of the program's own.
  std::optional<std::filesystem::path> external_root = std::nullopt;
  friend bool operator==(const ProjectWorkspaceEntry&, const ProjectWorkspaceEntry&) = default;
};

// The stored root when it is not blank; otherwise the managed path of a managed project;
// otherwise "project <id> has no workspace root".
Result<ProjectWorkspaceEntry> project_workspace_root(const Project& project);

// A non-blank id names an active project ("Failed to read project: <cause>"); none or blank
// is the local company's default project, created with the company when missing (a write
// the read-only guard can refuse).
Result<ProjectWorkspaceEntry> resolve_project_workspace_root(
    std::optional<std::string_view> project_id);

// The unarchived project's folder: its trimmed root, or for a workspace mode "external" (as
// trimmed) the folder external_project_folder_name names under the Projects folder, with the
// root as the external root. None for no row or a blank root; "读取项目工作目录失败: " and the
// cause for a failed read.
Result<std::optional<ProjectWorkspaceEntry>> read_project_workspace_info(
    storage::Connection& connection, std::string_view project_id);
// The folder alone; every failure is none.
std::optional<std::filesystem::path> read_project_workspace_dir(storage::Connection& connection,
                                                                std::string_view project_id);
// The trimmed slug with every character but ASCII letters, digits and "_" made "-", trimmed of
// "-", cut to 96 characters and trimmed again, else "project"; then "-" and the first 8
// characters of a non-empty id.
std::string external_project_folder_name(std::string_view slug, std::string_view project_id);

// The live project workspace of an execution run: its own project, else the fallback; none
// when neither names a live project. For an external project, its external root.
Result<std::optional<ProjectWorkspaceEntry>> execution_run_project_workspace(
    std::string_view run_id, std::optional<std::string_view> fallback_project_id);

// A non-blank explicit id, trimmed, without a look-up; otherwise the newest unarchived project
// of slug "default-workspace" of the "local-default" tenant (nothing is created). No such
// project or a failed read: "audio asset 缺少 project_id 且默认项目不可用: " and the cause.
Result<std::string> find_default_project_id(storage::Connection& connection,
                                            std::optional<std::string_view> explicit_id);

// The stored root of the unarchived project (NULL reads as none); no row and database errors as
// the database reports them.
Result<std::optional<std::string>> read_project_workspace_root(storage::Connection& connection,
                                                               std::string_view project_id);

// The tenant and company a chat turn of a project runs under (archived projects included).
struct ChatProjectScope {
  enum class Kind { kNoProject, kProjectNotFound, kScoped };
  Kind kind = Kind::kNoProject;
  std::string tenant_id;
  std::string company_id;
  friend bool operator==(const ChatProjectScope&, const ChatProjectScope&) = default;
};
// A failed read: "读取 Chat project scope 失败: " and the cause.
Result<ChatProjectScope> read_project_chat_scope(storage::Connection& connection,
                                                 std::optional<std::string_view> project_id);

// A row with this id that is neither archived nor of status 'archived'.
Result<bool> is_project_active(storage::Connection& connection, std::string_view project_id);

// The local tenant's active projects, most recently updated first, at most 500, each as its
// workspace entry; a project without a root fails the list.
Result<std::vector<ProjectWorkspaceEntry>> list_active_projects();

}  // namespace nuvra::domain::company
