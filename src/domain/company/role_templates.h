// The tenant's role templates (`role_templates` of app.db): their summary rows, the newest-first
// listing, and the import of one Markdown agent definition (front matter and sections) as a
// template with its Markdown copy and audit event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>
#include "domain/company/records.h"
#include "domain/company/role_template_markdown.h"
#include "storage/sqlite.h"

#include "utils/error.h"

namespace nuvra::domain::company {

struct RoleTemplateSummary {
  std::string id;
  std::string slug;
  std::string title;
  std::string summary;
  std::string source_kind;
  std::string source_ref;
  std::string status;
  std::string updated_at;
  std::optional<std::string> category;
  std::optional<std::string> source_version;
  // Filled by the listing, empty as read from a row.
  std::vector<std::string> tags;
  std::int64_t usage_count = 0;
  // Filled by the listing from the stored sections.
  std::vector<std::string> quality_warnings;
  friend bool operator==(const RoleTemplateSummary&, const RoleTemplateSummary&) = default;
};

// The current row of a `role_templates` query by column name; a missing column or one of the
// wrong type fails with the column's name.
Result<RoleTemplateSummary> read_role_template_summary_row(const storage::Statement& row);

// Adds "0003_role_templates" to the app.db migration list. Idempotent.
Status register_role_template_migrations();

// The open app.db with the local tenant, its owner and its default company, created when
// missing.
struct LocalCompanyScope {
  storage::Connection connection;
  std::string tenant_id;
  std::string company_id;
  std::string user_id;
};
Result<LocalCompanyScope> open_local_company_scope();

// <data>/agency-agents: the Markdown copies of agents imported as role templates.
std::filesystem::path agency_agents_dir();

struct RoleTemplateListFilter {
  std::string tenant_id;
  std::optional<std::string> status;
  std::optional<std::string> source_kind;
  std::size_t limit = 100;
  std::optional<std::string> search;  // in the title or the summary, trimmed
  std::optional<std::string> category;
};
// The listing row: "id", "slug", "title", "summary", "category", "sourceKind", "sourceRef",
// "sourceVersion", "status", "updatedAt", "qualityWarnings", "warningCount".
boost::json::object role_template_summary_json(const RoleTemplateSummary& summary);
// None when the stored front matter is an object naming any of "name", "description",
// "color", "emoji" or "vibe"; else "missing_mission", "missing_rules", "missing_workflow" for
// each blank section, in that order.
std::vector<std::string> template_quality_warnings(std::string_view raw_frontmatter_json,
                                                   std::string_view mission_md,
                                                   std::string_view rules_md,
                                                   std::string_view workflow_md);
// The tenant's unarchived templates, newest update first, at most `limit`, with their quality
// warnings.
Result<std::vector<RoleTemplateSummary>> list_role_templates(storage::Connection& connection,
                                                             const RoleTemplateListFilter& filter);

struct ImportedRoleTemplate {
  RoleTemplateSummary template_summary;
  std::filesystem::path markdown_path;
  bool created = false;
};
// Creates the tenant's template of the draft's slug (or of the same source reference) or
// updates it, writes the Markdown to `<folder>/<slug>.md` first and records
// "role_template.created" (for an update too); all in one transaction.
Result<ImportedRoleTemplate> import_role_template_markdown(
    LocalCompanyScope& scope, std::string_view markdown, const RoleTemplateDocument& draft,
    const std::filesystem::path& folder, std::string_view source_kind, std::string_view source_ref);

}  // namespace nuvra::domain::company
