/*
 * Turns terminal records into audit rows and closes rows that an earlier run left open. A record
 * with a reason becomes a closed row, one without becomes an opened row. The cleanup reads opened
 * rows that have no closed partner, leaves out terminals still live in this process, and sends the
 * rest through the same writing function with the reason "app_ended". Rows are paired by the
 * terminal id inside their JSON details, so that key must stay the same in the query, the reader
 * and the writer.
 */
#include "domain/shared_helpers/project_terminal_audit.h"

#include <algorithm>
#include <mutex>

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "storage/sqlite.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::domain::shared_helpers {
namespace {

constexpr const char* kLogTarget = "nuvra::commands::project_terminal";

// The inner IS NOT NULL matters: in SQL, NOT IN over a list that contains a NULL is never true, so
// a single closed row without a terminal id would hide every stale row.
constexpr std::string_view kStaleRows =
    "SELECT scope_id, project_id, details_json FROM audit_events WHERE event_type = "
    "'chat.terminal.opened' AND json_extract(details_json, '$.terminalId') NOT IN ( SELECT "
    "json_extract(details_json, '$.terminalId') FROM audit_events WHERE event_type = "
    "'chat.terminal.closed' AND json_extract(details_json, '$.terminalId') IS NOT NULL) ORDER BY "
    "occurred_at LIMIT 500";

// A missing member and one that is not a string both come back as an empty text.
std::string string_member(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

Result<std::vector<TerminalAuditRecord>> stale_records() {
  auto connection = storage::open_app_database();
  if (!connection) return fail(connection.error());
  const std::vector<std::string> live = list_live_terminal_ids();
  // The walk is a lambda so that early returns from the macros end up in one place, where the
  // lookup prefix is added to their error.
  auto walk = [&]() -> Result<std::vector<TerminalAuditRecord>> {
    NUVRA_TRY_LET(storage::Statement statement, connection->prepare(kStaleRows));
    std::vector<TerminalAuditRecord> out;
    for (;;) {
      NUVRA_TRY_LET(storage::StepResult step, statement.step());
      if (step != storage::StepResult::kRow) break;
      const std::string scope_id = statement.column_text(0);
      std::optional<std::string> project_id;
      // Keeps a missing project apart from an empty id, so the closing row carries the same
      // project as the opened one.
      if (!statement.column_is_null(1)) project_id = statement.column_text(1);
      boost::system::error_code ec;
      const boost::json::value details = boost::json::parse(statement.column_text(2), ec);
      // An unreadable row is passed over, not treated as an error, so it does not stop the others
      // from being closed.
      if (ec || !details.is_object()) continue;
      const boost::json::object& o = details.as_object();
      const std::string terminal_id = string_member(o, "terminalId");
      if (terminal_id.empty()) continue;
      // A terminal of this process is open by right and has no closed row yet; closing it here
      // would record an end that has not happened.
      if (std::find(live.begin(), live.end(), terminal_id) != live.end()) continue;
      // The reason makes this a closed record. The exit code stays empty because the earlier run
      // did not record one.
      out.push_back(TerminalAuditRecord{.session_id = scope_id,
                                        .terminal_id = terminal_id,
                                        .project_root = string_member(o, "projectRoot"),
                                        .shell = string_member(o, "shell"),
                                        .project_id = std::move(project_id),
                                        .reason = "app_ended",
                                        .exit_code = std::nullopt});
    }
    return out;
  };
  auto records = walk();
  if (!records) return fail("terminal_audit_lookup_failed: {}", records.error().text());
  return records;
}

}  // namespace

void record_terminal_audit_event(const TerminalAuditRecord& record) {
  auto tenant = company::resolve_local_tenant_context();
  if (!tenant) {
    NUVRA_LOG_WARN(kLogTarget, "[ProjectTerminal] audit skipped: no default tenant");
    return;
  }
  boost::json::object details;
  details["terminalId"] = record.terminal_id;
  details["projectRoot"] = record.project_root;
  details["shell"] = record.shell;
  const bool closed = record.reason.has_value();
  if (closed) {
    details["reason"] = *record.reason;
    // A closed row always has the exitCode key, with null when the code is unknown; an opened row
    // has neither this key nor a reason.
    details["exitCode"] =
        record.exit_code ? boost::json::value(*record.exit_code) : boost::json::value(nullptr);
  }
  storage::AuditEventInput event{
      .tenant_id = tenant->tenant_id,
      .company_id = std::nullopt,
      .project_id = record.project_id,
      .actor_type = "user",
      .actor_id = tenant->owner_user_id,
      .event_type = closed ? "chat.terminal.closed" : "chat.terminal.opened",
      .scope_kind = "chat_session",
      .scope_id = record.session_id,
      .severity = "info",
      .message = closed ? "Closed the project terminal." : "Opened the project terminal.",
      .details = std::move(details),
      .occurred_at = now_rfc3339()};
  if (auto written = storage::record_audit_event(event); !written) {
    NUVRA_LOG_WARN(kLogTarget, "[ProjectTerminal] audit write failed: {}",
                   written.error().text());
  }
}

void close_stale_terminal_audit_rows() {
  auto records = stale_records();
  if (!records) {
    NUVRA_LOG_WARN(kLogTarget, "[ProjectTerminal] close rows of earlier runs skipped: {}",
                   records.error().text());
    return;
  }
  // The records were collected in full before the first write, so the new rows cannot disturb the
  // query. A failed write is logged and the loop goes on.
  for (const TerminalAuditRecord& record : *records) record_terminal_audit_event(record);
}

void run_stale_terminal_cleanup_once() {
  // Callers that arrive while the first call is running block until it is done. A lookup that
  // failed was only logged, so it still counts as the one run.
  static std::once_flag once;
  std::call_once(once, close_stale_terminal_audit_rows);
}

}  // namespace nuvra::domain::shared_helpers
