// The command bodies and their handlers.
#include "commands/scheduled_tasks/scheduled_task_commands.h"

#include "commands/scheduled_tasks/channel_approval.h"
#include "commands/scheduled_tasks/channel_delivery.h"

#include "commands/scheduled_tasks/chat_delivery.h"
#include "commands/scheduled_tasks/delivery_escalation.h"
#include "commands/scheduled_tasks/inbox_delivery.h"
#include "commands/scheduled_tasks/inbox_edit.h"
#include "commands/scheduled_tasks/run_entry.h"
#include "commands/scheduled_tasks/work_pack_settle_command.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/scheduled_tasks/workspace_access.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace st = domain::scheduled_tasks;
using invoke::json_arg;

using domain::company::MemberAction;
constexpr MemberAction kReadAccess = MemberAction::kReadWorkspace;
constexpr MemberAction kChangeAccess = MemberAction::kManageScheduledTask;

Status require_access(const std::optional<std::string>& project_id, MemberAction level) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(domain::company::request_workspace_access(c, project_id, level));
  return ok();
}

void audit(std::string_view category, std::string_view message) {
  storage::append_manager_audit_line(category, message);
}

// A refused membership drops the item; a failed look-up ends the listing.
Result<bool> readable(storage::Connection& c, const std::optional<std::string>& project_id) {
  std::optional<std::string_view> project;
  if (project_id) project = *project_id;
  NUVRA_TRY_LET(domain::company::WorkScopeMembershipDecision decision,
                domain::company::resolve_project_membership_owner(c, project, kReadAccess));
  return decision.allowed();
}

// The runs whose task's project the caller may read, in their order; a failed look-up ends the
// walk. The runs of a deleted task stay in the store but can no longer be checked against its
// project, so they are left out rather than failing the whole listing.
Result<std::vector<ScheduledTaskRun>> filter_visible_task_runs(std::vector<ScheduledTaskRun> runs,
                                                               storage::Connection& c) {
  std::vector<ScheduledTaskRun> visible;
  for (ScheduledTaskRun& run : runs) {
    auto task = st::get_scheduled_task(c, run.task_id);
    if (!task) {
      if (task.error().text().starts_with("计划任务不存在: ")) continue;
      return fail(task.error());
    }
    NUVRA_TRY_LET(bool ok, readable(c, task->project_id));
    if (ok) visible.push_back(std::move(run));
  }
  return visible;
}

}  // namespace

Result<std::vector<ScheduledTask>> list_visible_scheduled_tasks(
    const std::optional<std::string>& status) {
  std::optional<std::string_view> filter;
  if (status) filter = *status;
  NUVRA_TRY_LET(std::vector<ScheduledTask> tasks, st::list_scheduled_tasks(filter));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  std::vector<ScheduledTask> visible;
  for (ScheduledTask& task : tasks) {
    NUVRA_TRY_LET(bool ok, readable(c, task.project_id));
    if (ok) visible.push_back(std::move(task));
  }
  return visible;
}

Result<ScheduledTask> create_scheduled_task_command(st::ScheduledTaskCreateInput input) {
  NUVRA_TRY(storage::guard_read_only_write("scheduled_task.create"));
  NUVRA_TRY_ASSIGN(input.project_id, st::resolve_task_project(input.project_id, input.company_id));
  NUVRA_TRY(require_access(input.project_id, kChangeAccess));
  NUVRA_TRY_LET(ScheduledTask task, st::create_scheduled_task(input));
  audit("scheduled_task.create", "task_id=" + task.id);
  return task;
}

Result<ScheduledTask> update_scheduled_task_command(st::ScheduledTaskUpdateInput input) {
  NUVRA_TRY(storage::guard_read_only_write("scheduled_task.update"));
  NUVRA_TRY_LET(ScheduledTask existing, st::load_scheduled_task(input.id));
  NUVRA_TRY_ASSIGN(input.project_id, st::resolve_task_project(input.project_id, input.company_id));
  NUVRA_TRY(require_access(existing.project_id, kChangeAccess));
  if (existing.project_id != input.project_id) {
    NUVRA_TRY(require_access(input.project_id, kChangeAccess));
  }
  NUVRA_TRY_LET(ScheduledTask task, st::update_scheduled_task(input));
  audit("scheduled_task.update", "task_id=" + task.id);
  return task;
}

Result<bool> delete_scheduled_task_command(std::string_view task_id) {
  NUVRA_TRY(storage::guard_read_only_write("scheduled_task.delete"));
  NUVRA_TRY_LET(ScheduledTask task, st::load_scheduled_task(task_id));
  NUVRA_TRY(require_access(task.project_id, kChangeAccess));
  NUVRA_TRY_LET(bool archived, st::archive_scheduled_task(task_id));
  if (archived) audit("scheduled_task.delete", fmt::format("task_id={}", task_id));
  return archived;
}

