// The single local tenant and its owner user, created together on first use.
#pragma once

#include "domain/company/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// Reads the "local-default" tenant and one of its users; when missing, creates both inside
// BEGIN IMMEDIATE after reading again, so racing callers end with one tenant.
Result<LocalTenantContext> ensure_local_tenant(storage::Connection& connection);

// Opens app.db and returns ensure_local_tenant's answer; errors are passed on unchanged.
Result<LocalTenantContext> resolve_local_tenant_context();

}  // namespace nuvra::domain::company
