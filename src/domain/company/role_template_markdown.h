// Role templates as markdown: the frontmatter reader, the template file parser with its six
// well-known sections under their English and Chinese titles, the full template row, and the
// renderer that writes a template back to markdown.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

// One row of `role_templates`.
struct OpcRoleTemplate {
  std::string id;
  std::string tenant_id;
  std::string source_kind;
  std::string source_ref;
  std::optional<std::string> source_version;
  std::string slug;
  std::string title;
  std::string summary;
  std::optional<std::string> icon;
  std::optional<std::string> accent_color;
  std::optional<std::string> tagline;
  std::optional<std::string> category;
  std::string status;
  std::string identity_md;
  std::string mission_md;
  std::string rules_md;
  std::string workflow_md;
  std::string deliverable_template_md;
  std::string success_metrics_md;
  boost::json::value raw_frontmatter_json;
  boost::json::value raw_sections_json;
  std::optional<std::string> source_markdown_path;
  std::optional<std::string> derived_openclaw_soul_path;
  std::optional<std::string> derived_openclaw_agents_path;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const OpcRoleTemplate&, const OpcRoleTemplate&) = default;
};
NUVRA_RECORD(OpcRoleTemplate, "OpcRoleTemplate", field("id", &T::id),
             field("tenantId", &T::tenant_id), field("sourceKind", &T::source_kind),
             field("sourceRef", &T::source_ref), field("sourceVersion", &T::source_version),
             field("slug", &T::slug), field("title", &T::title), field("summary", &T::summary),
             field("icon", &T::icon), field("accentColor", &T::accent_color),
             field("tagline", &T::tagline), field("category", &T::category),
             field("status", &T::status), field("identityMd", &T::identity_md),
             field("missionMd", &T::mission_md), field("rulesMd", &T::rules_md),
             field("workflowMd", &T::workflow_md),
             field("deliverableTemplateMd", &T::deliverable_template_md),
             field("successMetricsMd", &T::success_metrics_md),
             field("rawFrontmatterJson", &T::raw_frontmatter_json),
             field("rawSectionsJson", &T::raw_sections_json),
             field("sourceMarkdownPath", &T::source_markdown_path),
             field("derivedOpenclawSoulPath", &T::derived_openclaw_soul_path),
             field("derivedOpenclawAgentsPath", &T::derived_openclaw_agents_path),
             field("createdBy", &T::created_by), field("updatedBy", &T::updated_by),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at))

// The current row of a `role_templates` query, columns found by name; the first missing or
// mistyped column fails it. JSON text that does not parse reads as {}.
Result<OpcRoleTemplate> read_role_template_row(const storage::Statement& row);

// "Failed to read template details: " and the database error when the row is missing.
Result<OpcRoleTemplate> load_role_template_row(storage::Connection& connection,
                                               std::string_view template_id);

// Frontmatter members are texts, ordered by key; a later line of a key replaces an earlier one.
using Frontmatter = std::map<std::string, std::string>;
// Never fails: text without a "---" block is all body.
std::pair<Frontmatter, std::string> parse_frontmatter(std::string_view text);

struct RoleTemplateDocument {
  std::string slug;
  std::string name;
  std::string description;
  std::optional<std::string> category;
  Frontmatter frontmatter;
  std::map<std::string, std::string> sections;  // by title; text before any heading is "Body"
};
// "模板 frontmatter 缺少 name" when the frontmatter names no name.
Result<RoleTemplateDocument> parse_role_template_markdown(
    std::string_view text, const std::optional<std::filesystem::path>& file_path);

// slugify of the name, else of the file's stem, else "template-" and the name's code points.
std::string role_template_slug(std::string_view name,
                               const std::optional<std::filesystem::path>& file_path);

std::string normalize_section_title(std::string_view title);

// The six well-known sections and the titles each is found under, in lookup order.
struct TemplateSection {
  std::string_view title;
  std::string OpcRoleTemplate::*member;
  std::array<std::string_view, 5> accepted;  // empty entries unused
};
const std::array<TemplateSection, 6>& template_sections();

std::optional<std::string> find_role_template_section(
    const std::map<std::string, std::string>& sections,
    std::span<const std::string_view> titles);

std::string render_role_template_markdown(const OpcRoleTemplate& record);
// The source markdown file's text when it can be read, else the rendered markdown.
std::string role_template_markdown(const OpcRoleTemplate& record);

}  // namespace nuvra::domain::company
