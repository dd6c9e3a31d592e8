// The channel approval binding and its check.
#include "commands/scheduled_tasks/approval_binding.h"

#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "utils/json_members.h"
#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
constexpr std::string_view kAuthorizationRequired = "scheduled_loop_authorization_required";
constexpr std::string_view kOwnerScopeRequired = "scheduled_owner_scope_required";

// A member's trimmed text; none when absent, not text or blank.
std::optional<std::string> optional_trimmed(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // Blank text counts as absent, so a grant id of two spaces is refused just like a missing one.
  if (!v || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

// A whole non-negative number below 2^32 (an integral float counts).
std::optional<std::uint32_t> whole_u32(const json::value* v) {
  if (!v) return std::nullopt;
  // Boost.JSON stores a number as int64, uint64 or double depending on how it was written or
  // built, so 1 and 1.0 arrive as different kinds and each is handled in its own branch.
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
    // The upper bound is 2^32, the first value that does not fit; converting a larger double would
    // be undefined. The floor test drops fractions: 1.5 is refused, 1.0 passes as 1.
    if (d < 0 || d >= 4294967296.0 || std::floor(d) != d) return std::nullopt;
    return static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> require_loop_authorization_field(const json::object& object,
                                                     std::string_view key) {
  if (auto text = optional_trimmed(object, key)) return *text;
  return fail(kAuthorizationRequired);
}

// The run id is part of both forms, so a repeated attempt of one run gets the same key and the
// next run a new one. The Slack form needs channel and operation to match; Slack with another
// operation gets the general form.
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
  // With an error code passed in, a missing step on the path gives a null pointer and no
  // exception.
  const json::value* stored =
      task.execution_payload_json.find_pointer("/channelDelivery/loopApprovalV1", ec);
  if (!stored || !stored->is_object()) return fail(kAuthorizationRequired);
  // The binding is read member by member from the parsed payload, which kept the last value of
  // a key named twice; a stored binding whose text names one twice is malformed, not the
  // binding its last values make.
  if (task.execution_payload_text &&
      nuvra::json::doubled_member_text(*task.execution_payload_text, "channelDelivery",
                                       {"loopApprovalV1"})) {
    // Only the stored text can show a repeated member, so a task without that text skips this
    // check.
    return fail(kAuthorizationRequired);
  }
  const json::object& o = stored->get_object();
  const auto connector = optional_trimmed(o, "connectorId");
  const auto capability = optional_trimmed(o, "capabilityId");
  const auto operation = optional_trimmed(o, "operation");
  const auto max_sends = whole_u32(o.if_contains("maxExternalSends"));
  // All four must be present before the comparisons below dereference them.
  if (!connector || !capability || !operation || !max_sends) return fail(kAuthorizationRequired);
  if (*connector != channel_id || *capability != "message.send" || *max_sends != 1) {
    return fail(kAuthorizationRequired);
  }
  const auto project = optional_trimmed(o, "projectId");
  const auto role = optional_trimmed(o, "roleId");
  // Owner checks come before the approval, grant and resource ids are read, so a binding lacking
  // both an owner and a grant reports the owner scope.
  if (!project && !role) return fail(kOwnerScopeRequired);
  const std::optional<std::string> task_project =
      task.project_id ? std::optional<std::string>(std::string(trim(*task.project_id)))
                      : std::nullopt;
  // Two absent projects compare equal, so a role-only binding fits only a task without a project.
  // A task project of blanks trims to a present but empty value, which matches neither an absent
  // project nor a named one.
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
  // Already proven to be exactly 1 above.
  binding.max_external_sends = 1;
  binding.project_id = project;
  binding.role_id = role;
  // Decides what was so far only checked for presence, such as whether the operation suits the
  // connector: "wechat" with "scheduled_slack_summary" gets this far and is refused here.
  if (!is_valid_channel_approval_binding(binding)) return fail(kAuthorizationRequired);
  return binding;
}

// The project wins when both are set; the role is still passed along in role_id.
Result<ChannelOwnerScope> resolve_channel_owner_scope(const LoopExternalWriteApprovalBinding& b) {
  if (b.project_id) return ChannelOwnerScope{"project", *b.project_id, b.project_id, b.role_id};
  if (b.role_id) return ChannelOwnerScope{"role", *b.role_id, b.project_id, b.role_id};
  return fail(kOwnerScopeRequired);
}

}  // namespace nuvra::commands::scheduled_tasks
