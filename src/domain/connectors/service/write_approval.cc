// The external write gates.
#include "domain/connectors/service/write_approval.h"

#include <initializer_list>

#include <boost/json/object.hpp>

#include "domain/company/approval_records.h"
#include "domain/loop_contract/loop_approval.h"
#include "domain/workflow_capabilities/completion_contracts.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/json_helpers.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Decides whether an external write may go ahead and builds the JSON evidence for that decision. A
// loop binding is checked first, because its verdict is an argument of the main gate. That gate
// lets capabilities without outside effects through, applies the read-only guard, normalises the
// caller's write intent, and then accepts a loop verdict, a smoke source or an explicit approval.
// An allowed write returns the intent with its gate nested inside; a refused one can be described
// by a separate blocked gate record that reads the same intent fields.
const bj::value* at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// Only the JSON value true counts.
bool first_flag(const bj::value& input, std::initializer_list<std::string_view> pointers) {
  // The first pointer that holds a boolean decides, even when it holds false. A value of another
  // type, such as the string "true", is passed over and the next spelling is tried.
  for (std::string_view p : pointers) {
    const bj::value* v = at(input, p);
    if (v != nullptr && v->is_bool()) return v->get_bool();
  }
  return false;
}

// A missing approval object and a missing key both come back as JSON null, so the gate records can
// carry the field in either case.
bj::value approval_text(const bj::object& intent, std::string_view key) {
  const bj::value* approval = intent.if_contains("approval");
  if (approval == nullptr || !approval->is_object()) return nullptr;
  const bj::value* v = approval->get_object().if_contains(key);
  return v == nullptr ? bj::value(nullptr) : *v;
}

// The returned view points into the intent's own string, so it must not be used after the intent
// is changed or destroyed. A missing or non-string source reads as empty.
std::string_view source_of(const bj::object& intent) {
  const bj::value* v = intent.if_contains("source");
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

}  // namespace

Result<std::optional<LoopApprovalVerdict>> check_loop_approval_binding(
    const records::ResolvedConnectionRoute& route, const bj::value& input) {
  const bj::value* bound = at(input, "/writeIntent/loopApprovalV1");
  // Only an absent binding leaves here as a success without a verdict. A binding that is present
  // but null goes on to be decoded like any other value.
  if (bound == nullptr) return std::optional<LoopApprovalVerdict>();
  auto binding = from_json_value<loop_contract::LoopExternalWriteApprovalBinding>(*bound);
  if (!binding) return fail("loop_approval_payload_mismatch");
  // A record that cannot be read is a missing record, never a database error.
  std::optional<loop_contract::ApprovalRecordView> approval;
  if (auto c = storage::open_app_database()) {
    if (auto record = company::get_approval_record(*c, binding->approval_record_id)) {
      approval = loop_contract::ApprovalRecordView{.id = record->id,
                                                   .status = record->status,
                                                   .expires_at = record->expires_at,
                                                   .payload = record->payload,
                                                   .trigger_kind = record->trigger_kind,
                                                   .project_id = record->project_id,
                                                   .scope_kind = record->scope_kind,
                                                   .scope_id = record->scope_id};
    }
  }
  // A value returned from this check is the refusal. The approval may still be empty at this
  // point, and the check is given that absence to judge.
  if (auto refusal = loop_contract::check_loop_approval(
          std::optional<loop_contract::LoopExternalWriteApprovalBinding>(*binding), approval,
          route, now())) {
    return fail(*refusal);
  }
  return std::optional<LoopApprovalVerdict>(LoopApprovalVerdict{binding->approval_record_id});
}

