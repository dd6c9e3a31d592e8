// The channel approval binding and its check.
#include "commands/scheduled_tasks/approval_binding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
constexpr std::string_view kAuthorizationRequired = "scheduled_loop_authorization_required";
constexpr std::string_view kOwnerScopeRequired = "scheduled_owner_scope_required";

// A member's trimmed text; none when absent, not text or blank.
std::optional<std::string> optional_trimmed(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

// A whole non-negative number below 2^32 (an integral float counts).
std::optional<std::uint32_t> whole_u32(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) {
    const std::int64_t n = v->get_int64();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (v->is_uint64()) {
    if (v->get_uint64() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v->get_uint64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    if (d < 0 || d >= 4294967296.0 || std::floor(d) != d) return std::nullopt;
    return static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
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

Result<std::string> require_loop_authorization_field(const json::object& object,
                                                     std::string_view key) {
  if (auto text = optional_trimmed(object, key)) return *text;
  return fail(kAuthorizationRequired);
}

std::string channel_idempotency_key(std::string_view channel_id, std::string_view operation,
                                    std::string_view connector_id, std::string_view task_id,
                                    std::string_view run_id) {
  if (channel_id == "slack" && operation == "scheduled_slack_summary") {
    return fmt::format("scheduled-slack-summary:v1:{}:{}", task_id, run_id);
  }
  return fmt::format("scheduled-channel-summary:v1:{}:{}:{}", connector_id, task_id, run_id);
}

Result<LoopExternalWriteApprovalBinding> build_channel_approval_binding(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run, std::string_view channel_id) {
  boost::system::error_code ec;
  const json::value* stored =
      task.execution_payload_json.find_pointer("/channelDelivery/loopApprovalV1", ec);
  if (!stored || !stored->is_object()) return fail(kAuthorizationRequired);
  const json::object& o = stored->get_object();
  const auto connector = optional_trimmed(o, "connectorId");
  const auto capability = optional_trimmed(o, "capabilityId");
  const auto operation = optional_trimmed(o, "operation");
  const auto max_sends = whole_u32(o.if_contains("maxExternalSends"));
  if (!connector || !capability || !operation || !max_sends) return fail(kAuthorizationRequired);
  if (*connector != channel_id || *capability != "message.send" || *max_sends != 1) {
    return fail(kAuthorizationRequired);
  }
  const auto project = optional_trimmed(o, "projectId");
  const auto role = optional_trimmed(o, "roleId");
  if (!project && !role) return fail(kOwnerScopeRequired);
  const std::optional<std::string> task_project =
      task.project_id ? std::optional<std::string>(std::string(trim(*task.project_id)))
                      : std::nullopt;
  if (project != task_project) return fail(kOwnerScopeRequired);
  LoopExternalWriteApprovalBinding binding;
  binding.idempotency_key =
      channel_idempotency_key(channel_id, *operation, *connector, task.id, run.id);
  NUVRA_TRY_ASSIGN(binding.approval_record_id,
                   require_loop_authorization_field(o, "approvalRecordId"));
  NUVRA_TRY_ASSIGN(binding.grant_id, require_loop_authorization_field(o, "grantId"));
  NUVRA_TRY_ASSIGN(binding.resource_id, require_loop_authorization_field(o, "resourceId"));
  binding.connector_id = *connector;
  binding.capability_id = *capability;
  binding.scheduled_task_id = task.id;
  binding.scheduled_task_run_id = run.id;
  binding.operation = *operation;
  binding.max_external_sends = 1;
  binding.project_id = project;
  binding.role_id = role;
  if (!is_valid_channel_approval_binding(binding)) return fail(kAuthorizationRequired);
  return binding;
}

bool is_valid_channel_approval_binding(const LoopExternalWriteApprovalBinding& b) {
  const std::string channel_form =
      fmt::format("scheduled-channel-summary:v1:{}:{}:{}", b.connector_id, b.scheduled_task_id,
                  b.scheduled_task_run_id);
  if (b.operation == "scheduled_channel_summary" && b.idempotency_key == channel_form) return true;
  return b.connector_id == "slack" && b.operation == "scheduled_slack_summary" &&
         b.idempotency_key == fmt::format("scheduled-slack-summary:v1:{}:{}", b.scheduled_task_id,
                                          b.scheduled_task_run_id);
}

Result<ChannelOwnerScope> resolve_channel_owner_scope(const LoopExternalWriteApprovalBinding& b) {
  if (b.project_id) return ChannelOwnerScope{"project", *b.project_id, b.project_id, b.role_id};
  if (b.role_id) return ChannelOwnerScope{"role", *b.role_id, b.project_id, b.role_id};
  return fail(kOwnerScopeRequired);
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
                  whole_u32(a.if_contains("maxExternalSends")) == 1u &&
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

}  // namespace nuvra::commands::scheduled_tasks
