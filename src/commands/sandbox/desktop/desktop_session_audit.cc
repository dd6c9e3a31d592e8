/*
 * Writes one audit row when a VM desktop starts and one when it ends, and reads them back to find
 * desktops that an earlier run never ended. The desktop's id inside the details JSON pairs the two
 * rows, so writers and query must agree on that key. The sweep asks which desktop is open now,
 * reads the unpaired rows, discards each one's files and writes the missing row through the same
 * helper as a normal end. Lookup and write failures are logged, not returned to the caller.
 */
#include "commands/sandbox/desktop/desktop_session_audit.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;

constexpr const char* kLogTarget = "nuvra::commands::sandbox::desktop_session";

// The inner IS NOT NULL matters: in SQL, NOT IN against a list that holds a NULL is never true, so
// a single closed row without an id would hide every unclosed desktop.
constexpr std::string_view kUnclosedDesktops =
    "SELECT scope_id, project_id, details_json FROM audit_events WHERE event_type = ?1 AND "
    "json_extract(details_json, '$.desktopSession') NOT IN ( SELECT json_extract(details_json, "
    "'$.desktopSession') FROM audit_events WHERE event_type = ?2 AND json_extract(details_json, "
    "'$.desktopSession') IS NOT NULL) ORDER BY occurred_at LIMIT 100";

struct EarlierDesktop {
  std::string scope_id;
  std::optional<std::string> project_id;
  std::string desktop_session;
  std::string project_root;
};

void write_row(std::string scope_id, std::optional<std::string> project_id, bool closed,
               bj::object details) {
  auto tenant = domain::company::resolve_local_tenant_context();
  if (!tenant) {
    NUVRA_LOG_WARN(kLogTarget, "[SandboxDesktopSession] audit skipped: no default tenant");
    return;
  }
  storage::AuditEventInput event{
      .tenant_id = tenant->tenant_id,
      .company_id = std::nullopt,
      .project_id = std::move(project_id),
      .actor_type = "user",
      .actor_id = tenant->owner_user_id,
      .event_type = closed ? "chat.vm_desktop.closed" : "chat.vm_desktop.opened",
      .scope_kind = "chat_session",
      .scope_id = std::move(scope_id),
      .severity = "info",
      .message = closed ? "Closed the VM desktop." : "Opened a VM desktop.",
      .details = std::move(details),
      .occurred_at = now_rfc3339()};
  if (auto written = storage::record_audit_event(event); !written) {
    NUVRA_LOG_WARN(kLogTarget, "[SandboxDesktopSession] audit write failed: {}",
                   written.error().text());
  }
}

Result<std::vector<EarlierDesktop>> unclosed_desktops(std::string_view open_desktop) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The reads sit in a lambda so that the macros' early returns land in one place and get the
  // lookup prefix below. A database that cannot be opened returns its own error without it.
  auto walk = [&]() -> Result<std::vector<EarlierDesktop>> {
    NUVRA_TRY_LET(storage::Statement statement, c.prepare(kUnclosedDesktops));
    NUVRA_TRY(statement.bind_text(1, "chat.vm_desktop.opened"));
    NUVRA_TRY(statement.bind_text(2, "chat.vm_desktop.closed"));
    std::vector<EarlierDesktop> out;
    for (;;) {
      NUVRA_TRY_LET(storage::StepResult step, statement.step());
      if (step != storage::StepResult::kRow) break;
      EarlierDesktop row{.scope_id = statement.column_text(0)};
      if (!statement.column_is_null(1)) row.project_id = statement.column_text(1);
      boost::system::error_code ec;
      const bj::value details = bj::parse(statement.column_text(2), ec);
      // A row with unreadable details or no usable id is passed over, yet it still counts towards
      // the query's 100.
      if (ec || !details.is_object()) continue;
      const bj::object& o = details.as_object();
      const bj::value* id = o.if_contains("desktopSession");
      if (!id || !id->is_string() || id->as_string().empty()) continue;
      // The open desktop has no closed row yet either; without this test the sweep would discard
      // the files of a desktop in use.
      if (id->as_string() == open_desktop) continue;
      row.desktop_session = std::string(id->as_string());
      const bj::value* root = o.if_contains("projectRoot");
      if (root && root->is_string()) row.project_root = std::string(root->as_string());
      out.push_back(std::move(row));
    }
    return out;
  };
  auto rows = walk();
  if (!rows) return fail("vm_desktop_audit_lookup_failed: {}", rows.error().text());
  return rows;
}

}  // namespace

void record_desktop_session_audit(const SandboxDesktopSession& session,
                                  std::optional<std::string_view> end_reason,
                                  const std::optional<SandboxDesktopRecovered>& recovered) {
  bj::object details{{"desktopSession", session.desktop_session},
                     {"projectRoot", session.project_root.string()},
                     {"approvalId", session.approval_id},
                     {"machine", session.machine.has_value()}};
  if (end_reason) details["openMinutes"] = session.open_ms() / 60000;
  // Without an end reason the row is an opening, and recovered counts are ignored even when given.
  if (end_reason && recovered) {
    details["recoveredFiles"] = recovered->files;
    details["notRecoveredFiles"] = recovered->skipped;
  }
  if (end_reason) details["reason"] = *end_reason;
  write_row(session.chat_session_id, session.project_id, end_reason.has_value(),
            std::move(details));
}

void close_earlier_desktops() {
  std::string open_desktop;
  if (auto open = current_desktop_session()) open_desktop = open->desktop_session;
  auto rows = unclosed_desktops(open_desktop);
  if (!rows) {
    NUVRA_LOG_WARN(kLogTarget, "[SandboxDesktopSession] earlier desktops skipped: {}",
                   rows.error().text());
    return;
  }
  for (EarlierDesktop& row : *rows) {
    // Files go first: if the program ends between the two steps, the row is still unclosed and a
    // later sweep finds it again. The reverse order could leave files that no unclosed row points
    // to.
    discard_desktop_files(row.project_root, row.desktop_session);
    write_row(std::move(row.scope_id), std::move(row.project_id), true,
              bj::object{{"desktopSession", row.desktop_session},
                         {"projectRoot", row.project_root},
                         {"reason", "app_ended"}});
  }
}

void ensure_earlier_desktops_closed() {
  // Once per data folder, not once per process: the rows and files are the folder's, and the
  // folder is resolved afresh on every call.
  static auto* mutex = new std::mutex();
  static auto* swept = new std::set<std::filesystem::path>();
  const auto dir = storage_plane::resolve_data_dir();
  std::lock_guard hold(*mutex);
  // The folder is entered before the sweep runs, so a failed sweep is not tried again in this
  // process. Folders that cannot be resolved share the empty path and so one sweep. The mutex is
  // not recursive: nothing the sweep calls may call back here.
  if (!swept->insert(dir ? *dir : std::filesystem::path()).second) return;
  close_earlier_desktops();
}

}  // namespace nuvra::commands::sandbox
