// The companies and projects store: reads, creation, updates, status and archive, the project
// that owns a workspace folder, and bringing a project's manifest publication up to date.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

Result<Company> get_active_company(storage::Connection& connection, std::string_view company_id);
Result<std::vector<Company>> list_active_companies(storage::Connection& connection,
                                                   std::string_view tenant_id);
Result<Company> create_company(storage::Connection& connection, const NewCompany& input);

Result<Project> get_active_project(storage::Connection& connection, std::string_view project_id);
Result<Project> create_project(storage::Connection& connection, const NewProject& input);
// Passes the guard "opc.project.update", checks the workspace claim, writes the row and its
// pending publication in one BEGIN IMMEDIATE transaction and finishes the publication after
// the commit (whose failure is returned although the row change stays).
Result<Project> update_project(storage::Connection& connection, const ProjectUpdate& update);
Result<Project> archive_project(storage::Connection& connection, std::string_view project_id,
                                std::string_view acting_user_id);
Result<Project> set_project_status(storage::Connection& connection, std::string_view project_id,
                                   std::string_view status, std::string_view acting_user_id);
Status update_project_icon(storage::Connection& connection, std::string_view project_id,
                           std::string_view icon_url, std::string_view acting_user_id);
Result<std::vector<std::string>> list_managed_project_ids(storage::Connection& connection,
                                                          std::string_view tenant_id);

// The one project whose root names input.workspace_root (a canonical path), archived owners
// included; creates it when there is none.
Result<Project> resolve_project_for_root(storage::Connection& connection, const NewProject& input);
// Inserts the project under the given id (a manifest's) in its own transaction; a taken id
// fails with the database's "UNIQUE constraint failed: projects.id".
Result<Project> recover_project_registration(storage::Connection& connection,
                                             const NewProject& input, std::string_view id);
Result<std::vector<Project>> list_project_root_owners(storage::Connection& connection,
                                                      std::string_view tenant_id,
                                                      std::string_view canonical_root);
Status ensure_project_manifest_publication(storage::Connection& connection,
                                           std::string_view tenant_id, std::string_view project_id,
                                           ManifestPublicationReason reason);

}  // namespace nuvra::domain::company
