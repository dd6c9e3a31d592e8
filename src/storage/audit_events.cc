// The audit event insert and the migrations that create and extend `audit_events`.
#include "storage/audit_events.h"

#include <array>
#include <string_view>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::storage {

namespace {

// Holds the table and its three indexes as one script, with IF NOT EXISTS on each statement so
// that a repeated run changes nothing. There is no project_id here; a later migration adds it. The
// indexes end in occurred_at DESC to serve newest-first reads, and as the column is text, that
// order holds only while timestamps share one format.
constexpr std::string_view kCreateAuditEvents =
    "CREATE TABLE IF NOT EXISTS audit_events ("
    "id TEXT PRIMARY KEY NOT NULL, "
    "tenant_id TEXT NOT NULL, "
    "company_id TEXT, "
    "actor_type TEXT NOT NULL, "
    "actor_id TEXT NOT NULL, "
    "event_type TEXT NOT NULL, "
    "scope_kind TEXT NOT NULL, "
    "scope_id TEXT NOT NULL, "
    "related_scope_kind TEXT, "
    "related_scope_id TEXT, "
    "workflow_run_id TEXT, "
    "workflow_node_run_id TEXT, "
    "severity TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "details_json TEXT NOT NULL DEFAULT '{}', "
    "occurred_at TEXT NOT NULL, "
    "created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_audit_events_tenant_occurred_at "
    "ON audit_events (tenant_id, occurred_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_audit_events_scope "
    "ON audit_events (scope_kind, scope_id, occurred_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_audit_events_event_type "
    "ON audit_events (event_type, occurred_at DESC);";

// Used in both the migration table and the error text, so the two cannot drift apart.
constexpr std::string_view kProjectMigrationId = "0017_project_id_on_governance_objects";

// The column is added only when missing, so a table created with it already passes through.
Status add_audit_project_scope(Connection& connection) {
  auto failed = [](const Error& e) {
    return fail("app.db migration {} failed: {}", kProjectMigrationId, e);
  };
  // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, hence the
  // check first.
  Result<bool> present = has_column(connection, "audit_events", "project_id");
  if (!present) return failed(present.error());
  if (!*present) {
    // The column is nullable and has no default, so rows written earlier read as NULL.
    if (Status s = connection.exec("ALTER TABLE audit_events ADD COLUMN project_id TEXT"); !s) {
      return failed(s.error());
    }
  }
  // Must follow the column, which it names, and stands outside the condition so that a table that
  // already had the column gets the index too.
  if (Status s =
          connection.exec("CREATE INDEX IF NOT EXISTS idx_audit_events_company_project_occurred "
                          "ON audit_events (company_id, project_id, occurred_at DESC)");
      !s) {
    return failed(s.error());
  }
  return ok();
}

// An entry brings either SQL text or a function. The one that creates the table comes before the
// one that alters it.
constexpr std::array<Migration, 2> kAuditMigrations = {{
    {50, "0005_audit_events", kCreateAuditEvents, nullptr},
    {170, kProjectMigrationId, {}, &add_audit_project_scope},
}};

Status insert_event(Connection& connection, const AuditEventInput& event) {
  const std::string details =
      event.details.is_null() ? std::string("{}") : json::write(event.details);
  NUVRA_TRY_LET(
      auto insert,
      connection.prepare(
          "INSERT INTO audit_events (id, tenant_id, company_id, project_id, actor_type, actor_id, "
          "event_type, scope_kind, scope_id, related_scope_kind, related_scope_id, "
          "workflow_run_id, workflow_node_run_id, severity, message, details_json, occurred_at, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
          "?16, ?17, ?18)"));
  NUVRA_TRY(insert.bind_text(1, new_uuid_v4()));
  NUVRA_TRY(insert.bind_text(2, event.tenant_id));
  // The fields bound as optional are exactly the six nullable columns. Positions follow the column
  // list above, not the table's physical order, where an added project_id comes last.
  NUVRA_TRY(bind_optional_text(insert, 3, event.company_id));
  NUVRA_TRY(bind_optional_text(insert, 4, event.project_id));
  NUVRA_TRY(insert.bind_text(5, event.actor_type));
  NUVRA_TRY(insert.bind_text(6, event.actor_id));
  NUVRA_TRY(insert.bind_text(7, event.event_type));
  NUVRA_TRY(insert.bind_text(8, event.scope_kind));
  NUVRA_TRY(insert.bind_text(9, event.scope_id));
  NUVRA_TRY(bind_optional_text(insert, 10, event.related_scope_kind));
  NUVRA_TRY(bind_optional_text(insert, 11, event.related_scope_id));
  NUVRA_TRY(bind_optional_text(insert, 12, event.workflow_run_id));
  NUVRA_TRY(bind_optional_text(insert, 13, event.workflow_node_run_id));
  NUVRA_TRY(insert.bind_text(14, event.severity));
  NUVRA_TRY(insert.bind_text(15, event.message));
  NUVRA_TRY(insert.bind_text(16, details));
  NUVRA_TRY(insert.bind_text(17, event.occurred_at));
  // Insertion time, taken here, whereas occurred_at comes from the caller and may be earlier.
  NUVRA_TRY(insert.bind_text(18, now_rfc3339()));
  return insert.run();
}

}  // namespace

Status register_audit_event_migrations() { return register_app_migrations(kAuditMigrations); }

// Opens a connection for this one event. Code inside a transaction should pass its own connection
// to the other overload, so that the row commits or rolls back with the rest.
Status record_audit_event(const AuditEventInput& event) {
  NUVRA_TRY_LET(auto connection, open_app_database());
  return record_audit_event(connection, event);
}

Status record_audit_event(Connection& connection, const AuditEventInput& event) {
  if (Status s = insert_event(connection, event); !s) {
    return fail("Failed to write audit event: {}", s.error());
  }
  return ok();
}

}  // namespace nuvra::storage
