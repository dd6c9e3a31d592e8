// The tenant's role templates as the template library reads and edits them: the detail view
// (record, markdown, quality warnings) and saving edited markdown back to file and row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/role_template_markdown.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// The record's members, then "contentMarkdown", "qualityWarnings" and "warningCount".
boost::json::value role_template_detail_json(const OpcRoleTemplate& record);

// A local template's detail; a built-in id has no row and fails as any unknown id does.
Result<boost::json::value> get_role_template(std::string_view template_id);
// Built-in ids ("builtin__" first) are refused while no template pack is installed.
Result<boost::json::value> load_role_template_detail(std::string_view template_id,
                                                     const std::optional<std::string>& locale);

// Parses the markdown, writes it unchanged to the template's file (its slug's file in the local
// template folder when it has none), mirrors the parse into the row (the stored category kept)
// and records "role_template.updated". The file is written before the row.
Result<boost::json::value> update_role_template_markdown(std::string_view template_id,
                                                         std::string_view markdown);

}  // namespace nuvra::domain::company
