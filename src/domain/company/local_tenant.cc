// Local tenant bootstrap.
#include "domain/company/local_tenant.h"

#include "domain/company/company_schema.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

using storage::Statement;
using storage::StepResult;

// The join makes a tenant without a user yield no row, so it reads as nothing rather than as a
// half-filled context. Errors leave here without a prefix, because both callers add their own.
Result<std::optional<LocalTenantContext>> read_local_tenant(storage::Connection& connection) {
  NUVRA_TRY_LET(auto s, connection.prepare("SELECT t.id, u.id FROM tenants t "
                                           "JOIN users u ON u.tenant_id = t.id "
                                           "WHERE t.slug = 'local-default' LIMIT 1"));
  NUVRA_TRY_LET(StepResult r, s.step());
  if (r != StepResult::kRow) return std::optional<LocalTenantContext>();
  return std::optional<LocalTenantContext>(LocalTenantContext{s.column_text(0), s.column_text(1)});
}

}  // namespace

Result<std::optional<LocalTenantContext>> read_local_default_tenant(
    storage::Connection& connection) {
  auto found = read_local_tenant(connection);
  if (!found) return fail("Failed to read default tenant: {}", found.error());
  return found;
}

// The first read spares the usual call a write transaction. Only the second read, made inside the
// transaction, decides whether to insert.
Result<LocalTenantContext> ensure_local_tenant(storage::Connection& connection) {
  auto found = read_local_default_tenant(connection);
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;

  // BEGIN IMMEDIATE takes SQLite's write lock up front. When two callers both found nothing, the
  // later one gets in only after the first has finished, so its repeated read sees the committed
  // rows.
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return fail("Failed to start bootstrap transaction: {}", tx.error());
  found = read_local_tenant(connection);
  if (!found) return fail("Failed to read default tenant: {}", found.error());
  if (*found) return **found;

  const std::string now = now_rfc3339();
  LocalTenantContext context{new_uuid_v4(), new_uuid_v4()};
  // A lambda lets the NUVRA_TRY early returns end in one Status, which then gets a single prefix
  // below.
  auto insert_tenant = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare(
                              "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) "
                              "VALUES (?1, 'local-default', 'Local Workspace', "
                              "'local_single_user', ?2, ?2)"));
    NUVRA_TRY(s.bind_text(1, context.tenant_id));
    NUVRA_TRY(s.bind_text(2, now));
    return s.run();
  };
  // A tenant row without a user passes both reads as nothing and is stopped here: the insert
  // fails, so no second tenant appears.
  if (Status s = insert_tenant(); !s) return fail("Failed to create default tenant: {}", s.error());
  auto insert_user = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare(
                              "INSERT INTO users (id, tenant_id, email, display_name, role_kind, "
                              "created_at, updated_at) "
                              "VALUES (?1, ?2, NULL, 'Local Operator', 'owner', ?3, ?3)"));
    NUVRA_TRY(s.bind_text(1, context.owner_user_id));
    NUVRA_TRY(s.bind_text(2, context.tenant_id));
    NUVRA_TRY(s.bind_text(3, now));
    return s.run();
  };
  // The user row carries the tenant's id, so it is written second, in the same transaction.
  if (Status s = insert_user(); !s) return fail("Failed to create default user: {}", s.error());
  if (Status s = tx->commit(); !s) {
    return fail("Failed to commit bootstrap transaction: {}", s.error());
  }
  return context;
}

}  // namespace nuvra::domain::company
