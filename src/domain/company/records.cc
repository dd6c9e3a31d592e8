// Column tables and row mappings of the company, project and company role records.
#include "domain/company/records.h"

#include "domain/company/company_schema.h"
#include "storage/row_table.h"

namespace nuvra::domain::company {

using storage::column;
using storage::RowTable;

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. C++ guarantees that the static is initialised once even when several threads make the
// first call.
const RowTable<Company>& company_rows() {
  using R = Company;
  // Each line ties a member of Company to its column. The text must match the column name in the
  // database, since rows are read by name; the compiler checks the member but cannot check the
  // text.
  static const RowTable<R> table("companies", {
                                                  column<&R::id>("id"),
                                                  column<&R::tenant_id>("tenant_id"),
                                                  column<&R::slug>("slug"),
                                                  column<&R::name>("name"),
                                                  column<&R::summary>("summary"),
                                                  column<&R::status>("status"),
                                                  column<&R::created_by>("created_by"),
                                                  column<&R::updated_by>("updated_by"),
                                                  column<&R::created_at>("created_at"),
                                                  column<&R::updated_at>("updated_at"),
                                                  column<&R::archived_at>("archived_at"),
                                              });
  return table;
}

// Built once on first use, like the company table. The optional members, among them owner_role_id,
// workspace_root and icon_url, are bound in the same way as the plain strings.
const RowTable<Project>& project_rows() {
  using R = Project;
  // A member of Project that is not listed here is not filled when a row is read and keeps its
  // default value, so a new column needs a line in this list as well as a member in the struct.
  static const RowTable<R> table("projects", {
                                                 column<&R::id>("id"),
                                                 column<&R::tenant_id>("tenant_id"),
                                                 column<&R::company_id>("company_id"),
                                                 column<&R::owner_role_id>("owner_role_id"),
                                                 column<&R::workspace_root>("workspace_root"),
                                                 column<&R::workspace_mode>("workspace_mode"),
                                                 column<&R::icon_url>("icon_url"),
                                                 column<&R::slug>("slug"),
                                                 column<&R::name>("name"),
                                                 column<&R::summary>("summary"),
                                                 column<&R::status>("status"),
                                                 column<&R::created_by>("created_by"),
                                                 column<&R::updated_by>("updated_by"),
                                                 column<&R::created_at>("created_at"),
                                                 column<&R::updated_at>("updated_at"),
                                                 column<&R::archived_at>("archived_at"),
                                             });
  return table;
}

// The longest of the three tables. Many of its members are plain strings, so two swapped column
// names would compile and exchange their texts, for example mission_md and operating_rules_md.
const RowTable<CompanyRole>& company_role_rows() {
  using R = CompanyRole;
  // config_json has a mapping of its own in place of column<>, because the member is a JSON value
  // while its neighbours are text or optional text.
  static const RowTable<R> table("company_roles",
                                 {
                                     column<&R::id>("id"),
                                     column<&R::tenant_id>("tenant_id"),
                                     column<&R::company_id>("company_id"),
                                     column<&R::reports_to_role_id>("reports_to_role_id"),
                                     column<&R::role_template_id>("role_template_id"),
                                     column<&R::source_draft_id>("source_draft_id"),
                                     column<&R::slug>("slug"),
                                     column<&R::title>("title"),
                                     column<&R::summary>("summary"),
                                     column<&R::mission_md>("mission_md"),
                                     column<&R::operating_rules_md>("operating_rules_md"),
                                     column<&R::success_metrics_md>("success_metrics_md"),
                                     column<&R::headcount_mode>("headcount_mode"),
                                     column<&R::status>("status"),
                                     storage::json_or_empty_object<&R::config_json>("config_json"),
                                     column<&R::created_by>("created_by"),
                                     column<&R::updated_by>("updated_by"),
                                     column<&R::created_at>("created_at"),
                                     column<&R::updated_at>("updated_at"),
                                     column<&R::archived_at>("archived_at"),
                                 });
  return table;
}

// Columns are found by name, so the order in the SELECT does not matter and a join has to keep
// these names. A row that cannot be read comes back as an error in the Result, which the caller
// has to check before using the record.
Result<Company> map_company_row(const storage::Statement& row) {
  return company_rows().read_named(row);
}

// Reads the row the statement currently stands on and does not step it, which the const reference
// reflects; moving through the rows is the caller's part.
Result<Project> map_project_row(const storage::Statement& row) {
  return project_rows().read_named(row);
}

// The result owns its strings and its JSON value, so it can be kept after the statement has moved
// on to another row.
Result<CompanyRole> map_company_role_row(const storage::Statement& row) {
  return company_role_rows().read_named(row);
}

}  // namespace nuvra::domain::company