Result<bj::object> read_write_intent(const bj::value& input) {
  // The reason is tested before the flags, so an input that lacks everything is refused for its
  // missing reason.
  const std::optional<std::string> reason =
      json_first_string_of_keys(input, {"/writeIntent/reason", "/writeIntent/purpose",
                                        "/write_intent/reason", "/write_intent/purpose"});
  if (!reason) return fail("外部写操作需要 writeIntent.reason 审计原因。");
  const bool confirmed = first_flag(input, {"/writeIntent/confirmed", "/write_intent/confirmed"});
  const bool risk_accepted =
      first_flag(input, {"/writeIntent/riskAccepted", "/writeIntent/risk_accepted",
                         "/write_intent/riskAccepted", "/write_intent/risk_accepted"});
  // An absent flag reads as false, so leaving one out is refused just like setting it to false.
  if (!confirmed || !risk_accepted) {
    return fail("外部写操作需要 writeIntent.confirmed=true 且 riskAccepted=true。");
  }
  const std::optional<std::string> source =
      json_first_string_of_keys(input, {"/writeIntent/source", "/write_intent/source"});
  const std::optional<std::string> confirmation_id = json_first_string_of_keys(
      input, {"/writeIntent/confirmationId", "/writeIntent/confirmation_id",
              "/write_intent/confirmationId", "/write_intent/confirmation_id"});
  const std::optional<std::string> status = json_first_string_of_keys(
      input, {"/writeIntent/approval/status", "/writeIntent/approval/decision",
              "/writeIntent/approvalStatus", "/writeIntent/approval_status",
              "/write_intent/approval/status", "/write_intent/approval/decision",
              "/write_intent/approvalStatus", "/write_intent/approval_status"});
  const std::optional<std::string> approval_id = json_first_string_of_keys(
      input, {"/writeIntent/approval/id", "/writeIntent/approval/approvalId",
              "/writeIntent/approval/approval_id", "/writeIntent/approvalId",
              "/writeIntent/approval_id", "/write_intent/approval/id",
              "/write_intent/approval/approvalId", "/write_intent/approval/approval_id",
              "/write_intent/approvalId", "/write_intent/approval_id"});
  // Both flags can be literal here because anything else has already returned. A missing source
  // becomes "unspecified", while a missing confirmation id, status or approval id becomes null;
  // whether the approval suffices is decided by the caller.
  return bj::object{
      {"confirmed", true},
      {"riskAccepted", true},
      {"reason", *reason},
      {"source", source.value_or("unspecified")},
      {"confirmationId", text_or_null(confirmation_id)},
      {"approval",
       bj::object{{"status", text_or_null(status)}, {"approvalId", text_or_null(approval_id)}}},
  };
}

bool is_app_connections_smoke_source(std::string_view source) {
  // The prefix alone is 16 characters long. Prefix and suffix may share a hyphen, so
  // "app-connections-smoke", with 21 characters, qualifies.
  return source.size() >= 16 && source.starts_with("app-connections-") &&
         source.ends_with("-smoke");
}

Result<bj::value> require_external_write_approval(const records::ResolvedConnectionRoute& route,
                                                  const bj::value& input,
                                                  const std::optional<LoopApprovalVerdict>& loop) {
  const std::string& action = route.capability_id;
  // A successful null means that no gate applies. This exit comes before the guard and the intent,
  // so such a capability needs neither.
  if (!workflow_capabilities::is_effectful_capability(action)) return bj::value(nullptr);
  // The read-only guard runs before the intent is read, so its refusal takes precedence over
  // complaints about the intent.
  NUVRA_TRY(storage::guard_read_only_write("connection.capability.execute." + action));
  NUVRA_TRY_LET(bj::object intent, read_write_intent(input));
  bj::value status = approval_text(intent, "status");
  bj::value approval_id = approval_text(intent, "approvalId");
  bj::object gate{{"required", true}, {"enforced", true}};
  // A loop verdict replaces the explicit approval but not the intent, whose reason and flags were
  // already required above. The status and id are written as null even if the caller supplied
  // them, and "authorization" marks where the permission came from.
  if (loop) {
    gate["bypass"] = "none";
    gate["approved"] = true;
    gate["approvalStatus"] = nullptr;
    gate["approvalId"] = nullptr;
    gate["capabilityId"] = action;
    gate["authorization"] = "route_bound_loop";
  } else {
    const bool smoke = is_app_connections_smoke_source(source_of(intent));
    const bool approved =
        status.is_string() && (ascii_lowercase(trim(status.get_string())) == "approve" ||
                               ascii_lowercase(trim(status.get_string())) == "approved");
    const bool has_id = approval_id.is_string() && !trim(approval_id.get_string()).empty();
    // Without a smoke source both parts are needed: status " Approved " with id "a1" passes after
    // trimming and lowercasing, while the same status with a blank id is refused.
    if (!smoke && !(approved && has_id)) {
      return fail("外部写操作需要执行前审批通过: " + action +
                  " 需要 writeIntent.approval.status=approved 且 approvalId。");
    }
    gate["bypass"] = smoke ? "app-connections-smoke" : "none";
    // This records the evaluated status even for a smoke source, so a bypassed write can show
    // false here.
    gate["approved"] = approved;
    gate["approvalStatus"] = std::move(status);
    gate["approvalId"] = std::move(approval_id);
    gate["capabilityId"] = action;
  }
  intent["approvalGate"] = std::move(gate);
  return bj::value(std::move(intent));
}

// "approved" is false whatever status the intent carries, since this record describes a write that
// was stopped. The caller's status and id are still copied beside it, so the two can differ.
bj::object build_blocked_approval_gate(const records::ResolvedConnectionRoute& route,
                                       const bj::object& write_intent, std::string_view refusal) {
  return bj::object{
      {"required", true},
      {"enforced", true},
      {"blocked", true},
      {"blockedReason", refusal},
      {"bypass",
       is_app_connections_smoke_source(source_of(write_intent)) ? "app-connections-smoke" : "none"},
      {"approved", false},
      {"approvalStatus", approval_text(write_intent, "status")},
      {"approvalId", approval_text(write_intent, "approvalId")},
      {"capabilityId", route.capability_id},
  };
}

}  // namespace nuvra::domain::connectors::service
