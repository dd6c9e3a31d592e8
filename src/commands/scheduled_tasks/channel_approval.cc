// Preparing a loop's channel approval.
#include "commands/scheduled_tasks/channel_approval.h"

#include <boost/json.hpp>

#include "commands/scheduled_tasks/channel_delivery.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/governance_changes.h"
#include "domain/company/workspace_access.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/scheduled_tasks/task_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;
namespace store = domain::connectors::store;

// Checks that a scheduled task may send to its channel, opens an approval record for that, and
// writes the record's id and a daily send budget into the task's payload. The path runs from the
// plain input through the task, workspace access and delivery settings to a matching resource and
// grant, and only then to the writes, which share one transaction. Two commands use this path and
// differ in the channels they accept. Both must pass the read-only guard first, because the shared
// function does not check it. A third command reads the budget for Slack.
std::optional<std::string> trimmed_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  // A missing key and a value that is no text both give nothing, so callers need one test and can
  // answer with their own error code.
  if (!v || !v->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(v->get_string()));
}

// A filter admits that one channel only: with "slack", a "wechat" delivery is refused. Without a
// filter both pass and any other name fails.
bool accepted_channel(std::string_view channel, std::optional<std::string_view> filter) {
  if (filter) return channel == *filter;
  return channel == "slack" || channel == "wechat";
}

}  // namespace

Result<ScheduledLoopApprovalResult> prepare_loop_channel_approval(
    const ScheduledTaskPrepareSlackApprovalInput& input,
    std::optional<std::string_view> channel_filter) {
  const std::string task_id(trim(input.task_id));
  const std::string resource_id(trim(input.resource_id));
  const std::string grant_id(trim(input.grant_id));
  if (task_id.empty() || resource_id.empty() || grant_id.empty()) {
    return fail("scheduled_loop_approval_input_required");
  }
  // Both ends are allowed: 1 and 100 pass, 0 and 101 are refused.
  if (input.daily_send_budget < 1 || input.daily_send_budget > 100) {
    return fail("scheduled_daily_send_budget_required");
  }
  Result<Timestamp> expiry = parse_rfc3339(trim(input.expires_at));
  // An expiry equal to the present moment is already too late. The parse result is tested first,
  // since a failed one has no time to compare.
  if (!expiry || *expiry <= now()) return fail("scheduled_loop_approval_expiry_invalid");
  // Written out again from the parsed time, so the approval record and the caller's answer carry
  // the same text however the input was spelled.
  const std::string expires_at = format_rfc3339(*expiry);

  NUVRA_TRY_LET(st::ScheduledTask task, st::load_scheduled_task(task_id));
  NUVRA_TRY_LET(domain::company::CompanyRepository repository,
                domain::company::open_company_repository());
  // The access check, the lookups, the transaction and the payload update run on the repository's
  // own connection. That is what puts the approval record, made through the repository, inside the
  // same transaction.
  storage::Connection& c = repository.connection;
  // Comes before the payload is examined, so a caller without access is not told how the task's
  // delivery is set up.
  NUVRA_TRY(domain::company::request_workspace_access(
      c, task.project_id, domain::company::MemberAction::kManageScheduledTask));

  if (!task.execution_payload_json.is_object()) {
    return fail("scheduled_loop_channel_delivery_required");
  }
  // This and the delivery below are references into the task, so the task must stay unchanged
  // while they are in use.
  const bj::object& payload = task.execution_payload_json.get_object();
  const bj::value* delivery_value = payload.if_contains("channelDelivery");
  if (!delivery_value || !delivery_value->is_object()) {
    return fail("scheduled_loop_channel_delivery_required");
  }
  const bj::object& delivery = delivery_value->get_object();
  const std::optional<std::string> channel = trimmed_text(delivery, "channelId");
  if (!channel) return fail("scheduled_loop_channel_delivery_required");
  const bj::value* deliver = payload.if_contains("deliverToChannel");
  // Only a boolean true will do; the text "true" or the number 1 is refused like a missing switch.
  if (!deliver || !deliver->is_bool() || !deliver->get_bool() ||
      !accepted_channel(*channel, channel_filter)) {
    return fail("scheduled_loop_channel_delivery_required");
  }
  const std::optional<std::string> conversation = trimmed_text(delivery, "conversationRef");
  if (!conversation) return fail("scheduled_loop_channel_conversation_required");
  const std::optional<std::string> connection = trimmed_text(delivery, "connectionId");
  if (!connection) return fail("scheduled_loop_channel_connection_required");

  store::ConnectionResourceListQuery resources_query;
  resources_query.connector_id = *channel;
  resources_query.kind = "conversation";
  resources_query.capability_id = "message.send";
  resources_query.status = "configured";
  resources_query.limit = 100;
  NUVRA_TRY_LET(auto resources, store::list_connection_resources(c, resources_query));
  // Holds the search to 100 rows even if the list is longer. It must come before the pointer below
  // is taken, because resizing could leave that pointer dangling.
  if (resources.size() > 100) resources.resize(100);
  const decltype(resources)::value_type* resource = nullptr;
  for (const auto& r : resources) {
    if (r.id == resource_id) {
      resource = &r;
      break;
    }
  }
  auto has_send = [](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), "message.send") != ids.end();
  };
  // The null test comes first, so the rest can read the row. Connection and conversation tie the
  // resource to what the task itself names, so a configured resource of another conversation is
  // refused. The remaining tests hold the row to the filters the query asked for.
  if (!resource || resource->instance_id != *connection ||
      resource->source_ref != *conversation || resource->connector_id != *channel ||
      resource->kind != "conversation" || resource->status != "configured" ||
      !has_send(resource->capability_ids)) {
    return fail("scheduled_loop_channel_resource_unavailable");
  }

  store::ConnectionGrantListQuery grants_query;
  grants_query.instance_id = resource->instance_id;
  grants_query.resource_id = resource->id;
  grants_query.capability_id = "message.send";
  grants_query.status = "active";
  NUVRA_TRY_LET(auto grants, store::list_connection_grants(c, grants_query));
  const decltype(grants)::value_type* grant = nullptr;
  for (const auto& g : grants) {
    if (g.id == grant_id) {
      grant = &g;
      break;
    }
  }
  // Only a grant scoped to this task's own project counts. Testing project_id here also makes the
  // later uses of its value valid.
  if (!grant || grant->scope_kind != "project" || !task.project_id ||
      grant->scope_id != *task.project_id) {
    return fail("scheduled_loop_channel_grant_unavailable");
  }

  NUVRA_TRY_LET(domain::company::Project project,
                domain::company::get_active_project(c, *task.project_id));
  // A task aimed at a role takes it from its target, any other from the payload's "roleId". With
  // neither, the key is left out of the approval, not stored as null.
  std::optional<std::string> role;
  if (task.target_kind == "role") {
    role = trimmed_non_blank_owned(task.target_ref);
  } else {
    role = trimmed_text(payload, "roleId");
  }

  bj::object approval{{"grantId", grant_id},
                      {"resourceId", resource_id},
                      {"connectorId", *channel},
                      {"capabilityId", "message.send"},
                      {"operation", "scheduled_channel_summary"},
                      {"maxExternalSends", 1},
                      {"projectId", *task.project_id}};
  if (role) approval["roleId"] = *role;
  // The two copies part here. The record's copy names the task and the expiry; the task's copy
  // gets the record id, which exists only once the record has been created.
  bj::object recorded = approval;
  recorded["scheduledTaskId"] = task.id;
  recorded["expiresAt"] = expires_at;

  // The record and the task's binding land together: a failed payload store must not leave
  // a pending approval that no task names.
  NUVRA_TRY_LET(storage::Transaction tx, storage::Transaction::immediate(c));
  NUVRA_TRY_LET(domain::company::ApprovalRecord record,
                domain::company::create_governed_approval_record(
                    repository,
                    {project.company_id, task.project_id, std::string("company"),
                     project.company_id, std::string("scheduled_task"),
                     bj::value(bj::object{{"loopApprovalV1", std::move(recorded)}}),
                     expires_at}));
  approval["approvalRecordId"] = record.id;

  // Works on a copy of the whole payload, so members outside the channel delivery are stored back
  // as they were.
  bj::value updated = task.execution_payload_json;
  bj::value* updated_delivery = updated.as_object().if_contains("channelDelivery");
  if (!updated_delivery || !updated_delivery->is_object()) {
    return fail("scheduled_loop_channel_delivery_required");
  }
  // Budget and approval sit side by side in the delivery, so preparing again replaces both.
  updated_delivery->as_object()["dailySendBudget"] = input.daily_send_budget;
  updated_delivery->as_object()["loopApprovalV1"] = std::move(approval);
  NUVRA_TRY_LET(st::ScheduledTask stored,
                st::update_scheduled_task_execution_payload(c, task.id, updated));
  NUVRA_TRY(tx.commit());
  // Written after the commit, so a failed commit returns first and leaves no line about an
  // approval that was not stored.
  storage::append_manager_audit_line(
      "scheduled_task.prepare_channel_approval",
      "task_id=" + stored.id + ",approval_record_id=" + record.id);
  // The stored task is moved out here, after the audit line has read its id.
  return ScheduledLoopApprovalResult{std::move(stored), record.id, record.status, expires_at};
}

