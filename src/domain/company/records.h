// The company, project and company role records, the inputs that create and change them, and
// their row mappings (by column name, so "SELECT *" stays valid as columns are added).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
// This declaration is enough for the functions below, which only return references. Code that
// calls members of a table has to include storage/row_table.h, as records.cc does.
template <class Row>
class RowTable;
}  // namespace nuvra::storage

namespace nuvra::domain::company {

// The single local tenant and its owner user.
struct LocalTenantContext {
  // The tenant id is copied into the records created for this tenant, and listings use it to keep
  // tenants apart.
  std::string tenant_id;
  // Used as created_by and updated_by when the owner is the one acting.
  std::string owner_user_id;
  friend bool operator==(const LocalTenantContext&, const LocalTenantContext&) = default;
};

// A member added here reaches JSON only through the NUVRA_RECORD list below, and is read from the
// database only through company_rows() in records.cc, so all three places change together.
struct Company {
  std::string id;
  std::string tenant_id;
  std::string slug;
  std::string name;
  std::string summary;
  // A plain string, so the compiler does not catch a misspelt status.
  std::string status;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  // Optional, so that a NULL column can be told from an empty text.
  std::optional<std::string> archived_at;
  // Compares every member, the update time included, so two reads of the same company differ once
  // it has been changed in between.
  friend bool operator==(const Company&, const Company&) = default;
};
// The JSON names are camelCase while the columns are snake_case, so the two lists have to be kept
// in step by hand.
NUVRA_RECORD(Company, "Company", field("id", &T::id), field("tenantId", &T::tenant_id),
             field("slug", &T::slug), field("name", &T::name), field("summary", &T::summary),
             field("status", &T::status), field("createdBy", &T::created_by),
             field("updatedBy", &T::updated_by), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("archivedAt", &T::archived_at))

struct Project {
  std::string id;
  std::string tenant_id;
  std::string company_id;
  // A project may have no owner role, and it then does not match a listing filtered by role.
  std::optional<std::string> owner_role_id;
  // May be unset, so code that needs a folder has to handle a project without one.
  std::optional<std::string> workspace_root;
  // "managed" and "external" are the modes used with this field; it is a plain string, so other
  // text compiles as well.
  std::string workspace_mode;
  std::optional<std::string> icon_url;
  std::string slug;
  std::string name;
  std::string summary;
  std::string status;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const Project&, const Project&) = default;
};
// workspaceMode and iconUrl are the two fields with a default, "managed" for the mode and no value
// for the icon. The other fields have none.
NUVRA_RECORD(Project, "Project", field("id", &T::id), field("tenantId", &T::tenant_id),
             field("companyId", &T::company_id), field("ownerRoleId", &T::owner_role_id),
             field("workspaceRoot", &T::workspace_root),
             field("workspaceMode", &T::workspace_mode).defaulted(std::string("managed")),
             field("iconUrl", &T::icon_url).defaulted(), field("slug", &T::slug),
             field("name", &T::name),
             field("summary", &T::summary), field("status", &T::status),
             field("createdBy", &T::created_by), field("updatedBy", &T::updated_by),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at))

struct CompanyRole {
  std::string id;
  std::string tenant_id;
  std::string company_id;
  // Refers to another company role, and is unset for a role that reports to nobody.
  std::optional<std::string> reports_to_role_id;
  std::optional<std::string> role_template_id;
  std::optional<std::string> source_draft_id;
  std::string slug;
  std::string title;
  std::string summary;
  std::string mission_md;
  std::string operating_rules_md;
  std::string success_metrics_md;
  std::string headcount_mode;
  std::string status;
  // A default-constructed value is JSON null, not an empty object, so a CompanyRole built by hand
  // differs here from a NewCompanyRole.
  boost::json::value config_json;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const CompanyRole&, const CompanyRole&) = default;
};
// configJson is nested as JSON and not as a quoted string, because the member is itself a JSON
// value.
NUVRA_RECORD(CompanyRole, "CompanyRole", field("id", &T::id), field("tenantId", &T::tenant_id),
             field("companyId", &T::company_id), field("reportsToRoleId", &T::reports_to_role_id),
             field("roleTemplateId", &T::role_template_id),
             field("sourceDraftId", &T::source_draft_id), field("slug", &T::slug),
             field("title", &T::title), field("summary", &T::summary),
             field("missionMd", &T::mission_md), field("operatingRulesMd", &T::operating_rules_md),
             field("successMetricsMd", &T::success_metrics_md),
             field("headcountMode", &T::headcount_mode), field("status", &T::status),
             field("configJson", &T::config_json), field("createdBy", &T::created_by),
             field("updatedBy", &T::updated_by), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("archivedAt", &T::archived_at))

