// One audit row per desktop-touching action, with the session it ran in when that is the one the
// request names.
#include "commands/computer_use/action_audit.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/computer_use/session_approvals.h"
#include "domain/company/company_service.h"
#include "domain/workflow_capabilities/computer_use_session.h"
#include "storage/audit_events.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;

constexpr std::string_view kLog = "nuvra::commands::computer_use::audit";

// "project_action" as "projectaction": the caller's variant name, lower-cased.
std::string actor_id_of(std::string_view caller) {
  std::string out;
  for (char c : caller) {
    if (c != '_') out += c;
  }
  return ascii_lowercase(out);
}

std::optional<std::string> non_blank(const std::optional<std::string>& t) {
  return t && !is_blank(*t) ? t : std::nullopt;
}

}  // namespace

void record_computer_use_action_audit(const caps::ComputerUseRequestEnvelope& request,
                                      const Result<bj::object>& outcome) {
  const auto& boundary = request.interaction_boundary;
  const std::optional<std::string> session_id =
      boundary ? non_blank(boundary->session_id) : std::nullopt;
  std::optional<caps::ComputerUseSession> session = caps::read_computer_use_session();
  if (session && (!session_id || session->id != *session_id)) session.reset();
  if (request.caller == "settings_test" && !session) return;
  // The approval the matching session was started by supplies what the request leaves out.
  std::optional<SessionApprovalBinding> grant;
  if (session) {
    grant = session_approval_binding();
    if (grant && grant->session_id != session->id) grant.reset();
  }
  auto tenant = domain::company::resolve_local_tenant_context();
  if (!tenant) {
    NUVRA_LOG_WARN(kLog, "[ComputerUse] action audit skipped: {}", tenant.error().text());
    return;
  }
  std::string status = "failed";
  bj::value code = "computer_use_command_error";
  bool verified = false;
  if (outcome) {
    const bj::object& r = *outcome;
    const bj::value* s = r.if_contains("status");
    status = s && s->is_string() ? std::string(s->get_string()) : std::string("failed");
    const bj::value* error = r.if_contains("error");
    const bj::value* receipt = r.if_contains("receipt");
    code = nullptr;
    if (error && error->is_object() && error->get_object().contains("code")) {
      code = error->get_object().at("code");
    } else if (receipt && receipt->is_object() && receipt->get_object().contains("blockerCode")) {
      code = receipt->get_object().at("blockerCode");
    }
    const bj::value* v =
        receipt && receipt->is_object() ? receipt->get_object().if_contains("verified") : nullptr;
    verified = v && v->is_bool() && v->get_bool();
  }
  const std::optional<std::string> app = boundary ? non_blank(boundary->app_name) : std::nullopt;
  std::optional<std::string> run_id = non_blank(request.run_id);
  if (!run_id && grant) run_id = non_blank(std::optional<std::string>(grant->run_id));
  std::optional<std::string> project_id = non_blank(request.project_id);
  if (!project_id && grant) project_id = non_blank(grant->project_id);
  storage::AuditEventInput event;
  event.tenant_id = tenant->tenant_id;
  event.project_id = project_id;
  event.actor_type = "agent";
  event.actor_id = actor_id_of(request.caller);
  event.event_type = "computer_use.action";
  event.scope_kind = run_id ? "chat_run" : "computer_use_session";
  event.scope_id = run_id ? *run_id : session_id.value_or("");
  if (session_id) {
    event.related_scope_kind = "computer_use_session";
    event.related_scope_id = *session_id;
  }
  event.severity = status == "completed" ? "info" : "warning";
  event.message = fmt::format("Computer Use {} in {}: {}.", request.capability_id,
                              app.value_or("an app"), status);
  event.details = bj::object{
      {"appName", text_or_null(app)},
      {"approvalRecordId", grant ? bj::value(grant->approval_record_id) : bj::value(nullptr)},
      {"bundleId", text_or_null(boundary ? boundary->bundle_id : std::nullopt)},
      {"capabilityId", request.capability_id},
      {"code", code},
      {"requestId", request.request_id},
      {"sessionId", text_or_null(session_id)},
      {"status", status},
      {"verified", verified}};
  event.occurred_at = now_rfc3339();
  if (auto written = storage::record_audit_event(event); !written) {
    NUVRA_LOG_WARN(kLog, "[ComputerUse] action audit not written: {}", written.error().text());
  }
}

}  // namespace nuvra::commands::computer_use
