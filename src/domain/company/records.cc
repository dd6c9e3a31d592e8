// Row mappings of the company, project and company role records.
#include "domain/company/records.h"

#include "domain/company/company_schema.h"
#include "storage/rows.h"

namespace nuvra::domain::company {

Result<Company> map_company_row(const storage::Statement& row) {
  storage::RowReader r(row);
  Company c;
  NUVRA_TRY_ASSIGN(c.id, r.text("id"));
  NUVRA_TRY_ASSIGN(c.tenant_id, r.text("tenant_id"));
  NUVRA_TRY_ASSIGN(c.slug, r.text("slug"));
  NUVRA_TRY_ASSIGN(c.name, r.text("name"));
  NUVRA_TRY_ASSIGN(c.summary, r.text("summary"));
  NUVRA_TRY_ASSIGN(c.status, r.text("status"));
  NUVRA_TRY_ASSIGN(c.created_by, r.text("created_by"));
  NUVRA_TRY_ASSIGN(c.updated_by, r.text("updated_by"));
  NUVRA_TRY_ASSIGN(c.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(c.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(c.archived_at, r.optional_text("archived_at"));
  return c;
}

Result<Project> map_project_row(const storage::Statement& row) {
  storage::RowReader r(row);
  Project p;
  NUVRA_TRY_ASSIGN(p.id, r.text("id"));
  NUVRA_TRY_ASSIGN(p.tenant_id, r.text("tenant_id"));
  NUVRA_TRY_ASSIGN(p.company_id, r.text("company_id"));
  NUVRA_TRY_ASSIGN(p.owner_role_id, r.optional_text("owner_role_id"));
  NUVRA_TRY_ASSIGN(p.workspace_root, r.optional_text("workspace_root"));
  NUVRA_TRY_ASSIGN(p.workspace_mode, r.text("workspace_mode"));
  NUVRA_TRY_ASSIGN(p.icon_url, r.optional_text("icon_url"));
  NUVRA_TRY_ASSIGN(p.slug, r.text("slug"));
  NUVRA_TRY_ASSIGN(p.name, r.text("name"));
  NUVRA_TRY_ASSIGN(p.summary, r.text("summary"));
  NUVRA_TRY_ASSIGN(p.status, r.text("status"));
  NUVRA_TRY_ASSIGN(p.created_by, r.text("created_by"));
  NUVRA_TRY_ASSIGN(p.updated_by, r.text("updated_by"));
  NUVRA_TRY_ASSIGN(p.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(p.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(p.archived_at, r.optional_text("archived_at"));
  return p;
}

Result<CompanyRole> map_company_role_row(const storage::Statement& row) {
  storage::RowReader r(row);
  CompanyRole c;
  NUVRA_TRY_ASSIGN(c.id, r.text("id"));
  NUVRA_TRY_ASSIGN(c.tenant_id, r.text("tenant_id"));
  NUVRA_TRY_ASSIGN(c.company_id, r.text("company_id"));
  NUVRA_TRY_ASSIGN(c.reports_to_role_id, r.optional_text("reports_to_role_id"));
  NUVRA_TRY_ASSIGN(c.role_template_id, r.optional_text("role_template_id"));
  NUVRA_TRY_ASSIGN(c.source_draft_id, r.optional_text("source_draft_id"));
  NUVRA_TRY_ASSIGN(c.slug, r.text("slug"));
  NUVRA_TRY_ASSIGN(c.title, r.text("title"));
  NUVRA_TRY_ASSIGN(c.summary, r.text("summary"));
  NUVRA_TRY_ASSIGN(c.mission_md, r.text("mission_md"));
  NUVRA_TRY_ASSIGN(c.operating_rules_md, r.text("operating_rules_md"));
  NUVRA_TRY_ASSIGN(c.success_metrics_md, r.text("success_metrics_md"));
  NUVRA_TRY_ASSIGN(c.headcount_mode, r.text("headcount_mode"));
  NUVRA_TRY_ASSIGN(c.status, r.text("status"));
  NUVRA_TRY_ASSIGN(c.config_json, r.json_or_empty_object("config_json"));
  NUVRA_TRY_ASSIGN(c.created_by, r.text("created_by"));
  NUVRA_TRY_ASSIGN(c.updated_by, r.text("updated_by"));
  NUVRA_TRY_ASSIGN(c.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(c.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(c.archived_at, r.optional_text("archived_at"));
  return c;
}

}  // namespace nuvra::domain::company
