/*
 * Writes one audit row for a change made on the paired phone. The local tenant is resolved first,
 * because the row takes its tenant and its acting user from it; without a tenant nothing is
 * written. Both that case and a failed write end in a warning, so the caller cannot tell whether
 * the row exists.
 */
#include "domain/shared_helpers/phone_tool_audit.h"

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "storage/audit_events.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::shared_helpers {

void record_phone_tool_audit(std::string_view method, std::string_view outcome,
                             std::string_view session_id, std::optional<std::string_view> run_id) {
  constexpr const char* kTarget = "nuvra::commands::phone_tools";
  auto tenant = company::resolve_local_tenant_context();
  if (!tenant) {
    NUVRA_LOG_WARN(kTarget, "[PhoneTools] audit skipped: no default tenant");
    return;
  }
  // The related scope kind and id are filled or left empty together, depending on whether a run id
  // was given, so a row does not name a run kind without its id.
  storage::AuditEventInput event{
      .tenant_id = tenant->tenant_id,
      .company_id = std::nullopt,
      .project_id = std::nullopt,
      .actor_type = "user",
      .actor_id = tenant->owner_user_id,
      .event_type = "phone.tool.changed",
      .scope_kind = "chat_session",
      .scope_id = std::string(truncate_chars(session_id, 200)),
      .related_scope_kind = run_id ? std::optional<std::string>("chat_run") : std::nullopt,
      .related_scope_id =
          run_id ? std::optional<std::string>(std::string(truncate_chars(*run_id, 200)))
                 : std::nullopt,
      .severity = "info",
      .message = "An assistant changed the calendar or reminders on the paired phone.",
      .details = boost::json::object{{"method", method}, {"outcome", outcome}},
      .occurred_at = now_rfc3339()};
  if (auto written = storage::record_audit_event(event); !written) {
    NUVRA_LOG_WARN(kTarget, "[PhoneTools] audit write failed: {}", written.error().text());
  }
}

}  // namespace nuvra::domain::shared_helpers