Result<ScheduledTask> set_scheduled_task_enabled_command(std::string_view task_id, bool enabled) {
  NUVRA_TRY(storage::guard_read_only_write("scheduled_task.set_enabled"));
  NUVRA_TRY_LET(ScheduledTask task, st::load_scheduled_task(task_id));
  NUVRA_TRY(require_access(task.project_id, kChangeAccess));
  NUVRA_TRY_LET(ScheduledTask updated, st::update_scheduled_task_status_tx(task_id, enabled));
  audit("scheduled_task.set_enabled",
        fmt::format("task_id={}, enabled={}", updated.id, enabled ? "true" : "false"));
  return updated;
}

Result<std::vector<ScheduledTaskRun>> list_visible_scheduled_task_runs(
    const std::optional<std::string>& task_id, std::optional<std::uint32_t> limit) {
  const std::uint32_t wanted = limit.value_or(40);
  if (task_id) {
    NUVRA_TRY_LET(ScheduledTask task, st::load_scheduled_task(*task_id));
    NUVRA_TRY(require_access(task.project_id, kReadAccess));
    return st::list_scheduled_task_runs(*task_id, wanted);
  }
  NUVRA_TRY_LET(std::vector<ScheduledTaskRun> runs,
                st::list_scheduled_task_runs(std::nullopt, wanted));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return filter_visible_task_runs(std::move(runs), c);
}

Result<ScheduledTaskRun> run_scheduled_task_now(std::string_view task_id,
                                                const std::optional<std::string>& request_id) {
  NUVRA_TRY(storage::guard_read_only_write("scheduled_task.run_now"));
  NUVRA_TRY_LET(ScheduledTask task, st::load_scheduled_task(task_id));
  return run_scheduled_task(
      ScheduledRunRequest{std::move(task), "manual", "scheduled_task.run", request_id, false});
}

Status register_scheduled_task_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_list", "scheduled_task_list",
      [](std::optional<std::string> status) { return list_visible_scheduled_tasks(status); },
      json_arg<std::optional<std::string>>("status")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_create", "scheduled_task_create",
      [](st::ScheduledTaskCreateInput input) {
        return create_scheduled_task_command(std::move(input));
      },
      json_arg<st::ScheduledTaskCreateInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_update", "scheduled_task_update",
      [](st::ScheduledTaskUpdateInput input) {
        return update_scheduled_task_command(std::move(input));
      },
      json_arg<st::ScheduledTaskUpdateInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_set_enabled", "scheduled_task_set_enabled",
      [](std::string task_id, bool enabled) {
        return set_scheduled_task_enabled_command(task_id, enabled);
      },
      json_arg<std::string>("taskId"), json_arg<bool>("enabled")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_delete", "scheduled_task_delete",
      [](std::string task_id) { return delete_scheduled_task_command(task_id); },
      json_arg<std::string>("taskId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_run_list", "scheduled_task_run_list",
      [](std::optional<std::string> task_id, std::optional<std::uint32_t> limit) {
        return list_visible_scheduled_task_runs(task_id, limit);
      },
      json_arg<std::optional<std::string>>("taskId"),
      json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(invoke::add_blocking_command(
      bare, "scheduled_task_channel_delivery_budget", "scheduled_task_channel_delivery_budget",
      [](std::string task_id) { return read_scheduled_channel_budget(task_id, std::nullopt); },
      json_arg<std::string>("taskId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_run_now", "scheduled_task_run_now",
      [](std::string task_id, std::optional<std::string> request_id) {
        return run_scheduled_task_now(task_id, request_id);
      },
      json_arg<std::string>("taskId"), json_arg<std::optional<std::string>>("requestId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_deliver_run_to_chat", "scheduled_task_deliver_run_to_chat",
      [](std::string run_id) { return deliver_scheduled_run_to_chat(run_id); },
      json_arg<std::string>("runId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_deliver_run_to_inbox", "scheduled_task_deliver_run_to_inbox",
      [](std::string run_id) { return deliver_scheduled_run_to_inbox(run_id); },
      json_arg<std::string>("runId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "inbox_create_task",
      [](InboxTaskCreateCommandInput input) { return create_inbox_task_command(input); },
      json_arg<InboxTaskCreateCommandInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "inbox_list_tasks", "inbox_list_tasks",
                                         [] { return list_inbox_tasks_command(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "scheduled_task_confirm_ambiguous_delivery",
      "scheduled_task_confirm_ambiguous_delivery",
      [](std::string run_id) { return confirm_ambiguous_delivery(run_id); },
      json_arg<std::string>("runId")));
  NUVRA_TRY(register_channel_approval_commands(table));
  NUVRA_TRY(register_inbox_edit_commands(table));
  return register_work_pack_settle_command(table);
}

invoke::CommandFamily scheduled_task_command_family() {
  return invoke::CommandFamily{.name = "scheduled_tasks",
                               .register_commands = register_scheduled_task_commands,
                               .states = {}};
}

}  // namespace nuvra::commands::scheduled_tasks