Status register_channel_approval_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(invoke::add_blocking_command(
      bare, "scheduled_task_prepare_channel_approval", "scheduled_task_prepare_channel_approval",
      [](const ScheduledTaskPrepareSlackApprovalInput& input)
          -> Result<ScheduledLoopApprovalResult> {
        // Runs before the task is loaded, so read-only mode refuses the command whatever its input
        // holds.
        NUVRA_TRY(storage::guard_read_only_write("scheduled_task.prepare_channel_approval"));
        return prepare_loop_channel_approval(input, std::nullopt);
      },
      json_arg<ScheduledTaskPrepareSlackApprovalInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_prepare_slack_approval", "scheduled_task_prepare_slack_approval",
      [](const ScheduledTaskPrepareSlackApprovalInput& input)
          -> Result<ScheduledLoopApprovalResult> {
        NUVRA_TRY(storage::guard_read_only_write("scheduled_task.prepare_slack_approval"));
        // A task set to deliver to "wechat" is refused here, though the general command above
        // accepts it.
        return prepare_loop_channel_approval(input, std::string_view("slack"));
      },
      json_arg<ScheduledTaskPrepareSlackApprovalInput>("input")));
  return invoke::add_blocking_command(
      table, "scheduled_task_slack_delivery_budget", "scheduled_task_slack_delivery_budget",
      [](std::string task_id) { return read_scheduled_channel_budget(task_id, "slack"); },
      json_arg<std::string>("taskId"));
}

}  // namespace nuvra::commands::scheduled_tasks
