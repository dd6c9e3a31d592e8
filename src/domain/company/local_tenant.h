// The single local tenant and its owner user, created together on first use.
#pragma once

#include "domain/company/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// The "local-default" tenant and one of its users, nothing when there is none;
// "Failed to read default tenant: <cause>" when the read fails.
Result<std::optional<LocalTenantContext>> read_local_default_tenant(
    storage::Connection& connection);

// Reads the "local-default" tenant and one of its users; when missing, creates both inside
// BEGIN IMMEDIATE after reading again, so racing callers end with one tenant.
Result<LocalTenantContext> ensure_local_tenant(storage::Connection& connection);

}  // namespace nuvra::domain::company
