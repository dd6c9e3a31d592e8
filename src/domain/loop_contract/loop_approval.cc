// The loop approval check.
#include "domain/loop_contract/loop_approval.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "utils/text.h"

namespace nuvra::domain::loop_contract {
namespace {

namespace json = boost::json;
using connectors::records::ResolvedConnectionRoute;

// The number one, written as an integer or as an integral float.
bool is_one(const json::value* v) {
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() == 1;
  if (v->is_uint64()) return v->get_uint64() == 1;
  return v->is_double() && v->get_double() == 1.0;
}

std::optional<std::string> text_member(const json::value* object, std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  const json::value* v = object->get_object().if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool scope_matches(std::string_view kind, std::string_view id,
                   const LoopExternalWriteApprovalBinding& binding) {
  if (kind == "role") return binding.role_id && *binding.role_id == id;
  if (kind == "project") return binding.project_id && *binding.project_id == id;
  return true;
}

}  // namespace

bool is_valid_channel_approval_binding(const LoopExternalWriteApprovalBinding& b) {
  const std::string channel_form =
      fmt::format("scheduled-channel-summary:v1:{}:{}:{}", b.connector_id, b.scheduled_task_id,
                  b.scheduled_task_run_id);
  if (b.operation == "scheduled_channel_summary" && b.idempotency_key == channel_form) return true;
  return b.connector_id == "slack" && b.operation == "scheduled_slack_summary" &&
         b.idempotency_key == fmt::format("scheduled-slack-summary:v1:{}:{}", b.scheduled_task_id,
                                          b.scheduled_task_run_id);
}

bool grant_scope_matches_binding(const LoopExternalWriteApprovalBinding& binding,
                                 const ResolvedConnectionRoute& route) {
  return scope_matches(route.grant.scope_kind, route.grant.scope_id, binding);
}

bool approval_scope_matches_binding(const LoopExternalWriteApprovalBinding& binding,
                                    const ApprovalRecordView& approval) {
  return scope_matches(approval.scope_kind, approval.scope_id, binding);
}

std::optional<std::string> check_loop_approval(
    const std::optional<LoopExternalWriteApprovalBinding>& binding,
    const std::optional<ApprovalRecordView>& approval, const ResolvedConnectionRoute& route,
    Timestamp now) {
  if (!binding || !approval || approval->id != binding->approval_record_id) {
    return "loop_approval_missing";
  }
  const LoopExternalWriteApprovalBinding& b = *binding;
  if (ascii_lowercase(trim(approval->status)) != "approved") return "loop_approval_not_approved";
  std::optional<Timestamp> expires;
  if (approval->expires_at) {
    if (auto parsed = parse_rfc3339(*approval->expires_at)) expires = *parsed;
  }
  if (!expires || *expires <= now) return "loop_approval_expired";
  const json::value* approved = approval->payload.is_object()
                                    ? approval->payload.get_object().if_contains("loopApprovalV1")
                                    : nullptr;
  if (approved && !approved->is_object()) approved = nullptr;
  if (text_member(approved, "scheduledTaskId") != b.scheduled_task_id) {
    return "loop_approval_payload_mismatch";
  }
  if (b.max_external_sends != 1 || !is_valid_channel_approval_binding(b)) {
    return "loop_operation_mismatch";
  }
  const auto& grant = route.grant;
  if (b.grant_id != grant.id || grant.status != "active" ||
      grant.instance_id != route.instance.id || grant.scope_kind != route.scope_match.scope_kind ||
      grant.scope_id != route.scope_match.scope_id ||
      text_member(approved, "grantId") != b.grant_id) {
    return "loop_grant_mismatch";
  }
  const auto& resource = route.resource;
  if (!resource || resource->id != b.resource_id || grant.resource_id != resource->id ||
      resource->instance_id != route.instance.id || resource->status != "configured" ||
      text_member(approved, "resourceId") != b.resource_id) {
    return "loop_resource_mismatch";
  }
  if (is_blank(b.connector_id) || b.capability_id != "message.send" ||
      route.connector_id != b.connector_id || route.instance.connector_id != b.connector_id ||
      resource->connector_id != b.connector_id || route.instance.status != "configured" ||
      !contains(route.instance.capability_ids, "message.send") ||
      !contains(resource->capability_ids, "message.send") ||
      route.capability_id != "message.send" || grant.capability_id != "message.send") {
    return "loop_capability_mismatch";
  }
  if (text_member(approved, "operation") != b.operation) return "loop_operation_mismatch";

  const json::object empty;
  const json::object& a = approved ? approved->get_object() : empty;
  auto optional_text_of = [&](std::string_view key) -> std::optional<std::string> {
    const json::value* v = a.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  bool restated = approval->trigger_kind == "scheduled_task" &&
                  optional_text_of("connectorId") == b.connector_id &&
                  optional_text_of("capabilityId") == "message.send" &&
                  is_one(a.if_contains("maxExternalSends")) &&
                  optional_text_of("projectId") == b.project_id &&
                  optional_text_of("roleId") == b.role_id && approval->project_id == b.project_id &&
                  grant_scope_matches_binding(b, route) &&
                  approval_scope_matches_binding(b, *approval);
  if (restated) {
    auto approved_expiry = optional_text_of("expiresAt");
    auto at = approved_expiry ? parse_rfc3339(*approved_expiry) : Result<Timestamp>(fail(""));
    restated = at && *at == *expires;
  }
  if (!restated) return "loop_approval_payload_mismatch";
  return std::nullopt;
}

}  // namespace nuvra::domain::loop_contract
