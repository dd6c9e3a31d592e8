// The writable-project check over the projects table.
#include "domain/company/writable_project.h"

#include <algorithm>
#include <optional>
#include <string>

#include "domain/company/company_schema.h"
#include "domain/company/default_workspace.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::domain::company {

Status check_scene_write_request(std::string_view project_id) {
  NUVRA_TRY(storage::guard_read_only_write("scene_asset.write"));
  // A padded id would name no row and read as "not found"; say what is wrong instead.
  if (project_id.empty() || trim(project_id) != project_id) return fail("Invalid scene project");
  return ok();
}

Result<std::filesystem::path> check_writable_project(storage::Connection& connection,
                                                     std::string_view project_id) {
  NUVRA_TRY(check_scene_write_request(project_id));
  return project_workspace_dir(connection, project_id);
}

Result<std::filesystem::path> project_workspace_dir(storage::Connection& connection,
                                                    std::string_view project_id) {
  NUVRA_TRY_LET(auto s,
                connection.prepare("SELECT workspace_root, workspace_mode, slug FROM projects "
                                   "WHERE id = ?1 AND archived_at IS NULL"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY_LET(storage::StepResult step, s.step());
  if (step != storage::StepResult::kRow) return fail("Project not found or archived");

  storage::RowReader row(s);
  NUVRA_TRY_LET(std::optional<std::string> root, row.optional_text("workspace_root"));
  if (root && !is_blank(*root)) return std::filesystem::path(*root);
  NUVRA_TRY_LET(std::string mode, row.text("workspace_mode"));
  if (mode == "managed") {
    NUVRA_TRY_LET(std::string slug, row.text("slug"));
    return default_project_workspace_dir(slug);
  }
  return fail("Project has no workspace directory");
}

Result<MaterialRootProjectRow> read_material_root_project_row(storage::Statement& statement) {
  storage::RowReader row(statement);
  MaterialRootProjectRow out;
  NUVRA_TRY_ASSIGN(out.workspace_root, row.optional_text("workspace_root"));
  NUVRA_TRY_ASSIGN(out.workspace_mode, row.text("workspace_mode"));
  NUVRA_TRY_ASSIGN(out.slug, row.text("slug"));
  return out;
}

Result<bool> path_in_project_material_images(storage::Connection& connection,
                                             const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  NUVRA_TRY_LET(auto s, connection.prepare("SELECT workspace_root,workspace_mode,slug FROM "
                                           "projects WHERE archived_at IS NULL"));
  while (true) {
    NUVRA_TRY_LET(storage::StepResult step, s.step());
    if (step != storage::StepResult::kRow) return false;
    NUVRA_TRY_LET(MaterialRootProjectRow row, read_material_root_project_row(s));
    fs::path root;
    if (row.workspace_root && !is_blank(*row.workspace_root)) {
      root = *row.workspace_root;
    } else if (row.workspace_mode == "managed") {
      root = default_project_workspace_dir(row.slug);
    } else {
      continue;
    }
    const fs::path images = fs::canonical(root, ec) / "Materials" / "Images";
    if (ec) continue;
    // Component-wise, so "Images2" is not inside "Images".
    auto [mismatch, rest] =
        std::mismatch(images.begin(), images.end(), target.begin(), target.end());
    if (mismatch == images.end()) return true;
  }
}

}  // namespace nuvra::domain::company
