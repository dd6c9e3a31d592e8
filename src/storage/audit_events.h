// The writer of the `audit_events` table of app.db (company and operations audit events) and
// the table's migrations.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::storage {

class Connection;

// One event, its members in the order of the columns they fill. The writer adds the row id
// (a new UUID v4) and `created_at` (now, RFC 3339).
struct AuditEventInput {
  std::string tenant_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::string actor_type;
  std::string actor_id;
  std::string event_type;
  std::string scope_kind;
  std::string scope_id;
  std::optional<std::string> related_scope_kind;
  std::optional<std::string> related_scope_id;
  std::optional<std::string> workflow_run_id;
  std::optional<std::string> workflow_node_run_id;
  std::string severity;
  std::string message;
  // A JSON object, stored as compact text; null is stored as "{}".
  boost::json::value details;
  std::string occurred_at;  // RFC 3339 text
};

// Adds "0005_audit_events" and the audit part of "0017_project_id_on_governance_objects" to
// the app.db migration list. Idempotent; every program calls it, through the system's one
// migration list, before its first open of app.db.
Status register_audit_event_migrations();

// Inserts the event on a connection of its own (open_app_database). The error is the open's
// text or "Failed to write audit event: " + the database error.
Status record_audit_event(const AuditEventInput& event);
// The same on an open app.db connection, for callers that write it inside their own work.
Status record_audit_event(Connection& connection, const AuditEventInput& event);

}  // namespace nuvra::storage
