// The company domain's folders under the data directory, the agency template category of a
// path, and the role folder of a project workspace with the first texts of its role files.
// Nothing here creates, reads or checks a folder, except file_modified_at's metadata read.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/company/records.h"

namespace nuvra::domain::company {

// The data directory's text followed by a fixed suffix written with forward slashes.
std::filesystem::path company_imports_dir();   // "/companies/imports"
std::filesystem::path role_templates_dir();    // "/companies/templates/role"
std::filesystem::path generated_skills_dir();  // "/companies/generated/skills"
std::filesystem::path openclaw_exports_dir();  // "/exports/openclaw"
std::filesystem::path openclaw_export_path(std::string_view name);

inline constexpr std::array<std::string_view, 20> kAgencyCategories = {"academic",
                                                                       "design",
                                                                       "engineering",
                                                                       "finance",
                                                                       "game-development",
                                                                       "gis",
                                                                       "hr",
                                                                       "legal",
                                                                       "marketing",
                                                                       "paid-media",
                                                                       "product",
                                                                       "project-management",
                                                                       "sales",
                                                                       "security",
                                                                       "spatial-computing",
                                                                       "specialized",
                                                                       "strategy",
                                                                       "support",
                                                                       "supply-chain",
                                                                       "testing"};

// The first path component that is exactly one of the categories.
std::optional<std::string> agency_category_from_path(const std::filesystem::path& path);
// The last-modified time as timestamp text; none when the metadata cannot be read.
std::optional<std::string> file_modified_at(const std::filesystem::path& path);

// A role's folder under a project workspace and its four files; all absent together when the
// workspace root is blank.
struct RoleFilePaths {
  std::filesystem::path role_dir;
  std::filesystem::path agents_md;
  std::filesystem::path heartbeat_md;
  std::filesystem::path tools_md;
  std::filesystem::path memory_md;
};
std::optional<RoleFilePaths> role_file_paths(const std::optional<std::string>& workspace_root,
                                             std::string_view role_slug);
std::string render_role_agents_md(const CompanyRole& role, std::string_view company_name,
                                  std::string_view project_name);
std::string render_role_heartbeat_md(const CompanyRole& role, std::string_view company_name,
                                     std::string_view project_name);

}  // namespace nuvra::domain::company
