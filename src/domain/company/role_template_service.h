// The tenant's role templates as the template library reads and edits them: the detail view
// (record, markdown, quality warnings) and saving edited markdown back to file and row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/builtin_template_catalog.h"
#include "domain/company/role_template_markdown.h"
#include "domain/company/role_templates.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// The record's members, then "contentMarkdown", "qualityWarnings" and "warningCount"; an
// answer writes it in that order (as OrderedJson).
boost::json::value role_template_detail_json(const OpcRoleTemplate& record);

// A local template's detail; a built-in id has no row and fails as any unknown id does.
Result<boost::json::value> get_role_template(std::string_view template_id);

// The tenant's live templates: the trimmed search in the title or the summary, category and
// source kind equal, newest update first, the query's limit or 100.
Result<std::vector<RoleTemplateSummary>> list_company_role_templates(
    const std::optional<OpcTemplateListQuery>& query);
// Ids of at least nine characters beginning with "builtin__" come from the template packs.
Result<boost::json::value> load_role_template_detail(std::string_view template_id,
                                                     const std::optional<std::string>& locale);

// Reuses the id of the tenant's template with the same slug or source reference (else a new
// one) and replaces every column but id, tenant, creator, creation time, derived paths and
// archive time; answers the row read back.
Result<OpcRoleTemplate> upsert_role_template(storage::Connection& connection,
                                             const OpcRoleTemplate& record);
// The built-in template rendered into the local template folder and saved as a "builtin_copy"
// template of the tenant; copying again updates that template in place.
Result<OpcRoleTemplate> copy_builtin_role_template_record(std::string_view template_id,
                                                          const std::optional<std::string>& locale);
Result<boost::json::value> copy_builtin_role_template(std::string_view template_id,
                                                      const std::optional<std::string>& locale);

// Parses the markdown, writes it unchanged to the template's file (its slug's file in the local
// template folder when it has none), mirrors the parse into the row (the stored category kept)
// and records "role_template.updated". The file is written before the row.
Result<boost::json::value> update_role_template_markdown(std::string_view template_id,
                                                         std::string_view markdown);

}  // namespace nuvra::domain::company
