// The default company ("local-company"), its owner role ("owner") and its default project
// ("default-workspace"): created on first use, repaired on every later call, which also stamps
// the owner role and the project with the time of the call.
#pragma once

#include <optional>
#include <string_view>

#include "domain/company/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

inline constexpr std::string_view kDefaultCompanySlug = "local-company";
inline constexpr std::string_view kDefaultProjectSlug = "default-workspace";
inline constexpr std::string_view kOwnerRoleSlug = "owner";
inline constexpr std::string_view kLegacyOwnerRoleSlug = "workspace-lead";

// Finds or creates the tenant's default company, then ensures its default project; returns the
// company as read back. Both steps are BEGIN IMMEDIATE, so racing callers end with one of each.
Result<Company> ensure_default_company(storage::Connection& connection, std::string_view tenant_id,
                                       std::string_view acting_user_id);

// ensure_default_company, returning the default project it ensured (ensured once, not again).
Result<Project> ensure_default_company_project(storage::Connection& connection,
                                               std::string_view tenant_id,
                                               std::string_view acting_user_id);

// The tenant's live default company as stored, if there is one; reads only.
Result<std::optional<Company>> find_default_company(storage::Connection& connection,
                                                    std::string_view tenant_id);

// Finds or creates the owner role and the default project of the company, publishes the
// project's manifest and lays out its workspace folders and owner files.
Result<Project> ensure_default_project(storage::Connection& connection, std::string_view tenant_id,
                                       std::string_view company_id,
                                       std::string_view acting_user_id);

}  // namespace nuvra::domain::company