struct NewCompany {
  // The input has no id, times or archived_at, so a caller cannot choose them. It can be filled by
  // position, so reordering these strings would silently change the meaning of such calls.
  std::string tenant_id;
  std::string slug;
  std::string name;
  std::string summary;
  std::string status;
  std::string created_by;
  std::string updated_by;
};

struct NewProject {
  std::string tenant_id;
  std::string company_id;
  std::optional<std::string> owner_role_id;
  std::optional<std::string> workspace_root;
  // Has no default here, unlike the JSON form of Project: a caller that leaves it out passes an
  // empty string and not "managed".
  std::string workspace_mode;
  std::optional<std::string> icon_url;
  std::string slug;
  std::string name;
  std::string summary;
  std::string status;
  std::string created_by;
  std::string updated_by;
};

// The complete new value of each column it names: an absent optional clears the column.
struct ProjectUpdate {
  // Selects the row to change. Company, slug and status have no member here, so this update cannot
  // carry a new value for them; the status has its own call, set_project_status.
  std::string id;
  // A caller that only wants to rename a project still has to copy in the current owner role, root
  // and icon, or they are cleared.
  std::optional<std::string> owner_role_id;
  std::optional<std::string> workspace_root;
  // Not optional, so there is no way to say "unchanged": the current mode has to be passed again.
  std::string workspace_mode;
  std::optional<std::string> icon_url;
  std::string name;
  std::string summary;
  std::string updated_by;
};

// Mirrors CompanyRole without the id, the times and archived_at, which are not the caller's to
// set.
struct NewCompanyRole {
  std::string tenant_id;
  std::string company_id;
  std::optional<std::string> reports_to_role_id;
  std::optional<std::string> role_template_id;
  std::optional<std::string> source_draft_id;
  std::string slug;
  std::string title;
  std::string summary;
  std::string mission_md;
  std::string operating_rules_md;
  std::string success_metrics_md;
  std::string headcount_mode;
  std::string status;
  // Starts as an empty object because a default boost::json::value would be null. A role created
  // without settings thus carries {}.
  boost::json::value config_json = boost::json::object();
  std::string created_by;
  std::string updated_by;
};

// The byte passed on to the manifest writer: 0 ordinary, 1 and 2 a pending publication,
// 3 the start-up recovery pass, 4 a repair, 255 inspect only.
using ManifestPublicationReason = std::uint8_t;
// The type is an alias of a byte and not an enum, so any number from 0 to 255 compiles; using
// these names is what keeps the values right. The number itself is handed on, so renumbering one
// changes what the writer receives.
inline constexpr ManifestPublicationReason kPublishOrdinary = 0;
inline constexpr ManifestPublicationReason kPublishPending = 1;
inline constexpr ManifestPublicationReason kPublishPendingRepair = 2;
inline constexpr ManifestPublicationReason kPublishStartupRecovery = 3;
inline constexpr ManifestPublicationReason kPublishRepair = 4;
// The largest value a byte can hold, well apart from the others, so further reasons can be
// numbered from 5 without touching it.
inline constexpr ManifestPublicationReason kInspectOnly = 255;

// The column tables of the three tables, in table order.
const storage::RowTable<Company>& company_rows();
// All three return a reference to a table that is built once and shared, so it must not be deleted
// and need not be copied.
const storage::RowTable<Project>& project_rows();
const storage::RowTable<CompanyRole>& company_role_rows();

// Row mappings of the statement's current row, its columns found by name ("SELECT *").
Result<Company> map_company_row(const storage::Statement& row);
// The statement must already stand on a row, since the mapping does not advance it. A failed read
// is reported in the Result.
Result<Project> map_project_row(const storage::Statement& row);
Result<CompanyRole> map_company_role_row(const storage::Statement& row);

}  // namespace nuvra::domain::company
