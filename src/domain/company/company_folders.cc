// Company folders, agency template path helpers and role workspace files.
#include "domain/company/company_folders.h"

#include <algorithm>
#include <chrono>

#include "domain/company/company_slug.h"
#include "storage_plane/data_dir.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace fs = std::filesystem;

namespace {

// Computes folder paths under the data directory, finds a template's category from its path, and
// renders the first Markdown texts of a role's files. The folder functions share one helper that
// adds a fixed suffix to the data directory's text, so they return a path and leave creating it to
// the caller. role_file_paths says where a role's files lie and the two renderers return text, and
// neither depends on the other: a caller joins them by writing the text. No state is kept here
// between calls.
fs::path data_dir_with(std::string_view suffix) {
  // Joined as text because the suffix starts with a slash: operator/ treats such a right side as
  // rooted and would drop the data directory's folders.
  return fs::path(storage_plane::data_dir().string() + std::string(suffix));
}

}  // namespace

fs::path company_imports_dir() { return data_dir_with("/companies/imports"); }
fs::path role_templates_dir() { return data_dir_with("/companies/templates/role"); }
fs::path generated_skills_dir() { return data_dir_with("/companies/generated/skills"); }
fs::path openclaw_exports_dir() { return data_dir_with("/exports/openclaw"); }
fs::path openclaw_export_path(std::string_view name) {
  return openclaw_exports_dir() / std::string(name);
}

// Walks from the root towards the file name and compares whole components with case, so
// "social-marketing" or "Marketing" is no match.
std::optional<std::string> agency_category_from_path(const fs::path& path) {
  for (const fs::path& part : path) {
    const std::string text = part.string();
    // Only this component is passed over; a later one can still match.
    if (!is_valid_utf8(text)) continue;
    if (std::find(kAgencyCategories.begin(), kAgencyCategories.end(), text) !=
        kAgencyCategories.end()) {
      return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> file_modified_at(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable file into "none" instead of an
  // exception.
  const fs::file_time_type modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The file clock's epoch is up to the implementation, so the time is moved to the system clock
  // before it is formatted.
  const auto system = fs::file_time_type::clock::to_sys(modified);
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(system));
}

std::optional<RoleFilePaths> role_file_paths(const std::optional<std::string>& workspace_root,
                                             std::string_view role_slug) {
  std::optional<std::string> root = trimmed_non_blank_owned(workspace_root);
  if (!root) return std::nullopt;
  // The slug is normalised again here, so a title works too: "Sales Lead" gives "sales-lead". Text
  // such as "!!!" leaves nothing, and the fixed name below keeps the files from landing directly
  // in "Roles".
  std::string segment = slugify_company_name(role_slug);
  if (segment.empty()) segment = "role";
  // Joined with the platform's separator: the workspace is a folder of this machine.
  const fs::path dir = fs::path(*root) / "Roles" / segment;
  return RoleFilePaths{dir, dir / "AGENTS.md", dir / "HEARTBEAT.md", dir / "TOOLS.md",
                       dir / "MEMORY.md"};
}

std::string render_role_agents_md(const CompanyRole& role, std::string_view company_name,
                                  std::string_view project_name) {
  std::string out;
  // A blank body still gets its heading and an empty line, so the document has the same sections
  // for every role.
  auto section = [&](std::string_view heading, std::string_view body) {
    out.append("\n## ").append(heading).append("\n").append(trim(body)).append("\n");
  };
  out.append("# ").append(role.title).append("\n");
  out.append("\n## Organization\n- ").append(company_name).append("\n");
  out.append("\n## Project\n- ").append(project_name).append("\n");
  section("Summary", role.summary);
  section("Mission", role.mission_md);
  section("Operating Rules", role.operating_rules_md);
  section("Success Metrics", role.success_metrics_md);
  return out;
}

std::string render_role_heartbeat_md(const CompanyRole& role, std::string_view company_name,
                                     std::string_view project_name) {
  std::string out;
  out.append("# ").append(role.title).append(" Heartbeat\n\n");
  out.append("- Organization: ").append(company_name).append("\n");
  out.append("- Project: ").append(project_name).append("\n");
  out.append("- Role: ").append(role.title).append("\n");
  out.append("\n## Mission\n").append(trim(role.mission_md)).append("\n");
  out.append(
      "\n## Wake Contract\n"
      "- Wake only for a confirmed schedule, an explicit user request, or a source change "
      "already admitted by Nuvra.\n"
      "- Revalidate current authorization, Role and Project scope, source freshness, and "
      "cancellation state before doing work.\n"
      "- Follow the Role operating rules during every scheduled run. Resume the same Run after "
      "approval instead of starting a parallel task.\n"
      "- Do not invent progress or create noise when nothing material changed. Record a quiet "
      "check without fabricating a result.\n"
      "\n## Delivery Contract\n"
      "- Deliver artifact-first: lead with the outcome, evidence window, sources, uncertainty, "
      "and the next useful action.\n"
      "- Keep external sends, edits, deletion, payments, and other consequential actions behind "
      "the existing approval boundary.\n"
      "- Apply current user-confirmed preferences. Never reconstruct deleted or corrected memory "
      "from stale summaries or caches.\n");
  out.append("\n## Operating Rules\n").append(trim(role.operating_rules_md)).append("\n");
  // The labels are left without values: at this point no check has run.
  out.append("\n## Last Update\n- Checked at:\n- Outcome:\n- Blockers:\n- Next step:\n");
  return out;
}

}  // namespace nuvra::domain::company
